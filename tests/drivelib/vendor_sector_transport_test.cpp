/*
 * Checks how vendor command sectors reach a drive, over SATA pass-through and over the NVMe
 * carriers. A command is a 512-byte request sector sent to vendor address 0xFF, then, if it has
 * data, a data phase whose address is the request's third byte, the subcode. The tests follow one
 * path: prepare drive memory, a refusal or a fault, clear the journal, send through a device
 * reference, then compare the journal and the drive's decoded requests with the expected bytes.
 * Drives and machine belong to the fixture and last for one test, so loops that reuse a drive must
 * clear what the previous round left behind.
 */
#include "drivelib/vendor_sector_transport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "vendor_sector_fixture.h"

using sim::DataPhase;
using sim::JournalEntry;
using sim::RequestKind;

namespace {

// A request sector with subcode 0x86 (a memory read of area 0 at address 0x00012345).
std::vector<uint8_t> MemoryReadRequest() { return SectorOf("FF E5 86 00 00 01 23 45"); }

// ---- SATA: the two CDBs and how they reach the drive ----

TEST_F(VendorSectorTest, SataRequestWithDataFromTheDriveIsTwoVendorCdbs) {
  // The drive holds the pattern at the very place the request names: byte 3 is area 0 and bytes 4
  // to 7 are the address, high byte first, so 00 01 23 45 is 0x00012345.
  const std::vector<uint8_t> memory = PatternOf(4096, 0x21);
  drives[0]->SetMemory(0, 0x00012345, memory);
  std::vector<uint8_t> request = MemoryReadRequest();
  // The 0xEE fill differs from the pattern, so a buffer the call never wrote can't pass the final
  // comparison.
  std::vector<uint8_t> data(4096, 0xEE);
  DeviceRef ref = Sata();
  // Direction 1 means data from the drive, and 8 sectors of 512 bytes match the 4096-byte buffer.
  ASSERT_TRUE(SendVendorCommand(&ref, 1, request.data(), data.data(), 8, 0));

  auto sent = machine->Journal(RequestKind::ScsiPassThrough);
  ASSERT_EQ(sent.size(), 2u);
  // Byte 4 is the sector count and byte 5 the vendor address, which is also the low byte of the
  // LBA; 34 12 fills the rest, giving LBA 0x1234FF. Command 0x88 in byte 9 carries data to the
  // drive.
  EXPECT_EQ(HexOf(sent[0].cdb), "A1 16 06 00 01 FF 34 12 E0 88 00 00");
  EXPECT_EQ(sent[0].dataIn, 0);
  EXPECT_EQ(sent[0].dataTransferLength, 512u);
  EXPECT_EQ(sent[0].dataOut, request);
  // The two 86 bytes are unrelated: the one in byte 5 is the subcode taken from the request
  // sector, the one in byte 9 is the ATA command that reads. A write request with subcode 0x87
  // would have 87 in byte 5 and 88 in byte 9.
  EXPECT_EQ(HexOf(sent[1].cdb), "A1 14 0E 00 08 86 34 12 E0 86 00 00");
  EXPECT_EQ(sent[1].dataIn, 1);
  EXPECT_EQ(sent[1].dataTransferLength, 4096u);
  EXPECT_EQ(data, memory);
  // The drive took one request and its data phase.
  ASSERT_EQ(drives[0]->requests.size(), 1u);
  EXPECT_EQ(drives[0]->requests[0].dataPhase, DataPhase::In);
  EXPECT_EQ(drives[0]->requests[0].dataSectors, 8u);
}

// Runs one write request through both SATA modes and expects the same two phases, the same LBAs
// and the same drive memory, whichever pass-through request carried them.
TEST_F(VendorSectorTest, SataPhasesOnEitherSataMode) {
  // Native ATA pass-through turns the CDBs into 28-bit task files with the DMA flag.
  struct Row {
    const char* name;
    uint8_t mode;
    RequestKind kind;
  } rows[] = {
      {"SAT", MODE_SAT, RequestKind::ScsiPassThrough},
      {"native ATA", MODE_ATA, RequestKind::AtaPassThrough},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    // Subcode 0x87 writes memory: area 1, address 0x00001000. The three data sectors, 1536 bytes,
    // must end up there.
    std::vector<uint8_t> request = SectorOf("FF E5 87 01 00 00 10 00");
    std::vector<uint8_t> data = PatternOf(3 * 512, 0x40);
    DeviceRef ref = Sata(row.mode);
    ASSERT_TRUE(SendVendorCommand(&ref, 0, request.data(), data.data(), 3, 0));
    auto sent = machine->Journal(row.kind);
    ASSERT_EQ(sent.size(), 2u);
    // Both phases go to the drive, so both directions are 0. The request phase counts 1 sector
    // whatever the data count is.
    EXPECT_EQ(SataPhases(), (std::vector<VendorPhase>{{0xFF, 0, 1}, {0x87, 0, 3}}));
    EXPECT_EQ(sent[0].lba, 0x1234FFu);
    EXPECT_EQ(sent[1].lba, 0x123487u);
    EXPECT_EQ(sent[1].dataOut, data);
    if (row.mode == MODE_ATA) {
      // 0x15 is the sum of the Windows flags for DMA (0x10), data out (0x04) and drive ready
      // required (0x01). The 48-bit flag (0x08) is clear, so the count has to fit one byte here
      // too.
      EXPECT_EQ(sent[0].ataFlags, 0x15);
      // In task file order: features, count, the three LBA bytes from low to high, device, command
      // and a reserved byte. These are the same values the SAT CDB carries in bytes 3 to 9.
      EXPECT_EQ(sent[0].currentTaskFile,
                (std::array<uint8_t, 8>{0, 1, 0xFF, 0x34, 0x12, 0xE0, 0x88, 0}));
    }
    EXPECT_EQ(drives[0]->Memory(1, 0x1000, 3 * 512), data);
  }
}

// With a count of zero a null data pointer is valid and the direction has no effect: either value
// sends the request sector and no data phase.
TEST_F(VendorSectorTest, RequestWithoutDataSendsOnlyTheRequestSector) {
  std::vector<uint8_t> request = SectorOf("FF E5 83 02");
  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    machine->ClearJournal();
    DeviceRef ref = Sata();
    EXPECT_TRUE(SendVendorCommand(&ref, direction, request.data(), nullptr, 0, 0));
    EXPECT_EQ(SataPhases(), (std::vector<VendorPhase>{{0xFF, 0, 1}}));
  }
  // Shows that the drive acted on the request and didn't just receive it: the run mode is byte 3
  // of the sector, 02.
  EXPECT_EQ(drives[0]->runMode, 2);
}

