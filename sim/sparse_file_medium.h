// A disk's sectors kept in a sparse file on the host, so that a disk of several terabytes or of
// more than 2^32 sectors costs only the sectors written. The file is made in a folder the caller
// names (or the temp folder) and removed when the medium goes away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

class SparseFileMedium {
 public:
  // Creates the file, `sectors` sectors of 512 bytes long, every one reading zero. Null when the
  // host refuses the file.
  static std::unique_ptr<SparseFileMedium> Create(const std::wstring& folder, uint64_t sectors);
  ~SparseFileMedium();
  SparseFileMedium(const SparseFileMedium&) = delete;
  SparseFileMedium& operator=(const SparseFileMedium&) = delete;

  // Sectors past the file's end read as unwritten ones; a write past it extends the file. False
  // when the host's read or write fails.
  bool Read(uint64_t lba, uint64_t count, uint8_t* out);
  bool Write(uint64_t lba, uint64_t count, const uint8_t* data);
  // Every sector reads `fill` afterwards; the file is cut to nothing and extended again, so
  // the host gives its space back.
  bool Clear(uint8_t fill);

  const std::wstring& Path() const { return path_; }
  // Bytes the host has allocated for the file (a sparse file: only what was written).
  uint64_t AllocatedBytes() const;

 private:
  SparseFileMedium(void* file, std::wstring path, uint64_t sectors);
  bool SetLength(uint64_t bytes);
  void NoteWritten(uint64_t first, uint64_t end);
  void FillUnwritten(uint64_t lba, uint64_t count, uint8_t* out) const;

  void* file_;  // the host file's handle
  std::wstring path_;
  uint64_t sectors_;
  // After an erase to a pattern other than zero, the holes no longer read right by themselves:
  // the sectors written since (first -> end, merged) are kept, the rest reads `fill_`.
  uint8_t fill_ = 0;
  std::map<uint64_t, uint64_t> written_;
};

}  // namespace sim
