// The driver's PNG writer for screenshots: 8-bit RGB, one IDAT, no filtering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uidriver {

// pixels: width * height values 0x00RRGGBB (the alpha byte is ignored), rows top to bottom.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint32_t* pixels);
bool WriteFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);

}  // namespace uidriver
