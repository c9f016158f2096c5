/*
 * Builds ZIP images in memory, some of them altered afterwards, and checks what ZipArchive makes
 * of them. BuildZip returns the bytes together with the offsets of the records inside, so a test
 * can change one field at a known place. OpenedArchive then puts the bytes in a guarded buffer and
 * opens the archive on it. Two stages are kept apart: faults in the structure must make Open
 * refuse the whole archive and leave it empty, while damaged data or an unsupported method shows
 * only when Extract reads that member, and its neighbours stay readable.
 */
#include "uikit/zip_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/uikit/guarded_buffer.h"
#include "tests/uikit/zip_writer.h"

namespace uikit {
// Failure messages name the result instead of printing a number.
void PrintTo(ZipResult result, std::ostream* os) { *os << ZipResultName(result); }
}  // namespace uikit

namespace {

using uikit::ZipArchive;
using uikit::ZipResult;
using uikit_test::AsString;
using uikit_test::BuildZip;
using uikit_test::GetLe16At;
using uikit_test::GetLe32At;
using uikit_test::GuardedBuffer;
using uikit_test::kDeflated;
using uikit_test::kStored;
using uikit_test::PutLe16At;
using uikit_test::PutLe32At;
using uikit_test::ZipImage;
using uikit_test::ZipMemberInput;

// Widens char by char, which is right for ASCII only; a UTF-8 name would need real decoding.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Compressible, but long enough to come out of the inflater in several chunks.
std::string LargeContent() {
  // The constant seed gives the same text at each call, and the multiplication wraps modulo 2^32,
  // which is defined for unsigned types. The repeated Label markup compresses well, while the
  // number and the one byte taken from the top of seed vary from line to line. The loop stops at
  // the first length of 200000 or more.
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < 200000) {
    seed = seed * 1103515245 + 12345;
    text += "<Label name=\"l" + std::to_string(seed % 1000) + "\" />\n";
    text.push_back(static_cast<char>(seed >> 24));
  }
  return text;
}

// A view over a guarded copy of the image, so that no test can read past the archive.
class OpenedArchive {
 public:
  explicit OpenedArchive(const std::vector<uint8_t>& bytes)
      : buffer_(bytes), result_(archive_.Open(buffer_.data(), buffer_.size())) {}
  ZipResult result() const { return result_; }
  const ZipArchive& archive() const { return archive_; }

 private:
  // Declaration order matters: members are built in this order, and the initialiser of result_
  // calls Open on archive_ with the data of buffer_, so both must exist by then. On destruction
  // archive_ goes before the buffer it reads from.
  GuardedBuffer buffer_;
  ZipArchive archive_;
  ZipResult result_;
};

TEST(ZipArchive, ReadsStoredAndDeflatedMembers) {
  const std::vector<ZipMemberInput> members = {
      {"readme.txt", "stored text", kStored},
      {"skin/UISkin.xml", "<Window size=\"1024,727\">" + std::string(500, ' ') + "</Window>"},
      {"empty-stored.bin", "", kStored},
      {"empty-deflated.bin", ""},
      {"large.xml", LargeContent()},
      {"large-stored.xml", LargeContent(), kStored},
  };
  OpenedArchive opened(BuildZip(members, "skin archive").bytes);
  ASSERT_EQ(opened.result(), ZipResult::kOk);
  EXPECT_TRUE(opened.archive().IsOpen());
  EXPECT_EQ(opened.archive().MemberCount(), members.size());
  for (const ZipMemberInput& member : members) {
    SCOPED_TRACE(member.name);
    // Starts filled, so that old content left in place or appended to would show, above all for
    // the two empty members.
    std::vector<uint8_t> out = {1, 2, 3};
    ASSERT_EQ(opened.archive().Extract(Wide(member.name), out), ZipResult::kOk);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, about 200000 bytes
    // each for the large members.
    EXPECT_TRUE(AsString(out) == member.data) << "content differs, " << out.size() << " bytes";
  }
}

