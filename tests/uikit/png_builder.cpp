/*
 * Turns raw pixel samples into PNG files and works out the pixels a decoder should return for
 * them. EncodePng runs PngChunks and then AssemblePng; the IDAT body comes from PngScanlines by
 * way of ZlibCompress. ExpectedPixel reads the samples directly and never the encoded bytes. The
 * picture is not validated, so samples must hold width times height entries, and each value must
 * fit the bit depth.
 */
#include "tests/uikit/png_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace uikit_test {

namespace {

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

struct Pass {
  uint32_t x0, y0, dx, dy;
};
// Start and step of each interlacing pass, in file order. An 8 x 8 picture gives 1, 1, 2, 4, 8, 16
// and 32 pixels, 64 in all.
const Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
const Pass kWhole[] = {{0, 0, 1, 1}};

// Packs one row of samples MSB first (depths below 8), as bytes, or as big-endian pairs.
std::vector<uint8_t> PackRow(const PngPicture& p, const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> out;
  if (p.depth == 16) {
    for (uint16_t s : samples) {
      out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  } else if (p.depth == 8) {
    for (uint16_t s : samples) out.push_back(static_cast<uint8_t>(s));
  } else {
    uint32_t bits = 0;
    int filled = 0;
    for (uint16_t s : samples) {
      // A sample wider than the depth would spill into the bits of the sample before it. Depths 1,
      // 2 and 4 divide 8, so filled lands exactly on 8.
      bits = (bits << p.depth) | s;
      filled += p.depth;
      if (filled == 8) {
        out.push_back(static_cast<uint8_t>(bits));
        bits = 0;
        filled = 0;
      }
    }
    // The last byte is padded on the right: 2-bit samples 1, 2, 3 give 011011, which is stored as
    // 01101100.
    if (filled > 0) out.push_back(static_cast<uint8_t>(bits << (8 - filled)));
  }
  return out;
}

uint8_t Predict(int filter, int a, int b, int c) {
  switch (filter) {
    case 1:
      return static_cast<uint8_t>(a);
    case 2:
      return static_cast<uint8_t>(b);
    case 3:
      return static_cast<uint8_t>((a + b) / 2);
    case 4: {
      // Ties go to a, then b, then c. With a=10, b=20, c=15, p is 15 and the distances are 5, 5
      // and 0, so c wins.
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
      return static_cast<uint8_t>(pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

uint32_t To8(const PngPicture& p, uint16_t v) {
  if (p.depth == 16) return v >> 8;
  if (p.depth == 8) return v;
  // Stretches the range to 0..255: at depth 2 a sample of 2 becomes 2 * 255 / 3 = 170.
  return v * 255u / ((1u << p.depth) - 1);
}

uint32_t Multiply(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  // Adding 127 rounds to the nearest value: 100 at alpha 128 gives 12927 / 255 = 50. At alpha 0
  // every colour becomes 0.
  auto m = [a](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (m(r) << 16) | (m(g) << 8) | m(b);
}

}  // namespace

int ChannelsOf(uint8_t colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

std::vector<uint8_t> PngScanlines(const PngPicture& p) {
  const int channels = ChannelsOf(p.colorType);
  // Distance in bytes to the same byte of the left neighbour: 6 for 16-bit RGB, and at least 1
  // when several pixels share a byte.
  const size_t pixelBytes = std::max<size_t>(1, channels * p.depth / 8);
  std::vector<uint8_t> out;
  const Pass* passes = p.interlaced ? kAdam7 : kWhole;
  const size_t count = p.interlaced ? 7 : 1;
  // Counts on across passes, so the filter cycle does not restart with each one.
  int rowNumber = 0;
  for (size_t i = 0; i < count; ++i) {
    const Pass& pass = passes[i];
    std::vector<uint8_t> previous;
    for (uint32_t y = pass.y0; y < p.height; y += pass.dy) {
      std::vector<uint16_t> samples;
      for (uint32_t x = pass.x0; x < p.width; x += pass.dx) {
        const auto& s = p.samples[static_cast<size_t>(y) * p.width + x];
        for (int c = 0; c < channels; ++c) samples.push_back(s[c]);
      }
      if (samples.empty()) break;  // an empty pass has no rows at all
      const std::vector<uint8_t> raw = PackRow(p, samples);
      // The first row of each pass is predicted from a row of zeros, not from the pass before.
      if (previous.empty()) previous.assign(raw.size(), 0);
      const int filter = rowNumber++ % 5;
      out.push_back(static_cast<uint8_t>(filter));
      for (size_t k = 0; k < raw.size(); ++k) {
        const int a = k >= pixelBytes ? raw[k - pixelBytes] : 0;
        const int b = previous[k];
        const int c = k >= pixelBytes ? previous[k - pixelBytes] : 0;
        // Prediction uses unfiltered bytes, and the difference wraps modulo 256: 5 - 10 is stored
        // as 251.
        out.push_back(static_cast<uint8_t>(raw[k] - Predict(filter, a, b, c)));
      }
      previous = raw;
    }
  }
  return out;
}

std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9);
  out.resize(size);
  return out;
}

std::vector<PngChunk> PngChunks(const PngPicture& p) {
  std::vector<PngChunk> chunks;
  PngChunk header{"IHDR", {}};
  PutBe32(header.data, p.width);
  PutBe32(header.data, p.height);
  header.data.push_back(p.depth);
  header.data.push_back(p.colorType);
  header.data.push_back(0);
  header.data.push_back(0);
  header.data.push_back(p.interlaced ? 1 : 0);
  chunks.push_back(header);
  if (!p.palette.empty()) {
    PngChunk palette{"PLTE", {}};
    for (const auto& e : p.palette) palette.data.insert(palette.data.end(), e.begin(), e.end());
    chunks.push_back(palette);
  }
  if (!p.transparency.empty()) chunks.push_back({"tRNS", p.transparency});
  chunks.push_back({"IDAT", ZlibCompress(PngScanlines(p))});
  chunks.push_back({"IEND", {}});
  return chunks;
}

std::vector<uint8_t> AssemblePng(const std::vector<PngChunk>& chunks) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const PngChunk& chunk : chunks) {
    PutBe32(out, static_cast<uint32_t>(chunk.data.size()));
    const size_t from = out.size();
    out.insert(out.end(), chunk.type.begin(), chunk.type.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    // The checksum covers type and data but not the length field, hence the start at from.
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, out.data() + from, static_cast<uInt>(out.size() - from)));
    if (chunk.badCrc) crc ^= 1;
    PutBe32(out, crc);
  }
  return out;
}

std::vector<uint8_t> EncodePng(const PngPicture& picture) {
  return AssemblePng(PngChunks(picture));
}

uint32_t ExpectedPixel(const PngPicture& p, uint32_t x, uint32_t y) {
  const auto& s = p.samples[static_cast<size_t>(y) * p.width + x];
  const std::vector<uint8_t>& t = p.transparency;
  // Keys are big-endian pairs compared with raw samples, so 16-bit samples that differ only in the
  // low byte do not match.
  auto key = [&](int i) { return static_cast<uint16_t>((t[2 * i] << 8) | t[2 * i + 1]); };
  switch (p.colorType) {
    case 0: {
      const uint32_t g = To8(p, s[0]);
      return Multiply(g, g, g, !t.empty() && s[0] == key(0) ? 0 : 255);
    }
    case 2: {
      const bool keyed = !t.empty() && s[0] == key(0) && s[1] == key(1) && s[2] == key(2);
      return Multiply(To8(p, s[0]), To8(p, s[1]), To8(p, s[2]), keyed ? 0 : 255);
    }
    case 3: {
      const auto& e = p.palette[s[0]];
      // Palette entries beyond the end of the transparency table are opaque.
      return Multiply(e[0], e[1], e[2], s[0] < t.size() ? t[s[0]] : 255);
    }
    case 4: {
      const uint32_t g = To8(p, s[0]);
      return Multiply(g, g, g, To8(p, s[1]));
    }
    default:
      return Multiply(To8(p, s[0]), To8(p, s[1]), To8(p, s[2]), To8(p, s[3]));
  }
}

}  // namespace uikit_test
