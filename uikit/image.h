// Pictures of the skin: decoded once into 32-bit premultiplied BGRA (top row first) and drawn
// with alpha blending, optionally from part of the picture, with unstretched corners (nine-grid)
// and a constant fade. PNG and BMP are decoded by our own code so that the system's codecs do
// not matter; JPEG goes through GDI+ when it is there.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace uikit {

enum class ImageResult : uint8_t {
  kOk,
  kUnknownFormat,  // neither PNG, BMP nor JPEG
  kTruncated,      // the data ends inside a structure it announced
  kBadCrc,         // a PNG chunk whose CRC does not match
  kMalformed,      // a field with a value the format does not allow, or chunks out of order
  kUnsupported,    // a valid file in a form the kit does not take (BMP compression, …)
  kTooLarge,       // wider or higher than kMaxImageSide, or more than kMaxImagePixels
  kCorruptData,    // the compressed pixels are damaged or do not give the announced size
  kDecoderFailed,  // GDI+ could not decode the JPEG (or is missing)
};

constexpr uint32_t kMaxImageSide = 16384;
constexpr uint64_t kMaxImagePixels = 32ull * 1024 * 1024;

// A decoded picture: width * height pixels 0xAARRGGBB with the colour already multiplied by
// alpha, rows top to bottom.
struct DecodedPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

ImageResult DecodePng(const uint8_t* bytes, size_t size, DecodedPixels& out);
ImageResult DecodeBmp(const uint8_t* bytes, size_t size, DecodedPixels& out);
ImageResult DecodeJpeg(const uint8_t* bytes, size_t size, DecodedPixels& out);
// By the file's signature.
ImageResult DecodeImage(const uint8_t* bytes, size_t size, DecodedPixels& out);

class Image {
 public:
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Null when the bytes do not decode (result, when given, says why).
  static std::unique_ptr<Image> Decode(const uint8_t* bytes, size_t size,
                                       ImageResult* result = nullptr);
  static std::unique_ptr<Image> FromPixels(DecodedPixels pixels);

  int Width() const { return static_cast<int>(width_); }
  int Height() const { return static_cast<int>(height_); }
  uint32_t PixelAt(int x, int y) const;  // premultiplied 0xAARRGGBB; 0 outside

  // Draws source (the whole picture when empty) into dest; corner keeps that many source
  // pixels of each border unstretched; fade 255 is opaque.
  void Draw(HDC dc, const RECT& dest, const RECT& source, const RECT& corner,
            BYTE fade = 255) const;

 private:
  Image() = default;
  bool MakeBitmap(const DecodedPixels& pixels);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  HBITMAP bitmap_ = nullptr;
  uint32_t* bits_ = nullptr;  // the DIB section's pixels
};

}  // namespace uikit
