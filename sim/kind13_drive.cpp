/*
 * Follows firmware updates by reading the logs of the NVMe controller and the vendor sector
 * channel, not by intercepting commands. Sync replays the entries added since its last run and
 * hands finished images to TakeImage, which swaps the running image and rewrites the information
 * page. InfoText syncs by itself; before reading runningImage, imagesTaken or chunked, call Sync.
 * The controller is held by raw pointer and must outlive the drive's use.
 */
#include "sim/kind13_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"

namespace sim {
namespace {

constexpr char kMagic[] = "SIMK13F1";
constexpr size_t kTextAt = 8;
constexpr size_t kControllerTagAt = 4520, kMakerTagAt = 4200;
constexpr size_t kPageControllerAt = 432, kPageMakerAt = 96;
constexpr uint8_t kChunk = 0x44, kCommit = 0x45;

bool ControllerText(const std::string& text) { return text.rfind("RV2759", 0) == 0; }

}  // namespace

std::vector<uint8_t> Kind13FirmwareImage(const std::string& infoText, size_t size) {
  // 5120 bytes leave room for either tag and are also the least TakeImage accepts.
  std::vector<uint8_t> image(std::max<size_t>(size, 5120));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(image.data(), kMagic, 8);
  std::fill_n(image.begin() + kTextAt, 128, 0);
  // At most 120 of the 128 cleared bytes are filled, so the text is always zero-terminated.
  std::memcpy(&image[kTextAt], infoText.data(), std::min<size_t>(infoText.size(), 120));
  if (ControllerText(infoText))
    std::memcpy(&image[kControllerTagAt], "RV2759", 6);
  else
    std::memcpy(&image[kMakerTagAt], "MKSSD", 5);
  return image;
}

std::shared_ptr<Kind13Drive> Kind13Drive::OnNvme(const std::shared_ptr<NvmeController>& nvme) {
  auto drive = std::make_shared<Kind13Drive>();
  drive->nvme_ = nvme.get();
  nvme->vendorSectors = drive->sectors;
  drive->commitsSeen_ = nvme->commits.size();
  return drive;
}

// Needs the controller set by OnNvme, since the page is written straight into its log pages.
void Kind13Drive::SetInfoText(const std::string& text) {
  text_ = text;
  std::vector<uint8_t> page(4096, 0);
  for (size_t i = 0; i < 96; ++i) page[i] = static_cast<uint8_t>(0x20 + i % 64);
  // Ends the filler just before byte 96, where a maker text would begin.
  page[95] = 0;
  const size_t at = ControllerText(text) ? kPageControllerAt : kPageMakerAt;
  std::memcpy(&page[at], text.data(), std::min(text.size(), page.size() - at));
  nvme_->logPages[0xC1] = page;
}

std::string Kind13Drive::InfoText() {
  Sync();
  return text_;
}

// An image that is too short or lacks the magic changes nothing. The text is cut at 128 bytes if
// no zero comes earlier.
bool Kind13Drive::TakeImage(const std::vector<uint8_t>& image) {
  if (image.size() < 5120 || std::memcmp(image.data(), kMagic, 8) != 0) return false;
  const char* text = reinterpret_cast<const char*>(&image[kTextAt]);
  runningImage = image;
  SetInfoText(std::string(text, strnlen(text, 128)));
  ++imagesTaken;
  return true;
}

// Commits are replayed before vendor requests, so if both brought an image since the last call,
// the vendor one ends up running.
void Kind13Drive::Sync() {
  for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
    const FirmwareCommitRecord& r = nvme_->commits[i];
    if (r.status != nvme_status::kSuccess) continue;
    // Slot 0 is resolved to the slot active at the time of this call.
    int slot = r.slot == 0 ? nvme_->activeSlot : r.slot;
    if (slot >= 1 && slot <= 7) TakeImage(nvme_->slots[slot - 1].image);
  }
  commitsSeen_ = nvme_->commits.size();
  for (size_t i = requestsSeen_; i < sectors->requests.size(); ++i) {
    const VendorSectorRequest& r = sectors->requests[i];
    if (!r.marked) continue;
    if (r.subcode == kChunk && !r.dataOut.empty()) {
      // The length is a word count less one and the offset a word count, both big-endian: 1023 and
      // 1024 give 4096 bytes at byte 4096.
      const size_t bytes = (static_cast<size_t>(GetBe32(&r.sector[3])) + 1) * 4;
      const size_t offset = static_cast<size_t>(GetBe32(&r.sector[7])) * 4;
      // The buffer only grows, so chunks may come in any order, and gaps read zero until filled.
      if (chunked.size() < offset + bytes) chunked.resize(offset + bytes, 0);
      std::copy_n(r.dataOut.begin(), std::min(bytes, r.dataOut.size()),
                  chunked.begin() + static_cast<ptrdiff_t>(offset));
    } else if (r.subcode == kCommit && r.sector[3] == 1 && r.sector[4] == 1) {
      TakeImage(chunked);
      // Cleared whether or not the image was taken, so the next update starts empty.
      chunked.clear();
    }
  }
  // A chunk's data phase arrives after its request: look at the last one again next time.
  requestsSeen_ = sectors->requests.empty() || !sectors->requests.back().dataOut.empty() ||
                          sectors->requests.back().subcode != kChunk
                      ? sectors->requests.size()
                      : sectors->requests.size() - 1;
}

}  // namespace sim
