/*
 * Builds zip archives in memory and gives tests the means to read and overwrite fields in them.
 * BuildZip prepares the stored bytes and checksums first, then appends the local headers with
 * their data, the central directory and the end record to one byte vector, noting where each
 * record starts. A test takes an offset from the returned ZipImage, adds a field's position and
 * changes the value through PutLe16At or PutLe32At. A zlib failure while compressing ends the
 * process.
 */
#include "tests/uikit/zip_writer.h"

#include <zlib.h>

#include <cstdlib>

namespace uikit_test {

namespace {

// Written little-endian, one field after the other, in record order.
class RecordWriter {
 public:
  // Holds a reference, so the vector must outlive the writer; the calls append and return the
  // writer, which lets a record be written as one chain.
  explicit RecordWriter(std::vector<uint8_t>& out) : out_(out) {}
  RecordWriter& U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  RecordWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  RecordWriter& Bytes(const std::string& s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

 private:
  std::vector<uint8_t>& out_;
};

constexpr uint16_t kVersion = 20;
constexpr uint16_t kDosDate = 0x5A21;  // 2025-01-01
constexpr uint16_t kDosTime = 0x6000;  // 12:00
constexpr uint32_t kDirectoryAttribute = 0x10;

}  // namespace

std::string DeflateRaw(const std::string& data) {
  z_stream stream{};
  // Negative window bits make zlib leave out its header and trailer, which zip members do not
  // carry.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  // deflateBound is asked after deflateInit2 because it depends on the stream's settings; with
  // that much room a single Z_FINISH call reaches Z_STREAM_END, and the string is then cut to
  // total_out.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

ZipImage BuildZip(const std::vector<ZipMemberInput>& members, const std::string& comment) {
  ZipImage image;
  std::vector<uint8_t>& out = image.bytes;
  std::vector<std::string> stored;
  std::vector<uint32_t> crcs;
  for (const ZipMemberInput& m : members) {
    stored.push_back(m.method == kDeflated ? DeflateRaw(m.data) : m.data);
    // The checksum covers the content before compression, as the format requires, so it is taken
    // from m.data and not from stored.
    crcs.push_back(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
  }
  // With one stored member named a holding hi, the header takes 30 bytes and the name 1, so its
  // data starts at 31, the directory at 33 and, after a 46+1 byte record, the end record at 80.
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMemberInput& m = members[i];
    image.localOffsets.push_back(out.size());
    RecordWriter(out)
        .U32(0x04034B50)
        .U16(kVersion)
        .U16(m.flags)
        .U16(m.method)
        .U16(kDosTime)
        .U16(kDosDate)
        .U32(crcs[i])
        .U32(static_cast<uint32_t>(stored[i].size()))
        .U32(static_cast<uint32_t>(m.data.size()))
        .U16(static_cast<uint16_t>(m.name.size()))
        .U16(0)
        .Bytes(m.name);
    image.dataOffsets.push_back(out.size());
    RecordWriter(out).Bytes(stored[i]);
  }
  image.directoryOffset = out.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMemberInput& m = members[i];
    const bool directory = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
    image.centralOffsets.push_back(out.size());
    RecordWriter(out)
        .U32(0x02014B50)
        .U16(kVersion)
        .U16(kVersion)
        .U16(m.flags)
        .U16(m.method)
        .U16(kDosTime)
        .U16(kDosDate)
        .U32(crcs[i])
        .U32(static_cast<uint32_t>(stored[i].size()))
        .U32(static_cast<uint32_t>(m.data.size()))
        .U16(static_cast<uint16_t>(m.name.size()))
        .U16(0)  // extra field
        .U16(0)  // comment
        .U16(0)  // disk
        .U16(0)  // internal attributes
        .U32(directory ? kDirectoryAttribute : 0)
        .U32(static_cast<uint32_t>(image.localOffsets[i]))
        .Bytes(m.name);
  }
  image.endOffset = out.size();
  RecordWriter(out)
      .U32(0x06054B50)
      .U16(0)
      .U16(0)
      .U16(static_cast<uint16_t>(members.size()))
      .U16(static_cast<uint16_t>(members.size()))
      .U32(static_cast<uint32_t>(image.endOffset - image.directoryOffset))
      .U32(static_cast<uint32_t>(image.directoryOffset))
      .U16(static_cast<uint16_t>(comment.size()))
      .Bytes(comment);
  return image;
}

// at() throws std::out_of_range for an offset past the end, so a wrong offset in a test shows up
// at once.
uint16_t GetLe16At(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

uint32_t GetLe32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return GetLe16At(bytes, offset) | (static_cast<uint32_t>(GetLe16At(bytes, offset + 2)) << 16);
}

void PutLe16At(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes.at(offset) = static_cast<uint8_t>(value);
  bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void PutLe32At(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  PutLe16At(bytes, offset, static_cast<uint16_t>(value));
  PutLe16At(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace uikit_test
