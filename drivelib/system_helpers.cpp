/*
 * Collects independent helpers around Windows modules and files, plus a bisecting visitor.
 * GetModuleVersionText resolves a module to its path and hands over to GetFileVersionText; the
 * other functions stand alone. Texts and resources are returned as copies owned by the caller,
 * whereas FindPeSection returns a pointer into the loaded module, valid only while that module
 * stays loaded.
 */
#include "drivelib/system_helpers.h"

#include <windows.h>
#include <winver.h>

#include <cstring>
#include <vector>

#include "drivelib/text_format.h"
#include "platform/system_library.h"

namespace {

// "%d.%d.%d.%d" of four 16-bit parts: 4 x 5 digits, 3 dots and the terminator.
constexpr size_t kVersionTextChars = 24;
constexpr uint32_t kModulePathChars = 260;

using VersionInfoSize = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using VersionInfo = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using QueryValue = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
using Wow64Query = BOOL(WINAPI*)(HANDLE, PBOOL);

std::unique_ptr<char[]> CopyText(const char* text) {
  auto copy = std::make_unique<char[]>(std::strlen(text) + 1);
  std::strcpy(copy.get(), text);
  return copy;
}

// A section name of full length fills its 8-byte field without a terminator, so comparisons must
// stop here.
constexpr size_t kPeNameChars = 8;

}  // namespace

std::unique_ptr<char[]> GetFileVersionText(const wchar_t* path) {
  if (!path || !*path) return nullptr;
  // Must outlive the three function pointers taken from it below.
  platform::SystemLibrary version(L"version.dll");
  if (!version) return nullptr;
  auto infoSize = version.Function<VersionInfoSize>("GetFileVersionInfoSizeW");
  auto info = version.Function<VersionInfo>("GetFileVersionInfoW");
  auto query = version.Function<QueryValue>("VerQueryValueW");
  if (!infoSize || !info || !query) return nullptr;
  DWORD ignored = 0;
  DWORD size = infoSize(path, &ignored);
  if (size == 0) return nullptr;
  std::vector<uint8_t> block(size);
  if (!info(path, 0, size, block.data())) return nullptr;
  void* value = nullptr;
  UINT length = 0;
  // The path "\\" selects the fixed root record. The result points into block, so it is copied out
  // while block exists.
  if (!query(block.data(), L"\\", &value, &length) || !value || length < sizeof(VS_FIXEDFILEINFO))
    return nullptr;
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  char text[kVersionTextChars];
  // Each 32-bit half holds two parts, high word first: 0x000A0002 and 0x04D20007 give
  // "10.2.1234.7".
  FormatText(text, sizeof text, "%d.%d.%d.%d", HIWORD(fixed.dwFileVersionMS),
             LOWORD(fixed.dwFileVersionMS), HIWORD(fixed.dwFileVersionLS),
             LOWORD(fixed.dwFileVersionLS));
  return CopyText(text);
}

std::unique_ptr<char[]> GetModuleVersionText(void* module) {
  if (!module) return nullptr;
  wchar_t path[kModulePathChars + 1] = {};
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), path, kModulePathChars);
  // A path that does not fit is cut and returns the full buffer size, so that value counts as
  // failure.
  if (n == 0 || n >= kModulePathChars) return nullptr;
  return GetFileVersionText(path);
}

std::unique_ptr<uint8_t[]> LoadResourceCopy(void* module, const wchar_t* type, uint16_t id,
                                            uint32_t* size) {
  if (size) *size = 0;
  HMODULE m = static_cast<HMODULE>(module);
  HRSRC found = FindResourceW(m, MAKEINTRESOURCEW(id), type);
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(m, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  DWORD length = SizeofResource(m, found);
  if (!bytes) return nullptr;
  auto copy = std::make_unique<uint8_t[]>(length ? length : 1);
  std::memcpy(copy.get(), bytes, length);
  if (size) *size = length;
  return copy;
}

// Each pass halves the open gaps from left to right. An even gap g splits into two of g / 2, an
// odd one into (g - 1) / 2, 1 and (g - 1) / 2, so the open gaps of a pass are equally long. For n
// = 5 the order is 0, 4, 2, 1, 3; for n = 6 it is 0, 5, 2, 3, 1, 4.
int VisitBisected(uint32_t n, BisectVisitor visitor, void* argument, void* userData) {
  if (n == 0 || !visitor) return 0;
  std::vector<bool> visited(n, false);
  // Marking both ends keeps i - 1 valid below and stops the search for j at n - 1 at the latest.
  visited[0] = visited[n - 1] = true;
  int stop = 0;
  int result = visitor(0, &stop, argument, userData);
  if (result && !stop && n > 1) result = visitor(n - 1, &stop, argument, userData);
  uint32_t i = 0;
  while (i < n && result && !stop) {
    if (visited[i]) {
      ++i;
      continue;
    }
    // A run of unvisited items between lo and j, both visited.
    const uint32_t lo = i - 1;
    uint32_t j = i + 1;
    while (!visited[j]) ++j;
    const uint32_t middle = (lo + j) / 2;
    visited[middle] = true;
    result = visitor(middle, &stop, argument, userData);
    // An odd sum has two middles: between 0 and 5 both 2 and 3 are visited, which keeps the
    // remaining gaps equal.
    if (result && !stop && (lo + j) % 2 == 1) {
      visited[middle + 1] = true;
      result = visitor(middle + 1, &stop, argument, userData);
    }
    const bool single = j - lo == 2;
    if (j == n - 1) {
      if (single) break;  // the last gap of the finest pass: every item has been visited
      i = 0;
    } else {
      i = j + 1;
    }
  }
  return result;
}

bool IsWow64() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  // Looked up at run time, so a system without the function yields false.
  auto query = reinterpret_cast<Wow64Query>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow64 = FALSE;
  return query && query(GetCurrentProcess(), &wow64) && wow64;
}

// Walks the headers of the image in memory: DOS header, NT signature, file header, then the
// section table behind the optional header. The first match wins.
void* FindPeSection(void* module, const char* name, uint32_t* size) {
  if (size) *size = 0;
  auto* base = static_cast<uint8_t*>(module ? module : GetModuleHandleW(nullptr));
  if (!base || !name) return nullptr;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, base, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const uint8_t* nt = base + dos.e_lfanew;
  DWORD signature;
  std::memcpy(&signature, nt, sizeof signature);
  if (signature != IMAGE_NT_SIGNATURE) return nullptr;
  IMAGE_FILE_HEADER file;
  std::memcpy(&file, nt + sizeof signature, sizeof file);
  const uint8_t* section = nt + sizeof signature + sizeof file + file.SizeOfOptionalHeader;
  for (WORD k = 0; k < file.NumberOfSections; ++k, section += sizeof(IMAGE_SECTION_HEADER)) {
    IMAGE_SECTION_HEADER header;
    std::memcpy(&header, section, sizeof header);
    if (std::strncmp(reinterpret_cast<const char*>(header.Name), name, kPeNameChars) != 0) continue;
    if (size) *size = header.Misc.VirtualSize;
    // In a loaded image a section lies at its virtual address from the base, not at its file
    // offset.
    return base + header.VirtualAddress;
  }
  return nullptr;
}
