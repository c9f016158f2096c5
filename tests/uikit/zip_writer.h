// The tests' own PKZIP writer: every field is put at its offset in its record, independently of
// the reader's layouts, so that a shared mistake cannot cancel out. It also records where each
// record went, for tests that make a field lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uikit_test {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

struct ZipMemberInput {
  std::string name;
  std::string data;             // the member's content
  uint16_t method = kDeflated;  // other methods are written with the content as it is
  uint16_t flags = 0;
};

struct ZipImage {
  std::vector<uint8_t> bytes;
  std::vector<size_t> localOffsets;    // each member's local header
  std::vector<size_t> dataOffsets;     // its data
  std::vector<size_t> centralOffsets;  // its central directory record
  size_t directoryOffset = 0;
  size_t endOffset = 0;  // the end-of-central-directory record
};

ZipImage BuildZip(const std::vector<ZipMemberInput>& members, const std::string& comment = "");

// Raw deflate (no zlib header), as archives hold it.
std::string DeflateRaw(const std::string& data);

uint16_t GetLe16At(const std::vector<uint8_t>& bytes, size_t offset);
uint32_t GetLe32At(const std::vector<uint8_t>& bytes, size_t offset);
void PutLe16At(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void PutLe32At(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

std::string AsString(const std::vector<uint8_t>& bytes);

}  // namespace uikit_test
