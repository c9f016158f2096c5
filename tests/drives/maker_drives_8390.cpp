/*
 * Prepares a simulated drive and builds its package from one TraitsOf row, so that the two fit
 * each other. Prepare gives the drive its texts, chips and keys; EntryFor and PackageFor make the
 * entry and the plain image; PackageFile writes both out. The keys set on the drive must equal
 * those in kKeysText, which repeats them as hex text.
 */
#include "tests/drives/maker_drives_8390.h"

#include <cstring>

#include "sim/byte_order.h"

namespace maker8390 {

const char kKeysText[] =
    "RV3481 = 101112131415161718191A1B1C1D1E1F\n"
    "RV3495 = 202122232425262728292A2B2C2D2E2F\n"
    "RV6608XT = 404142434445464748494A4B4C4D4E4F\n"
    "RV8390 = 505152535455565758595A5B5C5D5E5F\n"
    "RV6129 = 606162636465666768696A6B6C6D6E6F\n"
    "RV8394 = 707172737475767778797A7B7C7D7E7F\n"
    // "test-key-123"
    "RV8390ImageKey = 74 65 73 74 2D 6B 65 79 2D 31 32 33\n"
    "PackageDes = 13 34 57 79 9B BC DF F1\n";

std::array<uint8_t, 16> ImageKey() {
  std::array<uint8_t, 16> key;
  // The text fills 12 bytes and the last four stay spaces, while the RV8390ImageKey row lists just
  // the 12.
  key.fill(' ');
  std::memcpy(key.data(), kImageKeyText, 12);
  return key;
}

namespace {
std::array<uint8_t, 16> ModelKeyOf(const std::string& model) {
  // rfind at position 0 is a prefix test, so RV8390 and RV8390_F share the key starting at 0x50;
  // RV8394 takes the final 0x70.
  const uint8_t first = model.rfind("RV8390", 0) == 0 ? 0x50 : model == "RV6129" ? 0x60 : 0x70;
  std::array<uint8_t, 16> k;
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}
}  // namespace

const Traits& TraitsOf(uint8_t kind) {
  // For kind 12 the two model texts differ: the drive and its image say RV8390_F, the entry
  // RV8390F. Versions must have eight characters, as EntryFor copies eight bytes.
  static const Traits kTraits[] = {
      {10, "RV8390", "RV8390", "V1.5.0.0", "B47R_TLC", "V1.6.0.0", "R8390A01"},
      {11, "RV6129", "RV6129", "V2.0.3.0", "BICS4", "V2.1.0.0", "R6129A01"},
      {12, "RV8390_F", "RV8390F", "V3.1.0.0", "N48R", "V3.2.0.0", "R839FA01"},
      {14, "RV8394", "RV8394", "V4.0.0.0", "X36070", "V4.2.0.0", "R8394A01"},
  };
  for (const Traits& t : kTraits)
    if (t.kind == kind) return t;
  return kTraits[0];
}

void Prepare(sim::MakerDrive8390& drive, uint8_t kind) {
  const Traits& t = TraitsOf(kind);
  drive.SetModel(t.model);
  drive.SetVersion(t.version);
  drive.SetFlashName(t.flashName);
  drive.SetGeometry(2, 2, 0, 1);
  drive.SetChips(kChips, kChipId);
  drive.vendor->modelKey = ModelKeyOf(t.model);
  drive.imageKey = ImageKey();
}

FwPackageEntry EntryFor(uint8_t kind) {
  const Traits& t = TraitsOf(kind);
  FwPackageEntry e{};
  const std::string names = std::string("OTHER;") + t.flashName + ";MORE";
  std::memcpy(e.flashNames, names.c_str(), names.size() + 1);
  std::memcpy(e.modelCode, t.entryModel, std::strlen(t.entryModel));
  std::memcpy(e.flashId, kFlashIdText, 12);
  std::memcpy(e.versions, "V0.9    ", 8);
  std::memcpy(e.versions + 8, t.version, 8);
  e.versionCount = 2;
  e.chipTotal = kChips;
  return e;
}

Package PackageFor(uint8_t kind) {
  const Traits& t = TraitsOf(kind);
  Package p;
  p.entries.push_back(EntryFor(kind));
  // The length is no multiple of 16: 20003 = 16 x 1250 + 3.
  p.images.push_back(sim::MakerNvmeImage(t.model, t.newVersion, t.newRevision, 20003));
  return p;
}

std::vector<uint8_t> PackageFile(const Package& package) {
  PackageBuilder b;
  b.flashIdOnly = package.flashIdOnly;
  for (const FwPackageEntry& e : package.entries) b.AddEntry() = e;
  // Image i belongs to entry i. Images beyond the entries are ignored, and an entry may have none.
  for (size_t i = 0; i < package.images.size() && i < package.entries.size(); ++i)
    if (!package.images[i].empty()) b.AddImage(i, 0, package.images[i]);
  return b.File(maker::kPackageKey);
}

}  // namespace maker8390
