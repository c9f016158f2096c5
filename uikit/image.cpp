/*
 * Decodes PNG, BMP and JPEG bytes into 32-bit premultiplied pixels and keeps them in a GDI bitmap
 * for alpha blending. DecodeImage picks a decoder by the leading bytes: PNG and BMP are parsed
 * here, with zlib inflating the PNG data, while JPEG goes through GDI+. The decoders clear their
 * output first and report an ImageResult, so a failure leaves no pixels behind. Image::Decode
 * passes a good result through FromPixels to MakeBitmap, which copies it into a top-down DIB
 * section. PixelAt reads that memory, and Draw blends from it, stretching the middle of the
 * picture between fixed corners.
 */
#include "uikit/image.h"

#include <objidl.h>
#include <zlib.h>
// After windows.h; GDI+ is only used through its flat functions.
#include <gdiplus.h>

#include <algorithm>
#include <cstring>

namespace uikit {

namespace {

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetBe32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
  // overflow.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Packs 0xAARRGGBB with the colours scaled by alpha, rounded to nearest: r = 200 at a = 128 gives
// (25600 + 127) / 255 = 100. A scaled channel cannot exceed its alpha, which AlphaBlend relies on.
// Inputs must be 0 to 255, or they spill into the neighbouring channel.
uint32_t Premultiplied(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  if (a != 255) {
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
  }
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Takes 64-bit values so that the product of two 32-bit sides cannot wrap. The decoders call it
// before they allocate the pixel array, which bounds the memory a small file can demand.
bool CheckSize(uint64_t width, uint64_t height) {
  return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

// ---- PNG ----

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkOverhead = 12;  // length, type, CRC

// IHDR, field by field.
constexpr size_t kIhdrLength = 13;
constexpr size_t kIhdrWidth = 0;
constexpr size_t kIhdrHeight = 4;
constexpr size_t kIhdrBitDepth = 8;
constexpr size_t kIhdrColorType = 9;
constexpr size_t kIhdrCompression = 10;
constexpr size_t kIhdrFilter = 11;
constexpr size_t kIhdrInterlace = 12;

// The values are the colour type byte as stored in IHDR, so they can be compared with it directly.
enum PngColorType : uint8_t {
  kGray = 0,
  kTruecolor = 2,
  kIndexed = 3,
  kGrayAlpha = 4,
  kTruecolorAlpha = 6,
};

// The colour types and the bit depths each allows (bit n set: depth n allowed).
struct PngColorRow {
  uint8_t type;
  uint8_t channels;
  uint32_t depths;
};
// Depths({8, 16}) gives bits 8 and 16, 0x10100; ReadHeader then tests a depth with a single shift
// and mask.
constexpr uint32_t Depths(std::initializer_list<int> list) {
  uint32_t mask = 0;
  for (int d : list) mask |= 1u << d;
  return mask;
}
constexpr PngColorRow kPngColorTypes[] = {
    {kGray, 1, Depths({1, 2, 4, 8, 16})},  {kTruecolor, 3, Depths({8, 16})},
    {kIndexed, 1, Depths({1, 2, 4, 8})},   {kGrayAlpha, 2, Depths({8, 16})},
    {kTruecolorAlpha, 4, Depths({8, 16})},
};

// Adam7: first column and row of each pass and the steps between its pixels.
struct InterlacePass {
  uint32_t x0, y0, dx, dy;
};
// The second pass, {4, 0, 8, 8}, holds columns 4, 12, 20 and so on of rows 0, 8, 16 and so on.
// Together the seven passes cover each pixel exactly once.
constexpr InterlacePass kAdam7[] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
};
// A plain image is treated as one pass over every pixel, so DecodePng needs only one loop for both
// layouts.
constexpr InterlacePass kProgressive[] = {{0, 0, 1, 1}};

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colorType = 0;
  uint8_t channels = 0;
  bool interlaced = false;
};

// What ReadChunks gathers for the later steps: Inflate reads the compressed bytes, ConvertRow the
// header, palette and transparency.
struct PngInfo {
  PngHeader header;
  uint32_t palette[256] = {};  // 0xFFRRGGBB
  // Has no initializer; ReadChunks fills it with 255 before parsing, so entries that tRNS does not
  // cover stay opaque.
  uint8_t paletteAlpha[256];
  size_t paletteSize = 0;
  bool hasKey = false;
  uint16_t key[3] = {0, 0, 0};  // tRNS of gray / truecolor images, raw samples
  // The bodies of all IDAT chunks joined together, because the zlib stream may be split between
  // them at any byte.
  std::vector<uint8_t> compressed;
};

// Reads exactly kIhdrLength bytes from data, so the caller must have checked the chunk length.
// Malformed fields are reported before an excessive size.
ImageResult ReadHeader(const uint8_t* data, PngHeader& h) {
  h.width = GetBe32(data + kIhdrWidth);
  h.height = GetBe32(data + kIhdrHeight);
  h.depth = data[kIhdrBitDepth];
  h.colorType = data[kIhdrColorType];
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    return ImageResult::kMalformed;
  }
  const PngColorRow* row = nullptr;
  for (const PngColorRow& r : kPngColorTypes) {
    if (r.type == h.colorType) row = &r;
  }
  // The depth > 16 test has to come before the shift, since shifting by 32 or more is undefined
  // for a 32-bit value.
  if (row == nullptr || h.depth > 16 || (row->depths & (1u << h.depth)) == 0) {
    return ImageResult::kMalformed;
  }
  if (data[kIhdrCompression] != 0 || data[kIhdrFilter] != 0 || data[kIhdrInterlace] > 1) {
    return ImageResult::kMalformed;
  }
  h.channels = row->channels;
  h.interlaced = data[kIhdrInterlace] == 1;
  if (!CheckSize(h.width, h.height)) return ImageResult::kTooLarge;
  return ImageResult::kOk;
}

bool IsChunkType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Walks the chunks: CRC and length of each, their order, the palette and transparency.
ImageResult ReadChunks(const uint8_t* bytes, size_t size, PngInfo& info) {
  if (size < sizeof(kPngSignature) || std::memcmp(bytes, kPngSignature, 8) != 0) {
    return ImageResult::kUnknownFormat;
  }
  // From here on pos never passes size: it advances only after the whole chunk was found to fit.
  // That keeps the unsigned subtractions size - pos below from wrapping.
  size_t pos = sizeof(kPngSignature);
  bool seenHeader = false, seenPalette = false, seenKey = false, seenEnd = false;
  // Moves only forward. Any other chunk after an IDAT closes the data, and a later IDAT is then
  // refused; PLTE and tRNS are accepted only before the data begins.
  enum { kBeforeData, kInData, kAfterData } data = kBeforeData;
  std::fill(std::begin(info.paletteAlpha), std::end(info.paletteAlpha), uint8_t{255});
  while (!seenEnd) {
    if (size - pos < kChunkOverhead) return ImageResult::kTruncated;
    const uint32_t length = GetBe32(bytes + pos);
    if (length > 0x7FFFFFFFu) return ImageResult::kMalformed;
    // Compares what remains with the length instead of adding to pos, which could wrap where
    // size_t is 32 bits.
    if (size - pos - kChunkOverhead < length) return ImageResult::kTruncated;
    const uint8_t* type = bytes + pos + 4;
    const uint8_t* body = type + 4;
    const uint32_t crc = GetBe32(body + length);
    // The CRC covers the four type bytes and the body but not the length field, hence length + 4
    // starting at type.
    if (static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), type, length + 4)) != crc) {
      return ImageResult::kBadCrc;
    }
    for (int i = 0; i < 4; ++i) {
      // Setting bit 0x20 folds upper case to lower case, so one range test accepts ASCII letters
      // of either case.
      const uint8_t c = type[i] | 0x20;
      if (c < 'a' || c > 'z') return ImageResult::kMalformed;
    }
    // type and body still point into this chunk; pos already marks the next one.
    pos += kChunkOverhead + length;
    const bool isData = IsChunkType(type, "IDAT");
    if (data == kInData && !isData) data = kAfterData;
    if (!seenHeader && !IsChunkType(type, "IHDR")) return ImageResult::kMalformed;

    if (IsChunkType(type, "IHDR")) {
      if (seenHeader || length != kIhdrLength) return ImageResult::kMalformed;
      seenHeader = true;
      const ImageResult r = ReadHeader(body, info.header);
      if (r != ImageResult::kOk) return r;
    } else if (IsChunkType(type, "PLTE")) {
      const size_t entries = length / 3;
      // A palette must come once, before tRNS and the data, as whole 3-byte entries. Gray images
      // may not have one; truecolor images may, but ConvertRow does not use it for them.
      if (seenPalette || data != kBeforeData || seenKey || length % 3 != 0 || entries == 0 ||
          entries > 256 || info.header.colorType == kGray || info.header.colorType == kGrayAlpha) {
        return ImageResult::kMalformed;
      }
      // An index of depth bits cannot reach further entries: depth 2 allows at most 4.
      if (info.header.colorType == kIndexed && entries > (1u << info.header.depth)) {
        return ImageResult::kMalformed;
      }
      seenPalette = true;
      info.paletteSize = entries;
      for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = body + 3 * i;
        info.palette[i] = 0xFF000000u | (static_cast<uint32_t>(e[0]) << 16) |
                          (static_cast<uint32_t>(e[1]) << 8) | e[2];
      }
    } else if (IsChunkType(type, "tRNS")) {
      if (seenKey || data != kBeforeData) return ImageResult::kMalformed;
      seenKey = true;
      switch (info.header.colorType) {
        case kIndexed:
          // The palette must already be known, as its size limits the copy: length <= paletteSize
          // <= 256 keeps memcpy inside paletteAlpha. A shorter table is valid.
          if (!seenPalette || length > info.paletteSize) return ImageResult::kMalformed;
          std::memcpy(info.paletteAlpha, body, length);
          break;
        case kGray:
          if (length != 2) return ImageResult::kMalformed;
          info.hasKey = true;
          info.key[0] = GetBe16(body);
          break;
        case kTruecolor:
          if (length != 6) return ImageResult::kMalformed;
          info.hasKey = true;
          for (int i = 0; i < 3; ++i) info.key[i] = GetBe16(body + 2 * i);
          break;
        default:
          return ImageResult::kMalformed;  // images with alpha have no tRNS
      }
    } else if (isData) {
      if (data == kAfterData) return ImageResult::kMalformed;  // IDAT chunks are consecutive
      if (info.header.colorType == kIndexed && !seenPalette) return ImageResult::kMalformed;
      // Set even for an empty IDAT, so a zero-length chunk also ends the part where PLTE and tRNS
      // are allowed.
      data = kInData;
      if (length > 0) {
        // Keeps the total within zlib's 32-bit uInt, to which Inflate casts it.
        if (info.compressed.size() + length > 0x7FFFFFFFu) return ImageResult::kTooLarge;
        info.compressed.insert(info.compressed.end(), body, body + length);
      }
    } else if (IsChunkType(type, "IEND")) {
      if (length != 0) return ImageResult::kMalformed;
      seenEnd = true;
    } else if ((type[0] & 0x20) == 0) {
      return ImageResult::kUnsupported;  // a critical chunk we do not know
    }
  }
  // Reaching IEND without any IDAT is an error. Bytes after IEND are not looked at.
  if (data == kBeforeData) return ImageResult::kMalformed;
  return ImageResult::kOk;
}

