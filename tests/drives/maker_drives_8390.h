// The maker's NVMe drives of kinds 10, 11, 12 and 14 on a simulated machine, ready for a firmware
// update, the tests' keys for them (model keys and the image key), and the package that fits.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "drives/package_reader.h"
#include "sim/maker_drive_8390.h"
#include "tests/drives/maker_drives.h"

namespace maker8390 {

// The tests' keys: those of maker::kKeysText and the ones of these kinds.
extern const char kKeysText[];
// The tests' image key text and the 16-byte key a drive deciphers images with.
constexpr char kImageKeyText[] = "test-key-123";
std::array<uint8_t, 16> ImageKey();

struct Traits {
  uint8_t kind;
  const char* model;       // information sector
  const char* entryModel;  // the package entry's
  const char* version;
  const char* flashName;
  const char* newVersion;
  const char* newRevision;
};
const Traits& TraitsOf(uint8_t kind);
constexpr std::array<uint8_t, 6> kChipId = {0x2C, 0xA4, 0x08, 0x32, 0xA1, 0x00};
constexpr char kFlashIdText[] = "2CA40832A100";
constexpr int kChips = 4;

// A drive as it stands before its update: the kind's model, version and flash name, four chips
// of two CE by two channels, the tests' model key and image key.
void Prepare(sim::MakerDrive8390& drive, uint8_t kind);

struct Package {
  std::vector<FwPackageEntry> entries;
  std::vector<std::vector<uint8_t>> images;  // image 0 of each entry; empty: none
  uint32_t flashIdOnly = 0;
};
// One entry that fits a prepared drive of the kind, its image plain.
FwPackageEntry EntryFor(uint8_t kind);
Package PackageFor(uint8_t kind);
std::vector<uint8_t> PackageFile(const Package& package);

}  // namespace maker8390

template <class Base>
class MakerDrives8390 : public MakerDrives<Base> {
 protected:
  void SetUp() override {
    MakerDrives<Base>::SetUp();
    UseDeviceKeysText(maker8390::kKeysText);
  }

  // A drive of the kind at disk `number`, reached in `mode`: the storage stack, "NvmeMini",
  // Intel RST, or one of the bridges (modes 4, 7 and 8) under a USB adapter.
  std::shared_ptr<sim::MakerDrive8390> AddNvmeMaker(int number, uint8_t kind, uint8_t mode) {
    const bool usb = mode == MODE_BRIDGE_A || mode == MODE_BRIDGE_B || mode == MODE_BRIDGE_C;
    int& adapter = usb ? usbAdapter_ : adapter_;
    if (adapter < 0) adapter = this->AddAdapter(usb ? discovery::kBusUsb : discovery::kBusNvme);
    sim::NvmeFrontEnds ends;
    if (usb) {
      ends.storageStack = false;
      ends.usbBridge = mode == MODE_BRIDGE_A   ? sim::UsbBridge::A
                       : mode == MODE_BRIDGE_B ? sim::UsbBridge::B
                                               : sim::UsbBridge::C;
    }
    // Behind Intel RST each disk answers on its own path of port 3 (the requests name the path,
    // not the target).
    if (mode == MODE_RST)
      ends = {.storageStack = false,
              .rst = true,
              .scsiPort = 3,
              .pathId = static_cast<uint8_t>(number + 1)};
    if (mode == MODE_NVME_MINI) ends = {.storageStack = false, .nvmeMini = true};
    auto nvme = this->io_->AddNvmeDisk(number, ends);
    nvme->SetModel("Vunko R10 1TB");
    nvme->SetSerial("RV" + std::to_string(number));
    this->Tree().PlaceDisk(number, {.adapter = adapter,
                                    .interfacePath = discovery::DiskInterfacePath(number),
                                    .capacityBytes = 1ull << 38});
    controllers_.push_back(nvme);
    auto drive = sim::MakerDrive8390::OnNvme(nvme, kind);
    maker8390::Prepare(*drive, kind);
    drives_.push_back(drive);
    return drive;
  }
  std::wstring WritePackage8390(const maker8390::Package& package) const {
    const std::wstring path = this->ExeDir() + L"update.pkg";
    const std::vector<uint8_t> file = maker8390::PackageFile(package);
    this->WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }

  std::vector<std::shared_ptr<sim::NvmeController>> controllers_;
  std::vector<std::shared_ptr<sim::MakerDrive8390>> drives_;

 private:
  int adapter_ = -1, usbAdapter_ = -1;
};
