// The device keys: the per-model authorization keys, the vendor-information keys, the package
// key and the other constants a drive or a package must be spoken to with. Their values are not
// part of the program; they live in one text file next to it, "DeviceKeys.txt", read once on
// first use and never logged or shown.
//
// File format (UTF-8 or ASCII text, one entry a line):
//     # comment
//     NAME = HEX
// NAME is the key's name (a model code such as "RV3481", or a name such as "PackageDes");
// names compare without regard to case. HEX is the value as hexadecimal digit pairs, spaces
// between pairs allowed ("00 11 22 ..."). A later line with the same name replaces an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the key `name` into out, which must hold exactly `size` bytes. False when the file is
// missing or unreadable, when it has no such key, or when the key has another length; then
// *why (when given) says which key could not be had and why, never a key's value.
bool GetDeviceKey(const char* name, uint8_t* out, size_t size, std::string* why = nullptr);

// Tests: keys from this text instead of the file (null goes back to the file, read again on
// next use).
void UseDeviceKeysText(const char* text);

// The file's name beside the program.
inline constexpr wchar_t kDeviceKeysFileName[] = L"DeviceKeys.txt";
