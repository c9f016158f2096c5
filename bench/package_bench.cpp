// Times reading and deciphering a 4 MiB firmware package with the package reader. The package
// is written first, under a benchmark key, to the file named on the command line (default
// "package_bench.pkg" in the working folder) and left there, so that another program can
// decipher the same bytes; the deciphered buffer of the last run goes beside it (".plain") for
// comparing. Prints the best and the median of the runs in milliseconds.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/des_cipher.h"
#include "drivelib/key_settings.h"
#include "drivelib/text_format.h"
#include "drives/package_reader.h"

namespace {

constexpr uint32_t kPackageSize = 4 * 1024 * 1024;
constexpr int kRuns = 9;
constexpr uint8_t kBenchKey[8] = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
constexpr char kBenchKeyText[] = "PackageDes = 0E 32 92 32 EA 6D 0D 73\n";

// One entry whose main image fills the rest of the file; the XOR sum is made 0.
std::vector<uint8_t> MakePackage() {
  std::vector<uint8_t> file(kPackageSize);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  FwPackageHeader header{};
  header.magic = kFwPackageMagic;
  header.checksumFlag = 1;
  header.entryCount = 1;
  header.fileSize = kPackageSize;
  FwPackageEntry entry{};
  std::memcpy(entry.modelCode, "RV3481", 6);
  const uint32_t imageAt = kFwPackageFirstEntry + sizeof entry;
  entry.images[0] = FwImageDescriptor{kPackageSize - imageAt, imageAt, 1, {}};
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + kFwPackageFirstEntry, &entry, sizeof entry);
  uint8_t sum = 0;
  for (uint8_t b : file) sum ^= b;
  file[sizeof header - 1] ^= sum;
  CDesCipher des;
  des.DesCryptBuffer(DES_ENCIPHER, file.data(), file.size(), file.data(), kBenchKey);
  return file;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring path = argc > 1 ? argv[1] : L"package_bench.pkg";
  std::vector<uint8_t> file = MakePackage();
  FILE* out = _wfopen(path.c_str(), L"wb");
  if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size()) {
    std::fputs("cannot write the package\n", stderr);
    return 1;
  }
  std::fclose(out);
  UseDeviceKeysText(kBenchKeyText);

  std::vector<double> ms;
  static FwPackageEntry entries[kFwPackageMaxEntries];
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t length = 0;
  for (int run = 0; run < kRuns; ++run) {
    uint32_t count = 0, flashIdOnly = 0;
    auto start = std::chrono::steady_clock::now();
    uint8_t result = ReadFwPackage(path.c_str(), &buffer, &length, entries, &count, &flashIdOnly);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (result != FW_PACKAGE_OK || count != 1 || length != kPackageSize) {
      char line[80];
      FormatText(line, sizeof line, "ReadFwPackage failed: result %d\n", result);
      std::fputs(line, stderr);
      return 1;
    }
  }
  FILE* plain = _wfopen((path + L".plain").c_str(), L"wb");
  if (!plain || std::fwrite(buffer.get(), 1, length, plain) != length) {
    std::fputs("cannot write the deciphered package\n", stderr);
    return 1;
  }
  std::fclose(plain);
  std::sort(ms.begin(), ms.end());
  char line[160];
  FormatText(line, sizeof line,
             "ReadFwPackage of %u bytes: best %.1f ms, median %.1f ms (%d runs)\n", kPackageSize,
             ms.front(), ms[ms.size() / 2], kRuns);
  std::fputs(line, stdout);
  return 0;
}
