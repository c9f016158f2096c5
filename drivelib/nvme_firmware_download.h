// NVMe firmware download and activation on every NVMe transport: the image goes in pieces with
// the transport's download member and, when asked, is committed. The download operations
// themselves (DownloadScanCode_NVME, _NVME_MINI, _BRIDGE_A/B/C and NVDownloadCode_ISRT) are
// declared in nvme_members.h: (handle, image, length, ErrorText, activate flag, piece size in
// bytes, 0 for the transport's default). Failures are worded into the ErrorText
// ("DownloadScanCode-->..."); the result is 1 when every piece went (and the commit, when
// asked for), else 0.
#pragma once

#include <cstdint>

// Default piece sizes.
constexpr uint32_t kBridgeDownloadPiece = 0x4000;   // bridges A, B, C and Intel RST
constexpr uint32_t kDirectDownloadPiece = 0x20000;  // "NvmeMini" and the storage stack

// The commit the download operations send after the pieces: slot 1, commit action 1.
constexpr uint32_t kDownloadCommit = 9;

// The firmware information answer the storage-stack download reads.
constexpr uint32_t kStorageFirmwareInfoLength = 248;
