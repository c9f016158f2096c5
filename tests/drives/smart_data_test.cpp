// Reading S.M.A.R.T. from simulated disks: the commands on the wire (registers, transports and
// their retries), the parsed tables, the failures and how each result is rated.
#include "drives/smart_data.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "drives/disk_records.h"
#include "drives/smart_families.h"
#include "sim/machine.h"

namespace {

using sim::Fault;
using sim::JournalEntry;
using sim::RequestKind;

enum class Via { Sat, Ata };

// One S.M.A.R.T. command as the journal must show it.
struct Sent {
  Via via;
  uint8_t features;
  uint32_t lba;
  bool ok;  // the drive completed it
};

constexpr uint32_t kSignature = 0xC24F00;  // LBA 23:8 of every S.M.A.R.T. command
constexpr uint8_t kEnable = 0xD8, kReadData = 0xD0, kReadThresholds = 0xD1;
constexpr uint16_t kAtaFlagDataIn = 0x02, kAtaFlag48Bit = 0x08;
constexpr uint8_t kSatPioDataIn = 4;

bool IsPassThrough(const JournalEntry& e) {
  return e.kind == RequestKind::AtaPassThroughDirect || e.kind == RequestKind::ScsiPassThrough ||
         e.kind == RequestKind::ScsiPassThroughDirect;
}

std::vector<JournalEntry> PassThrough(const sim::Machine& machine) {
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : machine.Journal())
    if (IsPassThrough(e)) out.push_back(e);
  return out;
}

// The journal holds exactly these commands, each with the registers of its transport.
void ExpectSent(const sim::Machine& machine, const std::vector<Sent>& expected) {
  const std::vector<JournalEntry> got = PassThrough(machine);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "command " << i);
    const JournalEntry& e = got[i];
    const Sent& s = expected[i];
    if (s.via == Via::Ata) {
      ASSERT_EQ(e.kind, RequestKind::AtaPassThroughDirect);
      const std::array<uint8_t, 8> current = {s.features,
                                              1,
                                              static_cast<uint8_t>(s.lba),
                                              static_cast<uint8_t>(s.lba >> 8),
                                              static_cast<uint8_t>(s.lba >> 16),
                                              0xA0,
                                              0xB0,
                                              0};
      EXPECT_EQ(e.currentTaskFile, current);
      EXPECT_EQ(e.previousTaskFile, (std::array<uint8_t, 8>{}));
      EXPECT_TRUE(e.ataFlags & kAtaFlagDataIn);
      EXPECT_FALSE(e.ataFlags & kAtaFlag48Bit);
      EXPECT_EQ(e.dataTransferLength, 512u);
      EXPECT_EQ(e.timeOutValue, 10u);
      EXPECT_EQ(e.accepted && !(e.returnedTaskFile[6] & 0x01), s.ok);
    } else {
      ASSERT_TRUE(e.kind == RequestKind::ScsiPassThrough ||
                  e.kind == RequestKind::ScsiPassThroughDirect);
      EXPECT_EQ(e.accepted && e.scsiStatus == 0, s.ok);
      if (!e.ataCommand && !s.ok) continue;  // refused before the SAT layer decoded it
      EXPECT_EQ(e.command, 0xB0);
      EXPECT_EQ(e.features, s.features);
      EXPECT_EQ(e.count, 1);
      EXPECT_EQ(e.lba, s.lba);
      EXPECT_EQ(e.device, 0xA0);
      EXPECT_EQ(e.satProtocol, kSatPioDataIn);
      EXPECT_EQ(e.satTDir, 1);
      EXPECT_EQ(e.dataTransferLength, 512u);
      EXPECT_EQ(e.timeOutValue, 10u);
    }
  }
}

// A disk record for simulated disk 0, S.M.A.R.T. enabled as its identify reports it.
DiskRecord SataRecord(uint8_t mode) {
  DiskRecord r;
  r.driveNumber = 0;
  r.accessMode = mode;
  r.smartEnabled = 1;
  std::strcpy(r.model, "Vunko SSD 256GB");
  return r;
}

class SmartRead : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  DiskRecord record = SataRecord(MODE_ATA);
  std::unique_ptr<SmartData> data = std::make_unique<SmartData>();

  std::shared_ptr<sim::SataDrive> AddDrive(sim::DiskPorts ports = {}) {
    return machine->AddSataDisk(0, ports);
  }
  void ExpectSent(const std::vector<Sent>& expected) { ::ExpectSent(*machine, expected); }
  std::vector<JournalEntry> PassThrough() { return ::PassThrough(*machine); }
};

