// The tests' own PNG writer: every colour type and bit depth, palettes, transparency and Adam7
// interlacing, rows filtered with all five filters in turn. It shares nothing with the kit's
// decoder, so that a mistake in one does not hide the same mistake in the other. Chunks can be
// taken apart and put together again to make damaged files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace uikit_test {

struct PngPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colorType = 6;
  uint8_t depth = 8;
  bool interlaced = false;
  // Raw samples of each pixel, rows top to bottom, as many channels as the colour type has.
  std::vector<std::array<uint16_t, 4>> samples;
  std::vector<std::array<uint8_t, 3>> palette;
  std::vector<uint8_t> transparency;  // the tRNS chunk's body, when not empty
};

struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool badCrc = false;
};

int ChannelsOf(uint8_t colorType);
// The filtered scanlines of all passes, before compression.
std::vector<uint8_t> PngScanlines(const PngPicture& picture);
// zlib stream of bytes.
std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& bytes);
// IHDR, PLTE, tRNS, one IDAT, IEND.
std::vector<PngChunk> PngChunks(const PngPicture& picture);
std::vector<uint8_t> AssemblePng(const std::vector<PngChunk>& chunks);
std::vector<uint8_t> EncodePng(const PngPicture& picture);

// The picture the kit should decode: 0xAARRGGBB with colours multiplied by alpha.
uint32_t ExpectedPixel(const PngPicture& picture, uint32_t x, uint32_t y);

}  // namespace uikit_test
