// Small system operations of the library: file versions as text, a copy of a resource, a
// visiting order that spreads probes over a range, the WOW64 query and the lookup of a section
// of a loaded module.
#pragma once

#include <cstdint>
#include <memory>

// "major.minor.build.revision" of a file's version record, each part its 16-bit value in
// decimal; none for a missing path, an unloadable "version.dll" (taken from the system folder
// only) or a file without a readable version record.
std::unique_ptr<char[]> GetFileVersionText(const wchar_t* path);
// The same for a loaded module (an HMODULE); none for a missing module.
std::unique_ptr<char[]> GetModuleVersionText(void* module);

// A copy of resource `id` of type `type` (a name or MAKEINTRESOURCE value) of `module` (null:
// the program); `size` receives its size, 0 when there is none.
std::unique_ptr<uint8_t[]> LoadResourceCopy(void* module, const wchar_t* type, uint16_t id,
                                            uint32_t* size);

// Called with an item index, a stop flag to set, and the two values given; nonzero goes on.
using BisectVisitor = int (*)(uint32_t index, int* stop, void* argument, void* userData);
// Visits items 0 and n - 1, then the middles of ever smaller gaps, each item once, until the
// visitor returns 0 or sets the stop flag; returns the last visitor result (0 for n = 0 or a
// missing visitor).
int VisitBisected(uint32_t n, BisectVisitor visitor, void* argument, void* userData);

// True when the program runs as a 32-bit process on 64-bit Windows.
bool IsWow64();

// The loaded section `name` (at most 8 characters compared) of `module` (null: the program):
// its address, and its virtual size in `size`; null and 0 when no section matches.
void* FindPeSection(void* module, const char* name, uint32_t* size);