// Rounds up to whole bytes, without the filter byte: 10 pixels of 1-bit gray take (10 + 7) / 8 = 2
// bytes.
uint64_t RowBytes(const PngHeader& h, uint64_t pixels) {
  return (pixels * h.channels * h.depth + 7) / 8;
}

// Number of pixels a pass has along one side, rounded up. With start 4 and step 8, a side of 10
// gives (6 + 7) / 8 = 1 and a side of 4 gives 0; the comparison keeps size - start from wrapping.
uint32_t PassExtent(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Expands everything in a single call, so out must already have the exact expected size. Both
// sizes must fit zlib's uInt, which ReadChunks and DecodePng ensure with their limits.
ImageResult Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return ImageResult::kCorruptData;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool exact = status == Z_STREAM_END && z.total_out == out.size();
  inflateEnd(&z);
  // Fewer bytes, more bytes (the output filled up before the stream ended) and damaged
  // streams are all refused.
  return exact ? ImageResult::kOk : ImageResult::kCorruptData;
}

// Returns whichever neighbour lies closest to a + b - c. For a = 10, b = 20, c = 12 the estimate
// is 18 and the distances are 8, 2 and 6, so b wins. Ties go to a, then b, then c; another order
// would decode different pixels.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Undoes the row filters of one pass in place; rows is (1 + rowBytes) * height bytes.
ImageResult Unfilter(uint8_t* rows, size_t rowBytes, uint32_t height, size_t pixelBytes) {
  // Null for the first row, whose upper neighbours count as 0. Each interlace pass is a separate
  // call and so starts afresh.
  const uint8_t* previous = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows + y * (rowBytes + 1);
    const uint8_t filter = row[0];
    uint8_t* line = row + 1;
    for (size_t i = 0; i < rowBytes; ++i) {
      // Reads a byte that this loop has already restored, so bytes must be handled from left to
      // right. The distance is a whole pixel, or one byte when pixels are smaller than that.
      const int left = i >= pixelBytes ? line[i - pixelBytes] : 0;
      const int up = previous != nullptr ? previous[i] : 0;
      const int upLeft = previous != nullptr && i >= pixelBytes ? previous[i - pixelBytes] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          line[i] = static_cast<uint8_t>(line[i] + left);
          break;
        case 2:
          line[i] = static_cast<uint8_t>(line[i] + up);
          break;
        case 3:
          // The sum is formed in int, so its ninth bit survives the halving: 200 and 100 average
          // to 150. Only the final addition wraps to 8 bits, as PNG filtering requires.
          line[i] = static_cast<uint8_t>(line[i] + ((left + up) >> 1));
          break;
        case 4:
          line[i] = static_cast<uint8_t>(line[i] + Paeth(left, up, upLeft));
          break;
        default:
          return ImageResult::kCorruptData;
      }
    }
    previous = line;
  }
  return ImageResult::kOk;
}

