// Read-only view of a PKZIP archive held in memory (the skin archive). Opening checks the whole
// directory and every local header against the buffer once; members are then read by name.
// The bytes stay the caller's and must outlive the view unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace uikit {

enum class ZipResult : uint8_t {
  kOk,
  kNotAnArchive,       // no end-of-central-directory record that ends the buffer
  kMalformed,          // a header points or reaches outside its bounds, or contradicts another
  kZip64,              // ZIP64 archive or member: not supported
  kNotFound,           // no file member of that name (directory entries are never found)
  kEncrypted,          // the member is encrypted: not supported
  kUnsupportedMethod,  // neither stored (0) nor deflated (8)
  kCorruptData,        // the deflate stream is damaged or does not give the recorded sizes
  kCrcMismatch,        // the data read does not have the recorded CRC-32
};

// The enumerator's name without the k ("CrcMismatch"), for logs and test messages.
const char* ZipResultName(ZipResult result);

class ZipArchive {
 public:
  ZipArchive() = default;

  // Takes bytes as the archive. Structural faults refuse the whole archive (the view is then
  // empty); encryption and unknown methods refuse only their member, when it is read.
  ZipResult Open(const uint8_t* bytes, size_t size);
  void Close();
  bool IsOpen() const { return bytes_ != nullptr; }

  // File members only; directory entries are skipped.
  size_t MemberCount() const { return members_.size(); }

  // Reads the member into out (emptied on failure). Names compare with ASCII letters folded
  // and '/' equal to '\'; the first of several matching members is taken. The name asked for
  // is put in UTF-8 and other characters must match the archive's name byte for byte (archive
  // names are taken as UTF-8, whatever their flag says).
  ZipResult Extract(std::wstring_view name, std::vector<uint8_t>& out) const;

 private:
  struct Member {
    size_t nameOffset;  // into the caller's bytes (the central directory's copy)
    uint16_t nameLength;
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    size_t dataOffset;
  };

  static ZipResult ReadDirectory(const uint8_t* bytes, size_t size, std::vector<Member>& members);
  const Member* Find(std::wstring_view name) const;

  const uint8_t* bytes_ = nullptr;
  std::vector<Member> members_;
};

}  // namespace uikit
