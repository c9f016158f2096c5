// The command set of controller kind 13, NVMe drives whose firmware information (vendor log
// page 0xC1) names the controller or carries the controller maker's tag: the device check and
// the firmware update, by chunked vendor download and vendor commit behind Intel RST, by the
// NVMe download with an immediate commit elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drives/private_cmd.h"

struct DiskRecord;

// The fields the update takes from an information text.
struct Kind13Info {
  std::string version;  // blanks and tabs cut from both ends
  std::string name;     // the last 8 characters
};
Kind13Info ParseKind13Info(const std::string& text);

// Finds the information text in a log page: "RV2759" at 416 to 495, else "MKSSD" anywhere;
// the text ends at its first zero byte or with the page. Empty when neither is there.
std::string FindKind13Info(const uint8_t* page, size_t length);

class CPrivateCMD2759 : public CPrivateCmd {
 public:
  // Access modes 2, 3, 4, 6, 7 and 8: the log page must hold an information text. Sets the
  // object's and the record's kind to 13.
  bool IsRightDevice(DeviceRef dev, DiskRecord& record);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;

  // Copies the information text and its terminator into out (size bytes): nonzero when found
  // and it fits.
  static int ReadFwInfo(DeviceRef dev, char* out, size_t size);
  // The image in 4096-byte chunks by the vendor download; the last one padded with zeros to
  // whole sectors. 1 sent, 0 failed.
  static int WriteCodeChunks(DeviceRef dev, const uint8_t* image, uint32_t length);

 private:
  uint8_t kind_ = 13;
};
