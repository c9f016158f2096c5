// A failed kind-14 drive in recovery as its flash answers the AU read (vendor exchange subcode
// 0x03): a generated flash of blocks written in TLC or SLC mode, each AU with its 24-byte
// record (write counter and kind in the header word, logical AU, read status) and its data.
// Read in the wrong mode a written AU answers a failed (or non-user) record; erased AUs answer
// status 0x92. The geometry stands in the information sector (bytes 64-87). A drive that still
// runs its own firmware ("ZC-8394") answers no AU read until a recovery image was downloaded
// and committed. The drive decodes the request from the header sector itself; it also knows
// which copy of every logical AU a rebuild must end with (ChosenCopies), from the flash alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/maker_drive_8390.h"

namespace sim {

struct W905Au {
  uint32_t logicalAu = 0;
  uint64_t counter = 0;  // 44 bits
  uint8_t kind = 0;      // record kind: 0 user data, 1-3 others
  uint32_t copied = 0;   // record bytes 12-15
  uint32_t status = 0;   // read status in the block's own mode: 0, 0x92 erased, other failed
};

struct W905Block {
  enum class State { Written, Erased, Unreadable };
  State state = State::Erased;
  uint8_t mode = 0;               // written in 0 TLC, 1 SLC
  bool wrongModeAsOther = false;  // read in the other mode: kind-1 records, not failed ones
  std::vector<W905Au> aus;        // from AU 0; later AUs are erased
};

constexpr uint32_t kW905Erased = 0x92;
constexpr uint32_t kW905Failed = 0x31;  // what an unreadable AU answers

// The data of one copy: a pattern of its logical AU, counter and copied word (two copies at
// the same counter differ by the word).
uint8_t W905DataByte(uint32_t logicalAu, uint64_t counter, uint32_t copied, size_t offset);

class W905Drive {
 public:
  // On a kind-14 drive: the AU reads go to this flash, the rest to the drive.
  static std::shared_ptr<W905Drive> On(const std::shared_ptr<MakerDrive8390>& drive,
                                       const std::shared_ptr<NvmeController>& nvme);

  struct Geometry {
    uint16_t blocks = 8;
    uint32_t tlcAus = 64;
    uint32_t slcAus = 32;
    uint16_t auSize = 4096;
    uint16_t sample = 1;
  };
  void SetGeometry(const Geometry& g);  // also the information sector's bytes
  const Geometry& geometry() const { return geometry_; }
  std::vector<W905Block> blocks;  // index = block number; missing blocks are erased

  // Block 0 holds what a rebuild never reads: records that would win if it did.
  bool needsRecoveryFirmware = false;
  bool RecoveryFirmwareRunning();
  std::vector<uint8_t> recoveryImage;  // the image committed

  // Faults: the AU reads that fail (no answer), by rule; a record kind/status for a read.
  struct ReadFault {
    int block = -1;  // -1: any
    int firstAu = -1;
    int mode = -1;
    uint32_t skip = 0, times = 1;
    uint32_t seen = 0;
  };
  std::vector<ReadFault> readFaults;
  // Called on every AU read before it is answered (block, first AU, mode): a test stops the
  // run from here.
  std::function<void(uint16_t, uint32_t, uint8_t)> onRead;

  struct Read {
    uint16_t block;
    uint32_t firstAu;
    uint16_t count;
    uint8_t mode;
  };
  std::vector<Read> reads;  // the AU reads answered

  // The copy a rebuild ends with for each logical AU: the usable copy with the largest counter
  // among blocks 1..N-1, read in block order and AU order; of equal counters the first read,
  // but logical AU 0 at counter 0 (whose map entry reads empty) the last read.
  std::map<uint32_t, W905Au> ChosenCopies() const;

 private:
  std::optional<AtaResult> OnVendorCommand(const AtaCommand& c);
  AtaResult AnswerRead(const VendorExchange& x, const AtaCommand& c);

  std::shared_ptr<MakerDrive8390> drive_;
  NvmeController* nvme_ = nullptr;
  size_t commitsSeen_ = 0;
  bool recoveryRunning_ = false;
  Geometry geometry_;
};

}  // namespace sim