// Sample number index of a row (packed samples for depths below 8).
uint16_t Sample(const uint8_t* line, uint64_t index, uint8_t depth) {
  switch (depth) {
    case 16:
      return GetBe16(line + 2 * index);
    case 8:
      return line[index];
    default: {
      // The first pixel sits in the highest bits. Sample 5 at depth 2 starts at bit 10, that is
      // bit 2 of byte 1, so the shift is 8 - 2 - 2 = 4.
      const uint64_t bit = index * depth;
      const int shift = 8 - depth - static_cast<int>(bit % 8);
      return static_cast<uint16_t>((line[bit / 8] >> shift) & ((1u << depth) - 1));
    }
  }
}

// Converts one unfiltered row of count pixels. out moves by outStep, so an interlaced pass can
// spread its pixels over the final row. On a bad palette index it stops with the row half written,
// and DecodePng discards the picture.
ImageResult ConvertRow(const PngInfo& info, const uint8_t* line, uint32_t count, uint32_t* out,
                       size_t outStep) {
  const PngHeader& h = info.header;
  const uint32_t maxValue = (1u << h.depth) - 1;
  // Scales a sample to 0 to 255. 16-bit samples keep their high byte; small depths are stretched
  // so that the maximum becomes 255: at depth 4, 7 becomes 7 * 255 / 15 = 119.
  auto to8 = [&](uint16_t v) -> uint32_t {
    if (h.depth == 16) return v >> 8;
    if (h.depth == 8) return v;
    return v * 255u / maxValue;
  };
  for (uint32_t x = 0; x < count; ++x, out += outStep) {
    const uint64_t s = static_cast<uint64_t>(x) * h.channels;
    switch (h.colorType) {
      case kGray: {
        const uint16_t v = Sample(line, s, h.depth);
        const uint32_t g = to8(v);
        // The key is compared with the raw sample, before to8; otherwise different 16-bit grays
        // with the same high byte would all turn transparent.
        const uint32_t a = info.hasKey && v == info.key[0] ? 0 : 255;
        *out = Premultiplied(g, g, g, a);
        break;
      }
      case kTruecolor: {
        const uint16_t r = Sample(line, s, h.depth), g = Sample(line, s + 1, h.depth),
                       b = Sample(line, s + 2, h.depth);
        const bool keyed = info.hasKey && r == info.key[0] && g == info.key[1] && b == info.key[2];
        *out = Premultiplied(to8(r), to8(g), to8(b), keyed ? 0 : 255);
        break;
      }
      case kIndexed: {
        const uint16_t index = Sample(line, s, h.depth);
        // A palette may have fewer entries than the depth can address, so each index has to be
        // checked against its real size.
        if (index >= info.paletteSize) return ImageResult::kMalformed;
        const uint32_t c = info.palette[index];
        *out = Premultiplied((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, info.paletteAlpha[index]);
        break;
      }
      case kGrayAlpha: {
        const uint32_t g = to8(Sample(line, s, h.depth));
        *out = Premultiplied(g, g, g, to8(Sample(line, s + 1, h.depth)));
        break;
      }
      default: {
        *out = Premultiplied(to8(Sample(line, s, h.depth)), to8(Sample(line, s + 1, h.depth)),
                             to8(Sample(line, s + 2, h.depth)), to8(Sample(line, s + 3, h.depth)));
        break;
      }
    }
  }
  return ImageResult::kOk;
}

// ---- BMP ----

// BITMAPFILEHEADER and the BITMAPINFOHEADER family, by offset from the start of the file.
constexpr size_t kBmpFileHeader = 14;
constexpr size_t kBmpDataOffset = 10;
constexpr size_t kBmpInfoSize = 14;
constexpr size_t kBmpCoreWidth = 18;  // 16-bit fields of the 12-byte core header
constexpr size_t kBmpCoreHeight = 20;
constexpr size_t kBmpCoreBitCount = 24;
constexpr size_t kBmpWidth = 18;  // 32-bit fields of the 40-byte and later headers
constexpr size_t kBmpHeight = 22;
constexpr size_t kBmpBitCount = 28;
constexpr size_t kBmpCompression = 30;
constexpr size_t kBmpColorsUsed = 46;
constexpr size_t kBmpRedMask = 54;    // after a 40-byte header, or inside V4/V5 headers
constexpr size_t kBmpAlphaMask = 66;  // V4/V5 only
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// Extracts one colour channel from a 16- or 32-bit pixel. Of() derives the shift and the largest
// field value from the mask: 0x03E0 gives shift 5 and max 31.
struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  static ChannelMask Of(uint32_t mask) {
    ChannelMask c;
    c.mask = mask;
    // Without this return the search for the lowest set bit would not find one.
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1) == 0) ++c.shift;
    c.max = mask >> c.shift;
    return c;
  }
  // Scales the field to 0 to 255; with mask 0x03E0 a field of 16 gives 16 * 255 / 31 = 131. absent
  // is returned for a missing channel: callers pass 255 for alpha, meaning opaque, and 0 for
  // colours.
  uint32_t Value(uint32_t pixel, uint32_t absent) const {
    if (mask == 0 || max == 0) return absent;
    return ((pixel & mask) >> shift) * 255u / max;
  }
};

}  // namespace

