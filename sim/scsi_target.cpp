/*
 * Answers SCSI commands for a simulated SATA drive by turning them into ATA commands or replying
 * from the drive's capacity. ExecuteScsi picks a handler by opcode; the handler checks the CDB,
 * data direction and transfer length before anything reaches the drive, and a bad field ends as
 * CHECK CONDITION with sense data. Reads, writes and ATA pass-through build an AtaCommand, run it
 * through SataDrive::Execute and map the resulting status and error registers back to a ScsiReply.
 * The handlers keep no state between calls; those that decode addresses or ATA registers also note
 * them in the journal entry.
 */
#include "sim/scsi_target.h"

#include <algorithm>

#include "sim/ata_command_table.h"
#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint32_t kBlock = 512;
constexpr uint8_t kReadDmaExt = 0x25, kWriteDmaExt = 0x35;
constexpr uint8_t kDeviceLba = 0x40;

// The sense format, fixed or descriptor, follows the request's descriptorSense flag, so each
// refusal needs the request as well as the codes.
ScsiReply Check(const ScsiRequest& q, uint8_t key, uint8_t asc, uint8_t ascq) {
  ScsiReply r;
  r.status = kStatusCheckCondition;
  r.sense = MakeSense(q.descriptorSense, key, asc, ascq);
  return r;
}
ScsiReply InvalidField(const ScsiRequest& q) { return Check(q, kSenseIllegalRequest, 0x24, 0x00); }
ScsiReply OutOfRange(const ScsiRequest& q) { return Check(q, kSenseIllegalRequest, 0x21, 0x00); }

// DataIn must agree with the command's direction whenever data moves.
bool DirectionAgrees(const ScsiRequest& q, bool commandIn) {
  // dataIn is 0 for out, 1 for in and 2 for unspecified, which fits both directions. A read sent
  // with dataIn 0 compares false with true and is refused.
  return q.transferLength == 0 || q.dataIn == 2 || (q.dataIn == 1) == commandIn;
}

// How the translation layer reports an ATA error of a translated READ/WRITE.
struct AtaErrorSense {
  uint8_t errorBit, key, asc, ascq;
};
// The first row whose bit is set wins, so an error register of 0x50 reports the address error and
// not the media error. Bits without a row fall back to ABORTED COMMAND in ReadWrite.
constexpr AtaErrorSense kMediaErrorSense[] = {
    {0x10, kSenseIllegalRequest, 0x21, 0x00},  // IDNF: LBA out of range
    {0x40, kSenseMediumError, 0x11, 0x00},     // UNC: unrecovered read error
};

ScsiReply TestUnitReady(SataDrive&, const ScsiRequest& q, JournalEntry&) {
  if (std::any_of(q.cdb.begin(), q.cdb.end(), [](uint8_t b) { return b != 0; }) ||
      q.transferLength != 0)
    return InvalidField(q);
  return ScsiReply{};
}

// READ/WRITE(10) and (16) share everything past their fields.
ScsiReply ReadWrite(SataDrive& d, const ScsiRequest& q, JournalEntry& e, bool read) {
  const uint8_t* c = q.cdb.data();
  const bool sixteen = c[0] == 0x88 || c[0] == 0x8A;
  // Byte 1: no protection information; DPO, FUA (and RARC on reads) are accepted.
  uint8_t refusedFlags = read ? 0xE3 : 0xE7;
  if (sixteen) {
    // The decoded address and block count go into the journal before the field checks, so a
    // refused command still shows what it asked for.
    e.scsiLba = (uint64_t{GetBe32(c + 2)} << 32) | GetBe32(c + 6);
    e.scsiBlocks = GetBe32(c + 10);
    // Byte 1 bit 0 is obsolete in (16) as well; byte 14 holds the group number only.
    if ((c[1] & (refusedFlags | 0x01)) || (c[14] & 0xE0) || c[15] != 0) return InvalidField(q);
  } else {
    e.scsiLba = GetBe32(c + 2);
    e.scsiBlocks = GetBe16(c + 7);
    if ((c[1] & refusedFlags) || (c[6] & 0xE0) || c[9] != 0) return InvalidField(q);
  }
  // A transfer this target cannot take in one request (beyond a 16-bit ATA count).
  if (e.scsiBlocks > 0xFFFF) return InvalidField(q);
  // The buffer must match the block count exactly: 8 blocks need 4096 bytes, and both 4095 and
  // 8192 are refused.
  if (!DirectionAgrees(q, read) || q.transferLength != uint64_t{e.scsiBlocks} * kBlock)
    return InvalidField(q);
  if (e.scsiLba + e.scsiBlocks > d.capacitySectors) return OutOfRange(q);
  ScsiReply reply;
  // Zero blocks is a successful no-op in SCSI, but a count of 0 in a 48-bit ATA command means
  // 65536 sectors, so this must return before the command is built.
  if (e.scsiBlocks == 0) return reply;
  AtaCommand cmd;
  cmd.command = read ? kReadDmaExt : kWriteDmaExt;
  cmd.count = static_cast<uint16_t>(e.scsiBlocks);
  cmd.lba = e.scsiLba;
  cmd.device = kDeviceLba;
  cmd.ext = true;
  cmd.timeoutSeconds = q.timeoutSeconds;
  if (read) {
    cmd.phase = DataPhase::In;
    cmd.dataInLength = q.transferLength;
  } else {
    cmd.phase = DataPhase::Out;
    // DirectionAgrees has already ruled out dataIn 1 here; for the other two values the
    // pass-through code fills dataOut with transferLength bytes, which this copy relies on.
    cmd.dataOut.assign(q.dataOut.begin(), q.dataOut.begin() + q.transferLength);
    reply.dataConsumed = true;
  }
  AtaResult r = d.Execute(cmd);
  // Tested before the status register, because a timed-out command has no drive result to
  // translate; the caller turns the flag into a failed request.
  if (r.timedOut) {
    reply.timedOut = true;
    return reply;
  }
  if (r.status & 0x01) {
    for (const AtaErrorSense& s : kMediaErrorSense)
      if (r.error & s.errorBit) return Check(q, s.key, s.asc, s.ascq);
    return Check(q, kSenseAbortedCommand, 0x00, 0x00);
  }
  reply.dataIn = std::move(r.dataIn);
  return reply;
}

