// The bridges' direct requests: one SCSI pass-through direct request
// (IOCTL_SCSI_PASS_THROUGH_DIRECT) in a zeroed 112-byte buffer used in and out, with a 16-byte
// CDB, 24 bytes of sense and a 10-second time-out, never retried. A request that fails leaves
// the system's last error in the library's bridge status word (GetBridgeStatus).
#pragma once

#include <atomic>
#include <cstdint>

#include "drivelib/port.h"

constexpr int kBridgeDirectFailed = -4;
constexpr uint8_t kBridgeDirectCdbLength = 16;
// Data directions of the request.
constexpr uint8_t kDirectDataToDevice = 0;
constexpr uint8_t kDirectDataFromDevice = 1;
constexpr uint8_t kDirectDataUnspecified = 2;
constexpr uint8_t kScsiStatusCheckCondition = 2;

// 1 when the request went through, whatever the target answered (`scsiStatus`, when given,
// receives its status); else -4 with the status word set. `cdb` holds 16 bytes.
int SendBridgeDirect(DevHandle handle, const uint8_t* cdb, uint8_t dataDirection, void* data,
                     uint32_t length, uint8_t* scsiStatus = nullptr);

// The status word: written by any thread, read by any other.
std::atomic<uint32_t>* GetBridgeStatus();
