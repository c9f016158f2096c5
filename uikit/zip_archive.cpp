/*
 * Reads a ZIP archive held in a caller's memory buffer and unpacks single members by name. Open
 * finds the end record, walks the central directory and checks each entry against its local header
 * before it keeps offsets and sizes in the member list. Extract looks a name up in that list,
 * copies or inflates the data and compares the CRC. Since Extract does no bounds checks of its
 * own, it depends on what ReadDirectory has verified and on the buffer staying in place and
 * unchanged until Close or the next Open.
 */
#include "uikit/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "uikit/kit_text.h"

namespace uikit {

namespace {

// The three PKZIP records the reader uses, as laid out in the archive (little-endian).
#pragma pack(push, 1)
struct LocalHeader {
  uint32_t signature;
  uint16_t versionNeeded;
  uint16_t flags;
  uint16_t method;
  uint16_t modifiedTime;
  uint16_t modifiedDate;
  uint32_t crc;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t nameLength;
  uint16_t extraLength;
  // name, extra field, then the member's data
};

// These structs serve as maps of offsets and sizes; the values are read byte by byte with GetLe16
// and GetLe32, so neither the alignment of a record nor the byte order of the host matters.
struct CentralHeader {
  uint32_t signature;
  uint16_t versionMadeBy;
  uint16_t versionNeeded;
  uint16_t flags;
  uint16_t method;
  uint16_t modifiedTime;
  uint16_t modifiedDate;
  uint32_t crc;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t nameLength;
  uint16_t extraLength;
  uint16_t commentLength;
  uint16_t diskStart;
  uint16_t internalAttributes;
  uint32_t externalAttributes;
  uint32_t localHeaderOffset;
  // name, extra field, comment
};

struct EndRecord {
  uint32_t signature;
  uint16_t diskNumber;
  uint16_t directoryDisk;
  uint16_t entriesOnDisk;
  uint16_t entries;
  uint32_t directorySize;
  uint32_t directoryOffset;
  uint16_t commentLength;
  // comment
};
#pragma pack(pop)

// The parser steps through raw bytes by these sizes and offsets, so a changed field or lost
// packing has to stop the build rather than shift every later read.
static_assert(sizeof(LocalHeader) == 30);
static_assert(offsetof(LocalHeader, flags) == 6);
static_assert(offsetof(LocalHeader, method) == 8);
static_assert(offsetof(LocalHeader, crc) == 14);
static_assert(offsetof(LocalHeader, compressedSize) == 18);
static_assert(offsetof(LocalHeader, uncompressedSize) == 22);
static_assert(offsetof(LocalHeader, nameLength) == 26);
static_assert(offsetof(LocalHeader, extraLength) == 28);

static_assert(sizeof(CentralHeader) == 46);
static_assert(offsetof(CentralHeader, flags) == 8);
static_assert(offsetof(CentralHeader, method) == 10);
static_assert(offsetof(CentralHeader, crc) == 16);
static_assert(offsetof(CentralHeader, compressedSize) == 20);
static_assert(offsetof(CentralHeader, uncompressedSize) == 24);
static_assert(offsetof(CentralHeader, nameLength) == 28);
static_assert(offsetof(CentralHeader, extraLength) == 30);
static_assert(offsetof(CentralHeader, commentLength) == 32);
static_assert(offsetof(CentralHeader, diskStart) == 34);
static_assert(offsetof(CentralHeader, externalAttributes) == 38);
static_assert(offsetof(CentralHeader, localHeaderOffset) == 42);

static_assert(sizeof(EndRecord) == 22);
static_assert(offsetof(EndRecord, diskNumber) == 4);
static_assert(offsetof(EndRecord, directoryDisk) == 6);
static_assert(offsetof(EndRecord, entriesOnDisk) == 8);
static_assert(offsetof(EndRecord, entries) == 10);
static_assert(offsetof(EndRecord, directorySize) == 12);
static_assert(offsetof(EndRecord, directoryOffset) == 16);
static_assert(offsetof(EndRecord, commentLength) == 20);

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
// A ZIP64 archive puts this 20-byte locator right before the end record.
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr size_t kZip64LocatorSize = 20;
// A field at its largest value means "see the ZIP64 record".
constexpr uint16_t kZip64Escape16 = 0xFFFF;
constexpr uint32_t kZip64Escape32 = 0xFFFFFFFF;

constexpr size_t kMaxCommentLength = 0xFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// A negative value tells zlib to expect bare deflate data without its own header and trailer,
// which is how ZIP members are stored; 15 selects the largest window, 32 KB.
constexpr int kRawDeflateWindowBits = -15;
constexpr size_t kInflateChunk = 32 * 1024;
// The recorded size is only a claim; memory beyond this grows with what really comes out.
constexpr size_t kMaxUpfrontReserve = 8 * 1024 * 1024;

// Indexed by the numeric value of ZipResult, so the order must follow the enum. The assertion
// below catches a wrong count but not two swapped names.
constexpr std::array<const char*, 9> kResultNames = {
    "Ok",        "NotAnArchive",      "Malformed",   "Zip64",       "NotFound",
    "Encrypted", "UnsupportedMethod", "CorruptData", "CrcMismatch",
};
static_assert(kResultNames.size() == static_cast<size_t>(ZipResult::kCrcMismatch) + 1);

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. The bytes 50 4B 05 06 give 0x06054B50.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Searches backwards as far as the longest comment reaches. A candidate counts only when its
// comment runs exactly to the end of the buffer, so the signature's bytes inside a comment (or
// inside member data) are passed over.
bool FindEndRecord(const uint8_t* bytes, size_t size, size_t& offset) {
  if (size < sizeof(EndRecord)) return false;
  // The last place a record can start. For 100000 bytes that is 99978, and the search goes down to
  // 99978 - 65535 = 34443; for 1000 bytes it goes from 978 down to 0.
  const size_t last = size - sizeof(EndRecord);
  const size_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
  // The decrement inside the test lets pos reach first, even when that is 0, without wrapping. The
  // bytes behind a record at pos number last - pos, which is what its comment length must equal.
  for (size_t pos = last + 1; pos-- > first;) {
    const uint8_t* record = bytes + pos;
    if (GetLe32(record) == kEndSignature &&
        GetLe16(record + offsetof(EndRecord, commentLength)) == last - pos) {
      offset = pos;
      return true;
    }
  }
  return false;
}

// Needs a length of at least 1; ReadDirectory refuses empty names before it gets here.
bool IsDirectoryName(const uint8_t* name, size_t length) {
  return name[length - 1] == '/' || name[length - 1] == '\\';
}

// Makes Skin\Main.XML and skin/main.xml compare equal. Only ASCII letters are folded; the bytes of
// other UTF-8 characters pass unchanged, so accented capitals stay distinct from their small
// forms.
uint8_t FoldNameByte(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 'a');
  if (c == '\\') return '/';
  return c;
}

ZipResult InflateMember(const uint8_t* data, uint32_t compressedSize, uint32_t expectedSize,
                        std::vector<uint8_t>& out) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) return ZipResult::kCorruptData;
  out.reserve(std::min<size_t>(expectedSize, kMaxUpfrontReserve));
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = compressedSize;
  std::vector<uint8_t> chunk(kInflateChunk);
  int status = Z_OK;
  // Runs until zlib reports something other than Z_OK. Truncated input ends it too: with no input
  // left and no progress possible, inflate returns Z_BUF_ERROR.
  while (status == Z_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = chunk.size() - stream.avail_out;
    // Tested before the copy, so out never outgrows expectedSize and the subtraction cannot wrap.
    // With 40000 expected and 32768 already out, a further chunk may bring at most 7232 bytes.
    if (produced > expectedSize - out.size()) {
      status = Z_DATA_ERROR;  // more than the directory says
      break;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + produced);
  }
  const uInt unusedInput = stream.avail_in;
  // The break above lands here as well, so zlib's state is released whether the stream ended well
  // or not.
  inflateEnd(&stream);
  // Input left after the end of the stream means the recorded compressed size is wrong too.
  if (status != Z_STREAM_END || unusedInput != 0 || out.size() != expectedSize) {
    return ZipResult::kCorruptData;
  }
  return ZipResult::kOk;
}

}  // namespace

