/*
 * Builds firmware package files in memory: header, entry table, then the images at 8-byte
 * boundaries. Entries and images are only collected at first; Plain lays them out, fills in
 * descriptors and header and balances the XOR checksum, and File enciphers that result with the
 * same key.
 */
#include "package_builder.h"

#include <cstring>

#include "drivelib/des_cipher.h"

namespace {

constexpr uint32_t kChecksumFixAt = 511;  // a header byte the reader does not read

size_t RoundUp(size_t n, size_t step) { return (n + step - 1) / step * step; }

}  // namespace

FwPackageEntry& PackageBuilder::AddEntry() {
  // The returned reference holds only until the next AddEntry, which may move the vector's
  // elements.
  entries_.push_back(FwPackageEntry{});
  return entries_.back();
}

void PackageBuilder::AddImage(size_t entry, int descriptor, const std::vector<uint8_t>& bytes) {
  images_.push_back(bytes);
  places_.push_back({entry, descriptor, images_.size() - 1});
}

std::vector<uint8_t> DecipheredZeroBlock(const uint8_t key[8]) {
  uint8_t block[8] = {};
  CDesCipher des;
  des.DesCryptBlock(DES_DECIPHER, block, key);
  return std::vector<uint8_t>(block, block + 8);
}

std::vector<uint8_t> PackageBuilder::Plain(const uint8_t key[8]) const {
  // Descriptors are filled in on a copy, so the builder stays unchanged and can build again.
  std::vector<FwPackageEntry> entries = entries_;
  size_t end = kFwPackageFirstEntry + entries.size() * sizeof(FwPackageEntry);
  std::vector<size_t> imageAt(images_.size());
  for (size_t i = 0; i < images_.size(); ++i) {
    // An image ending at 525 puts the next one at 528.
    end = RoundUp(end, 8);
    imageAt[i] = end;
    end += images_[i].size();
  }
  size_t size = RoundUp(end, 8);
  if (size < minimumSize) size = minimumSize;

  std::vector<uint8_t> file(size, 0);
  for (const Place& p : places_) {
    FwImageDescriptor& d = entries[p.entry].images[p.descriptor];
    d.length = static_cast<uint32_t>(images_[p.image].size());
    d.offset = static_cast<uint32_t>(imageAt[p.image]);
    d.present = 1;
  }
  for (size_t i = 0; i < images_.size(); ++i)
    std::memcpy(file.data() + imageAt[i], images_[i].data(), images_[i].size());
  for (size_t i = 0; i < entries.size(); ++i)
    std::memcpy(file.data() + kFwPackageFirstEntry + i * sizeof(FwPackageEntry), &entries[i],
                sizeof(FwPackageEntry));

  FwPackageHeader header{};
  // Overrides can contradict the real layout; the checksum is computed after them, so it still
  // comes out 0.
  header.magic = magic.value_or(kFwPackageMagic);
  header.checksumFlag = checksumFlag;
  header.entryCount = entryCount.value_or(static_cast<uint32_t>(entries.size()));
  header.fileSize = fileSizeField.value_or(static_cast<uint32_t>(size));
  header.flashIdOnly = flashIdOnly;
  std::memcpy(file.data(), &header, sizeof header);

  // The reader sums the rounded buffer after deciphering: the file's bytes and what the zero
  // padding deciphers to. One header byte makes the sum 0.
  uint8_t sum = 0;
  for (uint8_t b : file) sum ^= b;
  const size_t paddingBlocks = (RoundUp(size, kFwPackageStep) - size) / 8;
  // Equal blocks cancel in pairs under XOR: 24 padding bytes are three blocks, of which one
  // counts.
  if (paddingBlocks % 2)
    for (uint8_t b : DecipheredZeroBlock(key)) sum ^= b;
  // XORing the sum into one byte brings the total to 0 whatever that byte held.
  file[kChecksumFixAt] ^= sum;
  return file;
}

std::vector<uint8_t> PackageBuilder::File(const uint8_t key[8]) const {
  std::vector<uint8_t> file = Plain(key);
  CDesCipher des;
  des.DesCryptBuffer(DES_ENCIPHER, file.data(), file.size(), file.data(), key);
  return file;
}