ImageResult DecodePng(const uint8_t* bytes, size_t size, DecodedPixels& out) {
  out = DecodedPixels();
  if (bytes == nullptr) return ImageResult::kTruncated;
  auto info = std::make_unique<PngInfo>();
  ImageResult r = ReadChunks(bytes, size, *info);
  if (r != ImageResult::kOk) return r;
  const PngHeader& h = info->header;
  // Distance the filters look back for the left neighbour: 6 bytes for 16-bit truecolor. 1-bit
  // gray would give 0, so it is raised to 1.
  const size_t pixelBytes = std::max<size_t>(1, (static_cast<size_t>(h.channels) * h.depth) / 8);

  const InterlacePass* passes = h.interlaced ? kAdam7 : kProgressive;
  const size_t passCount = h.interlaced ? std::size(kAdam7) : std::size(kProgressive);
  uint64_t total = 0;
  for (size_t p = 0; p < passCount; ++p) {
    const uint32_t w = PassExtent(h.width, passes[p].x0, passes[p].dx);
    const uint32_t rows = PassExtent(h.height, passes[p].y0, passes[p].dy);
    // Each row has one filter byte in front. A pass with no columns has no rows in the stream
    // either, so counting its filter bytes would make Inflate reject small interlaced images.
    if (w != 0 && rows != 0) total += (1 + RowBytes(h, w)) * rows;
  }
  // Keeps the buffer size within the uInt that zlib takes for the output.
  if (total > 0xFFFFFFFFull / 2) return ImageResult::kTooLarge;
  std::vector<uint8_t> raw(static_cast<size_t>(total));
  r = Inflate(info->compressed, raw);
  if (r != ImageResult::kOk) return r;

  out.width = h.width;
  out.height = h.height;
  out.pixels.assign(static_cast<size_t>(h.width) * h.height, 0);
  uint8_t* cursor = raw.data();
  for (size_t p = 0; p < passCount; ++p) {
    const InterlacePass& pass = passes[p];
    const uint32_t w = PassExtent(h.width, pass.x0, pass.dx);
    const uint32_t rows = PassExtent(h.height, pass.y0, pass.dy);
    // Must skip the same passes as the size loop above, or cursor would drift away from the data.
    if (w == 0 || rows == 0) continue;
    const size_t rowBytes = static_cast<size_t>(RowBytes(h, w));
    r = Unfilter(cursor, rowBytes, rows, pixelBytes);
    if (r != ImageResult::kOk) break;
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* line = cursor + y * (rowBytes + 1) + 1;
      // Row y of the pass lands on image row y0 + y * dy, starting at column x0; ConvertRow then
      // steps by dx.
      uint32_t* target =
          out.pixels.data() + static_cast<size_t>(pass.y0 + y * pass.dy) * h.width + pass.x0;
      r = ConvertRow(*info, line, w, target, pass.dx);
      if (r != ImageResult::kOk) break;
    }
    if (r != ImageResult::kOk) break;
    cursor += (rowBytes + 1) * rows;
  }
  // Rows converted before the error are dropped, so callers do not see a partial picture.
  if (r != ImageResult::kOk) out = DecodedPixels();
  return r;
}

