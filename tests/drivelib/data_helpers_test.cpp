/*
 * Checks small data routines: XOR sums, byte swaps, CRC-7, a threshold lookup and the unpacking of
 * a gzip member. The first four compare results with fixed values, mostly from tables. The gzip
 * tests compress their own content with zlib and build the member by hand, so that a single header
 * or trailer field can be made wrong while the rest stays valid.
 */
#include "drivelib/data_helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(XorSums, XorAllElements) {
  // Worked through: 0x12 ^ 0x34 = 0x26, ^ 0x56 = 0x70, ^ 0x80 = 0xF0. A single element is its own
  // sum.
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x80};
  EXPECT_EQ(XorSum8(bytes, 1), 0x12);
  EXPECT_EQ(XorSum8(bytes, 4), 0xF0);
  const uint16_t words16[] = {0x1234, 0xFF00, 0x0F0F};
  EXPECT_EQ(XorSum16(words16, 3), 0xE23B);
  const uint32_t words32[] = {0x12345678, 0xFFFFFFFF, 0x80000001};
  EXPECT_EQ(XorSum32(words32, 3), 0x6DCBA986u);
}

// The package reader's check: a buffer that carries its own XOR byte sums to 0.
TEST(XorSums, BufferWithItsChecksumSumsToZero) {
  std::vector<uint8_t> buffer(1000);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  buffer.push_back(XorSum8(buffer.data(), buffer.size()));
  EXPECT_EQ(XorSum8(buffer.data(), buffer.size()), 0);
}

TEST(ByteSwaps, ReverseByteOrder) {
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes16(0xFF00), 0x00FF);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes32(0xFF0000A5u), 0xA50000FFu);
}

// crc holds the bare 7-bit value, not the wire byte. For CMD0, 0x4A shifted left with the end bit
// set is the 0x95 seen on the bus.
struct Crc7Case {
  const char* what;
  std::vector<uint8_t> bytes;
  uint8_t crc;  // low 7 bits
};

// SD commands: the CRC byte on the wire is the CRC-7 shifted left with the end bit set.
const Crc7Case kCrc7Cases[] = {
    {"single zero byte", {0x00}, 0x00},
    {"CMD0", {0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A},
    {"CMD8 0x1AA", {0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43},
    {"CMD17 0", {0x51, 0x00, 0x00, 0x00, 0x00}, 0x2A},
    {"CMD55 0", {0x77, 0x00, 0x00, 0x00, 0x00}, 0x32},
    {"ACMD41 HCS", {0x69, 0x40, 0x00, 0x00, 0x00}, 0x3B},
};

TEST(Crc7, MatchesSdCommandCrcs) {
  for (const Crc7Case& c : kCrc7Cases) {
    SCOPED_TRACE(c.what);
    // Bit 7 of the result is masked off on both sides of the contract: callers should use the low
    // 7 bits only.
    EXPECT_EQ(Crc7(c.bytes.data(), static_cast<uint8_t>(c.bytes.size())) & 0x7F, c.crc);
  }
}

TEST(Crc7, LengthLimits) {
  // 255 is the largest length the uint8_t parameter can carry.
  std::vector<uint8_t> bytes(255);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // The full 255 bytes are taken; the value comes from an independent bitwise computation.
  EXPECT_EQ(Crc7(bytes.data(), 255) & 0x7F, 0x62);
  // A length of 0 still takes the first byte.
  const uint8_t cmd0 = 0x40;
  // The pointer must therefore refer to at least one readable byte, even when the length is 0.
  EXPECT_EQ(Crc7(&cmd0, 0), Crc7(&cmd0, 1));
}

struct ThresholdCase {
  const char* what;
  uint32_t value;
  std::vector<uint32_t> table;
  uint8_t count;
  uint32_t expected;
};

// The first entry in table order that is not above the value wins: for 150 that is 100, although
// 140 is closer. If none fits, the value itself comes back, as 5 does. A count of 0 is different
// and gives 0, not the value. Zero entries are no end marker and no gap: 0 is not above 50, so it
// is picked like any other entry.
const ThresholdCase kThresholdCases[] = {
    {"first entry not above the value", 50, {100, 40, 10}, 3, 40},
    {"equal counts as not above", 40, {100, 40, 10}, 3, 40},
    {"table order, not the closest", 150, {100, 140, 10}, 3, 100},
    {"none fits: the value", 5, {100, 40, 10}, 3, 5},
    {"only count entries are looked at", 50, {100, 40, 10}, 1, 50},
    {"all zero", 50, {0, 0, 0}, 3, 0},
    {"zero within count, nonzero behind it", 50, {0, 0, 7}, 2, 0},
    {"count 0", 50, {100, 40, 10}, 0, 0},
    {"a zero entry among others fits", 50, {100, 0}, 2, 0},
};

TEST(PickThreshold, Rows) {
  for (const ThresholdCase& c : kThresholdCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PickThreshold(c.value, c.table.data(), c.count), c.expected);
  }
  // A missing table gives 0 whatever the count, the same answer as an empty one.
  EXPECT_EQ(PickThreshold(50, nullptr, 3), 0u);
}

// Builds gzip members the way a gzip writer does: header, raw deflate data, CRC-32 and size.
class GunzipMemberTest : public ::testing::Test {
 protected:
  // Negative window bits make zlib write bare deflate data without its own header and checksum,
  // which is what a gzip member holds between header and trailer.
  static std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives room for the worst case, so one deflate call with Z_FINISH must reach the
    // end of the stream.
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cut to the bytes really written; otherwise unused zeros would stand between the deflate data
    // and the trailer.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

  static void PutLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  }

  // CRC and size are taken as given and not computed, so a test can write a trailer that
  // contradicts the data. The layout is 10 header bytes, the optional name, the deflate data and 8
  // trailer bytes.
  static std::vector<uint8_t> Member(const std::vector<uint8_t>& deflated, uint32_t crc,
                                     uint32_t size, const char* name = nullptr) {
    // The extra byte is the terminating zero, which is part of the stored name and marks its end.
    // Without a name the field is absent and flag 0x08 stays clear.
    const size_t name_size = name ? std::char_traits<char>::length(name) + 1 : 0;
    std::vector<uint8_t> m(10 + name_size + deflated.size() + 8);
    // ID1 ID2 CM FLG, MTIME 0, XFL 0, OS Unix
    const uint8_t header[10] = {0x1F, 0x8B, 0x08, static_cast<uint8_t>(name ? 0x08 : 0x00), 0, 0, 0,
                                0,    0x00, 0x03};
    std::memcpy(m.data(), header, sizeof header);
    if (name) std::memcpy(m.data() + 10, name, name_size);
    std::memcpy(m.data() + 10 + name_size, deflated.data(), deflated.size());
    PutLe32(m.data() + m.size() - 8, crc);
    PutLe32(m.data() + m.size() - 4, size);
    return m;
  }

  std::vector<uint8_t> Member(const char* name = nullptr) const {
    return Member(deflated_, crc_, static_cast<uint32_t>(content_.size()), name);
  }

  // Reads as many bytes as the original content has, so call it only after GunzipMember returned
  // that size and out_ is set.
  std::vector<uint8_t> Inflated() const {
    return std::vector<uint8_t>(out_.get(), out_.get() + content_.size());
  }

  void SetUp() override {
    for (int i = 0; i < 3000; ++i)
      content_.push_back(static_cast<uint8_t>((i * i * 7 + i * 3) % 251));
    deflated_ = RawDeflate(content_);
    crc_ = static_cast<uint32_t>(crc32(0, content_.data(), static_cast<uInt>(content_.size())));
  }

  std::vector<uint8_t> content_;
  std::vector<uint8_t> deflated_;
  uint32_t crc_ = 0;
  std::unique_ptr<uint8_t[]> out_;
};