// Pins the timing and the retry limit. The 50 ms pause comes once, before the request sector and
// not before the data phase. Each failed attempt is followed by 500 ms, the fourth and last one
// included, so a phase that fails for good costs 50 + 4 * 500 = 2050 ms.
TEST_F(VendorSectorTest, SataPausesBeforeTheRequestAndRetriesEachPhase) {
  std::vector<uint8_t> request = MemoryReadRequest();
  std::vector<uint8_t> data(512);
  struct Row {
    const char* name;
    // With skip 1 the request sector passes and the four failures all fall on the data phase; with
    // skip 0 they use up the request sector's attempts.
    uint32_t skip, times;  // failed requests after `skip` good ones
    bool result;
    std::vector<VendorPhase> phases;  // what reached the drive
    std::vector<uint32_t> sleeps;
  } rows[] = {
      {"all good", 0, 0, true, {{0xFF, 0, 1}, {0x86, 1, 1}}, {50}},
      {"request sector fails once", 0, 1, true, {{0xFF, 0, 1}, {0x86, 1, 1}}, {50, 500}},
      // Four failed attempts end the request: no data phase follows.
      {"request sector fails", 0, 4, false, {}, {50, 500, 500, 500, 500}},
      {"data phase fails", 1, 4, false, {{0xFF, 0, 1}}, {50, 500, 500, 500, 500}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    machine->ClearFaults();
    sim::Fault f;
    // The fault matches the kind of request and not an opcode, so it counts both phases alike and
    // `skip` can choose between them.
    f.onlyKind = RequestKind::ScsiPassThrough;
    f.skip = row.skip;
    f.times = row.times;
    if (row.times) machine->AddFault(f);
    // Remembering the length lets the comparison below look at this row's sleeps alone.
    const size_t before = machine->Sleeps().size();
    DeviceRef ref = Sata();
    EXPECT_EQ(SendVendorCommand(&ref, 1, request.data(), data.data(), 1, 0), row.result);
    std::vector<VendorPhase> reached;
    // Failed attempts are filtered out here, unlike in SataPhases(), which lists them as well.
    for (const JournalEntry& e : AtaCommands())
      if (e.accepted) reached.push_back({static_cast<uint8_t>(e.lba), e.command == 0x86, e.count});
    EXPECT_EQ(reached, row.phases);
    auto sleeps = machine->Sleeps();
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + static_cast<ptrdiff_t>(before), sleeps.end()),
              row.sleeps);
  }
}