ImageResult DecodeBmp(const uint8_t* bytes, size_t size, DecodedPixels& out) {
  out = DecodedPixels();
  if (bytes == nullptr || size < 2 || bytes[0] != 'B' || bytes[1] != 'M') {
    return ImageResult::kUnknownFormat;
  }
  // Ensures that the 4-byte header size field at offset 14 can be read.
  if (size < kBmpFileHeader + 4) return ImageResult::kTruncated;
  const uint32_t headerSize = GetLe32(bytes + kBmpInfoSize);
  if (headerSize != kCoreHeaderSize && headerSize < kInfoHeaderSize) return ImageResult::kMalformed;
  if (size - kBmpFileHeader < headerSize) return ImageResult::kTruncated;
  const bool core = headerSize == kCoreHeaderSize;
  // 64-bit, so that the lowest 32-bit height, -2147483648, can be negated below.
  int64_t width, height;
  uint32_t bitCount, compression = kBiRgb, colorsUsed = 0;
  if (core) {
    // Core header sizes are unsigned, so such a file is always read bottom-up.
    width = GetLe16(bytes + kBmpCoreWidth);
    height = GetLe16(bytes + kBmpCoreHeight);
    bitCount = GetLe16(bytes + kBmpCoreBitCount);
  } else {
    width = static_cast<int32_t>(GetLe32(bytes + kBmpWidth));
    height = static_cast<int32_t>(GetLe32(bytes + kBmpHeight));
    bitCount = GetLe16(bytes + kBmpBitCount);
    compression = GetLe32(bytes + kBmpCompression);
    colorsUsed = GetLe32(bytes + kBmpColorsUsed);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) return ImageResult::kMalformed;
  if (!CheckSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return ImageResult::kTooLarge;
  }
  const bool indexed = bitCount == 1 || bitCount == 4 || bitCount == 8;
  const bool bitfields = compression == kBiBitfields;
  if (!(indexed || bitCount == 16 || bitCount == 24 || bitCount == 32)) {
    return ImageResult::kMalformed;
  }
  if (compression != kBiRgb && !(bitfields && (bitCount == 16 || bitCount == 32))) {
    return ImageResult::kUnsupported;  // run-length or embedded JPEG/PNG
  }

  size_t tableOffset = kBmpFileHeader + headerSize;
  ChannelMask red, green, blue, alpha;
  if (bitfields) {
    // V4 and later headers contain the masks, alpha included; otherwise three colour masks end at
    // offset 66. With a 40-byte header they follow the header, which is why the colour table
    // offset moves by 12 for that size only.
    const size_t masksEnd = headerSize >= kV4HeaderSize ? kBmpAlphaMask + 4 : kBmpRedMask + 12;
    if (size < masksEnd) return ImageResult::kTruncated;
    red = ChannelMask::Of(GetLe32(bytes + kBmpRedMask));
    green = ChannelMask::Of(GetLe32(bytes + kBmpRedMask + 4));
    blue = ChannelMask::Of(GetLe32(bytes + kBmpRedMask + 8));
    if (headerSize >= kV4HeaderSize) alpha = ChannelMask::Of(GetLe32(bytes + kBmpAlphaMask));
    if (headerSize == kInfoHeaderSize) tableOffset += 12;
  } else if (bitCount == 16) {
    // Uncompressed 16-bit pixels carry no masks in the file and use 5 bits per channel, with the
    // top bit ignored.
    red = ChannelMask::Of(0x7C00);
    green = ChannelMask::Of(0x03E0);
    blue = ChannelMask::Of(0x001F);
  }

  uint32_t palette[256] = {};
  if (indexed) {
    const uint32_t maxEntries = 1u << bitCount;
    // Zero stands for a full table: 2, 16 or 256 entries.
    const uint32_t entries = colorsUsed == 0 ? maxEntries : colorsUsed;
    if (entries > maxEntries) return ImageResult::kMalformed;
    const size_t entrySize = core ? 3 : 4;
    // Dividing the remaining bytes avoids a product that could overflow; the first test keeps the
    // subtraction from wrapping.
    if (size < tableOffset || (size - tableOffset) / entrySize < entries) {
      return ImageResult::kTruncated;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = bytes + tableOffset + i * entrySize;
      palette[i] = 0xFF000000u | (static_cast<uint32_t>(e[2]) << 16) |
                   (static_cast<uint32_t>(e[1]) << 8) | e[0];
    }
    // Indices past a short table become opaque black, so the pixel loop needs no index check,
    // unlike the PNG path.
    for (uint32_t i = entries; i < maxEntries; ++i) palette[i] = 0xFF000000u;
  }

  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, so (120 + 31) / 32 * 4 = 16
  // bytes. width is at least 1 here, so the division by stride below is valid.
  const uint64_t stride = ((static_cast<uint64_t>(width) * bitCount + 31) / 32) * 4;
  const uint32_t dataOffset = GetLe32(bytes + kBmpDataOffset);
  if (dataOffset > size || (size - dataOffset) / stride < static_cast<uint64_t>(height)) {
    return ImageResult::kTruncated;
  }

  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  bool anyAlpha = false;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = bytes + dataOffset + static_cast<size_t>(y * static_cast<int64_t>(stride));
    // Files normally store the bottom row first: with height 3, stored row 0 goes to target row 2.
    const int64_t targetRow = topDown ? y : height - 1 - y;
    uint32_t* target = out.pixels.data() + static_cast<size_t>(targetRow * width);
    for (int64_t x = 0; x < width; ++x) {
      uint32_t argb = 0xFF000000u;
      if (indexed) {
        const uint64_t bit = static_cast<uint64_t>(x) * bitCount;
        const int shift = 8 - static_cast<int>(bitCount) - static_cast<int>(bit % 8);
        argb = palette[(row[bit / 8] >> shift) & ((1u << bitCount) - 1)];
      } else if (bitCount == 24) {
        const uint8_t* p = row + x * 3;
        argb = 0xFF000000u | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[1]) << 8) | p[0];
      } else {
        const uint32_t pixel = bitCount == 16 ? GetLe16(row + x * 2) : GetLe32(row + x * 4);
        if (bitCount == 32 && !bitfields) {
          argb = pixel;  // BGRA as stored; the alpha byte is judged below
        } else {
          argb = (alpha.Value(pixel, 255) << 24) | (red.Value(pixel, 0) << 16) |
                 (green.Value(pixel, 0) << 8) | blue.Value(pixel, 0);
        }
      }
      // Pixels stay unpremultiplied until the whole picture has been read, because one nonzero
      // alpha anywhere decides whether the alpha bytes count.
      if ((argb >> 24) != 0) anyAlpha = true;
      target[x] = argb;
    }
  }
  // 32-bit pictures whose alpha bytes are all 0 do not use them: opaque.
  for (uint32_t& p : out.pixels) {
    const uint32_t a = anyAlpha ? p >> 24 : 255;
    p = Premultiplied((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, a);
  }
  return ImageResult::kOk;
}

