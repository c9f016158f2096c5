// A failed kind-14 drive with a generated flash (sim/w905_drive.h) as disk 0 and a target disk
// as disk 1 on a simulated machine, the run of the kind-14 recovery between them, and the image
// the target must end with, worked out from the flash (not from the engine).
#pragma once

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drives/disk_records.h"
#include "drives/message_boxes.h"
#include "drives/private_cmd_8394.h"
#include "drives/progress_target.h"
#include "drives/rc_map_files.h"
#include "drives/trace_log.h"
#include "sim/w905_drive.h"
#include "tests/drives/maker_drives_8390.h"

namespace w905test {

using sim::W905Au;
using sim::W905Block;

// Logical AUs first.. first+n-1 at counters counter.., each carrying `copied`.
inline std::vector<W905Au> Seq(uint32_t first, uint32_t n, uint64_t counter, uint32_t copied = 0) {
  std::vector<W905Au> aus;
  for (uint32_t i = 0; i < n; ++i) aus.push_back({first + i, counter + i, 0, copied, 0});
  return aus;
}
inline std::vector<W905Au> Join(std::vector<W905Au> a, const std::vector<W905Au>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline W905Block User(uint8_t mode, std::vector<W905Au> aus, bool wrongModeAsOther = false) {
  W905Block b;
  b.state = W905Block::State::Written;
  b.mode = mode;
  b.wrongModeAsOther = wrongModeAsOther;
  b.aus = std::move(aus);
  return b;
}
inline W905Block OfState(W905Block::State state) {
  W905Block b;
  b.state = state;
  return b;
}
// A block of records of another kind (1 to 3), written in SLC mode.
inline W905Block Other(uint8_t kind, uint32_t n) {
  std::vector<W905Au> aus = Seq(0x7000, n, 5);
  for (W905Au& a : aus) a.kind = kind;
  return User(1, aus);
}

// What the target held before: a marker naming each sector.
inline std::array<uint8_t, 512> Marker(uint64_t lba) {
  std::array<uint8_t, 512> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 ^ (lba * 7 + i));
  std::memcpy(s.data(), "OLD!", 4);
  std::memcpy(s.data() + 4, &lba, 8);
  return s;
}

}  // namespace w905test

class W905Drives : public MakerDrives8390<DiscoveryTest> {
 protected:
  // The boxes the run shows itself, as (caption, text).
  static std::vector<std::pair<std::wstring, std::wstring>>& Boxes() {
    static std::vector<std::pair<std::wstring, std::wstring>> boxes;
    return boxes;
  }
  static int RecordBox(const wchar_t* text, const wchar_t* caption, uint32_t, uint16_t) {
    Boxes().emplace_back(caption, text);
    return IDOK;
  }

  void SetUp() override {
    MakerDrives8390<DiscoveryTest>::SetUp();
    Boxes().clear();
    oldBoxes_ = InstallMessageBoxFunction(RecordBox);
    tempDir_ = ExeDir() + L"tmp\\";
    CreateDirectoryW(tempDir_.c_str(), nullptr);
    wchar_t old[MAX_PATH] = {};
    hadTmp_ = GetEnvironmentVariableW(L"TMP", old, MAX_PATH) != 0;
    oldTmp_ = old;
    SetEnvironmentVariableW(L"TMP", tempDir_.c_str());
    SetRcFileCountSetting(4);
    maker_ = AddNvmeMaker(0, 14, MODE_NVME);
    flash_ = sim::W905Drive::On(maker_, controllers_.back());
    sataAdapter_ = AddAdapter(discovery::kBusSata);
  }
  void TearDown() override {
    InstallMessageBoxFunction(oldBoxes_);
    SetRcFileCountSetting(32);
    SetTraceLevel(0);
    SetEnvironmentVariableW(L"TMP", hadTmp_ ? oldTmp_.c_str() : nullptr);
    MakerDrives8390<DiscoveryTest>::TearDown();
  }

