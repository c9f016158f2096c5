// The sequence-checked reads of a failed drive that runs a recovery loader. The loader counts
// the commands it receives and puts its count in every answer (the 32-bit little-endian echo at
// byte 4); the host keeps its own count in the reference's `sequence`, advanced by 1 for every
// command these reads send, and takes an answer only when the two agree. When they differ the
// loader's count is set to the host's (features 0xF4) and the read is made again, up to 10
// passes. Vendor opcodes 0xFC (read) and 0xFD (write), 2-second time-out, one try; the features
// register selects the read. Results: 1 the answer was accepted, 0 failure (the buffer then
// holds the last answer received, not to be used). An answer buffer of less than 8 bytes cannot
// hold the echo: such a read is refused with 0 and nothing sent.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr uint32_t kSequenceEchoAt = 4;
constexpr uint32_t kRecoveryAnswerMinBytes = 8;

int ReadSubInfo(DeviceRef* dev, void* answer, uint32_t length);  // 0xF0
// LBA 31:0 = au << 16 | block.
int ReadNodeData(DeviceRef* dev, void* answer, uint32_t length, uint16_t block, uint16_t au);
// The request goes with 0xFD, then the answer comes with 0xFC, both features 0xF2.
int ReadFaaData(DeviceRef* dev, void* answer, uint32_t answerLength, const void* request,
                uint32_t requestLength);
int ReadSrcStatus(DeviceRef* dev, void* answer, uint32_t length);  // 0xF3
// Sets the loader's count to the reference's (LBA 31:0 = the count, LBA 47:32 its low 16 bits)
// and checks the echo in the 512-byte scratch sector; up to 10 tries, 500 ms after each miss.
// It does not advance the count.
int SyncCmdSeq(DeviceRef* dev, uint8_t* scratch);
