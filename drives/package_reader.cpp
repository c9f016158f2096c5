/*
 * Reads a firmware package into memory, deciphers it with the key from the settings and checks it
 * before handing anything out. ReadFwPackage takes the key first, then loads the file into a
 * zero-padded buffer, deciphers that in place and tests the header, since the header is readable
 * only then. EntriesFit next checks the counts and offsets that later users of the entries rely
 * on. DecipherFwPackage offers the deciphering step alone for a buffer the caller already has.
 */
#include "drives/package_reader.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "drivelib/data_helpers.h"
#include "drivelib/des_cipher.h"
#include "drivelib/key_settings.h"
#include "platform/device_io.h"
#include "platform/unique_handle.h"

namespace {

constexpr size_t kKeyBytes = 8;

// The package key, wiped when it goes out of scope.
struct PackageKey {
  uint8_t bytes[kKeyBytes] = {};
  // SecureZeroMemory is used because a plain memset just before the object's end may be optimized
  // away.
  ~PackageKey() { SecureZeroMemory(bytes, sizeof bytes); }
};

// Takes the key from the settings; when it is missing, says so (by name) on the debug output.
bool LoadPackageKey(PackageKey& key) {
  std::string why;
  if (GetDeviceKey(kPackageKeyName, key.bytes, sizeof key.bytes, &why)) return true;
  platform::Io().DebugOutput(("ReadFwPackage: " + why + "\n").c_str());
  return false;
}

// Only whole steps are deciphered: of 1,300 bytes the first 1,024 change and the last 276 stay.
void DecipherWithKey(uint8_t* buffer, size_t length, const PackageKey& key) {
  CDesCipher des;
  for (size_t offset = 0; offset + kFwPackageStep <= length; offset += kFwPackageStep)
    des.DesCryptBuffer(DES_DECIPHER, buffer + offset, kFwPackageStep, buffer + offset, key.bytes);
}

// The file's size, or false when it cannot be had or is 4 GiB or more: the header's size field
// is 32 bits, and such a size could not be raised to whole steps in 32 bits.
bool FileSizeOf(platform::Handle file, uint32_t* size) {
  int64_t end = 0;
  if (!platform::SeekDevice(file, 0, &end, FILE_END)) return false;
  // The seek to the end gave the size; the position must return to the start or ReadWhole would
  // find nothing.
  if (!platform::SeekDevice(file, 0, nullptr, FILE_BEGIN)) return false;
  // The largest size let through is 4,294,966,783; adding the 511 used for rounding still fits in
  // 32 bits.
  if (end < 0 || end > int64_t{UINT32_MAX} - kFwPackageStep) return false;
  *size = static_cast<uint32_t>(end);
  return true;
}

bool ReadWhole(platform::Handle file, uint8_t* buffer, uint32_t size) {
  uint32_t done = 0;
  // A short read counts as a failure, and an empty file needs no read.
  return size == 0 || (platform::ReadDevice(file, buffer, size, &done) && done == size);
}

bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  // Subtracting instead of adding cannot wrap: offset 600 and length 500 in 1,000 bytes fail, as
  // 500 is more than the 400 left.
  return offset <= size && length <= size - offset;
}

// The counts and places the header and entries give must lie inside the file.
bool EntriesFit(const uint8_t* buffer, uint32_t fileSize) {
  FwPackageHeader header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.entryCount > kFwPackageMaxEntries) return false;
  if (!Inside(kFwPackageFirstEntry, uint64_t{header.entryCount} * sizeof(FwPackageEntry), fileSize))
    return false;
  // An image with neither its present flag nor a length is skipped, so its offset may be anything.
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FwPackageEntry entry;
    std::memcpy(&entry, buffer + kFwPackageFirstEntry + i * sizeof(FwPackageEntry), sizeof entry);
    uint32_t maxVersions = entry.wideVersions ? kFwPackageWideVersions : kFwPackageNarrowVersions;
    if (entry.versionCount > maxVersions) return false;
    for (const FwImageDescriptor& image : entry.images)
      if ((image.present || image.length) && !Inside(image.offset, image.length, fileSize))
        return false;
  }
  return true;
}

}  // namespace

bool DecipherFwPackage(uint8_t* buffer, size_t length) {
  PackageKey key;
  if (!LoadPackageKey(key)) return false;
  DecipherWithKey(buffer, length, key);
  return true;
}

uint8_t ReadFwPackage(const wchar_t* path, std::unique_ptr<uint8_t[]>* buffer, uint32_t* length,
                      FwPackageEntry entries[kFwPackageMaxEntries], uint32_t* entryCount,
                      uint32_t* flashIdOnly) {
  // Emptied first, so that every early return leaves the caller without an old buffer.
  if (buffer) buffer->reset();
  PackageKey key;
  if (!LoadPackageKey(key)) return FW_PACKAGE_INVALID;

  platform::UniqueHandle file(
      platform::OpenDevice(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  if (!file.Valid()) return FW_PACKAGE_NO_OPEN;
  uint32_t fileSize = 0;
  if (!FileSizeOf(file.Get(), &fileSize)) return FW_PACKAGE_INVALID;
  // 1,000 bytes become 1,024, while 1,024 stay as they are.
  const uint32_t rounded = (fileSize + kFwPackageStep - 1) / kFwPackageStep * kFwPackageStep;
  // The bytes past the file are zero before deciphering.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[rounded ? rounded : 1]());
  if (!data || !ReadWhole(file.Get(), data.get(), fileSize)) return FW_PACKAGE_NO_READ;
  DecipherWithKey(data.get(), rounded, key);

  // Any file with content rounds up to at least 512 bytes, so only an empty one stops here.
  if (rounded < sizeof(FwPackageHeader)) return FW_PACKAGE_INVALID;
  FwPackageHeader header;
  std::memcpy(&header, data.get(), sizeof header);
  if (header.magic != kFwPackageMagic) return FW_PACKAGE_INVALID;
  // The XOR runs over the rounded length, so the deciphered padding takes part.
  if (header.checksumFlag && XorSum8(data.get(), rounded) != 0) return FW_PACKAGE_INVALID;
  if (header.fileSize != fileSize) return FW_PACKAGE_INVALID;
  if (!EntriesFit(data.get(), fileSize)) return FW_PACKAGE_INVALID;

  // All 48 places are written, whatever the count, so the array must have them; unlike the other
  // outputs, it may not be null.
  for (uint32_t i = 0; i < kFwPackageMaxEntries; ++i) {
    std::memset(&entries[i], 0, sizeof entries[i]);
    if (i < header.entryCount)
      std::memcpy(&entries[i], data.get() + kFwPackageFirstEntry + i * sizeof(FwPackageEntry),
                  sizeof entries[i]);
  }
  if (entryCount) *entryCount = header.entryCount;
  if (flashIdOnly) *flashIdOnly = header.flashIdOnly;
  if (length) *length = rounded;
  // Ownership passes only here; on the returns above, data frees the bytes itself.
  if (buffer) *buffer = std::move(data);
  return FW_PACKAGE_OK;
}
