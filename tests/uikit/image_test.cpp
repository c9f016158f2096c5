// Picture decoding (PNG of every standard kind, BMP) checked against the tests' own writers,
// damaged files refused without reading past their end, drawing with parts, corners and fade,
// and pictures of the skin drawn by controls.
#include "uikit/image.h"

#include <windows.h>
// COM streams first, then GDI+.
#include <objidl.h>
// GDI+ itself.
#include <gdiplus.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/uikit/guarded_buffer.h"
#include "tests/uikit/kit_window.h"
#include "tests/uikit/png_builder.h"
#include "tests/uikit/zip_writer.h"
#include "uikit/skin_store.h"

namespace {

using uikit::DecodedPixels;
using uikit::ImageResult;
using uikit_test::PngChunk;
using uikit_test::PngPicture;

// The name is found by the numeric value of the result, so this table has to keep the order of
// ImageResult; a new enumerator needs its name at the same position.
const char* ResultName(ImageResult r) {
  static const char* const kNames[] = {"Ok",       "UnknownFormat", "Truncated",
                                       "BadCrc",   "Malformed",     "Unsupported",
                                       "TooLarge", "CorruptData",   "DecoderFailed"};
  return kNames[static_cast<int>(r)];
}

// Digits are filled from the right, one nibble per step, and the text keeps its leading zeros:
// 0xFF gives "000000FF". Comparing such texts makes a failed check print the colours in
// hexadecimal.
std::string Hex(uint32_t v) {
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) text[i] = "0123456789ABCDEF"[v & 0xF];
  return text;
}

// The decoder sees a copy that ends at a no-access page, so reading one byte too many faults
// inside the test. The copy is freed on return; what the caller examines is the result and the
// pixels stored in out.
ImageResult DecodeGuarded(const std::vector<uint8_t>& bytes,
                          ImageResult (*decode)(const uint8_t*, size_t, DecodedPixels&),
                          DecodedPixels& out) {
  uikit_test::GuardedBuffer guarded(bytes);
  return decode(guarded.data(), guarded.size(), out);
}

// Samples that cover the range of each channel, with some repetition for the filters.
PngPicture MakePicture(uint8_t colorType, uint8_t depth, uint32_t width, uint32_t height,
                       bool interlaced) {
  PngPicture p;
  p.width = width;
  p.height = height;
  p.colorType = colorType;
  p.depth = depth;
  p.interlaced = interlaced;
  // The number of values a sample can take. The remainder by it keeps samples in range: at depth
  // 8, pixel (1, 0) has 1237 % 256 = 213 in its first channel.
  const uint32_t levels = depth == 16 ? 65536u : (1u << depth);
  if (colorType == 3) {
    // Depths 1 and 2 have room for 2 and 4 entries, the deeper ones get 7. The casts wrap large
    // values: entry 6 has blue 6 * 90 = 540, stored as 28.
    const uint32_t entries = std::min<uint32_t>(levels, 7);
    for (uint32_t i = 0; i < entries; ++i) {
      p.palette.push_back({static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 20),
                           static_cast<uint8_t>(i * 90)});
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Four slots are filled whatever the colour type; gray or palette pictures use just the
      // first. For a palette, the value is an index reduced by the palette size, so it stays
      // valid.
      std::array<uint16_t, 4> s = {0, 0, 0, 0};
      for (int c = 0; c < 4; ++c) {
        const uint32_t v = x * 1237u + y * 4567u + c * 891u + x * y * 31u;
        s[c] = static_cast<uint16_t>(colorType == 3 ? (x + 2 * y) % p.palette.size() : v % levels);
      }
      // Pixels are stored row by row, so pixel (x, y) is at y * width + x. PutKey and the damaged
      // palette case rely on this order.
      p.samples.push_back(s);
    }
  }
  return p;
}

// Each channel of the key is written as two bytes, high byte first, even for 8-bit samples, as the
// tRNS chunk wants it: gray 213 becomes 0, 213. The picture must be at least 2 pixels wide, or
// sample 1 would belong to another row.
void PutKey(PngPicture& p, int channels) {
  // The samples of pixel (1, 0) become the transparent key.
  const auto& s = p.samples[1];
  for (int c = 0; c < channels; ++c) {
    p.transparency.push_back(static_cast<uint8_t>(s[c] >> 8));
    p.transparency.push_back(static_cast<uint8_t>(s[c]));
  }
}

// One row of the table below. The transparency flag means alpha values for palette entries when
// colorType is 3, and a transparent key colour otherwise.
struct PngKind {
  const char* what;
  uint8_t colorType;
  uint8_t depth;
  uint32_t width, height;
  bool interlaced;
  bool transparency;
};

