/*
 * Sets up a simulated drive and the package that updates it from the same Traits row, so that
 * model, name and current version agree on both sides. Prepare fills the drive, PackageFor makes
 * the entry and its three images, and PackageFile turns them into file bytes. Changing the Package
 * between the last two calls changes what the file holds.
 */
#include "tests/drives/maker_drives.h"

#include <cstring>

#include "drivelib/key_settings.h"
#include "sim/byte_order.h"

namespace maker {

const char kKeysText[] =
    "RV3481 = 101112131415161718191A1B1C1D1E1F\n"
    "RV3495 = 202122232425262728292A2B2C2D2E2F\n"
    "RV6608XT = 404142434445464748494A4B4C4D4E4F\n"
    "PackageDes = 13 34 57 79 9B BC DF F1\n";
// The same eight bytes as PackageDes above; change both together, since PackageFile enciphers with
// this copy.
const uint8_t kPackageKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

std::array<uint8_t, 16> ModelKey(const std::string& code) {
  // Must agree with kKeysText: RV3495 starts at 0x20 and counts up to 0x2F. A code other than the
  // two named here gets the 0x40 key of RV6608XT.
  const uint8_t first = code == "RV3481" ? 0x10 : code == "RV3495" ? 0x20 : 0x40;
  std::array<uint8_t, 16> k;
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

const KindTraits& Traits(uint8_t kind) {
  // Versions are padded with spaces because PackageFor copies exactly eight bytes of each.
  static const KindTraits kTraits[] = {
      {1, "RV3481", "V4.2    ", "T8FW_A", "V4.3    ", "R2000002"},
      {2, "RV3495", "V2.1    ", "N2FW_B", "V2.2    ", "R2000003"},
      {6, "RV6608XT", "V5.0    ", "W64FW_C", "V5.1    ", "R2000004"},
  };
  for (const KindTraits& t : kTraits)
    if (t.kind == kind) return t;
  // An unknown kind gets the row of kind 1, not an error.
  return kTraits[0];
}

std::vector<uint8_t> PrivateData(const std::string& folder) {
  std::vector<uint8_t> data(51816 + 4096, 0);
  std::memcpy(data.data(), "DIRP", 4);
  sim::PutLe32(&data[6168], 0x763B5E04);
  const std::string path = "D:\\build\\" + folder + "\\fw.bin";
  // The extra byte copies the terminating zero, which ends the path inside the larger block.
  std::memcpy(&data[6216], path.c_str(), path.size() + 1);
  return data;
}

void Prepare(sim::MakerDrive& d, uint8_t kind) {
  sim::MakerDrive* drive = &d;
  const KindTraits& t = Traits(kind);
  drive->SetModel(t.model);
  drive->SetVersion(t.version);
  drive->SetName(t.name);
  drive->SetRevision(kOldRevision);
  drive->SetSpiFlag(1);
  drive->SetItsVariant(7);
  if (kind == 6) drive->SetSvnText("SVN600");
  drive->vendor->modelKey = ModelKey(t.model);
  drive->SetChips(kChips, kChipId);
  // Two CE by two channels, one LUN, in each kind's layout.
  if (kind == 1) {
    drive->flashParam[32] = 2, drive->flashParam[31] = 2, drive->flashParam[33] = 1;
    // Geometry A: AU of 4096 bytes, 4 AUs a read.
    sim::PutLe16(&drive->flashParam[20], 4096);
    sim::PutLe16(&drive->flashParam[2], 4);
  } else {
    drive->flashParam[36] = 2, drive->flashParam[35] = 2, drive->flashParam[37] = 1;
  }
  drive->auBytes = 4096;
  drive->privateArea.assign(16856, 0);
  std::memcpy(&drive->privateArea[4], "RIIt", 4);
  // This byte and privateBlockNumber carry the same number; change them together.
  drive->privateArea[4497] = 9;
  drive->privateBlockNumber = 9;
  drive->privateBlock = PrivateData("FW_SPI");
}

Package PackageFor(uint8_t kind) {
  const KindTraits& t = Traits(kind);
  Package p;
  FwPackageEntry& e = p.entry;
  std::string names = std::string("OTHER;") + t.name + ";MORE";
  std::memcpy(e.firmwareNames, names.c_str(), names.size() + 1);
  std::memcpy(e.expectedVersion, t.newVersion, 8);
  std::memcpy(e.revisionToSet, t.newRevision, 8);
  std::memcpy(e.modelCode, t.model, std::strlen(t.model));
  std::memcpy(e.flashId, kFlashIdText, 12);
  std::memcpy(e.versions, "V0.9    ", 8);
  // The drive's version goes into the second eight-byte slot, bytes 8 to 15, behind one that does
  // not match it.
  std::memcpy(e.versions + 8, t.version, 8);
  e.versionCount = 2;
  e.chipTotal = kChips;
  e.spiFlag = 1;
  p.images[0] = sim::MakerFirmwareImage(t.model, t.newVersion, t.newRevision, 150000);
  p.images[1].resize(70000);
  p.images[2].resize(40000);
  // Different patterns tell the two images apart: this one begins 1, 8, 15, the next 5, 8, 11.
  for (size_t i = 0; i < p.images[1].size(); ++i) p.images[1][i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < p.images[2].size(); ++i) p.images[2][i] = static_cast<uint8_t>(i * 3 + 5);
  return p;
}

std::vector<uint8_t> PackageFile(const Package& package) {
  PackageBuilder b;
  b.flashIdOnly = package.flashIdOnly;
  for (const FwPackageEntry& e : package.before) b.AddEntry() = e;
  b.AddEntry() = package.entry;
  // The main entry's index equals the number of entries ahead of it: with two in before, its
  // images go to entry 2. An empty image is left out.
  for (int i = 0; i < 3; ++i)
    if (!package.images[i].empty()) b.AddImage(package.before.size(), i, package.images[i]);
  return b.File(kPackageKey);
}

}  // namespace maker