ImageResult DecodeJpeg(const uint8_t* bytes, size_t size, DecodedPixels& out) {
  out = DecodedPixels();
  if (bytes == nullptr || size < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) {
    return ImageResult::kUnknownFormat;
  }
  // GDI+ is started once for the process and left running.
  static const bool started = [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
  }();
  if (!started || size > 0xFFFFFFFFu) return ImageResult::kDecoderFailed;

  // CreateStreamOnHGlobal needs a movable block, so the bytes are copied into one.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return ImageResult::kDecoderFailed;
  void* target = GlobalLock(memory);
  std::memcpy(target, bytes, size);
  GlobalUnlock(memory);
  IStream* stream = nullptr;
  // TRUE makes the stream own the block. After success only Release may free it; on failure it
  // still belongs to this function.
  if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    GlobalFree(memory);
    return ImageResult::kDecoderFailed;
  }
  ImageResult result = ImageResult::kDecoderFailed;
  Gdiplus::GpBitmap* bitmap = nullptr;
  if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &bitmap) == Gdiplus::Ok) {
    UINT width = 0, height = 0;
    Gdiplus::DllExports::GdipGetImageWidth(bitmap, &width);
    Gdiplus::DllExports::GdipGetImageHeight(bitmap, &height);
    Gdiplus::GpRect area(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    Gdiplus::BitmapData data = {};
    // Checked before the pixels are locked and copied, so an oversized picture is refused without
    // allocating the output.
    if (width == 0 || height == 0 || !CheckSize(width, height)) {
      result = width == 0 || height == 0 ? ImageResult::kDecoderFailed : ImageResult::kTooLarge;
    } else if (Gdiplus::DllExports::GdipBitmapLockBits(bitmap, &area, Gdiplus::ImageLockModeRead,
                                                       PixelFormat32bppPARGB,
                                                       &data) == Gdiplus::Ok) {
      out.width = width;
      out.height = height;
      out.pixels.resize(static_cast<size_t>(width) * height);
      for (UINT y = 0; y < height; ++y) {
        // Copied row by row because the stride may differ from width * 4. PixelFormat32bppPARGB
        // has the same layout as the result of Premultiplied, so no conversion is needed.
        const auto* row = static_cast<const uint8_t*>(data.Scan0) + y * data.Stride;
        std::memcpy(out.pixels.data() + static_cast<size_t>(y) * width, row, width * 4u);
      }
      Gdiplus::DllExports::GdipBitmapUnlockBits(bitmap, &data);
      result = ImageResult::kOk;
    }
    Gdiplus::DllExports::GdipDisposeImage(bitmap);
  }
  // Released after the bitmap is disposed, since GDI+ may read from the stream for as long as the
  // bitmap lives.
  stream->Release();
  return result;
}

