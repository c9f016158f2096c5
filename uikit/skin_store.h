// Where the kit reads skin files from: one process-wide in-memory skin archive (the first one
// given is kept for the life of the process; later ones are ignored) and, without an archive,
// files under the resource path on disk. Also the module whose resources the kit uses.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uikit {

class ZipArchive;

void SetInstance(HINSTANCE instance);
HINSTANCE Instance();  // the program's module unless set

// The bytes must stay valid and unchanged for the life of the process. False when an archive
// is already kept (the new one is ignored) or when the bytes are not a readable archive.
bool SetSkinArchive(const uint8_t* bytes, size_t size);
const ZipArchive* SkinArchive();  // null until one is kept

void SetResourcePath(std::wstring_view path);  // a folder, with or without trailing '\'
const std::wstring& ResourcePath();
// The alternative skin folder switch and folder (kept; the kit reads from the archive whenever
// it has one).
void SetUseAltSkinFolder(bool use);
bool UseAltSkinFolder();
void SetAltSkinFolder(std::wstring_view folder);
const std::wstring& AltSkinFolder();

// A skin file by name: from the archive (without regard to case) when one is kept, else from
// the resource path. False when it is missing or unreadable.
bool LoadSkinFile(std::wstring_view name, std::vector<uint8_t>& bytes);

// At the end of the program: the kit lets go of the kept archive (its bytes may then be freed).
void ReleaseSkinArchive();

// For tests: forget the kept archive so that another can be given.
void ResetSkinStoreForTests();
// For tests: a file served under this name (without regard to case) in place of the archive's
// or the disk's, until the test files are cleared; a test gives a window layouts the shipped
// skin does not hold this way.
void SetSkinFileForTests(std::wstring_view name, std::vector<uint8_t> bytes);
void ClearSkinFilesForTests();

}  // namespace uikit
