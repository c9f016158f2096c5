// Whole-file reads and writes for the library's developers.
#pragma once

#include <cstdint>

// With a buffer: reads up to `byteCount` bytes of the file into it and returns how many came.
// Without one: returns the file's size (4 GiB and more as 0xFFFFFFFF). 0 when the file does not
// open (it is opened only when it exists, shared for reading).
uint32_t ReadWholeFile(const wchar_t* path, uint32_t byteCount, void* buffer);

// `access` is GENERIC_WRITE (the file is created or emptied) or FILE_APPEND_DATA (opened or
// created, the data goes to its end); any other access gives 0 and touches nothing. The file
// is opened unshared. 1 when every byte was written; a short write is a failure, 0.
int WriteWholeFile(const wchar_t* path, uint32_t access, const void* buffer, uint32_t byteCount);
