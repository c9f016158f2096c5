/*
 * Gives simulated devices predictable names and puts them into the machine and its device tree.
 * The text functions turn a number into a path, ID or location, and the Add methods use them for
 * fields a test left empty, so tests can compute the expected values from the number alone.
 * Adapter and volume numbers come from counters in call order, while disk numbers are chosen by
 * the test. SetUp opens the run log that LoggedLines later closes and reads back.
 */
#include "tests/drives/discovery_fixture.h"

#include <windows.h>

#include "drivelib/text_format.h"
#include "drives/run_log.h"

namespace discovery {

namespace {
// Passes n twice so one helper serves formats with one or two conversions; a format with one
// leaves the second argument unread.
std::wstring Printed(const wchar_t* format, int n) {
  wchar_t text[200];
  FormatWide(text, 200, format, n, n);
  return text;
}
}  // namespace

// The number appears in lower-case hex: adapter 10 gets dev_000a and subsys_000a, while its
// instance ID has the same digits in upper case.
std::wstring AdapterPath(int n) {
  return Printed(
      L"\\\\?\\pci#ven_5e1d&dev_%04x&subsys_00%02x#4&1a2b3c4d&0&00e8#"
      L"{2accfe60-c130-11d2-b082-00a0c91efb8b}",
      n);
}
std::wstring AdapterInstanceId(int n) {
  return Printed(L"PCI\\VEN_5E1D&DEV_%04X&SUBSYS_00%02X\\4&1A2B3C4D&0&00E8", n);
}
std::wstring AdapterDriverKey(int n) {
  return Printed(L"{4d36e97b-e325-11ce-bfc1-08002be10318}\\%04d", n);
}
std::wstring AdapterLocation(int n) { return Printed(L"PCI bus %d, device 0, function %d", n); }
std::wstring DiskInterfacePath(int number) {
  return Printed(
      L"\\\\?\\scsi#disk&ven_sim&prod_disk_%02d#4&1a2b3c4d&0&0000%02d#"
      L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
      number);
}
std::wstring VolumeInterfacePath(int n) {
  return Printed(
      L"\\\\?\\STORAGE#Volume#{5e1d0000-%04x-11f0-9a00-8062}#00000000%08x#"
      L"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
      n);
}

// Lossy: characters from 0x80 up become '?', so two different texts can come out equal.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace discovery

// The base class goes first because the log is opened in the folder it prepares.
void DiscoveryTest::SetUp() {
  DriveServicesTest::SetUp();
  OpenRunLog();
}

void DiscoveryTest::TearDown() {
  FreeDiskList(disks_);
  DriveServicesTest::TearDown();
}

int DiscoveryTest::AddAdapter(uint8_t busType, sim::AdapterSetup setup, int traits) {
  // The number is used up even by an unlisted adapter, so the next one added gets a higher number.
  int n = adapters_++;
  if (setup.interfacePath.empty() && !(traits & kUnlisted))
    setup.interfacePath = discovery::AdapterPath(n);
  if (setup.instanceId.empty()) setup.instanceId = discovery::AdapterInstanceId(n);
  if (setup.driverKey.empty()) setup.driverKey = discovery::AdapterDriverKey(n);
  if (!setup.location && !(traits & kNoLocation)) setup.location = discovery::AdapterLocation(n);
  setup.busType = busType;
  int index = Tree().AddAdapter(setup);
  // Texts are built from n but disks are placed by the tree's index, so the two must agree. Adding
  // an adapter straight to Tree() before this call would shift them apart.
  EXPECT_EQ(index, n);
  return index;
}

std::shared_ptr<sim::SataDrive> DiscoveryTest::AddSataDisk(int number, int adapter,
                                                           const std::string& model,
                                                           sim::DiskPorts ports,
                                                           sim::DiskPlacement placement) {
  std::shared_ptr<sim::SataDrive> drive = io_->AddSataDisk(number, ports);
  drive->SetModel(model);
  drive->SetSerial("SN" + std::to_string(number));
  drive->SetFirmware("FW01");
  drive->identify[77] = 0x0006;  // negotiated at 6 Gb/s
  // The adapter argument overrides whatever the placement held; -1 puts the disk under no adapter.
  placement.adapter = adapter;
  if (placement.interfacePath.empty())
    placement.interfacePath = discovery::DiskInterfacePath(number);
  Tree().PlaceDisk(number, placement);
  return drive;
}

void DiscoveryTest::AddVolume(std::vector<std::wstring> mountPaths, std::vector<int> disks,
                              sim::VolumeSetup setup) {
  if (setup.interfacePath.empty()) setup.interfacePath = discovery::VolumeInterfacePath(volumes_);
  ++volumes_;
  setup.mountPaths = std::move(mountPaths);
  setup.disks = std::move(disks);
  Tree().AddVolume(setup);
}

// Closes the log before reading it, so call this after the logging under test is done. It needs
// exactly one log file in the folder and otherwise returns a marker text that no expected line
// matches.
std::string DiscoveryTest::LoggedLines() {
  CloseRunLog();
  std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
  if (logs.size() != 1) return "<no single run log>";
  std::string text = ReadText(LogDir() + logs[0]);
  // Finds the end of the second line, since the banner takes two: "a\nb\nc\n" gives "c\n". With
  // fewer than two line breaks the result is empty.
  size_t second = text.find('\n', text.find('\n') + 1);
  return second == std::string::npos ? std::string() : text.substr(second + 1);
}

std::vector<int> DiscoveryTest::SlotNumbers() const {
  std::vector<int> numbers;
  for (const DiskRecord* r : disks_)
    if (r) numbers.push_back(r->driveNumber);
  return numbers;
}

// Returns null if no filled slot has the number. The record still belongs to disks_ and is gone
// after FreeDiskList.
const DiskRecord* DiscoveryTest::ByNumber(int number) const {
  for (const DiskRecord* r : disks_)
    if (r && r->driveNumber == number) return r;
  return nullptr;
}
