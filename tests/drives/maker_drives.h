// The maker's drives of kinds 1, 2 and 6 on a simulated machine, ready for a firmware update
// (version, name, chips, flash parameters, private data, the tests' device keys), and the
// package that fits each of them, written to the program's folder.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "sim/maker_drive.h"
#include "tests/drives/discovery_fixture.h"
#include "tests/drives/package_builder.h"

namespace maker {

// The tests' device keys (one per model code) and the package key.
extern const char kKeysText[];
extern const uint8_t kPackageKey[8];
// The key a drive of that model code checks responses with, as the drive holds it.
std::array<uint8_t, 16> ModelKey(const std::string& code);

// What a drive of one kind starts with and what its package brings.
struct KindTraits {
  uint8_t kind;
  const char* model;
  const char* version;     // before the update
  const char* name;        // firmware name in the information sector
  const char* newVersion;  // the package's
  const char* newRevision;
};
const KindTraits& Traits(uint8_t kind);
constexpr char kOldRevision[] = "R1000001";
constexpr std::array<uint8_t, 6> kChipId = {0x98, 0xDE, 0x98, 0x92, 0x1A, 0x00};
constexpr char kFlashIdText[] = "98DE98921A00";
constexpr int kChips = 4;

// The private data of a kind-1 drive whose firmware folder is `folder`.
std::vector<uint8_t> PrivateData(const std::string& folder);

// A drive of the kind as it stands before its update: the kind's model, version, name and the
// old revision, the SPI flag set, ITS variant 7, kind 6 with "SVN600", four chips of two CE by
// two channels, the private data in a folder named with "_SPI", the tests' model key.
void Prepare(sim::MakerDrive& drive, uint8_t kind);

struct Package {
  FwPackageEntry entry{};
  std::vector<uint8_t> images[3];
  uint32_t flashIdOnly = 0;
  std::vector<FwPackageEntry> before;  // entries placed ahead of it, without images
};
Package PackageFor(uint8_t kind);
// The package file, enciphered with the package key.
std::vector<uint8_t> PackageFile(const Package& package);

}  // namespace maker

// Records what a command set reports.
struct RecordedProgress : ProgressTarget {
  void SetProgressRange(uint8_t kind, int low, int high) override {
    ranges.push_back({kind, low, high});
  }
  void SetProgressValue(uint8_t kind, int percent) override {
    if (kind == 0) values.push_back(percent);
  }
  std::vector<std::array<int, 3>> ranges;
  std::vector<int> values;
};

// What a recovery engine tells the recovery page: the bar's percentages and the status texts.
struct RecoveryProgress : ProgressTarget {
  void SetProgressRange(uint8_t, int, int) override {}
  void SetProgressValue(uint8_t kind, int percent) override {
    if (kind == 3) values.push_back(percent);
  }
  void SetRecoveryStatusText(const std::wstring& text) override { texts.push_back(text); }
  std::vector<int> values;
  std::vector<std::wstring> texts;
};

// Adds the maker's drives to a test on the simulated machine (a disk-discovery test, or one that
// runs the program over it).
template <class Base>
class MakerDrives : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    UseDeviceKeysText(maker::kKeysText);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    Base::TearDown();
  }

  // A maker's drive of the kind at disk number `number`, reached in `mode` (kind 1: MODE_ATA
  // or MODE_SAT, the latter behind a USB adapter; kinds 2 and 6: MODE_NVME or MODE_RST), placed
  // under an adapter of its bus.
  std::shared_ptr<sim::MakerDrive> AddMakerDrive(int number, uint8_t kind, uint8_t mode) {
    std::shared_ptr<sim::MakerDrive> drive;
    if (kind == 1) {
      const bool usb = mode == MODE_SAT;
      int& adapter = usb ? usbAdapter_ : sataAdapter_;
      if (adapter < 0) adapter = this->AddAdapter(usb ? discovery::kBusUsb : discovery::kBusSata);
      auto sata =
          this->AddSataDisk(number, adapter, "Vunko T8 512GB",
                            usb ? sim::DiskPorts{.ataPassThrough = false} : sim::DiskPorts{});
      satas_.push_back(sata);
      drive = sim::MakerDrive::OnSata(sata);
    } else {
      if (nvmeAdapter_ < 0) nvmeAdapter_ = this->AddAdapter(discovery::kBusNvme);
      // Behind Intel RST the disk answers at port 3, path 1, through the controller's requests.
      auto nvme =
          mode == MODE_RST
              ? this->io_->AddNvmeDisk(
                    number, {.storageStack = false, .rst = true, .scsiPort = 3, .pathId = 1})
              : this->io_->AddNvmeDisk(number);
      nvme->SetModel(kind == 2 ? "Vunko N2 1TB" : "Vunko W64 2TB");
      nvme->SetSerial("NV" + std::to_string(number));
      this->Tree().PlaceDisk(number, {.adapter = nvmeAdapter_,
                                      .interfacePath = discovery::DiskInterfacePath(number),
                                      .capacityBytes = 1ull << 38});
      nvmes_.push_back(nvme);
      drive = sim::MakerDrive::OnNvme(nvme, kind);
    }
    maker::Prepare(*drive, kind);
    makers_.push_back(drive);
    return drive;
  }

  // The package that fits a drive of the kind as AddMakerDrive made it: one entry, images 0
  // (the main firmware), 1 and 2 (the SPI code); an image left empty is not present.
  using Package = maker::Package;
  Package PackageFor(uint8_t kind) const { return maker::PackageFor(kind); }
  // Writes the package as "update.pkg" in the program's folder; its path.
  std::wstring WritePackage(const Package& package) const {
    const std::wstring path = this->ExeDir() + L"update.pkg";
    const std::vector<uint8_t> file = maker::PackageFile(package);
    this->WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }

  std::vector<std::shared_ptr<sim::MakerDrive>> makers_;
  std::vector<std::shared_ptr<sim::SataDrive>> satas_;
  std::vector<std::shared_ptr<sim::NvmeController>> nvmes_;

 private:
  int sataAdapter_ = -1, usbAdapter_ = -1, nvmeAdapter_ = -1;
};

using MakerDriveTest = MakerDrives<DiscoveryTest>;
