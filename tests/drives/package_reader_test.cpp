/*
 * Checks the package reader from the stored file to its outputs: a test builds a package, writes
 * it as update.pkg and reads it back through one helper that fills members of the fixture. The key
 * is held twice, as bytes that encipher the file and as settings text where the reader finds it,
 * so the fixture installs that text before a test body runs. Malformed packages come from a table
 * whose rows change the layout, the plain bytes or the enciphered bytes. The remaining tests cover
 * files that cannot be opened, rounded or read whole, a missing key, and deciphering on its own.
 */
#include "drives/package_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivelib/des_cipher.h"
#include "drivelib/key_settings.h"
#include "platform/device_io.h"
#include "tests/drives/drive_services_fixture.h"
#include "tests/drives/package_builder.h"

namespace {

constexpr uint8_t kTestKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
// Must spell the same eight bytes as kTestKey; if the two differed, the reader would decipher with
// another key than the tests enciphered with.
constexpr char kTestKeyText[] = "PackageDes = 13 34 57 79 9B BC DF F1\n";

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // i * 5 repeats every 256 bytes, so i >> 8 is added to tell the blocks apart: byte 256 is seed +
  // 1 where byte 0 is seed. Data taken from a wrong offset therefore shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 5 + (i >> 8));
  return v;
}

// Expects an entry that is still zeroed: wideVersions and the image descriptors are not touched
// here. The version texts are copied as 8 bytes each, without a terminator, so text i starts at 8
// * i.
void FillEntry(FwPackageEntry& e, const char* model, uint16_t versions) {
  std::strcpy(e.firmwareNames, "FW-A;FW-B");
  std::strcpy(e.flashNames, "FLASH-X");
  std::memcpy(e.expectedVersion, "V2.0.0.1", 8);
  std::memcpy(e.revisionToSet, "R2000001", 8);
  std::strncpy(e.modelCode, model, sizeof e.modelCode);
  std::memcpy(e.flashId, "98DE98921A00", 12);
  for (uint16_t i = 0; i < versions; ++i) std::memcpy(e.versions + 8 * i, "V1.0.0.0", 8);
  e.versionCount = versions;
  e.chipTotal = 4;
  e.spiFlag = 1;
  e.downloadPath = 1;
}

class PackageReaderTest : public DriveServicesTest {
 protected:
  void SetUp() override {
    DriveServicesTest::SetUp();
    UseDeviceKeysText(kTestKeyText);
    // A pattern other than zero, so that the valid package's test can tell entries the reader
    // cleared from entries it never wrote.
    for (FwPackageEntry& e : entries_) std::memset(&e, 0xEE, sizeof e);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DriveServicesTest::TearDown();
  }

  std::wstring Path() const { return ExeDir() + L"update.pkg"; }
  void Write(const std::vector<uint8_t>& file) const {
    // Built from iterators and not from a C string, so zero bytes in the file do not end it early.
    WriteBytes(Path(), std::string(file.begin(), file.end()));
  }
  // The outputs stay in the fixture between calls, so a test that reads more than once must reset
  // buffer_ to see what the latest call gave.
  uint8_t Read() {
    return ReadFwPackage(Path().c_str(), &buffer_, &length_, entries_, &count_, &flashIdOnly_);
  }

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t length_ = 0xEEEEEEEE, count_ = 0xEEEEEEEE, flashIdOnly_ = 0xEEEEEEEE;
  FwPackageEntry entries_[kFwPackageMaxEntries];
};