TEST(ZipArchive, NamesMatchWithoutAsciiCaseAndWithEitherSlash) {
  // The flag 0x0800 marks a name as UTF-8 in the ZIP format. The last two names are equal once
  // case is folded, so a lookup must choose between them by their order.
  const std::vector<ZipMemberInput> members = {
      {"diskStatusGood.png", "good"},
      {"skin/pages/About.xml", "about"},
      {"Gr\303\266\303\237e.xml", "utf-8 name", kDeflated, 0x0800},
      {"Theme.xml", "first"},
      {"theme.XML", "second"},
  };
  struct Row {
    const wchar_t* query;
    const char* content;  // null: not found
  };
  // Some refused queries are one character short at the end or the start, or one longer, so a
  // match on a prefix or suffix alone would be caught. A leading slash is not dropped either.
  const Row rows[] = {
      {L"DiskStatusGood.png", "good"},
      {L"DISKSTATUSGOOD.PNG", "good"},
      {L"diskStatusGood.pn", nullptr},
      {L"iskStatusGood.png", nullptr},
      {L"diskStatusGood.png ", nullptr},
      {L"skin\\PAGES\\about.xml", "about"},
      {L"skin/pages\\About.XML", "about"},
      {L"skin/pages/About.xm", nullptr},
      {L"/skin/pages/About.xml", nullptr},
      {L"GR\u00F6\u00DFE.XML", "utf-8 name"},  // ASCII letters fold
      {L"Gr\u00D6\u00DFe.xml", nullptr},       // others do not
      {L"THEME.xml", "first"},                 // the first of two that match
      {L"", nullptr},
      {L"\xD800.png", nullptr},  // cannot be a name in the archive
  };
  OpenedArchive opened(BuildZip(members).bytes);
  ASSERT_EQ(opened.result(), ZipResult::kOk);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.query)));
    std::vector<uint8_t> out;
    const ZipResult result = opened.archive().Extract(row.query, out);
    if (row.content) {
      EXPECT_EQ(result, ZipResult::kOk);
      EXPECT_EQ(AsString(out), row.content);
    } else {
      EXPECT_EQ(result, ZipResult::kNotFound);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(ZipArchive, DirectoryEntriesAreSkipped) {
  // An entry counts as a directory by its trailing slash, of either kind, and then has no place in
  // MemberCount or in lookups.
  OpenedArchive opened(BuildZip({{"skin/", "", kStored},
                                 {"skin\\images\\", "", kStored},
                                 {"skin/images/logo.png", "logo"}})
                           .bytes);
  ASSERT_EQ(opened.result(), ZipResult::kOk);
  EXPECT_EQ(opened.archive().MemberCount(), 1u);
  std::vector<uint8_t> out;
  for (const wchar_t* name : {L"skin/", L"skin", L"skin/images/", L"skin\\images\\"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    EXPECT_EQ(opened.archive().Extract(name, out), ZipResult::kNotFound);
  }
  EXPECT_EQ(opened.archive().Extract(L"SKIN\\IMAGES\\LOGO.PNG", out), ZipResult::kOk);
}

TEST(ZipArchive, CommentsOfAnyLengthAreAllowed) {
  const std::string endSignature = "PK\x05\x06";
  // The third comment starts with the signature and 18 zero bytes, a full 22-byte end record that
  // claims no comment, yet 4 bytes follow it. In the last one the length field of the false record
  // holds 'cc', 0x6363 or 25443, while 65513 bytes follow. Both must be passed over for the real
  // record, whose comment ends exactly where the buffer does. 65535 is the most that the 16-bit
  // length field can state.
  const std::string comments[] = {
      "",
      "made by the skin build",
      // The signature inside the comment is not the record: its comment would not end the file.
      endSignature + std::string(18, '\0') + "tail",
      std::string(65535, 'c'),
      endSignature + std::string(65531, 'c'),
  };
  for (const std::string& comment : comments) {
    SCOPED_TRACE("comment of " + std::to_string(comment.size()) + " bytes");
    OpenedArchive opened(BuildZip({{"a.xml", "<a/>"}}, comment).bytes);
    ASSERT_EQ(opened.result(), ZipResult::kOk);
    std::vector<uint8_t> out;
    EXPECT_EQ(opened.archive().Extract(L"a.xml", out), ZipResult::kOk);
    EXPECT_EQ(AsString(out), "<a/>");
  }
}

TEST(ZipArchive, EmptyArchiveOpensWithNoMembers) {
  OpenedArchive opened(BuildZip({}).bytes);
  ASSERT_EQ(opened.result(), ZipResult::kOk);
  EXPECT_EQ(opened.archive().MemberCount(), 0u);
  std::vector<uint8_t> out;
  EXPECT_EQ(opened.archive().Extract(L"a.xml", out), ZipResult::kNotFound);
}

TEST(ZipArchive, BuffersWithoutAnEndRecordAreNoArchive) {
  std::vector<uint8_t> trailing = BuildZip({{"a.xml", "<a/>"}}).bytes;
  trailing.push_back(0);
  std::vector<uint8_t> beyondCommentReach = BuildZip({{"a.xml", "<a/>"}}, "c").bytes;
  // With the one-byte comment this puts 65536 bytes after the record, one more than a comment
  // length can cover.
  beyondCommentReach.insert(beyondCommentReach.end(), 65535, 'x');
  const std::string text = "<Window>not an archive</Window>";
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"empty", {}},
      {"end record cut by one byte",
       std::vector<uint8_t>{'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"plain text", std::vector<uint8_t>(text.begin(), text.end())},
      {"a byte after the record", trailing},
      {"record further back than a comment reaches", beyondCommentReach},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenedArchive opened(row.bytes);
    EXPECT_EQ(opened.result(), ZipResult::kNotAnArchive);
    EXPECT_FALSE(opened.archive().IsOpen());
  }
  ZipArchive archive;
  // A null pointer with size 0 is an accepted argument and gives the same result as the empty
  // buffer above.
  EXPECT_EQ(archive.Open(nullptr, 0), ZipResult::kNotAnArchive);
}

TEST(ZipArchive, EveryTruncationIsRefused) {
  const std::vector<uint8_t> bytes =
      BuildZip({{"a.xml", "<a>" + std::string(300, 'a') + "</a>"}, {"b.txt", "bbb", kStored}},
               "comment")
          .bytes;
  // Length 0 is included and the full length is not. The error code is left open, as only success
  // is ruled out; the guarded buffer faults if Open reads past the cut.
  for (size_t length = 0; length < bytes.size(); ++length) {
    GuardedBuffer buffer(bytes.data(), length);
    ZipArchive archive;
    EXPECT_NE(archive.Open(buffer.data(), buffer.size()), ZipResult::kOk) << length << " bytes";
  }
}

// The archive the lie tests change: a stored, a deflated and a stored member, so that each
// lying record has a neighbour on both sides.
std::vector<ZipMemberInput> ThreeMembers() {
  return {{"first.txt", "first member", kStored},
          {"second.xml", "<Window>" + std::string(200, ' ') + "</Window>"},
          {"third.png", "third member", kStored}};
}

// One change to a well-formed image, and the result that Open must then give. apply gets the image
// with its offsets, so a change does not depend on the lengths of names or data.
struct Lie {
  const char* what;
  std::function<void(ZipImage&)> apply;
  ZipResult expected;
};

// Record field offsets, as the format's tables give them.
constexpr size_t kEndEntriesOnDisk = 8, kEndEntries = 10, kEndDirectorySize = 12,
                 kEndDirectoryOffset = 16, kEndCommentLength = 20;
constexpr size_t kCentralFlags = 8, kCentralMethod = 10, kCentralCrc = 16, kCentralCompressed = 20,
                 kCentralUncompressed = 24, kCentralNameLength = 28, kCentralExtraLength = 30,
                 kCentralCommentLength = 32, kCentralDiskStart = 34, kCentralLocalOffset = 42,
                 kCentralName = 46;
constexpr size_t kLocalNameLength = 26, kLocalExtraLength = 28;

// The sum is cut to 16 bits, so a delta of -1 on a field that holds 0 would give 0xFFFF.
void Add16(ZipImage& z, size_t at, int delta) {
  PutLe16At(z.bytes, at, static_cast<uint16_t>(GetLe16At(z.bytes, at) + delta));
}
// The 64-bit delta lets the sum form without overflow before it is cut to 32 bits. 0xFFFFFFFF plus
// 1 gives 0, which is still a changed value.
void Add32(ZipImage& z, size_t at, int64_t delta) {
  PutLe32At(z.bytes, at, static_cast<uint32_t>(GetLe32At(z.bytes, at) + delta));
}
// Changes both counts together, so that the count itself is wrong and not just the agreement
// between the two fields, which has its own row below.
void SetEntryCounts(ZipImage& z, uint16_t count) {
  PutLe16At(z.bytes, z.endOffset + kEndEntriesOnDisk, count);
  PutLe16At(z.bytes, z.endOffset + kEndEntries, count);
}

// In the ZIP format 0xFFFF in a count and 0xFFFFFFFF in a size or offset are markers for a value
// kept in a ZIP64 record, so they must give kZip64 and not be taken as numbers. Values such as
// 0x7FFFFFF0 are merely too large and give kMalformed. A wrong comment length gives kNotAnArchive,
// because then no end record fits the end of the buffer.
const Lie kStructuralLies[] = {
    // End record.
    {"disk number", [](ZipImage& z) { PutLe16At(z.bytes, z.endOffset + 4, 1); },
     ZipResult::kMalformed},
    {"directory disk", [](ZipImage& z) { PutLe16At(z.bytes, z.endOffset + 6, 1); },
     ZipResult::kMalformed},
    {"entries on this disk differ from the total",
     [](ZipImage& z) { PutLe16At(z.bytes, z.endOffset + kEndEntriesOnDisk, 2); },
     ZipResult::kMalformed},
    {"one entry more", [](ZipImage& z) { SetEntryCounts(z, 4); }, ZipResult::kMalformed},
    {"one entry less", [](ZipImage& z) { SetEntryCounts(z, 2); }, ZipResult::kMalformed},
    {"no entries", [](ZipImage& z) { SetEntryCounts(z, 0); }, ZipResult::kMalformed},
    {"directory size one more", [](ZipImage& z) { Add32(z, z.endOffset + kEndDirectorySize, 1); },
     ZipResult::kMalformed},
    {"directory size one less", [](ZipImage& z) { Add32(z, z.endOffset + kEndDirectorySize, -1); },
     ZipResult::kMalformed},
    {"directory size past the buffer",
     [](ZipImage& z) { PutLe32At(z.bytes, z.endOffset + kEndDirectorySize, 0x7FFFFFFF); },
     ZipResult::kMalformed},
    {"directory offset one more",
     [](ZipImage& z) { Add32(z, z.endOffset + kEndDirectoryOffset, 1); }, ZipResult::kMalformed},
    {"directory one byte earlier, same end",
     [](ZipImage& z) {
       // Offset and size change together, so their sum still gives the old end. Only the start can
       // show the lie, as the first central signature is now one byte further on.
       Add32(z, z.endOffset + kEndDirectoryOffset, -1);
       Add32(z, z.endOffset + kEndDirectorySize, 1);
     },
     ZipResult::kMalformed},
    {"directory offset past the buffer",
     [](ZipImage& z) { PutLe32At(z.bytes, z.endOffset + kEndDirectoryOffset, 0x7FFFFFF0); },
     ZipResult::kMalformed},
    {"comment length one more", [](ZipImage& z) { Add16(z, z.endOffset + kEndCommentLength, 1); },
     ZipResult::kNotAnArchive},
    {"comment length one less", [](ZipImage& z) { Add16(z, z.endOffset + kEndCommentLength, -1); },
     ZipResult::kNotAnArchive},
    {"entry count escaped to ZIP64", [](ZipImage& z) { SetEntryCounts(z, 0xFFFF); },
     ZipResult::kZip64},
    {"directory offset escaped to ZIP64",
     [](ZipImage& z) { PutLe32At(z.bytes, z.endOffset + kEndDirectoryOffset, 0xFFFFFFFF); },
     ZipResult::kZip64},
    {"ZIP64 locator before the end record",
     [](ZipImage& z) {
       // The 16 bytes after the signature are zero. Inserting the locator also opens a gap of 20
       // bytes between the directory and the end record, yet kZip64 is expected and not
       // kMalformed.
       const uint8_t locator[20] = {'P', 'K', 6, 7};
       z.bytes.insert(z.bytes.begin() + static_cast<ptrdiff_t>(z.endOffset), locator,
                      locator + sizeof locator);
     },
     ZipResult::kZip64},
    // Central record of the deflated member (the third, stored one where sizes matter).
    {"central signature", [](ZipImage& z) { z.bytes[z.centralOffsets[1]] = 'Q'; },
     ZipResult::kMalformed},
    {"central name length one more",
     [](ZipImage& z) { Add16(z, z.centralOffsets[1] + kCentralNameLength, 1); },
     ZipResult::kMalformed},
    {"central name length one less",
     [](ZipImage& z) { Add16(z, z.centralOffsets[1] + kCentralNameLength, -1); },
     ZipResult::kMalformed},
    {"central name length past the directory",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralNameLength, 0xFFFF); },
     ZipResult::kMalformed},
    {"central name length of the last record one more",
     [](ZipImage& z) { Add16(z, z.centralOffsets[2] + kCentralNameLength, 1); },
     ZipResult::kMalformed},
    {"empty name",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralNameLength, 0); },
     ZipResult::kMalformed},
    {"central extra length past the directory",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralExtraLength, 0xFFFF); },
     ZipResult::kMalformed},
    {"central comment length past the directory",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralCommentLength, 0xFFFF); },
     ZipResult::kMalformed},
    {"local header offset one more",
     [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralLocalOffset, 1); },
     ZipResult::kMalformed},
    {"local header offset at the directory",
     [](ZipImage& z) {
       // The lowest offset that is not before the directory; a local header must lie in front of
       // it.
       PutLe32At(z.bytes, z.centralOffsets[1] + kCentralLocalOffset,
                 static_cast<uint32_t>(z.directoryOffset));
     },
     ZipResult::kMalformed},
    {"local header offset past the buffer",
     [](ZipImage& z) { PutLe32At(z.bytes, z.centralOffsets[1] + kCentralLocalOffset, 0x7FFFFFF0); },
     ZipResult::kMalformed},
    {"local header offset escaped to ZIP64",
     [](ZipImage& z) { PutLe32At(z.bytes, z.centralOffsets[1] + kCentralLocalOffset, 0xFFFFFFFF); },
     ZipResult::kZip64},
    {"compressed size reaching into the directory",
     [](ZipImage& z) {
       // One byte more than fits between the member's data and the directory: with data at 100 and
       // the directory at 180, a size of 80 would end exactly at the directory, and 81 is written.
       PutLe32At(z.bytes, z.centralOffsets[1] + kCentralCompressed,
                 static_cast<uint32_t>(z.directoryOffset - z.dataOffsets[1] + 1));
     },
     ZipResult::kMalformed},
    {"compressed size past the buffer",
     [](ZipImage& z) { PutLe32At(z.bytes, z.centralOffsets[1] + kCentralCompressed, 0x7FFFFFF0); },
     ZipResult::kMalformed},
    {"compressed size escaped to ZIP64",
     [](ZipImage& z) { PutLe32At(z.bytes, z.centralOffsets[1] + kCentralCompressed, 0xFFFFFFFF); },
     ZipResult::kZip64},
    {"uncompressed size escaped to ZIP64",
     [](ZipImage& z) {
       PutLe32At(z.bytes, z.centralOffsets[1] + kCentralUncompressed, 0xFFFFFFFF);
     },
     ZipResult::kZip64},
    {"disk start",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralDiskStart, 1); },
     ZipResult::kMalformed},
    {"stored sizes differ",
     [](ZipImage& z) { Add32(z, z.centralOffsets[2] + kCentralUncompressed, 1); },
     ZipResult::kMalformed},
    {"central name differs from the local one",
     [](ZipImage& z) { z.bytes[z.centralOffsets[1] + kCentralName] = 'S'; }, ZipResult::kMalformed},
    {"central method differs from the local one",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralMethod, 12); },
     ZipResult::kMalformed},
    {"central encryption bit differs from the local one",
     [](ZipImage& z) { PutLe16At(z.bytes, z.centralOffsets[1] + kCentralFlags, 1); },
     ZipResult::kMalformed},
    // Local headers.
    {"local signature", [](ZipImage& z) { z.bytes[z.localOffsets[1] + 2] = 9; },
     ZipResult::kMalformed},
    {"local name length one more",
     [](ZipImage& z) { Add16(z, z.localOffsets[1] + kLocalNameLength, 1); }, ZipResult::kMalformed},
    {"local extra length past the directory",
     [](ZipImage& z) { PutLe16At(z.bytes, z.localOffsets[1] + kLocalExtraLength, 0xFFFF); },
     ZipResult::kMalformed},
    {"last member's data moved one byte into the directory",
     [](ZipImage& z) { Add16(z, z.localOffsets[2] + kLocalExtraLength, 1); },
     ZipResult::kMalformed},
};