TEST_F(GunzipMemberTest, InflatesWithAndWithoutFileName) {
  // The cast gives both list elements the same type, without which the list's type could not be
  // deduced.
  for (const char* name : {static_cast<const char*>(nullptr), "UISkin.xml"}) {
    SCOPED_TRACE(name ? name : "no name");
    const std::vector<uint8_t> member = Member(name);
    ASSERT_EQ(GunzipMember(member.data(), member.size(), &out_), content_.size());
    ASSERT_NE(out_, nullptr);
    EXPECT_EQ(Inflated(), content_);
  }
}

TEST_F(GunzipMemberTest, NoOutPointerGivesZero) {
  const std::vector<uint8_t> member = Member();
  EXPECT_EQ(GunzipMember(member.data(), member.size(), nullptr), 0u);
}

TEST_F(GunzipMemberTest, RejectsWhatIsNotAGzipDeflateMember) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"first magic byte", 0, 0x1E},
      {"second magic byte", 1, 0x8C},
      {"method other than deflate", 2, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> member = Member();
    member[c.offset] = c.value;
    out_.reset(new uint8_t[4]);  // a buffer from before is dropped, not left behind
    EXPECT_EQ(GunzipMember(member.data(), member.size(), &out_), 0u);
    EXPECT_EQ(out_, nullptr);
  }
  const std::vector<uint8_t> member = Member();
  // One byte less than the fixed 10-byte header: the length has to be checked before the header
  // fields are used.
  EXPECT_EQ(GunzipMember(member.data(), 9, &out_), 0u);
}

// Each member has a valid header, so failure comes only once the data is inflated or compared with
// the trailer size. The result must then be 0 with no buffer, so that a caller never sees partly
// unpacked data.
TEST_F(GunzipMemberTest, FailsOnBrokenOrInconsistentData) {
  std::vector<uint8_t> truncated(deflated_.begin(), deflated_.begin() + deflated_.size() / 2);
  std::vector<uint8_t> garbage = deflated_;
  garbage[0] = 0xFF;  // BTYPE 11: reserved block type
  const uint32_t size = static_cast<uint32_t>(content_.size());
  struct Case {
    const char* what;
    std::vector<uint8_t> member;
  };
  const Case cases[] = {
      {"deflate data cut short", Member(truncated, crc_, size)},
      {"invalid deflate data", Member(garbage, crc_, size)},
      {"trailer size one too small", Member(deflated_, crc_, size - 1)},
      {"trailer size one too large", Member(deflated_, crc_, size + 1)},
      {"trailer size zero", Member(deflated_, crc_, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GunzipMember(c.member.data(), c.member.size(), &out_), 0u);
    EXPECT_EQ(out_, nullptr);
  }
}

TEST_F(GunzipMemberTest, FileNameWithoutEndFails) {
  // Flag 0x08 announces a name, but the input stops after its last letter. The search for the
  // terminating zero has to stop at the member's length and not run on past the buffer.
  std::vector<uint8_t> member = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 0x03};
  member.insert(member.end(), {'n', 'a', 'm', 'e', '.', 'b', 'i', 'n'});
  EXPECT_EQ(GunzipMember(member.data(), member.size(), &out_), 0u);
  EXPECT_EQ(out_, nullptr);
}

}  // namespace