TEST_F(PackageReaderTest, ValidPackageGivesItsEntriesAndTheDecipheredFile) {
  PackageBuilder p;
  FillEntry(p.AddEntry(), "RV3481", 3);
  FillEntry(p.AddEntry(), "RV8390", 48);
  FwPackageEntry& wide = p.AddEntry();
  FillEntry(wide, "RV8394A", 0);
  wide.wideVersions = 1;
  wide.versionCount = 24;
  p.AddImage(0, 0, Bytes(3000, 1));
  p.AddImage(1, 0, Bytes(1024, 2));
  p.AddImage(1, 2, Bytes(77, 3));
  p.AddImage(2, 1, Bytes(512, 4));
  p.flashIdOnly = 0x11223344;
  Write(p.File(kTestKey));
  const std::vector<uint8_t> plain = p.Plain(kTestKey);

  ASSERT_EQ(Read(), FW_PACKAGE_OK);
  ASSERT_TRUE(buffer_);
  // The length counts the padding up to the next 512-byte step: 5000 bytes would give 5511 / 512 =
  // 10 steps, or 5120.
  EXPECT_EQ(length_, (plain.size() + 511) / 512 * 512);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.get(), buffer_.get() + plain.size()), plain);
  EXPECT_EQ(count_, 3u);
  EXPECT_EQ(flashIdOnly_, 0x11223344u);
  for (uint32_t i = 0; i < kFwPackageMaxEntries; ++i) {
    SCOPED_TRACE(i);
    FwPackageEntry expected{};
    // Entries follow the 512-byte header 776 bytes apart, here at 512, 1288 and 2064. From index 3
    // on, the expected entry stays zero, so the reader has to clear the unused ones too.
    if (i < 3) std::memcpy(&expected, plain.data() + 512 + 776 * i, sizeof expected);
    EXPECT_EQ(0, std::memcmp(&entries_[i], &expected, sizeof expected));
  }
  // The images are where their descriptors say.
  EXPECT_EQ(std::string(entries_[1].modelCode, 6), "RV8390");
  const FwImageDescriptor& spi = entries_[1].images[2];
  EXPECT_EQ(spi.present, 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.get() + spi.offset, buffer_.get() + spi.offset + 77),
            Bytes(77, 3));
}

// The reader fills the file up to 512-byte steps with zeros and then deciphers: the filler
// comes out as what zeros decipher to, and the checksum counts it.
TEST_F(PackageReaderTest, PaddingIsZeroBeforeDeciphering) {
  const std::vector<uint8_t> zeros = DecipheredZeroBlock(kTestKey);
  uint8_t zerosSum = 0;
  for (uint8_t b : zeros) zerosSum ^= b;
  // If the eight bytes cancelled out under XOR, the checksum would be the same whether or not it
  // counted the padding, and the test would prove nothing.
  ASSERT_NE(zerosSum, 0) << "the test key must show which padding the checksum counted";

  PackageBuilder p;
  FillEntry(p.AddEntry(), "RV3481", 1);
  p.AddImage(0, 0, Bytes(1500, 9));
  // A multiple of the 8-byte cipher block but not of 512. The 120 bytes of padding make 15 blocks;
  // as that is an odd number, their XOR is that of one block and does not cancel.
  p.minimumSize = 5000;
  const std::vector<uint8_t> file = p.File(kTestKey);
  ASSERT_EQ(file.size(), 5000u);
  Write(file);

  ASSERT_EQ(Read(), FW_PACKAGE_OK);
  EXPECT_EQ(length_, 5120u);
  for (uint32_t at = 5000; at < 5120; at += 8) {
    SCOPED_TRACE(at);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.get() + at, buffer_.get() + at + 8), zeros);
  }
}