TEST(ZipArchive, LyingStructureRefusesTheArchive) {
  {
    // Shows that the unchanged image opens, so a refusal below comes from the lie alone.
    OpenedArchive untouched(BuildZip(ThreeMembers(), "c").bytes);
    ASSERT_EQ(untouched.result(), ZipResult::kOk);
  }
  for (const Lie& lie : kStructuralLies) {
    SCOPED_TRACE(lie.what);
    // A new image for each row keeps the lies from adding up. The one-byte comment lets its length
    // be lowered to 0 instead of wrapping round to 0xFFFF.
    ZipImage image = BuildZip(ThreeMembers(), "c");
    lie.apply(image);
    OpenedArchive opened(image.bytes);
    EXPECT_EQ(opened.result(), lie.expected);
    EXPECT_FALSE(opened.archive().IsOpen());
    // A refusal may come after some records were already read; none of them may remain.
    EXPECT_EQ(opened.archive().MemberCount(), 0u);
  }
}

TEST(ZipArchive, ReopeningAfterARefusalLeavesTheViewEmpty) {
  ZipImage good = BuildZip(ThreeMembers());
  ZipImage bad = BuildZip(ThreeMembers());
  bad.bytes[bad.centralOffsets[0]] = 'Q';
  // Both buffers live to the end of the test, so the failed lookup at the end shows a cleared view
  // and not a lost buffer.
  GuardedBuffer goodBuffer(good.bytes);
  GuardedBuffer badBuffer(bad.bytes);
  ZipArchive archive;
  ASSERT_EQ(archive.Open(goodBuffer.data(), goodBuffer.size()), ZipResult::kOk);
  EXPECT_EQ(archive.Open(badBuffer.data(), badBuffer.size()), ZipResult::kMalformed);
  EXPECT_FALSE(archive.IsOpen());
  std::vector<uint8_t> out;
  EXPECT_EQ(archive.Extract(L"first.txt", out), ZipResult::kNotFound);
}

