// The disk information page: identity, capacity, usage, partitions, interface, health and
// temperature of the disk chosen in "drivecombo".
#include <cwchar>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "drivelib/port.h"
#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/smart_data.h"
#include "drives/text_helpers.h"
#include "uikit/button.h"
#include "uikit/control.h"

namespace {

constexpr uint32_t kUnknownText = 55;
constexpr uint32_t kGoodText = 168;
constexpr uint32_t kBadText = 169;
constexpr uint32_t kCautionText = 170;
constexpr double kBytesPerGb = 1073741824.0;  // 2^30

// The interface text of each access mode; the modes not listed keep the placeholder.
struct InterfaceName {
  uint8_t mode;
  const wchar_t* text;
  bool modeTextShown;  // behind a USB bridge the link texts say nothing of the disk
};
constexpr InterfaceName kInterfaceNames[] = {
    {0, L"USB(Serial ATA)", true}, {1, L"Serial ATA", true}, {2, L"NVM Express", true},
    {3, L"NVM Express", true},     {4, L"USB(NVMe)", false}, {7, L"USB(NVMe)", false},
    {8, L"USB(NVMe)", false},
};

// A health status without a row here keeps the unknown image and the placeholder text that
// ShowDiskInfo starts with.
struct HealthLook {
  uint8_t status;
  const wchar_t* image;
  uint32_t text;
};
constexpr HealthLook kHealthLooks[] = {
    {HEALTH_GOOD, L"DiskStatusGood.png", kGoodText},
    {HEALTH_CAUTION, L"DiskStatusCaution.png", kCautionText},
    {HEALTH_BAD, L"DiskStatusBad.png", kBadText},
};

std::wstring Gigabytes(uint64_t bytes) {
  wchar_t text[64];
  FormatWide(text, std::size(text), L"%.02f GB", static_cast<double>(bytes) / kBytesPerGb);
  return text;
}

// The %S conversion in a wide format takes a narrow string, so value must be null-terminated.
std::wstring Widened(const char* value) {
  wchar_t text[64];
  FormatWide(text, std::size(text), L"%S", value);
  return text;
}

// The limits are tested from the highest down, so 49 gives the good image, 50 to 54 the caution
// image and 55 upwards the bad one.
const wchar_t* TemperatureImage(int temperature) {
  if (temperature >= 55) return L"TemperatureBad.png";
  if (temperature >= 50) return L"TemperatureCaution.png";
  return L"TemperatureGood.png";
}

}  // namespace

// SelectedSlot returns -2 when the selector control is missing, which leaves the page untouched,
// and -1 when no item is chosen, which leaves disk null and puts the placeholder in the identity
// and capacity fields. A control name the skin lacks is skipped.
void CTesparinWnd::ShowDiskInfo() {
  auto find = [this](const wchar_t* name) { return paintManager_.FindControl(name); };
  auto setText = [&](const wchar_t* name, const std::wstring& text) {
    if (uikit::Control* control = find(name)) control->SetText(text);
  };
  const int slot = SelectedSlot(L"drivecombo");
  if (slot == -2) return;
  const std::wstring unknown = LoadResString(kUnknownText);
  DiskRecord* disk = slot >= 0 ? disks_[slot] : nullptr;

  setText(L"TextSN", disk != nullptr ? Widened(disk->serial) : unknown);
  setText(L"TextFW", disk != nullptr ? Widened(disk->firmware) : unknown);

  // The capacity counts sectors, so it needs a sector size; this comes from the volume in entry 0,
  // with 512 used when that entry is empty.
  const uint64_t bytesPerSector =
      disk != nullptr && disk->volumes[0] != nullptr ? disk->volumes[0]->bytesPerSector : 512;
  setText(L"TextCap", disk != nullptr ? Gigabytes(disk->capacity * bytesPerSector) : unknown);

  uint64_t volumeTotal = 0, freeTotal = 0;
  int volumes = 0;
  if (disk != nullptr) {
    for (const VolumeRecord* volume : disk->volumes) {
      if (volume == nullptr) continue;
      volumeTotal += volume->totalSectors * bytesPerSector;
      freeTotal += volume->freeSectors * bytesPerSector;
      ++volumes;
    }
  }
  // What the volumes leave over: a 100 GB disk with volumes of 60 and 30 GB shows "10.00 GB". The
  // values are unsigned, so the sum of the volumes must not exceed the capacity.
  setText(L"TextUnallocated", slot == -1 || disk == nullptr
                                  ? unknown
                                  : Gigabytes(disk->capacity * bytesPerSector - volumeTotal));
  ShowDiskUsage(volumeTotal, freeTotal, false);
  // With no volume, ShowPartition below reaches no entry that would refresh the partition gauge
  // and the file system label, so the values of the disk shown before are cleared here.
  if (volumes == 0) {
    ShowDiskUsage(0, 0, true);
    setText(L"LabelFS", unknown);
  }
  ShowPartition(0);

  std::wstring interfaceText = unknown, modeText = unknown, healthText = unknown,
               temperatureText = unknown;
  std::wstring healthImage = L"diskStatusUnknown.png", temperatureImage = L"DiskStatusUnknown.png";
  if (disk != nullptr) {
    modeText = std::wstring(disk->transferMode) + L"/" + disk->supportedMode;
    // A mode without a row keeps the interface placeholder but still shows its link texts, since
    // only a matching row can withdraw them.
    for (const InterfaceName& entry : kInterfaceNames) {
      if (entry.mode != disk->accessMode) continue;
      interfaceText = entry.text;
      if (!entry.modeTextShown) modeText = unknown;
    }
    auto smart = std::make_unique<SmartData>();
    if (smart->ReadSmart(disk) == 0) {
      // Read before logging, because later calls may overwrite the thread's last error.
      const DWORD error = GetLastError();
      LogMessage(LOG_ERROR, "Get Health information error, errcode = %d\n%S\n",
                 static_cast<int>(error), smart->errorText.c_str());
      return;
    }
    for (const HealthLook& look : kHealthLooks) {
      if (look.status != smart->healthStatus) continue;
      healthImage = look.image;
      healthText = LoadResString(look.text);
    }
    const int temperature = smart->temperature;
    wchar_t text[32];
    // A value of 0 counts as no reading and shows dashes instead of a number.
    if (temperature == 0) {
      FormatWide(text, std::size(text), L"--\u00B0C");
    } else {
      FormatWide(text, std::size(text), L"%d\u00B0C", temperature);
    }
    temperatureText = text;
    temperatureImage = TemperatureImage(temperature);
  }
  setText(L"labInterface", interfaceText);
  setText(L"labTransMode", modeText);
  if (uikit::Control* health = find(L"HealthImgLab")) {
    health->SetText(healthText);
    health->SetBkImage(healthImage);
  }
  if (uikit::Control* temperature = find(L"TemperatureImgLab")) {
    temperature->SetText(temperatureText);
    temperature->SetBkImage(temperatureImage);
  }
}