TEST_F(VendorSectorTest, CountPastTheCdbCountByteIsRefused) {
  // The CDB carries the count's low byte: 256 sectors would ask the drive for none, 300 for 44.
  std::vector<uint8_t> request = MemoryReadRequest();
  // The buffer covers 300 sectors, while 0x10000 sectors would need 32 MiB. The refusal must
  // therefore come before the data is touched.
  std::vector<uint8_t> data(300 * 512);
  for (uint32_t count : {256u, 300u, 0x10000u}) {
    SCOPED_TRACE(count);
    machine->ClearJournal();
    DeviceRef ref = Sata();
    // Clearing the last error first proves that ERROR_INVALID_PARAMETER was set by this call. It
    // is read right after the call, before another one can change it.
    SetLastError(0);
    EXPECT_FALSE(SendVendorCommand(&ref, 1, request.data(), data.data(), count, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The single-phase calls report failure as 2, not as 0 or false, and have to apply the same
    // count limit themselves.
    EXPECT_EQ(VendorSectorRead(&ref, data.data(), count, 0, 0x86), 2);
    EXPECT_EQ(VendorSectorWrite(&ref, data.data(), count, 0, 0x87), 2);
    EXPECT_TRUE(machine->Journal().empty()) << "nothing goes to the drive";
  }
  // 255 sectors still go, in one data phase.
  machine->ClearJournal();
  DeviceRef ref = Sata();
  EXPECT_TRUE(SendVendorCommand(&ref, 1, request.data(), data.data(), 255, 0));
  EXPECT_EQ(SataPhases(), (std::vector<VendorPhase>{{0xFF, 0, 1}, {0x86, 1, 255}}));
}

// A count of 2 with a null buffer, or a null request sector, is turned down before anything is
// sent, on the SATA modes and the NVMe carriers alike. Without the check a request sector could
// reach the drive with no data phase to follow it.
TEST_F(VendorSectorTest, DataCountWithoutBufferOrNoRequestIsRefused) {
  std::vector<uint8_t> request = MemoryReadRequest();
  std::vector<uint8_t> data(1024);
  for (const CarrierCase& c : kEveryCarrier) {
    SCOPED_TRACE(c.name);
    machine->ClearJournal();
    DeviceRef ref = MakeDeviceRef(handles[c.disk].Get(), MakePortType(c.mode));
    EXPECT_FALSE(SendVendorCommand(&ref, 1, request.data(), nullptr, 2, 0));
    EXPECT_FALSE(SendVendorCommand(&ref, 1, nullptr, data.data(), 2, 0));
    EXPECT_TRUE(machine->Journal().empty());
  }
}

// Calls a data phase directly, with no request sector before it, to show that the given address
// byte goes unchanged into CDB byte 5.
TEST_F(VendorSectorTest, SataWriteAndReadTakeTheAddressByte) {
  std::vector<uint8_t> data = PatternOf(1024, 1);
  DeviceRef ref = Sata();
  // A data phase the drive has no request for is refused by the drive, and reported as 2.
  EXPECT_EQ(VendorSectorWrite(&ref, data.data(), 2, 0, 0x5A), 2);
  auto sent = machine->Journal(RequestKind::ScsiPassThrough);
  // The refusal may be retried, so the journal can hold several equal entries; the test needs the
  // first and doesn't fix the number.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(HexOf(sent[0].cdb), "A1 16 06 00 02 5A 34 12 E0 88 00 00");
  EXPECT_EQ(sent[0].dataTransferLength, 1024u);
  // Without this, sent[0] below would still be the write's CDB.
  machine->ClearJournal();
  EXPECT_EQ(VendorSectorRead(&ref, data.data(), 2, 0, 0xA5), 2);
  sent = machine->Journal(RequestKind::ScsiPassThrough);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(HexOf(sent[0].cdb), "A1 14 0E 00 02 A5 34 12 E0 86 00 00");
}

// ---- NVMe: 0xC1 / 0xC2 on every transport that carries them ----

TEST_F(VendorSectorTest, NvmeRequestIsC1ThenC2OnEveryCarrier) {
  const std::vector<uint8_t> memory = PatternOf(4096, 0x33);
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    drives[t.disk]->SetMemory(0, 0x00012345, memory);
    std::vector<uint8_t> request = MemoryReadRequest();
    std::vector<uint8_t> data(4096, 0xEE);
    DeviceRef ref = Nvme(t);
    // The argument order differs from SendVendorCommand: the request's length follows its pointer,
    // and the direction comes last, after the sector count.
    ASSERT_EQ(SendVendorCommandNvme(&ref, request.data(), 512, data.data(), 8, 1), 1);
    auto sent = NvmeCommands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].nvmeOpcode, 0xC1);
    // The low byte of cdw14 is the vendor address, with 0x1234 above it, the same value as the LBA
    // on SATA. cdw15 holds the count in sectors.
    EXPECT_EQ(sent[0].cdw14, 0x001234FFu);
    EXPECT_EQ(sent[0].cdw15, 1u);
    // cdw10 counts dwords: 512 / 4 = 128 here, and 4096 / 4 = 1024 for the data phase.
    EXPECT_EQ(sent[0].cdw10, 128u);
    // A transport may carry a longer buffer than the sector, so only the first 512 bytes are
    // compared. The size check keeps the iterator range valid.
    ASSERT_GE(sent[0].dataOut.size(), 512u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].dataOut.begin(), sent[0].dataOut.begin() + 512),
              request);
    EXPECT_EQ(sent[1].nvmeOpcode, 0xC2);
    EXPECT_EQ(sent[1].cdw14, 0x00123486u);
    EXPECT_EQ(sent[1].cdw15, 8u);
    EXPECT_EQ(sent[1].cdw10, 1024u);
    EXPECT_EQ(sent[1].nvmeDataLength, 4096u);
    EXPECT_EQ(data, memory);
  }
}

