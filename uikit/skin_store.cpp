/*
 * Keeps one process-wide record of where skin files come from and serves them by name.
 * LoadSkinFile asks the test files first, then the open archive, and goes to the disk only when no
 * archive is open. With an archive open, a name it cannot extract fails and the disk is not tried.
 * The lock covers the test files alone.
 */
#include "uikit/skin_store.h"

#include <cwctype>
#include <map>
#include <mutex>

#include "uikit/zip_archive.h"

namespace uikit {

namespace {

// Files on disk larger than this are not skin files.
constexpr DWORD kMaxSkinFileBytes = 64u * 1024 * 1024;

struct SkinStore {
  HINSTANCE instance = nullptr;
  ZipArchive archive;
  std::wstring resourcePath;
  std::wstring altSkinFolder;
  bool useAltSkinFolder = false;
  std::mutex testLock;
  std::map<std::wstring, std::vector<uint8_t>> testFiles;  // by upper-case name
};

std::wstring UpperCase(std::wstring_view name) {
  std::wstring upper(name);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  return upper;
}

// A function-local static is built on the first call, so code that runs during static
// initialisation can already use the store.
SkinStore& Store() {
  static SkinStore store;
  return store;
}

bool ReadDiskFile(const std::wstring& path, std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  LARGE_INTEGER size = {};
  // The size is checked before it is narrowed to DWORD: 67108864 bytes still pass, one more fails.
  if (GetFileSizeEx(file, &size) && size.QuadPart <= kMaxSkinFileBytes) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file succeeds without a read; a read that returns fewer bytes than the size counts
    // as a failure.
    ok = bytes.empty() ||
         (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
          read == bytes.size());
  }
  CloseHandle(file);
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace

void SetInstance(HINSTANCE instance) { Store().instance = instance; }

HINSTANCE Instance() {
  return Store().instance != nullptr ? Store().instance : GetModuleHandleW(nullptr);
}

bool SetSkinArchive(const uint8_t* bytes, size_t size) {
  SkinStore& store = Store();
  if (store.archive.IsOpen() || bytes == nullptr) return false;
  return store.archive.Open(bytes, size) == ZipResult::kOk;
}

const ZipArchive* SkinArchive() { return Store().archive.IsOpen() ? &Store().archive : nullptr; }

void SetResourcePath(std::wstring_view path) {
  std::wstring& kept = Store().resourcePath;
  kept.assign(path);
  // "skin" is kept as "skin\" while "skin/" stays as it is. An empty path stays empty, so names
  // then resolve against the current directory rather than the drive's root.
  if (!kept.empty() && kept.back() != L'\\' && kept.back() != L'/') kept.push_back(L'\\');
}

const std::wstring& ResourcePath() { return Store().resourcePath; }

void SetUseAltSkinFolder(bool use) { Store().useAltSkinFolder = use; }

bool UseAltSkinFolder() { return Store().useAltSkinFolder; }

void SetAltSkinFolder(std::wstring_view folder) { Store().altSkinFolder.assign(folder); }

const std::wstring& AltSkinFolder() { return Store().altSkinFolder; }

bool LoadSkinFile(std::wstring_view name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (name.empty()) return false;
  SkinStore& store = Store();
  {
    std::lock_guard<std::mutex> hold(store.testLock);
    if (!store.testFiles.empty()) {
      auto file = store.testFiles.find(UpperCase(name));
      if (file != store.testFiles.end()) {
        // Copied while the lock is held, so the caller's bytes outlive a later
        // ClearSkinFilesForTests.
        bytes = file->second;
        return true;
      }
    }
  }
  if (store.archive.IsOpen()) return store.archive.Extract(name, bytes) == ZipResult::kOk;
  std::wstring path = store.resourcePath;
  // With "skin\" as resource path, "a/b.xml" becomes "skin\a\b.xml".
  for (wchar_t c : name) path.push_back(c == L'/' ? L'\\' : c);
  return ReadDiskFile(path, bytes);
}

void ReleaseSkinArchive() { Store().archive.Close(); }

void ResetSkinStoreForTests() { Store().archive.Close(); }

void SetSkinFileForTests(std::wstring_view name, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(Store().testLock);
  Store().testFiles[UpperCase(name)] = std::move(bytes);
}

void ClearSkinFilesForTests() {
  std::lock_guard<std::mutex> hold(Store().testLock);
  Store().testFiles.clear();
}

}  // namespace uikit