// Each malformed kind and the limits just inside them.
TEST_F(PackageReaderTest, MalformedPackagesAreRefused) {
  // One case: build fills the builder, then the two optional changes apply before and after
  // enciphering. A null function skips its step.
  struct Row {
    const char* name;
    std::function<void(PackageBuilder&)> build;
    std::function<void(std::vector<uint8_t>& plain)> changePlain;  // before enciphering
    std::function<void(std::vector<uint8_t>& file)> changeFile;    // after enciphering
    uint8_t result;
  };
  // Lays out 512 + 2 * 776 = 2064 bytes and a 2048-byte image, 4112 in all. The rows that flip a
  // bit at 2000 therefore hit the second entry, which starts at 1288.
  auto twoEntries = [](PackageBuilder& p) {
    FillEntry(p.AddEntry(), "RV3481", 2);
    FillEntry(p.AddEntry(), "RV3481", 2);
    p.AddImage(0, 0, Bytes(2048, 5));
  };
  // Writes the descriptor directly, with no image bytes behind it. The file ends at 4096, already
  // a whole step, so no padding blurs the limit: 4000 + 96 just fits and 4000 + 97 does not. In
  // the wrapping row, 0xFFFFFF00 + 0x200 comes to 0x100 in 32 bits, which would look in range.
  auto setImage = [](uint32_t offset, uint32_t length, uint8_t present) {
    // Captures by value, because the returned function runs after setImage's parameters are gone.
    return [=](PackageBuilder& p) {
      FwPackageEntry& e = p.AddEntry();
      FillEntry(e, "RV3481", 1);
      p.minimumSize = 4096;
      // The descriptor takes the length before the offset, the reverse of this lambda's
      // parameters.
      e.images[2] = FwImageDescriptor{length, offset, present, {}};
    };
  };
  // Sets only the count and writes no version texts, so counts above the limit can be tried. Wide
  // versions halve the limit, from 48 to 24.
  auto versions = [](uint16_t count, bool wide) {
    return [=](PackageBuilder& p) {
      FwPackageEntry& e = p.AddEntry();
      FillEntry(e, "RV3481", 0);
      e.versionCount = count;
      e.wideVersions = wide;
    };
  };
  const Row rows[] = {
      {"valid", twoEntries, nullptr, nullptr, FW_PACKAGE_OK},
      {"not enciphered", twoEntries, nullptr, nullptr, FW_PACKAGE_INVALID},
      {"wrong magic",
       [&](PackageBuilder& p) {
         twoEntries(p);
         p.magic = 0x75706B68;
       },
       nullptr, nullptr, FW_PACKAGE_INVALID},
      {"XOR sum not 0", twoEntries, [](std::vector<uint8_t>& f) { f[2000] ^= 0x40; }, nullptr,
       FW_PACKAGE_INVALID},
      {"XOR sum not 0 without the checksum flag",
       [&](PackageBuilder& p) {
         twoEntries(p);
         p.checksumFlag = 0;
       },
       [](std::vector<uint8_t>& f) { f[2000] ^= 0x40; }, nullptr, FW_PACKAGE_OK},
      {"size field too small",
       [&](PackageBuilder& p) {
         twoEntries(p);
         // Less than the 4112 bytes that twoEntries lays out.
         p.fileSizeField = 4088;
       },
       nullptr, nullptr, FW_PACKAGE_INVALID},
      {"truncated file", twoEntries, nullptr,
       [](std::vector<uint8_t>& f) { f.resize(f.size() - 8); }, FW_PACKAGE_INVALID},
      {"shorter than a header", [](PackageBuilder&) {}, nullptr,
       [](std::vector<uint8_t>& f) { f.resize(256); }, FW_PACKAGE_INVALID},
      {"48 entries",
       [](PackageBuilder& p) {
         for (int i = 0; i < 48; ++i) FillEntry(p.AddEntry(), "RV3481", 1);
       },
       nullptr, nullptr, FW_PACKAGE_OK},
      {"49 entries",
       [](PackageBuilder& p) {
         for (int i = 0; i < 49; ++i) FillEntry(p.AddEntry(), "RV3481", 1);
       },
       nullptr, nullptr, FW_PACKAGE_INVALID},
      {"entry count past the file's end",
       [](PackageBuilder& p) {
         FillEntry(p.AddEntry(), "RV3481", 1);
         FillEntry(p.AddEntry(), "RV3481", 1);
         // Three entries need 512 + 3 * 776 = 2840 bytes, while the two present end at 2064, which
         // pads to 2560. The third would end past even the padded file.
         p.entryCount = 3;
       },
       nullptr, nullptr, FW_PACKAGE_INVALID},
      {"48 narrow versions", versions(48, false), nullptr, nullptr, FW_PACKAGE_OK},
      {"49 narrow versions", versions(49, false), nullptr, nullptr, FW_PACKAGE_INVALID},
      {"24 wide versions", versions(24, true), nullptr, nullptr, FW_PACKAGE_OK},
      {"25 wide versions", versions(25, true), nullptr, nullptr, FW_PACKAGE_INVALID},
      {"image up to the file's end", setImage(4000, 96, 1), nullptr, nullptr, FW_PACKAGE_OK},
      {"image one byte past the end", setImage(4000, 97, 1), nullptr, nullptr, FW_PACKAGE_INVALID},
      {"image offset past the end", setImage(4097, 0, 1), nullptr, nullptr, FW_PACKAGE_INVALID},
      {"absent image with a length past the end", setImage(0, 5000, 0), nullptr, nullptr,
       FW_PACKAGE_INVALID},
      {"offset and length wrap 32 bits", setImage(0xFFFFFF00, 0x200, 1), nullptr, nullptr,
       FW_PACKAGE_INVALID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PackageBuilder p;
    row.build(p);
    std::vector<uint8_t> plain = p.Plain(kTestKey);
    if (row.changePlain) row.changePlain(plain);
    std::vector<uint8_t> file = plain;
    // The row is picked out by its name, so renaming it in the table would encipher it and turn it
    // into a valid package.
    if (std::string(row.name) != "not enciphered") {
      CDesCipher des;
      des.DesCryptBuffer(DES_ENCIPHER, file.data(), file.size(), file.data(), kTestKey);
    }
    if (row.changeFile) row.changeFile(file);
    Write(file);
    // Drops the buffer of the row before, which would otherwise hide whether this call handed one
    // out.
    buffer_.reset();
    EXPECT_EQ(Read(), row.result);
    EXPECT_EQ(!!buffer_, row.result == FW_PACKAGE_OK);
  }
}

TEST_F(PackageReaderTest, MissingFileGivesTwo) {
  EXPECT_EQ(Read(), FW_PACKAGE_NO_OPEN);
  EXPECT_FALSE(buffer_);
}

// A file of 4 GiB cannot be rounded up to whole steps in 32 bits: refused before reading.
TEST_F(PackageReaderTest, FileTooLargeToRoundIsRefused) {
  // The low 32 bits of this size are 0, so the size has to be judged in 64 bits.
  SetFileSize(Path(), 0x100000000ull);
  EXPECT_EQ(Read(), FW_PACKAGE_INVALID);
  EXPECT_FALSE(buffer_);
}

// The device I/O of the machine, with reads that stop short (the file shrank after it was
// opened).
class ShortReadIo : public platform::DeviceIo {
 public:
  // Keeps only a reference, so the inner device I/O must outlive this object.
  explicit ShortReadIo(platform::DeviceIo& inner) : inner_(inner) {}
  platform::Handle Open(const wchar_t* p, uint32_t a, uint32_t s, uint32_t c, uint32_t f) override {
    return inner_.Open(p, a, s, c, f);
  }
  bool Close(platform::Handle h) override { return inner_.Close(h); }
  bool Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t outSize, uint32_t* returned) override {
    return inner_.Control(h, code, in, inSize, out, outSize, returned);
  }
  bool Read(platform::Handle h, void* buffer, uint32_t size, uint32_t* done) override {
    // Still returns the inner result, so only the count in done shows the shortfall: a request for
    // 512 bytes gets at most 412. Requests of 100 bytes or fewer become 0, as the unsigned
    // subtraction would wrap.
    return inner_.Read(h, buffer, size > 100 ? size - 100 : 0, done);
  }
  bool Write(platform::Handle h, const void* b, uint32_t size, uint32_t* done) override {
    return inner_.Write(h, b, size, done);
  }
  bool Seek(platform::Handle h, int64_t d, int64_t* p, uint32_t m) override {
    return inner_.Seek(h, d, p, m);
  }
  void Sleep(uint32_t ms) override { inner_.Sleep(ms); }
  platform::LocalTime Now() override { return inner_.Now(); }
  int64_t UnixTime() override { return inner_.UnixTime(); }
  void DebugOutput(const char* t) override { inner_.DebugOutput(t); }
  void DebugOutput(const wchar_t* t) override { inner_.DebugOutput(t); }
  void ModulePath(wchar_t* p, uint32_t c) override { inner_.ModulePath(p, c); }
  bool VolumeNameOfMountPoint(const wchar_t* m, wchar_t* n, uint32_t c) override {
    return inner_.VolumeNameOfMountPoint(m, n, c);
  }
  bool DeleteMountPoint(const wchar_t* m) override { return inner_.DeleteMountPoint(m); }
  bool SetMountPoint(const wchar_t* m, const wchar_t* v) override {
    return inner_.SetMountPoint(m, v);
  }

 private:
  platform::DeviceIo& inner_;
};