ScsiReply Read(SataDrive& d, const ScsiRequest& q, JournalEntry& e) {
  return ReadWrite(d, q, e, true);
}
ScsiReply Write(SataDrive& d, const ScsiRequest& q, JournalEntry& e) {
  return ReadWrite(d, q, e, false);
}

ScsiReply ReadCapacity10(SataDrive& d, const ScsiRequest& q, JournalEntry& e) {
  const uint8_t* c = q.cdb.data();
  e.scsiLba = GetBe32(c + 2);
  // With PMI clear the LBA field must be zero. With PMI set any LBA is accepted, and the answer is
  // still the last sector of the drive.
  bool pmi = c[8] & 0x01;
  if (c[1] != 0 || c[6] != 0 || c[7] != 0 || (c[8] & 0xFE) || c[9] != 0 || (!pmi && e.scsiLba != 0))
    return InvalidField(q);
  if (!DirectionAgrees(q, true) || q.transferLength != 8) return InvalidField(q);
  uint64_t last = d.capacitySectors ? d.capacitySectors - 1 : 0;
  ScsiReply reply;
  reply.dataIn.resize(8);
  // The field holds 32 bits, so a larger last LBA is reported as 0xFFFFFFFF, which tells the host
  // to use READ CAPACITY(16). The default capacity of 0x100000 sectors gives 0x000FFFFF.
  PutBe32(&reply.dataIn[0], static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFF)));
  PutBe32(&reply.dataIn[4], kBlock);
  return reply;
}

// READ CAPACITY(16): SERVICE ACTION IN(16) with service action 0x10. The parameter data is 32
// bytes (last LBA, block length, then protection and provisioning fields, all 0 here), cut to
// the allocation length.
constexpr uint8_t kServiceActionReadCapacity16 = 0x10;
constexpr uint32_t kReadCapacity16Length = 32;

ScsiReply ServiceActionIn16(SataDrive& d, const ScsiRequest& q, JournalEntry&) {
  const uint8_t* c = q.cdb.data();
  if (q.cdb.size() != 16 || (c[1] & 0x1F) != kServiceActionReadCapacity16) return InvalidField(q);
  const uint64_t lba = (uint64_t{GetBe32(c + 2)} << 32) | GetBe32(c + 6);
  const uint32_t allocation = GetBe32(c + 10);
  const bool pmi = c[14] & 0x01;
  if ((c[1] & 0xE0) || (c[14] & 0xFE) || c[15] != 0 || (!pmi && lba != 0)) return InvalidField(q);
  // The buffer may be larger than the allocation length but not smaller, unlike READ CAPACITY(10),
  // which wants exactly 8 bytes.
  if (!DirectionAgrees(q, true) || q.transferLength < allocation) return InvalidField(q);
  ScsiReply reply;
  if (allocation == 0) return reply;
  std::vector<uint8_t> data(kReadCapacity16Length, 0);
  uint64_t last = d.capacitySectors ? d.capacitySectors - 1 : 0;
  PutBe32(&data[0], static_cast<uint32_t>(last >> 32));
  PutBe32(&data[4], static_cast<uint32_t>(last));
  PutBe32(&data[8], kBlock);
  // An allocation length of 12 returns the LBA and block length only; 64 still returns 32 bytes.
  data.resize(std::min(allocation, kReadCapacity16Length));
  reply.dataIn = std::move(data);
  return reply;
}