struct DefaultAttribute {
  uint8_t id, current, worst;
  uint64_t raw;
  uint32_t threshold;
};
// The simulated drive's default table.
constexpr DefaultAttribute kDefaultTable[] = {
    {1, 100, 100, 0, 50}, {5, 100, 100, 0, 10}, {9, 99, 99, 1234, 0},      {12, 99, 99, 56, 0},
    {177, 98, 98, 12, 5}, {194, 67, 55, 33, 0}, {241, 99, 99, 0x12345, 0},
};

void ExpectDefaultTable(const SmartData& d, bool withThresholds) {
  ASSERT_EQ(d.count, std::size(kDefaultTable));
  for (size_t i = 0; i < d.count; ++i) {
    SCOPED_TRACE(testing::Message() << "attribute " << i);
    const SmartAttribute& a = d.attributes[i];
    EXPECT_EQ(a.id, kDefaultTable[i].id);
    EXPECT_EQ(a.current, kDefaultTable[i].current);
    EXPECT_EQ(a.worst, kDefaultTable[i].worst);
    EXPECT_EQ(a.raw, kDefaultTable[i].raw);
    EXPECT_EQ(a.threshold, withThresholds ? kDefaultTable[i].threshold : 0u);
  }
}

// The record's native mode does not matter: SAT goes first, and a drive with S.M.A.R.T.
// enabled gets no enable command.
TEST_F(SmartRead, AtaTableOverSat) {
  AddDrive();
  ASSERT_NE(data->ReadSmart(&record), 0);

  ExpectSent({{Via::Sat, kReadData, kSignature | 1, true},
              {Via::Sat, kReadThresholds, kSignature | 1, true}});
  ExpectDefaultTable(*data, true);
  EXPECT_EQ(data->readOk, 1u);
  EXPECT_EQ(data->disk, &record);
  EXPECT_TRUE(data->errorText.empty());
  EXPECT_STREQ(data->attributes[1].name, L"Reallocated Sectors Count");
  EXPECT_EQ(data->temperature, 33);
  EXPECT_EQ(data->healthStatus, HEALTH_UNKNOWN);  // an SSD of family 0 rates nothing
  EXPECT_EQ(machine->OpenHandles(), 0);

  // The S.M.A.R.T. handle: read/write, shared, existing, with the system attribute.
  std::vector<JournalEntry> opens = machine->Journal(RequestKind::Open);
  ASSERT_FALSE(opens.empty());
  const JournalEntry& open = opens.back();
  EXPECT_EQ(open.target, L"\\\\.\\PHYSICALDRIVE0");
  ASSERT_EQ(open.raw.size(), 16u);
  uint32_t fields[4];
  std::memcpy(fields, open.raw.data(), sizeof fields);
  EXPECT_EQ(fields[0], static_cast<uint32_t>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(fields[1], static_cast<uint32_t>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(fields[2], static_cast<uint32_t>(OPEN_EXISTING));
  EXPECT_EQ(fields[3], static_cast<uint32_t>(FILE_ATTRIBUTE_SYSTEM));
}

// A data read that fails on SAT is retried on the native transport, and the thresholds follow
// on the transport that read the data.
TEST_F(SmartRead, NativeRetryWhenSatIsRefused) {
  AddDrive({.ataPassThrough = true, .scsiPassThrough = false});
  ASSERT_NE(data->ReadSmart(&record), 0);

  ExpectSent({{Via::Sat, kReadData, kSignature | 1, false},
              {Via::Ata, kReadData, kSignature | 1, true},
              {Via::Ata, kReadThresholds, kSignature | 1, true}});
  ExpectDefaultTable(*data, true);
}

// A disabled drive is enabled first. This drive lets the enable, sent with a data-in phase,
// through the native transport only; the reads then stay on that transport.
TEST_F(SmartRead, DisabledDriveIsEnabledBeforeTheRead) {
  auto drive = AddDrive();
  drive->smartEnabled = false;
  drive->runsNonDataSentAsDataIn = true;
  record.smartEnabled = 0;
  ASSERT_NE(data->ReadSmart(&record), 0);

  ExpectSent({{Via::Sat, kEnable, kSignature, false},
              {Via::Ata, kEnable, kSignature, true},
              {Via::Ata, kReadData, kSignature | 1, true},
              {Via::Ata, kReadThresholds, kSignature | 1, true}});
  EXPECT_TRUE(drive->smartEnabled);
  ExpectDefaultTable(*data, true);
}

// Failed reads: the error text says which step failed, the handle is closed and the result is
// rated bad.
TEST(SmartReadFailure, ReportedAndRatedBad) {
  struct Row {
    const char* what;
    void (*arrange)(sim::Machine&, sim::SataDrive&, DiskRecord&);
    const wchar_t* error;  // the text up to the system error code, or all of it
    std::vector<Sent> sent;
    bool tableKept;  // the attributes read before the failure stay, without thresholds
  };
  const Row rows[] = {
      {"device does not open",
       [](sim::Machine& m, sim::SataDrive&, DiskRecord&) {
         // Past the two wake-up reads.
         m.AddFault({.type = Fault::Type::FailRequest,
                     .error = ERROR_ACCESS_DENIED,
                     .skip = 2,
                     .onlyKind = RequestKind::Open});
       },
       L"Error:CreateFile physicaldrive0 error, errcode=5",
       {},
       false},
      {"enable refused on both transports",
       [](sim::Machine&, sim::SataDrive& d, DiskRecord& r) {
         d.smartEnabled = false;  // and it aborts an enable sent with data
         r.smartEnabled = 0;
       },
       L"Error:Reading SMART Enabled flag error, errcode=",
       {{Via::Sat, kEnable, kSignature, false}, {Via::Ata, kEnable, kSignature, false}},
       false},
      {"READ DATA fails on both transports",
       [](sim::Machine& m, sim::SataDrive&, DiskRecord&) {
         m.AddFault({.type = Fault::Type::AtaError, .times = 2, .onlyCommand = 0xB0});
       },
       L"Error:Send cmd to read smart for Physicaldrive0 error, errcode=",
       {{Via::Sat, kReadData, kSignature | 1, false}, {Via::Ata, kReadData, kSignature | 1, false}},
       false},
      {"READ THRESHOLDS fails after READ DATA",
       [](sim::Machine& m, sim::SataDrive&, DiskRecord&) {
         m.AddFault({.type = Fault::Type::AtaError, .skip = 1, .onlyCommand = 0xB0});
       },
       L"Error:Send cmd to read smart Thresholds for Physicaldrive0 error, errcode=",
       {{Via::Sat, kReadData, kSignature | 1, true},
        {Via::Sat, kReadThresholds, kSignature | 1, false}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::ScopedMachine fresh;
    auto drive = fresh->AddSataDisk(0);
    DiskRecord r = SataRecord(MODE_SAT);
    row.arrange(*fresh, *drive, r);
    auto d = std::make_unique<SmartData>();

    EXPECT_EQ(d->ReadSmart(&r), 0);
    EXPECT_EQ(d->errorText.substr(0, wcslen(row.error)), row.error);
    EXPECT_EQ(d->readOk, 0u);
    EXPECT_EQ(d->healthStatus, HEALTH_BAD);
    EXPECT_EQ(fresh->OpenHandles(), 0);
    if (row.tableKept) {
      ExpectDefaultTable(*d, false);
      EXPECT_STREQ(d->attributes[0].name, L"");  // a failed read is not named
    } else {
      EXPECT_EQ(d->count, 0);
    }
    ExpectSent(*fresh, row.sent);
  }
}

// Entries with id 0 are skipped; thresholds are matched by id, not by position; the raw value
// is the 48 bits of bytes 5 to 10.
TEST_F(SmartRead, TableEntriesAndThresholdsByteForByte) {
  auto drive = AddDrive();
  drive->smartData.fill(0);
  drive->smartThresholds.fill(0);
  for (int i = 0; i < 30; ++i) {
    uint8_t* e = &drive->smartData[2 + i * 12];
    if (i == 3 || i == 7) continue;
    e[0] = static_cast<uint8_t>(i + 1);
    e[1] = 0x33;
    e[2] = 0x00;
    e[3] = static_cast<uint8_t>(200 - i);
    e[4] = static_cast<uint8_t>(150 - i);
    const uint8_t raw[6] = {0xF6, 0xE5, 0xD4, 0xC3, 0xB2, static_cast<uint8_t>(0xA0 + i)};
    std::memcpy(e + 5, raw, 6);
    e[11] = 0xFF;                                             // reserved, not part of the raw value
    uint8_t* t = &drive->smartThresholds[2 + (29 - i) * 12];  // reversed order
    t[0] = static_cast<uint8_t>(i + 1);
    t[1] = static_cast<uint8_t>(i + 40);
  }
  ASSERT_NE(data->ReadSmart(&record), 0);

  ASSERT_EQ(data->count, 28);
  size_t n = 0;
  for (int i = 0; i < 30; ++i) {
    if (i == 3 || i == 7) continue;
    SCOPED_TRACE(testing::Message() << "entry " << i);
    const SmartAttribute& a = data->attributes[n++];
    EXPECT_EQ(a.id, i + 1);
    EXPECT_EQ(a.current, 200 - i);
    EXPECT_EQ(a.worst, 150 - i);
    EXPECT_EQ(a.raw, 0x0000A0B2C3D4E5F6ull + (static_cast<uint64_t>(i) << 40));
    EXPECT_EQ(a.threshold, static_cast<uint32_t>(i + 40));
  }
}

// A disk without a transport reads nothing and is rated bad.
TEST_F(SmartRead, ModeWithoutTransportReadsNothing) {
  AddDrive();
  record.accessMode = MODE_NONE;
  EXPECT_EQ(data->ReadSmart(&record), 0);
  EXPECT_TRUE(PassThrough().empty());
  EXPECT_EQ(data->healthStatus, HEALTH_BAD);
  EXPECT_EQ(data->count, 0);
}

// Without "Smart.def" beside the program nothing is sent and nothing is rated.
TEST_F(SmartRead, MissingDefinitionsFile) {
  AddDrive();
  wchar_t folder[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  machine->SetModulePath(std::wstring(folder) + L"no_smart_def_here\\tool.exe");
  machine->ClearJournal();

  EXPECT_EQ(data->ReadSmart(&record), 0);
  EXPECT_EQ(data->errorText, L"Error:Can not find Smart.def");
  EXPECT_EQ(data->healthStatus, HEALTH_UNKNOWN);
  EXPECT_EQ(data->life, -1);
  EXPECT_EQ(data->temperature, -1);
  EXPECT_TRUE(machine->Journal().empty());
}

// A program folder whose path does not fit the field is cut, never written past.
TEST_F(SmartRead, DefinitionsPathLongerThanItsField) {
  AddDrive();
  const std::wstring folder = L"C:\\" + std::wstring(250, L'd') + L"\\";
  machine->SetModulePath(folder + L"tool.exe");

  EXPECT_EQ(data->ReadSmart(&record), 0);
  const std::wstring expected = (folder + L"Smart.def").substr(0, kDefinitionsPathCapacity - 1);
  EXPECT_EQ(std::wstring(data->definitionsPath), expected);
  EXPECT_EQ(data->errorText, L"Error:Can not find Smart.def");
}

// The NVMe SMART / health log as fifteen pseudo-attributes: the fields at their offsets, the
// 128-bit counters cut to the low word and the two words above it OR-ed.
TEST(NvmeHealthAttributes, FieldsAndCounterRule) {
  uint8_t log[kNvmeHealthLogSize] = {};
  log[0] = 0x04;                 // critical warning
  log[1] = 0x36, log[2] = 0x01;  // 310 K
  log[3] = 11, log[4] = 10, log[5] = 3;
  for (int c = 0; c < 10; ++c) {
    uint8_t* p = log + 32 + c * 16;
    const uint32_t words[4] = {0x11223300u + c, 0x0000F000u, 0x00000F00u + c, 0xFFFFFFFFu};
    std::memcpy(p, words, sizeof words);
  }
  auto data = std::make_unique<SmartData>();
  AppendNvmeHealthAttributes(*data, log);

  ASSERT_EQ(data->count, 15);
  const uint64_t expected[15] = {0x04,
                                 310,
                                 11,
                                 10,
                                 3,
                                 0x0000FF0011223300,
                                 0x0000FF0111223301,
                                 0x0000FF0211223302,
                                 0x0000FF0311223303,
                                 0x0000FF0411223304,
                                 0x0000FF0511223305,
                                 0x0000FF0611223306,
                                 0x0000FF0711223307,
                                 0x0000FF0811223308,
                                 0x0000FF0911223309};
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(testing::Message() << "id " << i + 1);
    const SmartAttribute& a = data->attributes[i];
    EXPECT_EQ(a.id, i + 1);
    EXPECT_EQ(a.raw, expected[i]);
    EXPECT_EQ(a.current, 0);
    EXPECT_EQ(a.worst, 0);
    EXPECT_EQ(a.threshold, 0u);
  }
  EXPECT_EQ(data->temperature, 37);
  EXPECT_EQ(data->life, 11);
}

TEST(NvmeHealthAttributes, TemperatureInSixteenBits) {
  const struct {
    uint16_t kelvin;
    int16_t celsius;
  } rows[] = {{310, 37}, {273, 0}, {200, -73}, {0, -273}, {0xFFFF, static_cast<int16_t>(65262)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.kelvin << " K");
    uint8_t log[kNvmeHealthLogSize] = {};
    log[1] = static_cast<uint8_t>(row.kelvin);
    log[2] = static_cast<uint8_t>(row.kelvin >> 8);
    auto data = std::make_unique<SmartData>();
    AppendNvmeHealthAttributes(*data, log);
    EXPECT_EQ(data->temperature, row.celsius);
  }
}

class NvmeSmartRead : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> nvme = machine->AddNvmeDisk(1);
  DiskRecord record;
  std::unique_ptr<SmartData> data = std::make_unique<SmartData>();

  void SetUp() override {
    record.driveNumber = 1;
    record.accessMode = MODE_NVME;
    std::strcpy(record.model, "WDC WDS500G2B0C");
  }
};

// Over the storage stack: log page 2 as a protocol-specific query, rated by the spare.
TEST_F(NvmeSmartRead, HealthLogOverTheStorageStack) {
  nvme->health.temperatureKelvin = 310;
  nvme->health.availableSpare = 10;
  nvme->health.spareThreshold = 5;
  nvme->health.percentageUsed = 7;
  nvme->health.dataUnitsWritten = 0x123456789ull;
  nvme->health.powerOnHours = 4321;
  nvme->health.mediaErrors = 2;
  ASSERT_NE(data->ReadSmart(&record), 0);

  std::vector<JournalEntry> queries = machine->Journal(RequestKind::StorageQueryProperty);
  ASSERT_EQ(queries.size(), 1u);
  const JournalEntry& q = queries[0];
  EXPECT_EQ(q.target, L"\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(q.dataType, 2u);      // log page
  EXPECT_EQ(q.requestValue, 2u);  // SMART / health information
  EXPECT_TRUE(q.nvmeCommand);
  EXPECT_EQ(q.nvmeOpcode, 0x02);
  EXPECT_EQ(q.cdw10 & 0xFF, 2u);
  EXPECT_GE(q.protocolDataLength, 512u);

  ASSERT_EQ(data->count, 15);
  EXPECT_EQ(data->attributes[1].raw, 310u);
  EXPECT_EQ(data->attributes[2].raw, 10u);
  EXPECT_EQ(data->attributes[3].raw, 5u);
  EXPECT_EQ(data->attributes[4].raw, 7u);
  EXPECT_EQ(data->attributes[6].raw, 0x123456789ull);
  EXPECT_EQ(data->attributes[11].raw, 4321u);
  EXPECT_EQ(data->attributes[13].raw, 2u);
  EXPECT_STREQ(data->attributes[11].name, L"Power On Hours");
  EXPECT_EQ(data->family, FAMILY_NVME);
  EXPECT_EQ(data->temperature, 37);
  EXPECT_EQ(data->life, 10);
  EXPECT_EQ(data->healthStatus, HEALTH_CAUTION);
  EXPECT_EQ(machine->OpenHandles(), 0);
}

TEST_F(NvmeSmartRead, FailedLogPageIsRatedBad) {
  machine->AddFault({.type = Fault::Type::FailRequest,
                     .error = ERROR_IO_DEVICE,
                     .onlyKind = RequestKind::StorageQueryProperty});
  EXPECT_EQ(data->ReadSmart(&record), 0);
  EXPECT_EQ(data->errorText, L"Error:Getlogpage error pcie device physicaldrive1, errcode=1117");
  EXPECT_EQ(data->count, 0);
  EXPECT_EQ(data->healthStatus, HEALTH_BAD);
  EXPECT_EQ(machine->OpenHandles(), 0);
}

// The miniport mode opens the adapter's interface path, not the physical drive.
TEST_F(NvmeSmartRead, MiniportModeOpensTheDevicePath) {
  record.accessMode = MODE_NVME_MINI;
  const wchar_t kPath[] =
      L"\\\\?\\pci#ven_1234&dev_5678#4&1#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  wcscpy(record.devicePath, kPath);
  EXPECT_EQ(data->ReadSmart(&record), 0);

  for (const JournalEntry& open : machine->Journal(RequestKind::Open))
    EXPECT_NE(open.target, L"\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(data->errorText.rfind(L"Error:Createfile physicaldrive1 error to get smart for "
                                  L"pcie device, errcode=",
                                  0),
            0u);
  EXPECT_EQ(data->healthStatus, HEALTH_BAD);
}

}  // namespace