TEST_F(PackageReaderTest, FileThatCannotBeReadWholeGivesThree) {
  PackageBuilder p;
  FillEntry(p.AddEntry(), "RV3481", 1);
  Write(p.File(kTestKey));
  ShortReadIo shortReads(*io_);
  // shortReads lives on this test's stack, so the previous device I/O must be back before the test
  // returns. No ASSERT may stand between the two installs, since it would leave early.
  platform::DeviceIo* previous = platform::InstallDeviceIo(&shortReads);
  uint8_t result = Read();
  platform::InstallDeviceIo(previous);
  EXPECT_EQ(result, FW_PACKAGE_NO_READ);
  EXPECT_FALSE(buffer_);
}

// Without the package key nothing is read; the debug output names the key, never a value.
TEST_F(PackageReaderTest, MissingKeyIsNamedAndRefused) {
  PackageBuilder p;
  FillEntry(p.AddEntry(), "RV3481", 1);
  Write(p.File(kTestKey));
  // Another key is present, so the settings text is readable and only the package key is absent
  // from it.
  UseDeviceKeysText("RV3481 = 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n");
  EXPECT_EQ(Read(), FW_PACKAGE_INVALID);
  EXPECT_FALSE(buffer_);
  std::vector<std::string> lines = io_->DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"PackageDes\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("00 11"), std::string::npos) << lines[0];

  // A key of the wrong length is missing too.
  UseDeviceKeysText("PackageDes = 13 34 57 79 9B BC DF\n");
  EXPECT_EQ(Read(), FW_PACKAGE_INVALID);
  std::vector<uint8_t> tail(100, 0x5A);
  // 100 bytes hold no whole 512-byte step, so false here comes from the missing key and not from
  // the data.
  EXPECT_FALSE(DecipherFwPackage(tail.data(), tail.size()));
  EXPECT_EQ(tail, std::vector<uint8_t>(100, 0x5A));
  for (const std::string& line : io_->DebugLines())
    EXPECT_EQ(line.find("13 34"), std::string::npos) << line;
}

// Deciphering works in whole 512-byte steps; a shorter tail is left as it is.
TEST_F(PackageReaderTest, DecipherLeavesAShortTail) {
  std::vector<uint8_t> plain = Bytes(1024, 7);
  std::vector<uint8_t> buffer = plain;
  CDesCipher des;
  des.DesCryptBuffer(DES_ENCIPHER, buffer.data(), 1024, buffer.data(), kTestKey);
  std::vector<uint8_t> tailBytes(buffer.begin() + 512, buffer.begin() + 1000);
  // 1000 bytes hold one whole step; the other 488 stay enciphered, though the buffer goes on to
  // 1024.
  ASSERT_TRUE(DecipherFwPackage(buffer.data(), 1000));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512),
            std::vector<uint8_t>(plain.begin(), plain.begin() + 512));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.begin() + 1000), tailBytes);
}

}  // namespace
