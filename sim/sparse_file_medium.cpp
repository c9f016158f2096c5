/*
 * Backs a simulated disk with a temporary sparse host file, turning sector numbers into byte
 * offsets and moving data in bounded pieces. Zero-filled holes need no bookkeeping. After a clear
 * to another value, writes record their sector ranges, and reads overlay the fill value on
 * whatever those ranges leave uncovered. The sector total only sets the file's length; reads and
 * writes are not checked against it.
 */
#include "sim/sparse_file_medium.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace sim {
namespace {

constexpr uint64_t kSector = 512;
// A DWORD holds the piece length, while a request's byte count is 64-bit. 2^30 fits and is a
// multiple of 512, so pieces split between sectors.
constexpr uint32_t kMaxPiece = 1u << 30;  // bytes per host call

std::wstring FolderOrTemp(const std::wstring& folder) {
  if (!folder.empty()) return folder;
  wchar_t temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return n > 0 && n <= MAX_PATH ? std::wstring(temp, n) : std::wstring(L".");
}

// The process id separates concurrent programs and the atomic counter separates media within one.
// The folder must not be empty because of back(); FolderOrTemp ensures that.
std::wstring UniqueName(const std::wstring& folder) {
  static std::atomic<unsigned> next{0};
  std::wstring path = folder;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L"sim-disk-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(next++) +
          L".img";
  return path;
}

// Splits the offset into two 32-bit halves: sector 8388608 starts at byte 2^32, giving Offset 0
// and OffsetHigh 1. Passing the position with each call leaves transfers independent of the file
// pointer that SetLength moves.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

std::unique_ptr<SparseFileMedium> SparseFileMedium::Create(const std::wstring& folder,
                                                           uint64_t sectors) {
  std::wstring path = UniqueName(FolderOrTemp(folder));
  // Delete-on-close: the file goes with its handle, also when a test program dies.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // Windows makes a file sparse only when asked; on the host side of Wine a file extended
  // without writing is sparse by itself, and the request may be refused.
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  // The medium owns the handle from here on, so a failed SetLength closes and removes the file
  // through the destructor.
  std::unique_ptr<SparseFileMedium> medium(new SparseFileMedium(file, path, sectors));
  if (!medium->SetLength(sectors * kSector)) return nullptr;
  return medium;
}

SparseFileMedium::SparseFileMedium(void* file, std::wstring path, uint64_t sectors)
    : file_(file), path_(std::move(path)), sectors_(sectors) {}

SparseFileMedium::~SparseFileMedium() {
  CloseHandle(file_);
  DeleteFileW(path_.c_str());  // already gone when delete-on-close did its work
}

bool SparseFileMedium::SetLength(uint64_t bytes) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(bytes);
  return SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
}

bool SparseFileMedium::Read(uint64_t lba, uint64_t count, uint8_t* out) {
  uint64_t offset = lba * kSector, left = count * kSector;
  uint8_t* p = out;
  while (left > 0) {
    DWORD piece = static_cast<DWORD>(std::min<uint64_t>(left, kMaxPiece)), got = 0;
    OVERLAPPED o = At(offset);
    if (!ReadFile(file_, p, piece, &got, &o)) {
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      got = 0;
    }
    if (got == 0) {  // past the file's end: never written
      // Clears all that is left, not just this piece, since everything after the end is unwritten
      // too.
      std::memset(p, 0, static_cast<size_t>(left));
      break;
    }
    p += got;
    offset += got;
    left -= got;
  }
  // Runs last, because the host delivers zeros for the holes and these must be replaced by the
  // fill value.
  if (fill_ != 0) FillUnwritten(lba, count, out);
  return true;
}

bool SparseFileMedium::Write(uint64_t lba, uint64_t count, const uint8_t* data) {
  uint64_t offset = lba * kSector, left = count * kSector;
  while (left > 0) {
    DWORD piece = static_cast<DWORD>(std::min<uint64_t>(left, kMaxPiece)), put = 0;
    OVERLAPPED o = At(offset);
    if (!WriteFile(file_, data, piece, &put, &o) || put != piece) return false;
    data += put;
    offset += put;
    left -= put;
  }
  if (fill_ != 0) NoteWritten(lba, lba + count);
  return true;
}

bool SparseFileMedium::Clear(uint8_t fill) {
  written_.clear();
  fill_ = fill;
  return SetLength(0) && SetLength(sectors_ * kSector);
}

uint64_t SparseFileMedium::AllocatedBytes() const {
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(file_, FileStandardInfo, &info, sizeof info)) return 0;
  return static_cast<uint64_t>(info.AllocationSize.QuadPart);
}

// Keeps the ranges disjoint and non-touching, which FillUnwritten's single forward walk relies on.
// With [0,8) and [16,24) stored, noting [8,16) steps back to the first, absorbs both and leaves
// [0,24).
void SparseFileMedium::NoteWritten(uint64_t first, uint64_t end) {
  // Merge with every range that overlaps or touches [first, end).
  auto it = written_.upper_bound(first);
  if (it != written_.begin() && std::prev(it)->second >= first) --it;
  while (it != written_.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = written_.erase(it);
  }
  written_[first] = end;
}

// Walks the gaps between written ranges. With [10,12) written, reading 8 sectors from 8 fills 8-9,
// jumps to 12, then fills 12-15.
void SparseFileMedium::FillUnwritten(uint64_t lba, uint64_t count, uint8_t* out) const {
  uint64_t at = lba, end = lba + count;
  auto it = written_.upper_bound(lba);
  // The range before may reach into the request; one that ends exactly at lba covers none of it.
  if (it != written_.begin() && std::prev(it)->second > lba) --it;
  while (at < end) {
    uint64_t gapEnd = it == written_.end() ? end : std::min(end, it->first);
    // A range that began before the current position gives gapEnd below it; the test keeps the
    // unsigned difference from wrapping.
    if (gapEnd > at)
      std::memset(out + (at - lba) * kSector, fill_, static_cast<size_t>((gapEnd - at) * kSector));
    if (it == written_.end()) break;
    at = std::max(at, it->second);
    ++it;
  }
}

}  // namespace sim
