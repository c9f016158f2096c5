// Failed drives of the sector-copy families (W310 behind USB bridge B or C, W64 of kind 6 on an
// NVMe transport, T8 of kind 1 on SAT or native ATA) on a simulated machine, a file-backed
// target filled with a marker, the recovery firmware file each family takes, and the image a
// target must hold afterwards, worked out from the generator alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "drives/disk_records.h"
#include "sim/failed_drive.h"
#include "sim/failed_drive_source.h"
#include "sim/faulty_target.h"
#include "tests/drives/maker_drives_8390.h"

namespace failed {

enum class Family { W310, W64, T8 };
const char* Code(Family family);
// The controller kind of the drive model the family's failed drive sits on.
uint8_t DriveKind(Family family);

// What every sector of a fresh target holds.
constexpr uint8_t kMarker = 0xA5;
constexpr size_t kFirmwareBytes = 150000;  // three pieces of 64 KiB, the last one short

// Creates a real folder (nothing when it exists).
void MakeFolder(const std::wstring& path);

// The recovery firmware of the family, as its drive takes it.
std::vector<uint8_t> FirmwareImage(Family family);

// What sector `lba` of the target must hold after a run that copied the source's sectors below
// `copiedEnd`: those sectors, and the marker everywhere else.
void ExpectedSector(const sim::GeneratedSource& source, uint64_t copiedEnd, uint64_t lba,
                    uint8_t* out);
// The target's sectors below `upTo` against ExpectedSector; names the first that differs.
::testing::AssertionResult TargetHolds(const sim::SataDrive& target,
                                       const sim::GeneratedSource& source, uint64_t copiedEnd,
                                       uint64_t upTo);

}  // namespace failed

template <class Base>
class FailedDrives : public MakerDrives8390<Base> {
 protected:
  struct Failed {
    std::shared_ptr<sim::FailedDrive> drive;
    std::shared_ptr<sim::NvmeController> nvme;  // W310, W64
    std::shared_ptr<sim::SataDrive> sata;       // T8
    DiskRecord record;                          // as enumeration would give it
  };

  // The family's failed drive at disk `number`, reached in `mode` (W310: MODE_BRIDGE_B or
  // MODE_BRIDGE_C; W64: an NVMe mode of the kind-6 drives; T8: MODE_SAT or MODE_ATA; another
  // mode where a test wants the drive where it does not belong).
  Failed AddFailedDrive(failed::Family family, int number, uint8_t mode,
                        const sim::GeneratedSource& source) {
    Failed f;
    if (family == failed::Family::W310) {
      this->AddNvmeMaker(number, failed::DriveKind(family), mode);
      f.nvme = this->controllers_.back();
      f.drive = sim::FailedDrive::BehindBridge(f.nvme, source);
    } else {
      this->AddMakerDrive(number, failed::DriveKind(family), mode);
      if (family == failed::Family::W64) {
        f.nvme = this->nvmes_.back();
        f.drive = sim::FailedDrive::OnKind6(f.nvme, source);
      } else {
        f.sata = this->satas_.back();
        f.drive = sim::FailedDrive::OnKind1(f.sata, source);
      }
    }
    f.record.driveNumber = number;
    f.record.accessMode = mode;
    f.record.controllerKind = failed::DriveKind(family);
    f.record.capacity = source.Sectors();
    failed_.push_back(f.drive);
    return f;
  }

  // A SATA target of `sectors` sectors kept in a sparse file, every sector holding the marker,
  // under a SATA adapter of its own. Its record in `record`.
  std::shared_ptr<sim::SataDrive> AddTarget(int number, uint64_t sectors, DiskRecord& record) {
    auto disk = this->io_->AddFileBackedSataDisk(number, sectors);
    EXPECT_TRUE(disk) << "the host refused the target's file";
    if (!disk) return disk;
    disk->SetModel("Target Disk 4TB");
    disk->SetSerial("TG" + std::to_string(number));
    disk->identify[83] |= 0x0400;  // 48-bit addressing
    disk->FillMedium(failed::kMarker);
    if (targetAdapter_ < 0) targetAdapter_ = this->AddAdapter(discovery::kBusSata);
    this->Tree().PlaceDisk(
        number, {.adapter = targetAdapter_, .interfacePath = discovery::DiskInterfacePath(number)});
    record.driveNumber = number;
    record.accessMode = MODE_ATA;
    record.capacity = sectors;
    return disk;
  }

  // The family's recovery firmware as "BinFiles\<family>\<name>" in the program's folder.
  std::wstring WriteFirmwareFile(failed::Family family,
                                 const std::wstring& name = L"recovery.bin") {
    const std::wstring folder = FamilyFolder(family);
    const std::vector<uint8_t> image = failed::FirmwareImage(family);
    this->WriteBytes(folder + name, std::string(image.begin(), image.end()));
    return folder + name;
  }
  std::wstring FamilyFolder(failed::Family family) const {
    const std::string code = failed::Code(family);
    const std::wstring bin = this->ExeDir() + L"BinFiles\\";
    const std::wstring folder = bin + std::wstring(code.begin(), code.end()) + L"\\";
    failed::MakeFolder(bin);
    failed::MakeFolder(folder);
    return folder;
  }

  std::vector<std::shared_ptr<sim::FailedDrive>> failed_;

 private:
  int targetAdapter_ = -1;
};
