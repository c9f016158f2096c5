// The flash of a failed kind 7-9 drive as its recovery loader shows it: pages that carry their
// logical page (LAA) and a version, none or several copies of a page, each at a flash address
// (FAA) with a serial number (SN), and per block a chain of node buffers that list the copies.
// The loader (sim/loader_drive.h) hands its sub-information, node and flash reads to it. Every
// answer is laid out here from the bytes' own definition:
//   sub-information, 4096 bytes: status at 0, block count (16-bit) at 2, entries from byte 8;
//   node buffer, 32768 bytes: status 0, last flag 1, next page (16-bit) at 8, slot count at 10,
//     12-byte slots (LAA, FAA, SN) from 12;
//   flash read: a request of a count and as many FAAs; the answer status 0, FAA count 1, one
//     state per FAA from 8, the pages from 4096.
// The builder writes copies block by block in the order a reader meets them and keeps, by the
// rule the drive's data obeys (per LAA the copy of the largest SN, of equal SNs the one met
// later), the image the target must hold.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace sim {

struct FlashCopy {
  uint32_t laa = 0;
  uint32_t version = 0;
  uint8_t state = 0;  // what the loader reports for the copy (0 read)
};

struct NodeBufferAnswer {
  uint8_t status = 0;
  uint8_t last = 0;
  uint16_t next = 0;
  std::vector<std::array<uint32_t, 3>> slots;
  std::optional<uint16_t> count;  // the count field, when it is not the number of slots
};

// The page a copy holds: sector s of it carries LAA, version and s, then a pattern of the three.
void FillFlashPage(uint32_t laa, uint32_t version, uint8_t* page);

class NodeFlash {
 public:
  virtual ~NodeFlash() = default;

  uint8_t subInfoStatus = 0;
  std::vector<uint32_t> blockList;     // the entries as the head carries them (0x55AA included)
  std::optional<uint16_t> blockCount;  // the count field, when it is not the list's length
  std::map<uint16_t, std::map<uint16_t, NodeBufferAnswer>> buffers;  // block, page
  std::map<uint32_t, FlashCopy> copies;                              // by FAA

  // Faults of the flash reads: the answer's status and FAA count, a read of one of these FAAs
  // failing.
  uint8_t faaStatus = 0;
  int faaCountDelta = 0;
  std::set<uint32_t> failingFaas;
  // Requests as the loader decoded them.
  uint32_t subInfoReads = 0;
  std::vector<std::pair<uint16_t, uint16_t>> nodeReads;  // block, page
  std::vector<std::vector<uint32_t>> faaReads;

  // The answer of a loader read (features 0xF0, 0xF1, 0xF2), `bytes` long; false: the command
  // fails. `request` is the last flash request written.
  virtual bool Answer(uint16_t features, uint64_t lba, const std::vector<uint8_t>& request,
                      uint32_t bytes, std::vector<uint8_t>& answer);

 protected:
  virtual bool NodeBuffer(uint16_t block, uint16_t page, std::vector<uint8_t>& answer);
  virtual bool FlashPage(uint32_t faa, uint8_t* state, uint8_t* page);
};

// Lays out copies into blocks and their buffers, and keeps the expected image.
class NodeFlashBuilder {
 public:
  NodeFlashBuilder(NodeFlash& flash, uint64_t capacitySectors, uint32_t slotsPerBuffer);

  // A copy of `laa` met next in `block` (blocks are met in the order first written): its FAA.
  uint32_t Write(uint16_t block, uint32_t laa, uint32_t sn, uint8_t state = 0);
  // A slot the reader passes over: three 0xFFFFFFFF words, or an LAA above 0xFFFFFFF0.
  void Skip(uint16_t block, bool highLaa = false);
  // Lays the blocks out: pages of each block chained in a scrambled order from page 0, the
  // last buffer flagged; every `endMarkEvery`th buffer (0 none) ends early with the end mark and
  // decoy slots behind it; the buffer `incomplete` (block, position; none when unset) has
  // status 0x11. The block list ends with 0x55AA when `listEndMark`.
  void Finish(uint32_t endMarkEvery = 0,
              std::optional<std::pair<uint16_t, uint32_t>> incomplete = {},
              bool listEndMark = false);

  // The image of sectors [lba, lba + count) the target must hold after a run: the newest copy's
  // data, zeros for a page without a copy, `marker` at and past the source's capacity.
  std::vector<uint8_t> Expected(uint64_t lba, uint64_t count, uint8_t marker) const;
  // Copies met with a state other than 0 that are the newest of their page.
  uint64_t BadNewest() const;
  uint64_t CapacitySectors() const { return capacity_; }

 private:
  struct Winner {
    uint32_t sn;
    uint32_t version;
    uint8_t state;
  };
  NodeFlash& flash_;
  uint64_t capacity_;
  uint32_t perBuffer_;
  std::vector<uint16_t> blockOrder_;
  std::map<uint16_t, std::vector<std::array<uint32_t, 3>>> streams_;
  std::map<uint32_t, Winner> newest_;
  uint32_t nextFaa_ = 0x1000;
  uint32_t versions_ = 0;
};

}  // namespace sim