TEST_F(VendorSectorTest, NvmeShortRequestSectorIsZeroPadded) {
  // Sixteen bytes exist but the call is told of 8. The bytes from AA on must not reach the drive;
  // zeros must stand in their place up to 512.
  const std::vector<uint8_t> request = BytesOf("FF E5 87 02 00 00 00 40 AA BB CC DD DD DD DD DD");
  std::vector<uint8_t> data = PatternOf(1024, 0x70);
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    DeviceRef ref = Nvme(t);
    ASSERT_EQ(SendVendorCommandNvme(&ref, request.data(), 8, data.data(), 2, 0), 1);
    // Each carrier has its own disk, so the list starts empty in every round and needs no
    // clearing.
    ASSERT_EQ(drives[t.disk]->requests.size(), 1u);
    EXPECT_EQ(HexOf(std::vector<uint8_t>(drives[t.disk]->requests[0].sector.begin(),
                                         drives[t.disk]->requests[0].sector.end())),
              HexOf(SectorOf("FF E5 87 02 00 00 00 40")));
    EXPECT_EQ(NvmePhases(), (std::vector<VendorPhase>{{0xFF, 0, 1}, {0x87, 0, 2}}));
    EXPECT_EQ(drives[t.disk]->Memory(2, 0x40, 1024), data);
  }
}

