// Firmware packages ("*.pkg"): a DES-enciphered file holding a 512-byte header, up to 48
// entries of 776 bytes that say which drive each image is meant for, and the images. The
// reader deciphers the whole file with the package key (device key "PackageDes"), checks it
// and hands out the deciphered buffer and the entries. Numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#pragma pack(push, 1)

struct FwPackageHeader {
  uint32_t magic;         // kFwPackageMagic: the bytes "gkpu"
  uint32_t checksumFlag;  // nonzero: the XOR of all bytes of the rounded file must be 0
  uint32_t entryCount;    // at most kFwPackageMaxEntries
  uint32_t fileSize;      // the file's size in bytes
  uint32_t flashIdOnly;   // nonzero: entries are matched by flash ID alone
  uint8_t unused[492];
};
static_assert(sizeof(FwPackageHeader) == 512);
static_assert(offsetof(FwPackageHeader, checksumFlag) == 4);
static_assert(offsetof(FwPackageHeader, entryCount) == 8);
static_assert(offsetof(FwPackageHeader, fileSize) == 12);
static_assert(offsetof(FwPackageHeader, flashIdOnly) == 16);

// Where one image lies in the deciphered file.
struct FwImageDescriptor {
  uint32_t length;
  uint32_t offset;  // from the start of the deciphered file
  uint8_t present;
  uint8_t unused[15];
};
static_assert(sizeof(FwImageDescriptor) == 24);
static_assert(offsetof(FwImageDescriptor, offset) == 4);
static_assert(offsetof(FwImageDescriptor, present) == 8);

struct FwPackageEntry {
  char firmwareNames[228];  // NUL-terminated list
  char flashNames[32];      // NUL-terminated list
  char expectedVersion[8];  // the version the drive reports after the update
  char revisionToSet[8];
  char modelCode[8];
  char flashId[16];  // hexadecimal digits
  // Accepted current versions: items of 8 characters, or of 16 bytes when wideVersions is set.
  uint8_t versions[384];
  uint16_t versionCount;
  uint8_t chipTotal;
  uint8_t spiFlag;
  // 0 main firmware; 1 (controller kind 4) the PHY parameter block; 2 SPI code.
  FwImageDescriptor images[3];
  uint8_t unused760[4];
  uint8_t downloadPath;
  uint8_t phyPresent;
  uint8_t unused766;
  uint8_t wideVersions;
  uint8_t secondPass;
  uint8_t secondPassDelay;  // seconds; 0 means 5
  uint8_t unused770[6];
};
static_assert(sizeof(FwPackageEntry) == 776);
static_assert(offsetof(FwPackageEntry, flashNames) == 228);
static_assert(offsetof(FwPackageEntry, expectedVersion) == 260);
static_assert(offsetof(FwPackageEntry, revisionToSet) == 268);
static_assert(offsetof(FwPackageEntry, modelCode) == 276);
static_assert(offsetof(FwPackageEntry, flashId) == 284);
static_assert(offsetof(FwPackageEntry, versions) == 300);
static_assert(offsetof(FwPackageEntry, versionCount) == 684);
static_assert(offsetof(FwPackageEntry, chipTotal) == 686);
static_assert(offsetof(FwPackageEntry, spiFlag) == 687);
static_assert(offsetof(FwPackageEntry, images) == 688);
static_assert(offsetof(FwPackageEntry, images) + sizeof(FwImageDescriptor) == 712);
static_assert(offsetof(FwPackageEntry, images) + 2 * sizeof(FwImageDescriptor) == 736);
static_assert(offsetof(FwPackageEntry, downloadPath) == 764);
static_assert(offsetof(FwPackageEntry, phyPresent) == 765);
static_assert(offsetof(FwPackageEntry, wideVersions) == 767);
static_assert(offsetof(FwPackageEntry, secondPass) == 768);
static_assert(offsetof(FwPackageEntry, secondPassDelay) == 769);

#pragma pack(pop)

constexpr uint32_t kFwPackageMagic = 0x75706B67;
constexpr uint32_t kFwPackageMaxEntries = 48;
constexpr uint32_t kFwPackageFirstEntry = 512;
constexpr uint32_t kFwPackageStep = 512;           // the cipher works in steps of this size
constexpr uint32_t kFwPackageNarrowVersions = 48;  // 8-character items
constexpr uint32_t kFwPackageWideVersions = 24;    // 16-byte items

// Results of ReadFwPackage.
constexpr uint8_t FW_PACKAGE_OK = 0;
constexpr uint8_t FW_PACKAGE_INVALID = 1;  // not a valid package (or no package key)
constexpr uint8_t FW_PACKAGE_NO_OPEN = 2;  // the file cannot be opened
constexpr uint8_t FW_PACKAGE_NO_READ = 3;  // the file cannot be read whole

// Reads, deciphers and checks the package at `path`. On FW_PACKAGE_OK, *buffer owns the
// deciphered file rounded up to 512 bytes (*length), entries[0 .. *entryCount - 1] are the
// package's entries and the rest of the 48 are zero, and *flashIdOnly is the header's word.
// On any other result *buffer is empty and the outputs are not set.
//
// Besides the header's magic, checksum and size, a package is refused (FW_PACKAGE_INVALID) when
// its entries, an entry's version count or an image would reach past the file. A file of 4 GiB
// or more is refused as invalid before it is read. Without the package key nothing is read: a
// debug-output line names the missing key, and the result is FW_PACKAGE_INVALID.
uint8_t ReadFwPackage(const wchar_t* path, std::unique_ptr<uint8_t[]>* buffer, uint32_t* length,
                      FwPackageEntry entries[kFwPackageMaxEntries], uint32_t* entryCount,
                      uint32_t* flashIdOnly);

// Deciphers `buffer` in place, 512 bytes at a time, with the package key; a tail shorter than
// 512 bytes stays as it is. False (buffer untouched) when the package key cannot be had.
bool DecipherFwPackage(uint8_t* buffer, size_t length);

// The setting that holds the package key.
inline constexpr char kPackageKeyName[] = "PackageDes";