// SAT protocol numbers.
enum : uint8_t {
  kNonData = 3,
  kPioIn = 4,
  kPioOut = 5,
  kDma = 6,
  kUdmaIn = 10,
  kUdmaOut = 11,
  kFpdma = 12,
};

bool IsDataProtocol(uint8_t p) {
  return p == kPioIn || p == kPioOut || p == kDma || p == kUdmaIn || p == kUdmaOut || p == kFpdma;
}

// The protocols a command of this class may be sent with.
bool ProtocolFits(const AtaCommandClass& cls, uint8_t p) {
  // No class accepts FPDMA, so that protocol gets through only for opcodes the command table
  // doesn't know.
  switch (cls.phase) {
    case DataPhase::None:
      return p == kNonData;
    case DataPhase::In:
      return cls.dma ? (p == kUdmaIn || p == kDma) : p == kPioIn;
    case DataPhase::Out:
      return cls.dma ? (p == kUdmaOut || p == kDma) : p == kPioOut;
  }
  return false;
}

// The direction a protocol fixes by itself (DMA and FPDMA leave it to T_DIR).
bool ProtocolDirectionFits(uint8_t p, bool tDirIn) {
  if (p == kPioIn || p == kUdmaIn) return tDirIn;
  if (p == kPioOut || p == kUdmaOut) return !tDirIn;
  return true;
}

ScsiReply AtaPassThrough16(SataDrive& d, const ScsiRequest& q, JournalEntry& e) {
  const uint8_t* c = q.cdb.data();
  // Byte 1 of 0x08 gives protocol 4 (PIO in) without EXTEND; byte 2 of 0x0E gives T_DIR in,
  // BYT_BLOK set and T_LENGTH 2, so the sector count field holds the length in blocks.
  const uint8_t protocol = (c[1] >> 1) & 0x0F, extend = c[1] & 0x01, multiple = c[1] >> 5;
  const bool ckCond = c[2] & 0x20, tDirIn = c[2] & 0x08, bytBlok = c[2] & 0x04;
  const uint8_t tLength = c[2] & 0x03;
  e.satProtocol = protocol;
  e.satExtend = extend;
  e.satTDir = tDirIn;
  e.satBytBlok = bytBlok;
  e.satTLength = tLength;

  AtaCommand cmd;
  cmd.command = c[14];
  cmd.device = c[13];
  cmd.ext = extend;
  cmd.timeoutSeconds = q.timeoutSeconds;
  const AtaCommandClass* cls = FindCommandClass(cmd.command, c[4]);
  // A 28-bit command uses only the low registers, whatever EXTEND carried in the high ones.
  if (cls ? cls->ext : extend) {
    cmd.features = GetBe16(c + 3);
    cmd.count = GetBe16(c + 5);
    // The high and low register bytes alternate in the CDB. LBA 0x010203040506 arrives as bytes 7
    // to 12 holding 03 06 02 05 01 04.
    cmd.lba = c[8] | (c[10] << 8) | (static_cast<uint64_t>(c[12]) << 16) |
              (static_cast<uint64_t>(c[7]) << 24) | (static_cast<uint64_t>(c[9]) << 32) |
              (static_cast<uint64_t>(c[11]) << 40);
  } else {
    cmd.features = c[4];
    cmd.count = c[6];
    // In 28-bit addressing, LBA bits 27:24 sit in the low nibble of the device register.
    cmd.lba = c[8] | (c[10] << 8) | (static_cast<uint64_t>(c[12]) << 16) |
              (static_cast<uint64_t>(cmd.device & 0x0F) << 24);
  }
  e.command = cmd.command;
  e.features = cmd.features;
  e.count = cmd.count;
  e.lba = cmd.lba;
  e.device = cmd.device;

  // Without EXTEND the high register bytes have no meaning, so a nonzero one is refused and not
  // dropped silently.
  if (!extend && (c[3] || c[5] || c[7] || c[9] || c[11])) return InvalidField(q);
  if (multiple != 0 || c[15] != 0) return InvalidField(q);
  // Non-data must have T_LENGTH 0, and a data protocol must name a length field.
  if (protocol == kNonData ? tLength != 0 : (!IsDataProtocol(protocol) || tLength == 0))
    return InvalidField(q);
  if (cls && !ProtocolFits(*cls, protocol)) return InvalidField(q);
  uint32_t field = 0;
  if (tLength == 1) field = extend ? GetBe16(c + 3) : c[4];
  if (tLength == 2) field = extend ? GetBe16(c + 5) : c[6];
  if (tLength == 3) return InvalidField(q);  // no transport-specific length here
  // With BYT_BLOK set, a count of 1 means 512 bytes; with it clear, 1 byte. The largest field,
  // 0xFFFF blocks, still fits in 32 bits.
  const uint32_t length = field * (bytBlok ? kBlock : 1);
  if (q.transferLength != length) return InvalidField(q);
  if (length > 0) {
    if (!DirectionAgrees(q, tDirIn) || !ProtocolDirectionFits(protocol, tDirIn))
      return InvalidField(q);
    if (cls && (cls->phase == DataPhase::In) != tDirIn) return InvalidField(q);
  }

  // The phase follows the computed length, so a data protocol whose length field is zero goes to
  // the drive as None.
  cmd.phase = length == 0 ? DataPhase::None : tDirIn ? DataPhase::In : DataPhase::Out;
  if (cmd.phase == DataPhase::Out)
    cmd.dataOut.assign(q.dataOut.begin(), q.dataOut.begin() + length);
  if (cmd.phase == DataPhase::In) cmd.dataInLength = length;

  e.ataCommand = true;
  ScsiReply reply;
  AtaResult r;
  // An injected ATA error replaces the drive's answer only after the CDB checks passed. The drive
  // never sees the command, and dataConsumed stays unset.
  if (q.ataError) {
    r = DriveCommands::Fail(*q.ataError);
  } else {
    r = d.Execute(cmd);
    reply.dataConsumed = cmd.phase == DataPhase::Out;
  }
  if (r.timedOut) {
    reply.timedOut = true;
    return reply;
  }
  e.status = r.status;
  e.errorReg = r.error;
  AtaRegisters regs{static_cast<bool>(extend), r.error, r.count, r.lba, cmd.device, r.status};
  // A failed command returns the registers in the sense data whether or not CK_COND was set.
  if (r.status & 0x01) {
    reply.status = kStatusCheckCondition;
    reply.sense = MakeAtaSense(q.descriptorSense, kSenseAbortedCommand, 0x00, 0x00, regs);
    return reply;
  }
  reply.dataIn = std::move(r.dataIn);
  // CK_COND reports CHECK CONDITION even on success, with the data kept in the reply, so a caller
  // must read the sense key to tell this from a failure.
  if (ckCond) {
    // ATA PASS-THROUGH INFORMATION AVAILABLE: the registers ride in the sense data.
    reply.status = kStatusCheckCondition;
    reply.sense = MakeAtaSense(q.descriptorSense, kSenseRecoveredError, 0x00, 0x1D, regs);
  }
  return reply;
}