// Sizes matter here as much as formats. A row of 13 one-bit samples uses 5 bits of its second
// byte, and an interlaced 3x2 picture has pixels in passes 1, 4, 6 and 7 while the other three are
// empty and take no bytes.
const PngKind kPngKinds[] = {
    {"gray 1-bit, row ends inside a byte", 0, 1, 13, 5, false, false},
    {"gray 2-bit", 0, 2, 7, 4, false, false},
    {"gray 4-bit", 0, 4, 5, 3, false, false},
    {"gray 8-bit", 0, 8, 6, 6, false, false},
    {"gray 16-bit", 0, 16, 4, 3, false, false},
    {"gray 8-bit with a transparent key", 0, 8, 6, 3, false, true},
    {"gray 16-bit with a transparent key", 0, 16, 4, 3, false, true},
    {"truecolour 8-bit", 2, 8, 5, 4, false, false},
    {"truecolour 16-bit", 2, 16, 3, 3, false, false},
    {"truecolour 8-bit with a transparent key", 2, 8, 5, 4, false, true},
    {"truecolour 16-bit with a transparent key", 2, 16, 3, 3, false, true},
    {"palette 1-bit", 3, 1, 11, 3, false, false},
    {"palette 2-bit", 3, 2, 6, 3, false, false},
    {"palette 4-bit with alpha for some entries", 3, 4, 5, 4, false, true},
    {"palette 8-bit with alpha for some entries", 3, 8, 4, 4, false, true},
    {"gray and alpha 8-bit", 4, 8, 5, 3, false, false},
    {"gray and alpha 16-bit", 4, 16, 3, 3, false, false},
    {"truecolour and alpha 8-bit", 6, 8, 5, 5, false, false},
    {"truecolour and alpha 16-bit", 6, 16, 3, 4, false, false},
    {"interlaced 1x1 (six empty passes)", 6, 8, 1, 1, true, false},
    {"interlaced 3x2", 2, 8, 3, 2, true, false},
    {"interlaced gray 1-bit 13x9", 0, 1, 13, 9, true, false},
    {"interlaced palette 4-bit 10x10", 3, 4, 10, 10, true, true},
    {"interlaced truecolour and alpha 16-bit 9x9", 6, 16, 9, 9, true, false},
};