TEST_F(VendorSectorTest, NvmeFailedRequestSendsNoDataPhase) {
  std::vector<uint8_t> request = MemoryReadRequest();
  std::vector<uint8_t> data(512);
  struct Row {
    const char* name;
    uint8_t refused;  // the address whose phases the drive refuses
    // A refused request leaves no entry on the drive. When the data phase is the one refused, the
    // request before it was already taken, hence 1.
    size_t requestsTaken;
  } rows[] = {
      {"request refused", 0xFF, 0},
      {"data phase refused", 0x86, 1},
  };
  for (const NvmeTransport& t : kSectorCarriers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(t.name) + ": " + row.name);
      machine->ClearJournal();
      // A fault set for 100 failures outlives its row. On Intel RST the first row's fault on 0xC1
      // would otherwise also stop the second row's request sector, and that row would see 0
      // requests instead of 1.
      machine->ClearFaults();
      drives[t.disk]->requests.clear();
      // Intel RST does not look at the completion's status, so there the driver refuses the
      // request instead of the drive.
      if (t.mode == MODE_RST)
        FailNext(row.refused == 0xFF ? 0xC1 : 0xC2, 0, 100);
      else
        drives[t.disk]->refusedAddress = row.refused;
      DeviceRef ref = Nvme(t);
      EXPECT_EQ(SendVendorCommandNvme(&ref, request.data(), 512, data.data(), 1, 1), 0);
      // The refusal stays on the drive until it is reset, so it is lifted before the next row uses
      // the same drive.
      drives[t.disk]->refusedAddress.reset();
      EXPECT_EQ(drives[t.disk]->requests.size(), row.requestsTaken);
      // This can fail only in the row that refuses the request: any phase to another address then
      // means the call went on after the failure.
      for (const VendorPhase& p : NvmePhases())
        EXPECT_FALSE(row.refused == 0xFF && p.address != 0xFF)
            << "a data phase after a failed request";
    }
  }
  machine->ClearFaults();
}

TEST_F(VendorSectorTest, SataFailedRequestSendsNoDataPhase) {
  std::vector<uint8_t> request = MemoryReadRequest();
  std::vector<uint8_t> data(512);
  for (uint8_t mode : {uint8_t{MODE_SAT}, uint8_t{MODE_ATA}}) {
    SCOPED_TRACE(int(mode));
    machine->ClearJournal();
    drives[0]->refusedAddress = 0xFF;
    DeviceRef ref = Sata(mode);
    // The drive itself refuses here, so the attempts do reach it and SataPhases() lists all four.
    EXPECT_FALSE(SendVendorCommand(&ref, 1, request.data(), data.data(), 1, 0));
    // Four attempts of the request sector, nothing else.
    EXPECT_EQ(SataPhases(), std::vector<VendorPhase>(4, VendorPhase{0xFF, 0, 1}));
    drives[0]->refusedAddress.reset();
  }
}

TEST_F(VendorSectorTest, ModesWithoutTheCarrierSendNothing) {
  std::vector<uint8_t> request = MemoryReadRequest();
  std::vector<uint8_t> data(512);
  for (const NvmeTransport& t : kNoCarrier) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    DeviceRef ref = Nvme(t);
    // Both the single-phase calls and the two-phase ones must check the mode, since each can be
    // called on its own. All report 0 or false.
    EXPECT_EQ(VendorC1ByDev(&ref, request.data(), 512, nullptr, 1, 0xFF), 0);
    EXPECT_EQ(VendorC2ByDev(&ref, request.data(), 512, data.data(), 1, 0x86), 0);
    EXPECT_EQ(VendorC1ZeroByDev(&ref), 0);
    EXPECT_EQ(SendVendorCommandNvme(&ref, request.data(), 512, data.data(), 1, 1), 0);
    EXPECT_FALSE(SendVendorCommand(&ref, 1, request.data(), data.data(), 1, 0));
    EXPECT_TRUE(machine->Journal().empty());
  }
  // The NVMe calls judge by the mode in the reference, here on the SATA disk's handle.
  // SendVendorCommand is left out because it does work in the two SATA modes.
  for (uint8_t mode : {uint8_t{MODE_SAT}, uint8_t{MODE_ATA}, uint8_t{MODE_NONE}, uint8_t{9}}) {
    SCOPED_TRACE(int(mode));
    machine->ClearJournal();
    DeviceRef ref = Sata(mode);
    EXPECT_EQ(VendorC1ByDev(&ref, request.data(), 512, nullptr, 1, 0xFF), 0);
    EXPECT_EQ(SendVendorCommandNvme(&ref, request.data(), 512, data.data(), 1, 1), 0);
    EXPECT_TRUE(machine->Journal().empty());
  }
}