// Lies that only reading the data can find: the archive opens, the member is refused and the
// others still read.
TEST(ZipArchive, DamagedMemberDataIsRefusedWhenRead) {
  struct Row {
    const char* what;
    const wchar_t* member;
    std::function<void(ZipImage&)> apply;
    ZipResult expected;
  };
  // second.xml holds 8 + 200 + 9 = 217 bytes, so the first two rows record 218 and 216. Open
  // accepts this because a deflated member's true size is known only after inflating; for a stored
  // member unequal sizes refuse the archive. The stream must also end exactly where the compressed
  // size says, neither sooner nor later. In the block type row 0x07 sets the last-block bit and
  // type 3, which deflate reserves.
  const Row rows[] = {
      {"deflated size recorded one more", L"second.xml",
       [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralUncompressed, 1); },
       ZipResult::kCorruptData},
      {"deflated size recorded one less", L"second.xml",
       [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralUncompressed, -1); },
       ZipResult::kCorruptData},
      {"deflated size recorded as 1 GiB", L"second.xml",
       [](ZipImage& z) {
         PutLe32At(z.bytes, z.centralOffsets[1] + kCentralUncompressed, 1u << 30);
       },
       ZipResult::kCorruptData},
      {"compressed size one less: the stream is cut", L"second.xml",
       [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralCompressed, -1); },
       ZipResult::kCorruptData},
      {"compressed size one more: a byte after the stream", L"second.xml",
       [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralCompressed, 1); },
       ZipResult::kCorruptData},
      {"reserved deflate block type", L"second.xml",
       [](ZipImage& z) { z.bytes[z.dataOffsets[1]] = 0x07; }, ZipResult::kCorruptData},
      {"deflated CRC differs", L"second.xml",
       [](ZipImage& z) { Add32(z, z.centralOffsets[1] + kCentralCrc, 1); },
       ZipResult::kCrcMismatch},
      {"stored CRC differs", L"third.png",
       [](ZipImage& z) { Add32(z, z.centralOffsets[2] + kCentralCrc, 1); },
       ZipResult::kCrcMismatch},
      {"stored byte changed", L"third.png", [](ZipImage& z) { z.bytes[z.dataOffsets[2]] ^= 1; },
       ZipResult::kCrcMismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZipImage image = BuildZip(ThreeMembers());
    row.apply(image);
    OpenedArchive opened(image.bytes);
    ASSERT_EQ(opened.result(), ZipResult::kOk);
    // Starts filled to show that a refused Extract empties the output.
    std::vector<uint8_t> out = {1};
    EXPECT_EQ(opened.archive().Extract(row.member, out), row.expected);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(opened.archive().Extract(L"first.txt", out), ZipResult::kOk);
    EXPECT_EQ(AsString(out), "first member");
  }
}

