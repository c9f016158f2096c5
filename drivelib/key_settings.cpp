/*
 * Looks up named binary keys in a text of name=hex lines, normally a file in the folder of the
 * program module. The first lookup parses the text into one process-wide map and later lookups
 * answer from that map, so an edited file goes unnoticed until UseDeviceKeysText marks the store
 * as not loaded. That function also puts a given text in place of the file, or returns to the file
 * on null. One mutex covers loading, lookup and replacement.
 */
#include "drivelib/key_settings.h"

#include <windows.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/device_io.h"

namespace {

struct KeyStore {
  std::mutex lock;
  bool loaded = false;
  // Also set when the file exists but is too large or cannot be read in full.
  bool fileMissing = false;
  std::optional<std::string> testText;
  std::map<std::string, std::vector<uint8_t>> keys;  // names upper-cased
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
KeyStore& Store() {
  static KeyStore store;
  return store;
}

// The cast matters: toupper is undefined for a negative char.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string of nothing but spaces comes back empty. Trimming also removes the carriage return that
// a CRLF file leaves at the end of each line.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Lines without "=", with an empty name or with anything but digit pairs are skipped: such a
// line gives no key, and the key it meant is then reported missing by name.
void ParseKeys(const std::string& text, std::map<std::string, std::vector<uint8_t>>& keys) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    if (name.empty()) continue;
    std::vector<uint8_t> bytes;
    bool ok = true;
    // Holds the first digit of a pair, or -1 between pairs. "1f 20" gives the bytes 0x1F and 0x20,
    // while "1 f" is rejected because the space arrives with a digit pending.
    int high = -1;
    for (char c : value) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (high >= 0) ok = false;  // a digit pair split by a space
        continue;
      }
      int d = HexDigit(c);
      if (d < 0) {
        ok = false;
        break;
      }
      if (high < 0) {
        high = d;
      } else {
        bytes.push_back(static_cast<uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    // An odd digit count leaves high set: "abc" stores 0xAB, then ends with 12 pending, and the
    // line is dropped.
    if (!ok || high >= 0 || bytes.empty()) continue;
    // A later line with the same name, ignoring case, replaces the earlier one.
    keys[Upper(name)] = std::move(bytes);
  }
}

bool ReadKeyFile(std::string& text) {
  wchar_t path[MAX_PATH] = {};
  platform::Io().ModulePath(path, MAX_PATH);
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash) return false;
  slash[1] = L'\0';
  // The sum must stay below MAX_PATH to leave room for the terminating null.
  if (wcslen(path) + wcslen(kDeviceKeysFileName) >= MAX_PATH) return false;
  wcscat(path, kDeviceKeysFileName);
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  LARGE_INTEGER size{};
  // A key file is a few lines; anything of a megabyte or more is not one.
  if (GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20)) {
    text.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    // An empty file counts as read, so lookups then report the key as missing, not the file.
    ok = text.empty() ||
         (ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
          done == text.size());
  }
  CloseHandle(file);
  return ok;
}

// The caller must hold the store's lock. A failed read also counts as loaded, so it is not tried
// again at each lookup.
void LoadLocked(KeyStore& store) {
  if (store.loaded) return;
  store.keys.clear();
  std::string text;
  if (store.testText) {
    text = *store.testText;
    store.fileMissing = false;
  } else {
    store.fileMissing = !ReadKeyFile(text);
  }
  ParseKeys(text, store.keys);
  // The text held the keys; it is not kept.
  std::fill(text.begin(), text.end(), '\0');
  store.loaded = true;
}

}  // namespace

// A null name acts as an empty one, which ParseKeys never stores. out is written only on success
// and may be null to test for a key of that size; why is written only on failure.
bool GetDeviceKey(const char* name, uint8_t* out, size_t size, std::string* why) {
  KeyStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  LoadLocked(store);
  std::string shown = name ? name : "";
  if (store.fileMissing) {
    if (why) *why = "no device key file (DeviceKeys.txt) for key \"" + shown + "\"";
    return false;
  }
  auto it = store.keys.find(Upper(shown));
  if (it == store.keys.end()) {
    if (why) *why = "device key \"" + shown + "\" is missing from DeviceKeys.txt";
    return false;
  }
  // The size must match exactly: an 8-byte key is refused when 16 bytes are asked for, never
  // padded or cut.
  if (it->second.size() != size) {
    if (why)
      *why = "device key \"" + shown + "\" in DeviceKeys.txt has " +
             std::to_string(it->second.size()) + " bytes, not " + std::to_string(size);
    return false;
  }
  if (out) std::memcpy(out, it->second.data(), size);
  return true;
}

void UseDeviceKeysText(const char* text) {
  KeyStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  if (text)
    store.testText = std::string(text);
  else
    store.testText.reset();
  // The old keys stay in the map until the next lookup reloads and clears them.
  store.loaded = false;
}