ImageResult DecodeImage(const uint8_t* bytes, size_t size, DecodedPixels& out) {
  out = DecodedPixels();
  if (bytes == nullptr || size == 0) return ImageResult::kUnknownFormat;
  // The decoders check their signatures again, because they can also be called directly.
  if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) return DecodePng(bytes, size, out);
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return DecodeBmp(bytes, size, out);
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) return DecodeJpeg(bytes, size, out);
  return ImageResult::kUnknownFormat;
}

Image::~Image() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

// Returns null on failure. result is optional and reports decoding only: it can be kOk with a null
// image if the bitmap could not be created.
std::unique_ptr<Image> Image::Decode(const uint8_t* bytes, size_t size, ImageResult* result) {
  DecodedPixels pixels;
  const ImageResult r = DecodeImage(bytes, size, pixels);
  if (result != nullptr) *result = r;
  if (r != ImageResult::kOk) return nullptr;
  return FromPixels(std::move(pixels));
}

std::unique_ptr<Image> Image::FromPixels(DecodedPixels pixels) {
  // MakeBitmap copies as many bytes as the vector holds, so a vector that does not match the
  // dimensions would overrun the DIB section.
  if (pixels.width == 0 || pixels.height == 0 ||
      pixels.pixels.size() != static_cast<size_t>(pixels.width) * pixels.height) {
    return nullptr;
  }
  std::unique_ptr<Image> image(new Image());
  if (!image->MakeBitmap(pixels)) return nullptr;
  return image;
}