// Sets up the partition buttons and fills the partition gauge for one volume. The index is a
// position in the disk's volumes array, empty entries included, not a button number. The selector
// is read again here, and a missing one falls back to slot 0.
void CTesparinWnd::ShowPartition(int index) {
  int slot = SelectedSlot(L"drivecombo");
  if (slot == -1) return;
  if (slot == -2) slot = 0;
  const DiskRecord* disk = disks_[slot];
  int button = 1;
  for (int i = 0; i < kMaxVolumes; ++i) {
    // Buttons are numbered without gaps: volumes in entries 0 and 2 use Option1 and Option2. Pass
    // i hides Option(i+1) before it shows a button whose number is at most i+1, so hiding never
    // undoes a button shown in an earlier pass.
    const std::wstring hidden = L"Option" + std::to_wstring(i + 1);
    if (uikit::Control* option = paintManager_.FindControl(hidden)) option->SetVisible(false);
    const VolumeRecord* volume = disk != nullptr ? disk->volumes[i] : nullptr;
    if (volume == nullptr) continue;
    const std::wstring name = L"Option" + std::to_wstring(button);
    auto* option = dynamic_cast<uikit::OptionButton*>(paintManager_.FindControl(name));
    if (option != nullptr) {
      wchar_t text[8];
      FormatWide(text, std::size(text), L"%c:", volume->driveLetter);
      option->SetText(text);
      option->SetVisible(true);
      option->SetFont(1);
    }
    ++button;
    if (i != index) continue;
    if (option != nullptr) option->Selected(true, true);
    ShowDiskUsage(volume->totalSectors * volume->bytesPerSector,
                  volume->freeSectors * volume->bytesPerSector, true);
    if (uikit::Control* fs = paintManager_.FindControl(L"LabelFS")) {
      fs->SetText(volume->fileSystem[0] != L'\0' ? std::wstring(volume->fileSystem)
                                                 : std::wstring(L"Not Formatted"));
    }
  }
}

// The flag picks between two sets of image and label names, one for the whole disk and one for a
// partition. Both amounts are unsigned bytes, and free must not exceed total or the subtractions
// below wrap around. A total of 0 counts as fully free, which also avoids a division by zero.
void CTesparinWnd::ShowDiskUsage(uint64_t total, uint64_t free, bool partitionLevel) {
  uint64_t freeShare = 100;
  if (total != 0) {
    // The share is cut to a whole percent and then rounded up to a multiple of 5, so the skin
    // needs images in steps of 5 only. With 47 free of 200 the share is 23, rounded to 25, and the
    // image is disk_cap_75.png.
    freeShare = free * 100 / total;
    freeShare = (freeShare + 4) / 5 * 5;
  }
  wchar_t image[40];
  FormatWide(image, std::size(image), partitionLevel ? L"log_disk_cap_%d.png" : L"disk_cap_%d.png",
             static_cast<int>(100 - freeShare));
  if (uikit::Control* control =
          paintManager_.FindControl(partitionLevel ? L"ControlLDiskImg" : L"ControlDiskImg")) {
    control->SetBkImage(image);
  }
  if (uikit::Control* label =
          paintManager_.FindControl(partitionLevel ? L"LabelLFreeCap" : L"LabelFreeCap")) {
    label->SetText(Gigabytes(free));
  }
  if (uikit::Control* label =
          paintManager_.FindControl(partitionLevel ? L"LabelLUsedCap" : L"LabelUsedCap")) {
    label->SetText(Gigabytes(total - free));
  }
}
