/*
 * Answers SCSI commands as a USB-to-NVMe bridge would. INQUIRY and one bridge's serial-number read
 * are served from the disk's front-end settings without touching the NVMe drive; other commands go
 * to the disk's bridge object. The bridge chip defined here unpacks its CDB into a 64-byte NVMe
 * submission entry, runs it as an admin command, journals it and turns the completion into a SCSI
 * reply. Malformed requests end in CHECK CONDITION before the drive sees them.
 */
#include "sim/usb_bridge_direct.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/byte_order.h"
#include "sim/nvme_journal.h"
#include "sim/sense_data.h"

namespace sim {
namespace {

constexpr uint8_t kDataOut = 0, kDataIn = 1;  // SCSI request directions

// Builds a fresh reply, so an error carries no data and leaves dataConsumed false.
ScsiReply Check(const ScsiRequest& q, uint8_t key, uint8_t asc) {
  ScsiReply r;
  r.status = kStatusCheckCondition;
  r.sense = MakeSense(q.descriptorSense, key, asc, 0x00);
  return r;
}
ScsiReply InvalidField(const ScsiRequest& q) { return Check(q, kSenseIllegalRequest, 0x24); }

// The min keeps the start iterator within the CDB; a CDB that ends before from counts as blank.
bool ZeroFrom(const std::vector<uint8_t>& cdb, size_t from) {
  return std::all_of(cdb.begin() + static_cast<ptrdiff_t>(std::min(from, cdb.size())), cdb.end(),
                     [](uint8_t b) { return b == 0; });
}

// ---- INQUIRY: standard data (SPC), 36 bytes, then the chip's vendor bytes ----
constexpr uint8_t kInquiry = 0x12;
constexpr size_t kStandardInquiryBytes = 36;

void PutText(std::vector<uint8_t>& data, size_t at, size_t length, const char* text) {
  std::fill_n(data.begin() + static_cast<ptrdiff_t>(at), length, ' ');
  std::memcpy(data.data() + at, text, std::min(length, std::strlen(text)));
}

ScsiReply Inquiry(const NvmeFrontEnds& f, const ScsiRequest& q) {
  const std::vector<uint8_t>& c = q.cdb;
  // Six bytes of CDB; a longer CDB area must be blank past them. No EVPD page, no control.
  if ((c.size() != 6 && c.size() != 16) || c[1] != 0 || c[2] != 0 || c[5] != 0 || !ZeroFrom(c, 6))
    return InvalidField(q);
  // The direction matters only when data moves, so a zero-length transfer passes with any value.
  if (q.transferLength > 0 && q.dataIn != kDataIn) return InvalidField(q);
  const uint16_t allocation = GetBe16(&c[3]);
  std::vector<uint8_t> data(kStandardInquiryBytes, 0);
  data[2] = 0x06;  // SPC-4
  data[3] = 0x02;  // response data format
  PutText(data, 8, 8, "VUNKOUSB");
  PutText(data, 16, 16, "NVMe Enclosure");
  PutText(data, 32, 4, "0100");
  data.insert(data.end(), f.inquiryVendorBytes.begin(), f.inquiryVendorBytes.end());
  // Counts the bytes after byte 4, so 36 bytes alone give 31. It is set before the cut below, so a
  // host that allocates only 5 bytes still learns the full length.
  data[4] = static_cast<uint8_t>(data.size() - 5);  // additional length
  ScsiReply r;
  data.resize(std::min<size_t>(data.size(), allocation));
  r.dataIn = std::move(data);
  return r;
}

// ---- bridge B: the USB serial number ----
constexpr uint8_t kBridgeBIn = 0xEB, kBridgeBSignature = 0x5A, kBridgeBSerial = 0x02;
constexpr uint32_t kSerialBytes = 16;

bool IsSerialRead(const std::vector<uint8_t>& c) {
  return c.size() == 16 && c[0] == kBridgeBIn && c[1] == kBridgeBSignature &&
         c[2] == kBridgeBSerial;
}

ScsiReply UsbSerial(const NvmeFrontEnds& f, const ScsiRequest& q) {
  const std::vector<uint8_t>& c = q.cdb;
  // Bytes 10 to 13 hold the big-endian length, which must be 16 and agree with the transfer
  // length; the other bytes after the signature must be zero.
  const bool blank = std::all_of(c.begin() + 3, c.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                     c[14] == 0 && c[15] == 0;
  if (!blank || GetBe32(&c[10]) != kSerialBytes || q.transferLength != kSerialBytes ||
      q.dataIn != kDataIn)
    return InvalidField(q);
  ScsiReply r;
  // A shorter serial number is followed by zero bytes, a longer one is cut at 16.
  r.dataIn.assign(kSerialBytes, 0);
  std::copy_n(f.usbSerial.begin(), std::min<size_t>(f.usbSerial.size(), kSerialBytes),
              r.dataIn.begin());
  return r;
}

// ---- bridge D ----
class BridgeD final : public UsbBridgeChip {
  static constexpr uint8_t kOp = 0xE6;
  static constexpr uint8_t kAllNamespaces = 0x7F;
  static constexpr uint32_t kAllNamespacesTransfer = 512;
  static constexpr uint8_t kGetLogPage = 0x02;

  ScsiReply Decode(NvmeController& drive, const ScsiRequest& q, JournalEntry& e) override {
    const std::vector<uint8_t>& c = q.cdb;
    if (c.size() != 16 || c[0] != kOp) return Check(q, kSenseIllegalRequest, 0x20);
    // Only bytes 1 (opcode), 3 (low byte of CDW10) and 7 (namespace) may be nonzero after the
    // operation code.
    if (c[2] != 0 || c[4] != 0 || c[5] != 0 || c[6] != 0 || !ZeroFrom(c, 8)) return InvalidField(q);
    const uint32_t length = q.transferLength;
    uint8_t direction = kNvmeDirNone;
    if (length > 0) {
      if (q.dataIn == kDataIn)
        direction = kNvmeDirFromDevice;
      else if (q.dataIn == kDataOut)
        direction = kNvmeDirToDevice;
      else
        return InvalidField(q);  // the chip cannot tell which way the data goes
    }
    const bool all = c[7] == kAllNamespaces;
    // Addressing all namespaces is accepted only with a 512-byte transfer, so such a command
    // without data is refused as well.
    if (all && length != kAllNamespacesTransfer) return InvalidField(q);

    uint8_t entry[64] = {};
    entry[0] = c[1];
    // Bytes 4 to 7 are the namespace id: 0x7F in the CDB widens to 0xFFFFFFFF, while other values
    // pass unchanged.
    PutLe32(entry + 4, all ? 0xFFFFFFFFu : c[7]);
    uint32_t cdw10 = c[3];
    // The chip fills in the dword count of a log page from the transfer.
    if (c[1] == kGetLogPage && length >= 4) cdw10 |= ((length / 4 - 1) & 0xFFF) << 16;
    // Byte 40 is dword 10 of the entry.
    PutLe32(entry + 40, cdw10);
    NvmeSubmission s = DecodeSubmissionEntry(entry);
    s.admin = true;
    ScsiReply reply;
    if (direction == kNvmeDirToDevice) {
      s.dataOut.assign(q.dataOut.begin(), q.dataOut.begin() + length);
      reply.dataConsumed = true;
    }
    if (direction == kNvmeDirFromDevice) s.dataInLength = length;
    NvmeCompletionResult result = drive.Execute(s);
    // Journalled before the status is tested, so failed commands leave a record too.
    JournalNvmeCommand(e, s, direction, length);
    e.nvmeStatus = result.status;
    if (!result.Ok()) return Check(q, kSenseAbortedCommand, 0x00);
    if (direction == kNvmeDirFromDevice) {
      reply.dataIn = std::move(result.dataIn);
      // The host gets exactly the length it asked for: a short answer is zero-filled and a long
      // one cut.
      reply.dataIn.resize(length, 0);
    }
    return reply;
  }
};

}  // namespace

// The order decides who answers: INQUIRY is handled here for every bridge kind, so a chip's own
// decoder does not see it. The serial read is recognised only for bridge B; with another kind the
// same CDB goes to the chip. The first two paths leave the journal entry untouched, and the last
// one needs both the bridge and the NVMe drive to be set.
ScsiReply ExecuteUsbBridge(SimDisk& disk, const ScsiRequest& request, JournalEntry& e) {
  const NvmeFrontEnds& f = disk.nvmeFrontEnds;
  if (!request.cdb.empty() && request.cdb[0] == kInquiry) return Inquiry(f, request);
  if (f.usbBridge == UsbBridge::B && IsSerialRead(request.cdb)) return UsbSerial(f, request);
  return disk.bridge->Execute(*disk.nvme, request, e);
}

std::unique_ptr<UsbBridgeChip> MakeBridgeD() { return std::make_unique<BridgeD>(); }

}  // namespace sim