const char* ZipResultName(ZipResult result) {
  const size_t index = static_cast<size_t>(result);
  // A value outside the table, such as one cast from a stray number, yields a question mark
  // instead of a read past the end.
  return index < kResultNames.size() ? kResultNames[index] : "?";
}

ZipResult ZipArchive::Open(const uint8_t* bytes, size_t size) {
  Close();
  // The directory is read into a local list, so a refused archive leaves the object closed, not
  // half filled. Only the pointer to the bytes is kept, not a copy.
  std::vector<Member> members;
  const ZipResult result = ReadDirectory(bytes, size, members);
  if (result != ZipResult::kOk) return result;
  bytes_ = bytes;
  members_ = std::move(members);
  return ZipResult::kOk;
}

void ZipArchive::Close() {
  bytes_ = nullptr;
  members_.clear();
}

ZipResult ZipArchive::ReadDirectory(const uint8_t* bytes, size_t size,
                                    std::vector<Member>& members) {
  size_t endOffset = 0;
  if (bytes == nullptr || !FindEndRecord(bytes, size, endOffset)) return ZipResult::kNotAnArchive;
  const uint8_t* end = bytes + endOffset;
  const uint16_t diskNumber = GetLe16(end + offsetof(EndRecord, diskNumber));
  const uint16_t directoryDisk = GetLe16(end + offsetof(EndRecord, directoryDisk));
  const uint16_t entriesOnDisk = GetLe16(end + offsetof(EndRecord, entriesOnDisk));
  const uint16_t entries = GetLe16(end + offsetof(EndRecord, entries));
  const uint32_t directorySize = GetLe32(end + offsetof(EndRecord, directorySize));
  const uint32_t directoryOffset = GetLe32(end + offsetof(EndRecord, directoryOffset));

  // The offset is tested first because the locator would start 20 bytes before the end record,
  // which may be ahead of the buffer.
  if (endOffset >= kZip64LocatorSize &&
      GetLe32(end - kZip64LocatorSize) == kZip64LocatorSignature) {
    return ZipResult::kZip64;
  }
  if (diskNumber == kZip64Escape16 || directoryDisk == kZip64Escape16 ||
      entriesOnDisk == kZip64Escape16 || entries == kZip64Escape16 ||
      directorySize == kZip64Escape32 || directoryOffset == kZip64Escape32) {
    return ZipResult::kZip64;
  }
  // One buffer is one whole archive: the numbers of a split archive cannot be right here.
  if (diskNumber != 0 || directoryDisk != 0 || entriesOnDisk != entries) {
    return ZipResult::kMalformed;
  }
  // Written as a subtraction after the first test so that no sum of two 32-bit fields can
  // overflow. With the end record at 1000 and the directory at 900, its size may be at most 100; a
  // gap before the end record is accepted.
  if (directoryOffset > endOffset || directorySize > endOffset - directoryOffset) {
    return ZipResult::kMalformed;
  }
  // An entry takes at least 46 bytes, so 10 entries need 460. Checking this first keeps the
  // reserve below in proportion to the directory really present.
  if (size_t{entries} * sizeof(CentralHeader) > directorySize) return ZipResult::kMalformed;

  members.reserve(entries);
  const size_t directoryEnd = size_t{directoryOffset} + directorySize;
  size_t pos = directoryOffset;
  for (uint16_t i = 0; i < entries; ++i) {
    // pos never passes directoryEnd, since recordSize is checked before it is added, so this
    // unsigned difference cannot wrap.
    if (directoryEnd - pos < sizeof(CentralHeader)) return ZipResult::kMalformed;
    const uint8_t* central = bytes + pos;
    if (GetLe32(central) != kCentralSignature) return ZipResult::kMalformed;
    Member member{};
    member.flags = GetLe16(central + offsetof(CentralHeader, flags));
    member.method = GetLe16(central + offsetof(CentralHeader, method));
    member.crc = GetLe32(central + offsetof(CentralHeader, crc));
    member.compressedSize = GetLe32(central + offsetof(CentralHeader, compressedSize));
    member.uncompressedSize = GetLe32(central + offsetof(CentralHeader, uncompressedSize));
    member.nameLength = GetLe16(central + offsetof(CentralHeader, nameLength));
    const uint16_t extraLength = GetLe16(central + offsetof(CentralHeader, extraLength));
    const uint16_t commentLength = GetLe16(central + offsetof(CentralHeader, commentLength));
    const uint16_t diskStart = GetLe16(central + offsetof(CentralHeader, diskStart));
    const uint32_t localOffset = GetLe32(central + offsetof(CentralHeader, localHeaderOffset));

    // The name, extra field and comment follow the fixed part, and their lengths decide where the
    // next entry begins. The sum is at most 46 + 3 * 65535, far below any overflow.
    const size_t recordSize =
        sizeof(CentralHeader) + size_t{member.nameLength} + extraLength + commentLength;
    if (recordSize > directoryEnd - pos) return ZipResult::kMalformed;
    if (member.compressedSize == kZip64Escape32 || member.uncompressedSize == kZip64Escape32 ||
        localOffset == kZip64Escape32 || diskStart == kZip64Escape16) {
      return ZipResult::kZip64;
    }
    if (diskStart != 0 || member.nameLength == 0) return ZipResult::kMalformed;
    // Encryption adds a header to stored data; otherwise stored sizes agree.
    if (member.method == kMethodStored && !(member.flags & kFlagEncrypted) &&
        member.compressedSize != member.uncompressedSize) {
      return ZipResult::kMalformed;
    }

    // The local header and the member's data lie before the central directory.
    if (localOffset > directoryOffset || directoryOffset - localOffset < sizeof(LocalHeader)) {
      return ZipResult::kMalformed;
    }
    // At least 30 bytes remain between here and the directory, so the fixed header can be read.
    // With the directory at 500, the highest offset that passes is 470.
    const uint8_t* local = bytes + localOffset;
    if (GetLe32(local) != kLocalSignature) return ZipResult::kMalformed;
    const uint16_t localNameLength = GetLe16(local + offsetof(LocalHeader, nameLength));
    const uint16_t localExtraLength = GetLe16(local + offsetof(LocalHeader, extraLength));
    // What is left for name, extra field and data. With the directory at 500 and the local header
    // at 100 it is 370; an 8-byte name and no extra field leave 362 for compressed data.
    const size_t room = directoryOffset - localOffset - sizeof(LocalHeader);
    // Taken from the local header, as its extra field may differ in length from the directory's;
    // using the other length would put dataOffset in the wrong place.
    const size_t localRest = size_t{localNameLength} + localExtraLength;
    if (localRest > room || member.compressedSize > room - localRest) {
      return ZipResult::kMalformed;
    }
    // The two copies of the name, method and encryption bit must tell the same story.
    const uint8_t* name = central + sizeof(CentralHeader);
    // The lengths are compared first, which keeps memcmp inside both copies. The XOR and mask look
    // at the encryption bit alone, so other flags may differ. Sizes and CRC come from the
    // directory; the local ones are not consulted.
    if (localNameLength != member.nameLength ||
        std::memcmp(local + sizeof(LocalHeader), name, member.nameLength) != 0 ||
        GetLe16(local + offsetof(LocalHeader, method)) != member.method ||
        ((GetLe16(local + offsetof(LocalHeader, flags)) ^ member.flags) & kFlagEncrypted)) {
      return ZipResult::kMalformed;
    }

    // Directory entries go through the same checks but are not listed, so asking for one gives
    // kNotFound.
    if (!IsDirectoryName(name, member.nameLength)) {
      member.nameOffset = pos + sizeof(CentralHeader);
      member.dataOffset = localOffset + sizeof(LocalHeader) + localRest;
      members.push_back(member);
    }
    pos += recordSize;
  }
  // Left-over directory bytes mean the count or a length lied.
  if (pos != directoryEnd) return ZipResult::kMalformed;
  return ZipResult::kOk;
}