TEST(ZipArchive, UnsupportedMembersAreRefusedAlone) {
  // The flag 0x0001 marks a member as encrypted. aes.xml has it together with method 99, which is
  // neither stored nor deflated, and encryption must be the reason reported.
  const std::vector<ZipMemberInput> members = {
      {"plain.xml", "<a/>"},
      {"encrypted.xml", "twelve bytes<a/>", kStored, 0x0001},
      {"aes.xml", "sealed", 99, 0x0001},
      {"bzip2.xml", "BZh9", 12},
      {"deflate64.xml", "d64", 9},
  };
  struct Row {
    const wchar_t* member;
    ZipResult expected;
  };
  const Row rows[] = {
      {L"encrypted.xml", ZipResult::kEncrypted},
      {L"aes.xml", ZipResult::kEncrypted},
      {L"bzip2.xml", ZipResult::kUnsupportedMethod},
      {L"deflate64.xml", ZipResult::kUnsupportedMethod},
      {L"plain.xml", ZipResult::kOk},
  };
  OpenedArchive opened(BuildZip(members).bytes);
  // Opening succeeds although four of the five members cannot be read, since encryption and method
  // are judged only on extraction.
  ASSERT_EQ(opened.result(), ZipResult::kOk);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.member)));
    std::vector<uint8_t> out;
    EXPECT_EQ(opened.archive().Extract(row.member, out), row.expected);
  }
}

}  // namespace