// Each picture goes through the tests' encoder and the kit's decoder, and the result is compared
// with what ExpectedPixel derives from the samples. The ASSERTs on result and size come before the
// pixel loop because the loop indexes out.pixels by the expected size.
TEST(PngDecoding, EveryStandardKindDecodesToThePixelsWritten) {
  for (const PngKind& kind : kPngKinds) {
    SCOPED_TRACE(kind.what);
    PngPicture picture =
        MakePicture(kind.colorType, kind.depth, kind.width, kind.height, kind.interlaced);
    if (kind.transparency && kind.colorType == 3) {
      // Entries 0 to 2 get these alpha values; the entries after them have none and count as
      // opaque under the PNG rules.
      picture.transparency = {0, 128, 255};  // fewer entries than the palette
    } else if (kind.transparency) {
      // The key has one value per colour channel: three for truecolour, one for gray.
      PutKey(picture, kind.colorType == 2 ? 3 : 1);
    }
    DecodedPixels out;
    const ImageResult r = DecodeGuarded(uikit_test::EncodePng(picture), uikit::DecodePng, out);
    ASSERT_EQ(r, ImageResult::kOk) << ResultName(r);
    ASSERT_EQ(out.width, kind.width);
    ASSERT_EQ(out.height, kind.height);
    int wrong = 0;
    for (uint32_t y = 0; y < kind.height; ++y) {
      for (uint32_t x = 0; x < kind.width; ++x) {
        const uint32_t expected = uikit_test::ExpectedPixel(picture, x, y);
        const uint32_t got = out.pixels[y * kind.width + x];
        // The counter goes up for each differing pixel, but only the first three are printed, so a
        // wholly wrong picture doesn't flood the log. The check after the loops reports the total.
        if (got != expected && wrong++ < 3) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << Hex(got) << ", expected "
                        << Hex(expected);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A valid picture to damage.
PngPicture Base() { return MakePicture(6, 8, 4, 4, false); }

// The damage cases address these chunks by position: IHDR is chunk 0, IDAT chunk 1 and IEND the
// last one. In an indexed picture the palette is chunk 1 instead.
std::vector<PngChunk> BaseChunks() { return uikit_test::PngChunks(Base()); }

// The offset counts within the IHDR data: 8 is the bit depth, 9 the colour type, 10 the
// compression method and 12 the interlace method.
std::vector<PngChunk> WithHeaderByte(size_t offset, uint8_t value) {
  std::vector<PngChunk> chunks = BaseChunks();
  chunks[0].data[offset] = value;
  return chunks;
}

// Width goes to bytes 0 to 3 and height to bytes 4 to 7, high byte first: 20000 is written as 00
// 00 4E 20. The IDAT still holds a 4x4 picture, so the case is about what the header claims.
std::vector<PngChunk> WithSize(uint32_t width, uint32_t height) {
  std::vector<PngChunk> chunks = BaseChunks();
  for (int i = 0; i < 4; ++i) {
    chunks[0].data[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    chunks[0].data[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  return chunks;
}

// The rows are given raw, filter bytes included, and compressed afresh. The compressed stream is
// therefore well formed and the fault lies in the rows alone.
std::vector<PngChunk> WithScanlines(std::vector<uint8_t> scanlines) {
  std::vector<PngChunk> chunks = BaseChunks();
  chunks[1].data = uikit_test::ZlibCompress(scanlines);
  return chunks;
}

// The new chunk goes in front of the one now at this position, so 0 puts it before IHDR and 1
// right after it. The default argument builds a new set of chunks for each call.
std::vector<PngChunk> Inserted(size_t at, PngChunk chunk,
                               std::vector<PngChunk> chunks = BaseChunks()) {
  chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(at), std::move(chunk));
  return chunks;
}

TEST(PngDecoding, DamagedFilesAreRefused) {
  const std::vector<uint8_t> scanlines = uikit_test::PngScanlines(Base());
  // The base picture has 4 rows and no interlacing. A row is one filter byte and 4 pixels of 4
  // bytes, 17 bytes, so the whole is 68 bytes and offset 17 is the filter byte of the second row.
  const size_t row = scanlines.size() / 4;
  PngPicture indexed = MakePicture(3, 8, 4, 4, false);
  struct Case {
    const char* what;
    // The bytes are built when the loop reaches the case, under its SCOPED_TRACE, so a failure
    // while building also carries the case's name.
    std::function<std::vector<uint8_t>()> make;
    ImageResult result;
  };
  auto chunks = [](std::vector<PngChunk> c) { return uikit_test::AssemblePng(c); };
  const Case cases[] = {
      {"another signature",
       [&] {
         auto b = chunks(BaseChunks());
         // Byte 1 of the signature is the P of PNG; the rest of the file stays valid.
         b[1] = 'Q';
         return b;
       },
       ImageResult::kUnknownFormat},
      {"bad CRC of IHDR",
       [&] {
         auto c = BaseChunks();
         c[0].badCrc = true;
         return chunks(c);
       },
       ImageResult::kBadCrc},
      {"bad CRC of IDAT",
       [&] {
         auto c = BaseChunks();
         c[1].badCrc = true;
         return chunks(c);
       },
       ImageResult::kBadCrc},
      {"IHDR of 12 bytes",
       [&] {
         auto c = BaseChunks();
         c[0].data.pop_back();
         return chunks(c);
       },
       ImageResult::kMalformed},
      {"first chunk not IHDR",
       [&] {
         return chunks(Inserted(0, {"teXt", {'a'}}));
       },
       ImageResult::kMalformed},
      {"width 0", [&] { return chunks(WithSize(0, 4)); }, ImageResult::kMalformed},
      {"truecolour of depth 4", [&] { return chunks(WithHeaderByte(8, 4)); },
       ImageResult::kMalformed},
      {"colour type 5", [&] { return chunks(WithHeaderByte(9, 5)); }, ImageResult::kMalformed},
      {"interlace method 2", [&] { return chunks(WithHeaderByte(12, 2)); },
       ImageResult::kMalformed},
      {"compression method 1", [&] { return chunks(WithHeaderByte(10, 1)); },
       ImageResult::kMalformed},
      {"wider than the kit takes", [&] { return chunks(WithSize(20000, 4)); },
       ImageResult::kTooLarge},
      {"more pixels than the kit takes", [&] { return chunks(WithSize(10000, 10000)); },
       ImageResult::kTooLarge},
      {"a row short",
       [&] {
         // Three rows, 51 bytes, remain while the header still announces four.
         return chunks(
             WithScanlines({scanlines.begin(), scanlines.end() - static_cast<ptrdiff_t>(row)}));
       },
       ImageResult::kCorruptData},
      {"a row too many",
       [&] {
         auto more = scanlines;
         // A fifth row brings the data to 85 bytes. Surplus rows have to be refused as well, not
         // silently dropped.
         more.insert(more.end(), scanlines.begin(),
                     scanlines.begin() + static_cast<ptrdiff_t>(row));
         return chunks(WithScanlines(more));
       },
       ImageResult::kCorruptData},
      {"filter type 5",
       [&] {
         auto bad = scanlines;
         // PNG defines filter types 0 to 4, so 5 is the first value outside the range.
         bad[row] = 5;
         return chunks(WithScanlines(bad));
       },
       ImageResult::kCorruptData},
      {"damaged deflate data",
       [&] {
         auto c = BaseChunks();
         // The first two bytes are the zlib header and stay as they are, so the error arises in
         // the compressed data behind it.
         for (size_t i = 2; i < c[1].data.size(); ++i) c[1].data[i] ^= 0x5A;
         return chunks(c);
       },
       ImageResult::kCorruptData},
      {"palette index past the palette",
       [&] {
         PngPicture p = indexed;
         // Sample 5 is pixel (1, 1). The palette has 7 entries, so index 7 is the first one
         // outside it and still fits into 8 bits.
         p.samples[5][0] = static_cast<uint16_t>(p.palette.size());
         return uikit_test::EncodePng(p);
       },
       ImageResult::kMalformed},
      {"indexed without palette",
       [&] {
         PngPicture p = indexed;
         p.palette.clear();
         auto c = uikit_test::PngChunks(p);
         return chunks(c);
       },
       ImageResult::kMalformed},
      {"palette of 0 entries",
       [&] {
         auto c = uikit_test::PngChunks(indexed);
         // The palette chunk stays in the file with length 0, which is a different fault from
         // having no palette.
         c[1].data.clear();
         return chunks(c);
       },
       ImageResult::kMalformed},
      {"palette length not a multiple of 3",
       [&] {
         auto c = uikit_test::PngChunks(indexed);
         // Seven entries take 21 bytes; with 20, the last entry lacks its blue.
         c[1].data.pop_back();
         return chunks(c);
       },
       ImageResult::kMalformed},
      {"tRNS longer than the palette",
       [&] {
         PngPicture p = indexed;
         // Eight alpha values for seven entries: one too many is enough to refuse the file.
         p.transparency.assign(p.palette.size() + 1, 9);
         return uikit_test::EncodePng(p);
       },
       ImageResult::kMalformed},
      {"tRNS in a picture with alpha",
       [&] {
         // Colour type 6 carries alpha in its pixels, and PNG does not allow a tRNS chunk beside
         // it.
         return chunks(Inserted(1, {"tRNS", {0, 1}}));
       },
       ImageResult::kMalformed},
      {"no IEND",
       [&] {
         auto c = BaseChunks();
         c.pop_back();
         return chunks(c);
       },
       ImageResult::kTruncated},
      {"chunk length past the end",
       [&] {
         auto b = chunks(BaseChunks());
         // The length field is the four bytes after the 8-byte signature, high byte first. Its low
         // byte changes from 13 to 240, which reaches beyond this small file.
         b[8 + 3] = 0xF0;  // IHDR length low byte
         return b;
       },
       ImageResult::kTruncated},
      {"an unknown critical chunk",
       [&] {
         // An upper-case first letter marks a chunk as critical, so a decoder that doesn't know it
         // may not skip it. The lower-case gAMA in the next test is ancillary and is passed over.
         return chunks(Inserted(1, {"ABCD", {1, 2}}));
       },
       ImageResult::kUnsupported},
      {"IDAT chunks with another chunk between them",
       [&] {
         auto c = BaseChunks();
         // A copy is needed because the assign below overwrites the vector that both pieces are
         // cut from. The inserts then give IDAT, teXt, IDAT, whereas PNG wants the IDAT chunks to
         // follow one another directly.
         const auto data = c[1].data;
         c[1].data.assign(data.begin(), data.begin() + 5);
         c.insert(c.begin() + 2, {"teXt", {'x'}});
         c.insert(c.begin() + 3, {"IDAT", {data.begin() + 5, data.end()}});
         return chunks(c);
       },
       ImageResult::kMalformed},
      {"no IDAT",
       [&] {
         auto c = BaseChunks();
         c.erase(c.begin() + 1);
         return chunks(c);
       },
       ImageResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPixels out;
    const ImageResult r = DecodeGuarded(c.make(), uikit::DecodePng, out);
    EXPECT_EQ(r, c.result) << ResultName(r);
    // A refused file must not leave a partly decoded picture behind.
    EXPECT_TRUE(out.pixels.empty());
  }
}

// The IDAT pieces are neighbours here, so they form one stream, even though the first ends after 3
// bytes, just behind the zlib header. The gAMA chunk is inserted last because it shifts the
// positions of the chunks after it. Pixel 5 of the 4-wide picture is (1, 1).
TEST(PngDecoding, SplitDataAndAncillaryChunksAreTaken) {
  auto c = BaseChunks();
  const auto data = c[1].data;
  c[1].data.assign(data.begin(), data.begin() + 3);
  c.insert(c.begin() + 2, {"IDAT", {data.begin() + 3, data.end()}});
  c.insert(c.begin() + 1, {"gAMA", {0, 0, 0xB1, 0x8F}});
  DecodedPixels out;
  EXPECT_EQ(DecodeGuarded(uikit_test::AssemblePng(c), uikit::DecodePng, out), ImageResult::kOk);
  EXPECT_EQ(out.pixels[5], uikit_test::ExpectedPixel(Base(), 1, 1));
}

// Lengths run from 0 to one byte less than the file. The reason for refusal depends on where the
// cut falls, so the test asks only that the result is not kOk; the guard page catches reads beyond
// the cut.
TEST(PngDecoding, EveryCutShortFileIsRefusedWithoutReadingPastItsEnd) {
  const std::vector<uint8_t> whole = uikit_test::EncodePng(MakePicture(3, 4, 5, 4, true));
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    DecodedPixels out;
    const ImageResult r = DecodeGuarded(
        {whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length)}, uikit::DecodePng, out);
    EXPECT_NE(r, ImageResult::kOk);
  }
}

// The tests' BMP writer: BITMAPFILEHEADER and BITMAPINFOHEADER field by field.
struct BmpLayout {
  int32_t width = 0;
  int32_t height = 0;  // negative: rows top to bottom
  uint16_t bitCount = 24;
  // 0 is uncompressed, 1 is 8-bit run-length and 3 means that the masks follow the header.
  // WriteBmp only records the number; it stores the pixels uncompressed in each case.
  uint32_t compression = 0;
  std::vector<uint32_t> palette;            // 0x00RRGGBB
  std::vector<uint32_t> masks;              // red, green, blue (BI_BITFIELDS)
  // Called with y counted from the top of the picture, whichever order the rows are stored in.
  std::function<uint32_t(int, int)> pixel;  // the stored value: index or packed pixel
};

// Writes the low bytes of the value, lowest first: 0x1234 in 2 bytes becomes 34 12.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The order is file header, info header, masks, palette, rows. There is no check that the fields
// fit together, which lets the refusal test write a palette too large for its bit count.
std::vector<uint8_t> WriteBmp(const BmpLayout& s) {
  const int rows = s.height < 0 ? -s.height : s.height;
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes of which 3 are padding.
  const size_t stride = ((static_cast<size_t>(s.width) * s.bitCount + 31) / 32) * 4;
  // The pixels start after the 54 bytes of headers and 4 bytes per mask or palette entry: 82 with
  // seven colours, 66 with three masks.
  const uint32_t offset =
      static_cast<uint32_t>(14 + 40 + 4 * s.masks.size() + 4 * s.palette.size());
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  PutLe(out, static_cast<uint32_t>(offset + stride * rows), 4);
  PutLe(out, 0, 4);
  PutLe(out, offset, 4);
  PutLe(out, 40, 4);
  PutLe(out, static_cast<uint32_t>(s.width), 4);
  // The cast keeps the bit pattern of a negative height, and that sign is what tells a reader that
  // the rows run from top to bottom.
  PutLe(out, static_cast<uint32_t>(s.height), 4);
  PutLe(out, 1, 2);
  PutLe(out, s.bitCount, 2);
  PutLe(out, s.compression, 4);
  PutLe(out, 0, 4);
  PutLe(out, 2835, 4);
  PutLe(out, 2835, 4);
  PutLe(out, static_cast<uint32_t>(s.palette.size()), 4);
  PutLe(out, 0, 4);
  for (uint32_t m : s.masks) PutLe(out, m, 4);
  for (uint32_t c : s.palette) PutLe(out, c, 4);  // B, G, R, 0
  for (int stored = 0; stored < rows; ++stored) {
    // With a positive height the bottom row is stored first: of 2 rows, stored row 0 is y = 1.
    const int y = s.height < 0 ? stored : rows - 1 - stored;
    // Starting from zeros gives clean padding and is required by the |= below, which merges
    // several pixels into one byte.
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < s.width; ++x) {
      const uint32_t v = s.pixel(x, y);
      if (s.bitCount < 8) {
        const int bit = x * s.bitCount;
        // The leftmost pixel takes the highest bits. At 4 bits, x = 0 is shifted by 4 and x = 1 by
        // 0; at 1 bit, x = 8 lands in byte 1 with a shift of 7.
        line[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bitCount - bit % 8));
      } else {
        for (int b = 0; b < s.bitCount / 8; ++b)
          line[x * (s.bitCount / 8) + b] = static_cast<uint8_t>(v >> (8 * b));
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

// The expected colours come from the same lambdas that supply the stored values, so the comparison
// is exact. Seven palette colours are fewer than 4 or 8 bits could address, so the decoder has to
// go by the count in the header.
TEST(BmpDecoding, BitDepthsAndRowOrdersDecodeToThePixelsWritten) {
  const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF,
                                         0x808080, 0xFFFFFF, 0x123456};
  auto index = [](int x, int y) { return static_cast<uint32_t>((x + 3 * y) % 7); };
  auto index1 = [](int x, int y) { return static_cast<uint32_t>((x + y) % 2); };
  auto rgb = [](int x, int y) { return static_cast<uint32_t>(0x102030 * (x + 1) + 0x050301 * y); };
  struct Case {
    const char* what;
    BmpLayout layout;
    // Colour is scaled by alpha: stored 0x80FF0000 is expected as 0x80800000, since 255 * 128 /
    // 255 = 128. If the alpha bytes are zero throughout, as in 0x00336699, the picture is expected
    // opaque, not invisible.
    std::function<uint32_t(int, int)> expected;  // 0xAARRGGBB, premultiplied
  };
  auto opaque = [](uint32_t rgb) { return 0xFF000000u | (rgb & 0xFFFFFF); };
  // Stretches 0 to 31 over 0 to 255, rounding down: 1 becomes 8 and 31 becomes 255. The decoder
  // has to round the same way, as no tolerance is given; six-bit green works alike, with 1
  // becoming 4.
  auto expand5 = [](uint32_t v) { return v * 255u / 31u; };
  auto expand6 = [](uint32_t v) { return v * 255u / 63u; };
  const Case cases[] = {
      {"24-bit, rows bottom up, padded",
       {3, 2, 24, 0, {}, {}, rgb},
       [&](int x, int y) { return opaque(rgb(x, y)); }},
      {"24-bit, rows top down",
       {3, -2, 24, 0, {}, {}, rgb},
       [&](int x, int y) { return opaque(rgb(x, y)); }},
      {"8-bit palette",
       {5, 3, 8, 0, palette, {}, index},
       [&](int x, int y) { return opaque(palette[index(x, y)]); }},
      {"4-bit palette",
       {5, 3, 4, 0, palette, {}, index},
       [&](int x, int y) { return opaque(palette[index(x, y)]); }},
      {"1-bit palette",
       {9, 2, 1, 0, {0x000000, 0xFFFFFF}, {}, index1},
       [&](int x, int y) { return index1(x, y) ? 0xFFFFFFFFu : 0xFF000000u; }},
      {"16-bit 5-5-5",
       {4,
        2,
        16,
        0,
        {},
        {},
        [](int x, int y) { return static_cast<uint32_t>((x << 10) | (y << 5) | 31); }},
       [&](int x, int y) { return 0xFF000000u | (expand5(x) << 16) | (expand5(y) << 8) | 255u; }},
      {"16-bit 5-6-5 bit fields",
       {4,
        2,
        16,
        3,
        {},
        {0xF800, 0x07E0, 0x001F},
        [](int x, int y) { return static_cast<uint32_t>((x << 11) | (y << 5) | 1); }},
       [&](int x, int y) {
         return 0xFF000000u | (expand5(x) << 16) | (expand6(y) << 8) | expand5(1);
       }},
      {"32-bit with alpha",
       {2,
        2,
        32,
        0,
        {},
        {},
        [](int x, int y) { return x == 0 && y == 0 ? 0x80FF0000u : 0xFF00FF00u; }},
       [](int x, int y) { return x == 0 && y == 0 ? 0x80800000u : 0xFF00FF00u; }},
      {"32-bit without alpha bytes: opaque",
       {2, 2, 32, 0, {}, {}, [](int, int) { return 0x00336699u; }},
       [](int, int) { return 0xFF336699u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPixels out;
    const ImageResult r = DecodeGuarded(WriteBmp(c.layout), uikit::DecodeBmp, out);
    ASSERT_EQ(r, ImageResult::kOk) << ResultName(r);
    // The decoder reports a positive height for top-down files too, so the sign is dropped before
    // comparing.
    const int width = c.layout.width, height = std::abs(c.layout.height);
    ASSERT_EQ(out.width, static_cast<uint32_t>(width));
    ASSERT_EQ(out.height, static_cast<uint32_t>(height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        EXPECT_EQ(Hex(out.pixels[y * width + x]), Hex(c.expected(x, y))) << x << "," << y;
      }
    }
  }
}

TEST(BmpDecoding, DamagedAndUnsupportedFilesAreRefused) {
  auto rgb = [](int x, int) { return static_cast<uint32_t>(x * 0x111111); };
  const std::vector<uint8_t> valid = WriteBmp({3, 2, 24, 0, {}, {}, rgb});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ImageResult result;
  };
  // Overwrites a little-endian header field in a copy of the valid file. The offsets count from
  // the file's start: 10 is the position of the pixels, 14 the info header's size, 18 the width
  // and 28 the bits per pixel.
  auto patched = [&](size_t offset, uint32_t value, int bytes) {
    std::vector<uint8_t> b = valid;
    for (int i = 0; i < bytes; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  const Case cases[] = {
      {"run-length compression",
       WriteBmp({4, 2, 8, 1, {0, 0xFFFFFF}, {}, [](int, int) { return 0u; }}),
       ImageResult::kUnsupported},
      {"7 bits per pixel", patched(28, 7, 2), ImageResult::kMalformed},
      {"width 0", patched(18, 0, 4), ImageResult::kMalformed},
      {"palette larger than the bit count allows",
       WriteBmp({2, 2, 1, 0, {0, 1, 2}, {}, [](int, int) { return 0u; }}), ImageResult::kMalformed},
      {"pixel data offset past the end", patched(10, 0x10000, 4), ImageResult::kTruncated},
      {"header size of 20", patched(14, 20, 4), ImageResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPixels out;
    const ImageResult r = DecodeGuarded(c.bytes, uikit::DecodeBmp, out);
    EXPECT_EQ(r, c.result) << ResultName(r);
  }
  // The valid file has 54 bytes of headers and two rows of 12, so lengths 0 to 77 are tried and
  // the complete 78 bytes are not.
  for (size_t length = 0; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    DecodedPixels out;
    EXPECT_NE(DecodeGuarded({valid.begin(), valid.begin() + static_cast<ptrdiff_t>(length)},
                            uikit::DecodeBmp, out),
              ImageResult::kOk);
  }
}

TEST(ImageFormats, TheSignatureChoosesTheDecoder) {
  DecodedPixels out;
  const std::vector<uint8_t> png = uikit_test::EncodePng(Base());
  EXPECT_EQ(uikit::DecodeImage(png.data(), png.size(), out), ImageResult::kOk);
  const std::vector<uint8_t> bmp = WriteBmp({1, 1, 24, 0, {}, {}, [](int, int) { return 0u; }});
  EXPECT_EQ(uikit::DecodeImage(bmp.data(), bmp.size(), out), ImageResult::kOk);
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(uikit::DecodeImage(gif, sizeof(gif), out), ImageResult::kUnknownFormat);
  // Empty input has to be answered as an unknown format without touching the null pointer.
  EXPECT_EQ(uikit::DecodeImage(nullptr, 0, out), ImageResult::kUnknownFormat);
  // Preset to kOk so that the check below proves that Decode stored its reason.
  ImageResult why = ImageResult::kOk;
  EXPECT_EQ(uikit::Image::Decode(gif, sizeof(gif), &why), nullptr);
  EXPECT_EQ(why, ImageResult::kUnknownFormat);
}

// A JPEG made by GDI+'s own encoder (when the system has one) decodes through GDI+.
TEST(ImageFormats, JpegDecodesThroughGdiPlus) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  // GDI+ uses this memory directly rather than copying it, so the vector has to outlive the
  // bitmap. The stride of 64 is 16 pixels of 4 bytes.
  std::vector<uint32_t> source(16 * 8, 0xFF2080C0u);
  Gdiplus::GpBitmap* bitmap = nullptr;
  ASSERT_EQ(Gdiplus::DllExports::GdipCreateBitmapFromScan0(
                16, 8, 64, PixelFormat32bppARGB, reinterpret_cast<BYTE*>(source.data()), &bitmap),
            Gdiplus::Ok);
  // The JPEG encoder's class id.
  const CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  IStream* stream = nullptr;
  // TRUE ties the memory block to the stream, so releasing the stream frees it.
  ASSERT_TRUE(SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)));
  const Gdiplus::Status saved =
      Gdiplus::DllExports::GdipSaveImageToStream(bitmap, stream, &jpeg, nullptr);
  Gdiplus::DllExports::GdipDisposeImage(bitmap);
  std::vector<uint8_t> bytes;
  if (saved == Gdiplus::Ok) {
    ULARGE_INTEGER end = {};
    stream->Seek({}, STREAM_SEEK_END, &end);
    // Seeking to the end gave the size; without going back to the start, Read would find nothing
    // left.
    stream->Seek({}, STREAM_SEEK_SET, nullptr);
    bytes.resize(static_cast<size_t>(end.QuadPart));
    ULONG read = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  }
  stream->Release();
  // GDI+ objects must be gone before the shutdown, hence the bitmap is disposed of first.
  // DecodeImage below runs without this session.
  Gdiplus::GdiplusShutdown(token);
  // The skip waits until here because it leaves the test at once, and bitmap, stream and session
  // are released by now.
  if (saved != Gdiplus::Ok) GTEST_SKIP() << "no JPEG encoder on this system";

  uikit::DecodedPixels out;
  ASSERT_EQ(uikit::DecodeImage(bytes.data(), bytes.size(), out), ImageResult::kOk);
  ASSERT_EQ(out.width, 16u);
  ASSERT_EQ(out.height, 8u);
  // Pixel (5, 3). JPEG is lossy, so the colour channels may be off by 12, but alpha has to be
  // exactly opaque.
  const uint32_t p = out.pixels[3 * 16 + 5];
  EXPECT_EQ(p >> 24, 0xFFu);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 0x20, 12);
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 0x80, 12);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 0xC0, 12);
  // A cut JPEG is refused.
  bytes.resize(bytes.size() / 3);
  EXPECT_NE(uikit::DecodeImage(bytes.data(), bytes.size(), out), ImageResult::kOk);
}

// A white 32-bit canvas to draw on.
class Canvas {
 public:
  Canvas(int width, int height) : width_(width) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, which At relies on when it computes y *
    // width_ + x.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<uint32_t*>(bits);
    dc_ = CreateCompatibleDC(nullptr);
    // The former bitmap is kept because a bitmap can't be deleted while it is selected into a
    // device context; the destructor puts it back first.
    old_ = SelectObject(dc_, bitmap_);
    for (int i = 0; i < width * height; ++i) bits_[i] = 0xFFFFFF;
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteDC(dc_);
    DeleteObject(bitmap_);
  }
  HDC dc() const { return dc_; }
  uint32_t At(int x, int y) const {
    // GDI may hold drawing calls in a batch. Without the flush, reading the memory directly could
    // show pixels from before the last Draw.
    GdiFlush();
    // GDI does not maintain the top byte, so it is left out of comparisons.
    return bits_[y * width_ + x] & 0xFFFFFF;
  }

 private:
  int width_;
  HBITMAP bitmap_;
  uint32_t* bits_;
  HDC dc_;
  HGDIOBJ old_;
};

// Pixels are premultiplied 0xAARRGGBB, row by row, and there must be width * height of them.
std::unique_ptr<uikit::Image> Picture(uint32_t width, uint32_t height,
                                      std::vector<uint32_t> pixels) {
  DecodedPixels p;
  p.width = width;
  p.height = height;
  p.pixels = std::move(pixels);
  return uikit::Image::FromPixels(std::move(p));
}

TEST(ImageDrawing, PartsCornersAlphaAndFade) {
  // 3 x 3: corners red, green, blue, black; edges and centre distinct.
  const uint32_t kTl = 0xFFFF0000, kTr = 0xFF00FF00, kBl = 0xFF0000FF, kBr = 0xFF000000,
                 kTop = 0xFF808000, kLeft = 0xFF008080, kCentre = 0xFF804020;
  auto nine = Picture(3, 3, {kTl, kTop, kTr, kLeft, kCentre, kLeft, kBl, kTop, kBr});
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(nine->PixelAt(1, 1), kCentre);
  // x = 3 is one past the last column; outside the picture the answer is 0.
  EXPECT_EQ(nine->PixelAt(3, 0), 0u);
  // As the source rectangle this means the whole picture, as the corners it means none are kept.
  const RECT none = {0, 0, 0, 0};
  {
    SCOPED_TRACE("corners kept unstretched");
    Canvas canvas(9, 9);
    // With a margin of 1, the corners stay single pixels and the edges fill the 7 between them, so
    // (1, 0) and (7, 0) both show the top edge. Plain stretching would make 3x3 blocks and leave
    // (1, 0) red.
    nine->Draw(canvas.dc(), {0, 0, 9, 9}, none, {1, 1, 1, 1});
    EXPECT_EQ(Hex(canvas.At(0, 0)), Hex(kTl & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(8, 0)), Hex(kTr & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(0, 8)), Hex(kBl & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(8, 8)), Hex(kBr & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(1, 0)), Hex(kTop & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(7, 0)), Hex(kTop & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(0, 4)), Hex(kLeft & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(4, 4)), Hex(kCentre & 0xFFFFFF));
  }
  {
    SCOPED_TRACE("part of the picture");
    Canvas canvas(4, 4);
    // The source is the centre pixel alone. Checking two opposite corners of the target shows that
    // no neighbouring colour bleeds in while it is stretched.
    nine->Draw(canvas.dc(), {0, 0, 4, 4}, {1, 1, 2, 2}, none);
    EXPECT_EQ(Hex(canvas.At(0, 0)), Hex(kCentre & 0xFFFFFF));
    EXPECT_EQ(Hex(canvas.At(3, 3)), Hex(kCentre & 0xFFFFFF));
  }
  {
    SCOPED_TRACE("alpha blended over the background; fade 0 draws nothing");
    auto half = Picture(1, 1, {0x80800000});  // red at alpha 128, premultiplied
    Canvas canvas(2, 1);
    half->Draw(canvas.dc(), {0, 0, 1, 1}, none, none);
    half->Draw(canvas.dc(), {1, 0, 2, 1}, none, none, 0);
    // Over white, 255 - 128 = 127 of the background remains: red is 128 + 127 = 255, green and
    // blue are 127. The tolerance of 2 allows for rounding.
    const uint32_t blended = canvas.At(0, 0);
    EXPECT_EQ(blended >> 16, 0xFFu);
    EXPECT_NEAR(static_cast<int>((blended >> 8) & 0xFF), 127, 2);
    EXPECT_EQ(Hex(canvas.At(1, 0)), Hex(0xFFFFFF));
  }
}

TEST(ImageDrawing, ControlsDrawSkinPicturesByMemberNameOrExtendedForm) {
  PngPicture red;
  red.width = red.height = 2;
  red.colorType = 2;
  // Four red pixels; the fourth slot is not used by colour type 2.
  red.samples.assign(4, {255, 0, 0, 0});
  const std::vector<uint8_t> png = uikit_test::EncodePng(red);
  // The skin store is shared by the whole process, so it is emptied before and after; otherwise
  // pictures could pass from one test to another.
  uikit::ResetSkinStoreForTests();
  const uikit_test::ZipImage zip = uikit_test::BuildZip(
      {{"Pics/Red.png", std::string(png.begin(), png.end())}, {"broken.png", "not a picture"}});
  ASSERT_TRUE(uikit::SetSkinArchive(zip.bytes.data(), zip.bytes.size()));
  {
    // The inner scope destroys the window before the store is reset below.
    kit_test::KitWindow window;
    ASSERT_TRUE(window.Open(R"(<Window bkcolor="#FFFFFFFF"><VerticalLayout>
        <Control name="whole" height="20" bkimage="pics/red.PNG"/>
        <Control name="part" height="20" bkimage="file='pics/red.png' dest='2,3,6,8'"/>
        <Control name="broken" height="20" bkimage="broken.png" bkcolor="#FF0000FF"/>
        <Control/></VerticalLayout></Window>)"));
    HBITMAP shot = window.Host().RenderToBitmap();
    ASSERT_NE(shot, nullptr);
    DIBSECTION section = {};
    GetObjectW(shot, sizeof(section), &section);
    const auto* bits = static_cast<const uint32_t*>(section.dsBm.bmBits);
    // Masking off the top byte makes each text start with "00", which the expected values include.
    auto at = [&](int x, int y) { return Hex(bits[y * section.dsBm.bmWidth + x] & 0xFFFFFF); };
    EXPECT_EQ(at(0, 0), "00FF0000");
    // The 2x2 picture is stretched over the whole control, so its far end is red as well.
    EXPECT_EQ(at(300, 19), "00FF0000");
    EXPECT_EQ(at(1, 22), "00FFFFFF");  // outside dest
    // dest is relative to the control, which starts at y = 20, and its right and bottom are
    // exclusive. It covers x 2 to 5 and y 23 to 27, so (5, 27) is the last red pixel and (6, 27)
    // is already background.
    EXPECT_EQ(at(2, 23), "00FF0000");
    EXPECT_EQ(at(5, 27), "00FF0000");
    EXPECT_EQ(at(6, 27), "00FFFFFF");
    EXPECT_EQ(at(10, 50), "000000FF");  // an undecodable picture leaves the colour
    // The rendered bitmap belongs to the caller.
    DeleteObject(shot);
    // Members are found regardless of case. A member that can't be decoded and a missing one both
    // give null.
    EXPECT_NE(window.Host().GetImage(L"PICS/RED.png"), nullptr);
    EXPECT_EQ(window.Host().GetImage(L"broken.png"), nullptr);
    EXPECT_EQ(window.Host().GetImage(L"absent.png"), nullptr);
  }
  uikit::ResetSkinStoreForTests();
}

}  // namespace