bool Image::MakeBitmap(const DecodedPixels& pixels) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(pixels.width);
  // A negative height puts row 0 first in memory, matching DecodedPixels and the indexing in
  // PixelAt. Rows of 32-bit pixels have no padding, so a single memcpy is enough.
  info.bmiHeader.biHeight = -static_cast<LONG>(pixels.height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap_ == nullptr) return false;
  // This memory belongs to bitmap_ and goes away with DeleteObject, so it must not be freed
  // separately.
  bits_ = static_cast<uint32_t*>(bits);
  std::memcpy(bits_, pixels.pixels.data(), pixels.pixels.size() * sizeof(uint32_t));
  width_ = pixels.width;
  height_ = pixels.height;
  return true;
}

// Gives the stored premultiplied value. Points outside the picture give 0, the same as a fully
// transparent pixel.
uint32_t Image::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
  return bits_[static_cast<size_t>(y) * width_ + static_cast<size_t>(x)];
}

// Blends the source part into dest, stretching as needed. An empty source means the whole picture.
// corner holds the widths of the edges that keep their size, and fade scales the opacity, with 255
// leaving it unchanged.
void Image::Draw(HDC dc, const RECT& dest, const RECT& source, const RECT& corner,
                 BYTE fade) const {
  if (bitmap_ == nullptr || dest.right <= dest.left || dest.bottom <= dest.top) return;
  RECT src = source;
  if (src.right <= src.left || src.bottom <= src.top) src = {0, 0, Width(), Height()};
  // left and top are clamped first because they are the lower bounds for right and bottom;
  // std::clamp needs its bounds in order.
  src.left = std::clamp<LONG>(src.left, 0, Width());
  src.top = std::clamp<LONG>(src.top, 0, Height());
  src.right = std::clamp<LONG>(src.right, src.left, Width());
  src.bottom = std::clamp<LONG>(src.bottom, src.top, Height());
  if (src.right == src.left || src.bottom == src.top) return;

  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, bitmap_);
  const BLENDFUNCTION blend = {AC_SRC_OVER, 0, fade, AC_SRC_ALPHA};
  auto part = [&](LONG dl, LONG dt, LONG dr, LONG db, LONG sl, LONG st, LONG sr, LONG sb) {
    // Empty pieces are normal here: a corner width of 0 makes its whole column empty.
    if (dr <= dl || db <= dt || sr <= sl || sb <= st) return;
    AlphaBlend(dc, dl, dt, dr - dl, db - dt, memory, sl, st, sr - sl, sb - st, blend);
  };
  // Corners are cut to what the source and the destination can hold.
  const LONG sw = src.right - src.left, sh = src.bottom - src.top;
  const LONG dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  // The left edge is served first and the right gets what remains, so the two cannot overlap in
  // the source: with sw = 10, edges of 8 and 5 become 8 and 2.
  LONG cl = std::clamp<LONG>(corner.left, 0, sw), cr = std::clamp<LONG>(corner.right, 0, sw - cl);
  LONG ct = std::clamp<LONG>(corner.top, 0, sh), cb = std::clamp<LONG>(corner.bottom, 0, sh - ct);
  // If both edges do not fit the destination, that axis gives them up and is stretched as a whole;
  // the other axis keeps its own.
  if (cl + cr > dw) cl = cr = 0;
  if (ct + cb > dh) ct = cb = 0;
  if (cl == 0 && cr == 0 && ct == 0 && cb == 0) {
    part(dest.left, dest.top, dest.right, dest.bottom, src.left, src.top, src.right, src.bottom);
  } else {
    // Four cut lines per axis bound three pieces. Edges of 10 from a 30-wide source on a 100-wide
    // target give 0, 10, 20, 30 and 0, 10, 90, 100, so only the middle is stretched, from 10 to
    // 80.
    const LONG dx[4] = {dest.left, dest.left + cl, dest.right - cr, dest.right};
    const LONG dy[4] = {dest.top, dest.top + ct, dest.bottom - cb, dest.bottom};
    const LONG sx[4] = {src.left, src.left + cl, src.right - cr, src.right};
    const LONG sy[4] = {src.top, src.top + ct, src.bottom - cb, src.bottom};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        part(dx[col], dy[row], dx[col + 1], dy[row + 1], sx[col], sy[row], sx[col + 1],
             sy[row + 1]);
      }
    }
  }
  // The bitmap must leave the DC before this returns, as GDI does not delete a bitmap that is
  // still selected and ~Image would then leak it.
  SelectObject(memory, old);
  DeleteDC(memory);
}

}  // namespace uikit