TEST_F(VendorSectorTest, SendVendorCommandOnNvmeTakesTheNvmeCarrier) {
  // The SATA CDBs would reach an NVMe driver or bridge as something else entirely.
  const std::vector<uint8_t> memory = PatternOf(1024, 0x5E);
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    drives[t.disk]->SetMemory(0, 0x00012345, memory);
    std::vector<uint8_t> request = MemoryReadRequest();
    std::vector<uint8_t> data(1024);
    DeviceRef ref = Nvme(t);
    // The same call as for SATA, with the direction second; the mode in the reference picks the
    // 0xC1 / 0xC2 pair instead of the CDBs.
    EXPECT_TRUE(SendVendorCommand(&ref, 1, request.data(), data.data(), 2, 0));
    EXPECT_EQ(NvmePhases(), (std::vector<VendorPhase>{{0xFF, 0, 1}, {0x86, 1, 2}}));
    EXPECT_TRUE(AtaCommands().empty());
    EXPECT_EQ(data, memory);
  }
}

// ---- the request sectors built for the NVMe side ----

TEST_F(VendorSectorTest, NvmeBuiltRequestSectors) {
  // The chunk row passes its length as dwords minus one, 4096 / 4 - 1 = 0x3FF, and its offset as
  // dwords, 8192 / 4 = 0x800. Both appear high byte first: 00 00 03 FF in bytes 3 to 6 and 00 00
  // 08 00 in bytes 7 to 10.
  std::vector<uint8_t> chunk = PatternOf(4096, 0x0D);
  struct Row {
    const char* name;
    std::function<int(DeviceRef*)> call;
    std::string sector;  // leading bytes; zeros after them
    std::vector<VendorPhase> phases;
    // Requests 0x40 and 0x42 still send a data phase, one sector of zeros. The commit has none,
    // and its two arguments land in bytes 3 and 4.
    std::vector<uint8_t> data;  // the data phase's bytes
  } rows[] = {
      {"code chunk of 4096 bytes at byte offset 8192",
       [&](DeviceRef* d) { return VcDownloadChunk(d, chunk.data(), 8, 4096 / 4 - 1, 8192 / 4); },
       "FF E5 44 00 00 03 FF 00 00 08 00",
       {{0xFF, 0, 1}, {0x44, 0, 8}},
       chunk},
      {"commit",
       [](DeviceRef* d) { return VcFwCommit(d, 0, 0x01, 0x02); },
       "FF E5 45 01 02",
       {{0xFF, 0, 1}},
       {}},
      {"request 0x40",
       [](DeviceRef* d) { return VendorSectorNvme40(d); },
       "FF E5 40",
       {{0xFF, 0, 1}, {0x40, 0, 1}},
       std::vector<uint8_t>(512, 0)},
      {"request 0x42",
       [](DeviceRef* d) { return VendorSectorNvme42(d); },
       "FF E5 42",
       {{0xFF, 0, 1}, {0x42, 0, 1}},
       std::vector<uint8_t>(512, 0)},
  };
  for (const NvmeTransport& t : kSectorCarriers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(t.name) + ": " + row.name);
      machine->ClearJournal();
      // One drive serves all four rows, so its list must be emptied for the size check below to
      // hold.
      drives[t.disk]->requests.clear();
      DeviceRef ref = Nvme(t);
      EXPECT_EQ(row.call(&ref), 1);
      EXPECT_EQ(NvmePhases(), row.phases);
      ASSERT_EQ(drives[t.disk]->requests.size(), 1u);
      const sim::VendorSectorRequest& r = drives[t.disk]->requests[0];
      EXPECT_EQ(HexOf(std::vector<uint8_t>(r.sector.begin(), r.sector.end())),
                HexOf(SectorOf(row.sector)));
      EXPECT_EQ(r.dataOut, row.data);
    }
  }
}