// Scans in directory order, so of two names that fold alike the first is found. The pointer refers
// into members_ and is good until the next Open or Close.
const ZipArchive::Member* ZipArchive::Find(std::wstring_view name) const {
  std::string key;
  if (!WideToUtf8(name, key) || key.empty()) return nullptr;
  for (const Member& member : members_) {
    // Folding maps one byte to one byte, so names of different length cannot match, and the loop
    // below stays within the stored name.
    if (member.nameLength != key.size()) continue;
    const uint8_t* stored = bytes_ + member.nameOffset;
    bool same = true;
    for (size_t i = 0; same && i < key.size(); ++i) {
      same = FoldNameByte(stored[i]) == FoldNameByte(static_cast<uint8_t>(key[i]));
    }
    if (same) return &member;
  }
  return nullptr;
}

ZipResult ZipArchive::Extract(std::wstring_view name, std::vector<uint8_t>& out) const {
  // Cleared before anything can fail, and again after a failed inflate or CRC check, so that out
  // holds bytes only when the result is kOk.
  out.clear();
  const Member* member = Find(name);
  if (member == nullptr) return ZipResult::kNotFound;
  if (member->flags & kFlagEncrypted) return ZipResult::kEncrypted;
  const uint8_t* data = bytes_ + member->dataOffset;
  if (member->method == kMethodStored) {
    // Encrypted members have been turned away, and for the remaining stored ones ReadDirectory
    // made sure that both sizes agree.
    out.assign(data, data + member->compressedSize);
  } else if (member->method == kMethodDeflated) {
    const ZipResult result =
        InflateMember(data, member->compressedSize, member->uncompressedSize, out);
    if (result != ZipResult::kOk) {
      out.clear();
      return result;
    }
  } else {
    return ZipResult::kUnsupportedMethod;
  }
  // The inner call yields zlib's starting value. The CRC covers the unpacked bytes, and their
  // count fits uInt because the sizes come from 32-bit fields. An empty member gives 0, even if
  // data() is null.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size()));
  if (crc != member->crc) {
    out.clear();
    return ZipResult::kCrcMismatch;
  }
  return ZipResult::kOk;
}

}  // namespace uikit