// ATA PASS-THROUGH(12) carries the 28-bit registers of the (16) form in other bytes: features
// 3, count 4, LBA 5-7, device 8, command 9; it has no EXTEND bit.
ScsiReply AtaPassThrough12(SataDrive& d, const ScsiRequest& q, JournalEntry& e) {
  const uint8_t* c = q.cdb.data();
  if (q.cdb.size() != 12 || c[10] != 0) return InvalidField(q);
  // Copying the whole request keeps the direction, payload, time-out, sense format and any
  // injected ATA error; only the CDB is rebuilt.
  ScsiRequest as16 = q;
  as16.cdb.assign(16, 0);
  as16.cdb[0] = 0x85;
  // Bit 0 is EXTEND in the (16) form, so it is cleared to keep the command 28-bit.
  as16.cdb[1] = static_cast<uint8_t>(c[1] & 0xFE);
  as16.cdb[2] = c[2];
  as16.cdb[4] = c[3];
  as16.cdb[6] = c[4];
  as16.cdb[8] = c[5];
  as16.cdb[10] = c[6];
  as16.cdb[12] = c[7];
  as16.cdb[13] = c[8];
  as16.cdb[14] = c[9];
  as16.cdb[15] = c[11];
  return AtaPassThrough16(d, as16, e);
}

struct ScsiCommandRow {
  uint8_t opcode;
  ScsiReply (*run)(SataDrive&, const ScsiRequest&, JournalEntry&);
};

// Both read opcodes share one handler, as do both write opcodes; ReadWrite looks at the opcode
// again to choose the CDB layout, so a new opcode routed there would be parsed as the (10) form
// unless that test is extended.
constexpr ScsiCommandRow kScsiCommands[] = {
    {0x00, TestUnitReady}, {0x25, ReadCapacity10},    {0x28, Read},
    {0x2A, Write},         {0x85, AtaPassThrough16},  {0x88, Read},
    {0x8A, Write},         {0x9E, ServiceActionIn16}, {0xA1, AtaPassThrough12},
};

}  // namespace

ScsiReply ExecuteScsi(SataDrive& drive, const ScsiRequest& request, JournalEntry& e) {
  // The opcode is read without a size check, so the CDB must hold at least one byte.
  for (const ScsiCommandRow& row : kScsiCommands)
    if (row.opcode == request.cdb[0]) return row.run(drive, request, e);
  return Check(request, kSenseIllegalRequest, 0x20, 0x00);  // invalid command operation code
}

}  // namespace sim