TEST_F(VendorSectorTest, CommitWithACountButNoDataIsRefused) {
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    DeviceRef ref = Nvme(t);
    // The count of 1 announces a data phase, but the call passes no buffer for it. The same call
    // with count 0 succeeds in the commit row above.
    EXPECT_EQ(VcFwCommit(&ref, 1, 0, 0), 0);
    EXPECT_TRUE(machine->Journal().empty());
  }
}

// ---- the zero block and the bridge reset ----

TEST_F(VendorSectorTest, ZeroBlockOnEveryCarrier) {
  // The size of the zero block depends on the transport, 512 or 4096 bytes, although cdw15 says 1
  // in each case.
  struct Row {
    uint8_t mode;
    uint32_t bytes;
  } sizes[] = {{MODE_NVME, 512}, {MODE_NVME_MINI, 4096}, {MODE_BRIDGE_C, 512}, {MODE_RST, 4096}};
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    DeviceRef ref = Nvme(t);
    EXPECT_EQ(VendorC1ZeroByDev(&ref), 1);
    auto sent = NvmeCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nvmeOpcode, 0xC1);
    // The address byte is 0xFF as for a request sector, but the bytes above it are AE 34 and not
    // 12 34. cdw10 stays 0 even though a block of data goes along.
    EXPECT_EQ(sent[0].cdw14, 0x00AE34FFu);
    EXPECT_EQ(sent[0].cdw15, 1u);
    EXPECT_EQ(sent[0].cdw10, 0u);
    for (const Row& s : sizes)
      if (s.mode == t.mode) {
        ASSERT_GE(sent[0].dataOut.size(), s.bytes);
        EXPECT_EQ(std::vector<uint8_t>(sent[0].dataOut.begin(), sent[0].dataOut.begin() + s.bytes),
                  std::vector<uint8_t>(s.bytes, 0));
      }
    EXPECT_TRUE(drives[t.disk]->requests.empty()) << "not a request sector";
  }
}

TEST_F(VendorSectorTest, ResetBridgeGoesToTheBridgeOnTheSecondHandle) {
  struct Row {
    const char* name;
    uint8_t mode;
    int disk;
    uint8_t kind;
    int result;
    // The CDBs in the order they must be sent; an empty list means the mode or the kind is refused
    // with result 0.
    std::vector<std::string> cdbs;
  } rows[] = {
      {"bridge C",
       MODE_BRIDGE_C,
       6,
       3,
       1,
       {"A1 80 00 00 02 00 00 00 00 00 00 00 00 00 00 00",
        "A1 81 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "A1 8F 00 00 02 00 00 00 00 00 00 00 00 00 00 00"}},
      {"bridge B", MODE_BRIDGE_B, 5, 3, 1, {"EA 5A 04 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
      {"bridge B, unknown kind", MODE_BRIDGE_B, 5, 4, 0, {}},
      {"bridge A", MODE_BRIDGE_A, 4, 3, 0, {}},
      {"storage stack", MODE_NVME, 1, 3, 0, {}},
      {"SAT", MODE_SAT, 0, 3, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    // Only the second handle is usable: a request on the first would fail.
    DeviceRef ref{nullptr, handles[row.disk].Get(), MakePortType(row.mode), 0};
    EXPECT_EQ(ResetBridge(&ref, row.kind), row.result);
    std::vector<std::string> cdbs;
    for (const JournalEntry& e : machine->Journal(RequestKind::ScsiPassThroughDirect))
      cdbs.push_back(HexOf(e.cdb));
    EXPECT_EQ(cdbs, row.cdbs);
    // The list above holds one kind of request only, so a refused row also checks that the whole
    // journal is empty.
    if (row.cdbs.empty()) {
      EXPECT_TRUE(machine->Journal().empty());
    }
  }
}

}  // namespace