  // The target disk (disk 1) of `sectors` sectors, each holding its marker.
  std::shared_ptr<sim::SataDrive> AddTarget(uint64_t sectors, bool marked = true) {
    target_ = AddSataDisk(1, sataAdapter_, "Target disk");
    target_->capacitySectors = sectors;
    if (marked) {
      std::vector<uint8_t> all(sectors * 512);
      for (uint64_t lba = 0; lba < sectors; ++lba) {
        const auto m = w905test::Marker(lba);
        std::memcpy(&all[lba * 512], m.data(), 512);
      }
      target_->SetSectors(0, all);
    }
    return target_;
  }

  DiskRecord SourceRecord(const char* model = "INNOGRI 1TB") const {
    DiskRecord r;
    r.driveNumber = 0;
    r.accessMode = MODE_NVME;
    std::strncpy(r.model, model, sizeof r.model - 1);
    return r;
  }
  DiskRecord TargetRecord() const {
    DiskRecord r;
    r.driveNumber = 1;
    r.accessMode = MODE_SAT;
    r.capacity = target_ ? target_->capacitySectors : 0;
    return r;
  }

  int32_t Run(uint32_t rwCheck = 0, const char* model = "INNOGRI 1TB") {
    DiskRecord source = SourceRecord(model), target = TargetRecord();
    return RunWith(source, target, rwCheck);
  }
  int32_t RunWith(const DiskRecord& source, const DiskRecord& target, uint32_t rwCheck) {
    progress_ = {};
    return command_.DataRecover(firmwarePath_.c_str(), L"", source, target, rwCheck, &progress_);
  }

  // Logical AUs with a map entry that the flash can hold, as the engine sizes them for F files.
  uint64_t MapAus(uint32_t files = 4) const {
    const auto& g = flash_->geometry();
    const uint64_t x = uint64_t{g.blocks} * g.tlcAus;
    return std::min(x, (x + files - 1) / files * files);
  }

  // The first sector where the target differs from the image the flash asks for, or -1:
  // the chosen copy of each logical AU whose sectors fit, zeros for one without a copy below
  // mapAus, the marker everywhere else.
  int64_t FirstWrongSector(uint64_t mapAus) const {
    const uint32_t a = flash_->geometry().auSize, p = a / 512;
    const uint64_t sectors = target_->capacitySectors;
    const std::map<uint32_t, sim::W905Au> chosen = flash_->ChosenCopies();
    const std::vector<uint8_t> held = target_->Sectors(0, sectors);
    std::vector<uint8_t> expected(512);
    for (uint64_t lba = 0; lba < sectors; ++lba) {
      const uint64_t au = lba / p;
      const bool fits = (au + 1) * p <= sectors;
      if (au < mapAus && fits) {
        auto it = chosen.find(static_cast<uint32_t>(au));
        for (size_t i = 0; i < 512; ++i) {
          const size_t offset = (lba % p) * 512 + i;
          expected[i] = it == chosen.end()
                            ? 0
                            : sim::W905DataByte(it->second.logicalAu, it->second.counter,
                                                it->second.copied, offset);
        }
      } else {
        const auto m = w905test::Marker(lba);
        std::memcpy(expected.data(), m.data(), 512);
      }
      if (std::memcmp(expected.data(), &held[lba * 512], 512) != 0)
        return static_cast<int64_t>(lba);
    }
    return -1;
  }

  bool MapFilesLeft() const { return Exists(tempDir_ + L"rc_tmp"); }
  std::string Error() { return discovery::Narrow(command_.GetErrorText()); }

  std::wstring tempDir_, oldTmp_;
  bool hadTmp_ = false;
  MessageBoxFunction oldBoxes_ = nullptr;
  int sataAdapter_ = -1;
  std::shared_ptr<sim::MakerDrive8390> maker_;
  std::shared_ptr<sim::W905Drive> flash_;
  std::shared_ptr<sim::SataDrive> target_;
  CPrivateCMD8394 command_;
  RecoveryProgress progress_;
  std::wstring firmwarePath_;
  uint32_t rwCheck_ = 0;
};
