// Makes firmware package files for the tests: a header, entries and images laid out as the
// reader expects them, enciphered with a test key; and, by changing one field after the layout,
// each malformed kind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "drives/package_reader.h"

class PackageBuilder {
 public:
  // A zeroed entry; fill in what the test needs.
  FwPackageEntry& AddEntry();
  // Places an image behind the entries (at an 8-byte boundary) and points the entry's
  // descriptor at it, marked present.
  void AddImage(size_t entry, int descriptor, const std::vector<uint8_t>& bytes);

  uint32_t checksumFlag = 1;
  uint32_t flashIdOnly = 0;
  // The file's size when it should be larger than the layout (a multiple of 8).
  uint32_t minimumSize = 0;
  // Header fields written instead of the true ones.
  std::optional<uint32_t> magic, entryCount, fileSizeField;

  // The file as it is after deciphering, before the reader's rounding.
  std::vector<uint8_t> Plain(const uint8_t key[8]) const;
  // The file as it is stored: Plain enciphered.
  std::vector<uint8_t> File(const uint8_t key[8]) const;

  const std::vector<FwPackageEntry>& Entries() const { return entries_; }

 private:
  std::vector<FwPackageEntry> entries_;
  std::vector<std::vector<uint8_t>> images_;
  struct Place {
    size_t entry;
    int descriptor;
    size_t image;
  };
  std::vector<Place> places_;
};

// What deciphering an all-zero 8-byte block gives: the reader's padding after deciphering.
std::vector<uint8_t> DecipheredZeroBlock(const uint8_t key[8]);
