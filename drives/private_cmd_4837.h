// The command set of controller kind 4, a SATA controller with its own vendor subcommands
// (0xFC from the drive, 0xFD to the drive, the subcommand in the features register): the
// challenge-response authorization, the configuration data table, the flash-ID and status
// sectors, the PHY parameter block, code pieces and the information block write-back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drives/private_cmd.h"

class ProgressTarget;

// The setting that holds the 16-byte key the debug dump ("dbg.dat") is enciphered with.
inline constexpr char kKind4DumpKeyName[] = "Kind4DumpKey";

// The configuration data table and the sectors of kind 4.
inline constexpr size_t kKind4CdtSize = 4096;
inline constexpr size_t kKind4Sector = 512;
// Code pieces of 65536 bytes; the piece index lives in the low byte of the LBA value.
inline constexpr uint32_t kKind4Piece = 65536;
inline constexpr uint32_t kKind4MaxPieces = 256;
// Polls of the update status (one a second) before the update counts as failed.
inline constexpr int kKind4StatusPolls = 180;

// The PHY parameter block is sound: "YHPS", and its 512 bytes sum to 0 modulo 256.
bool Kind4PhyBlockSound(const uint8_t* block, size_t length);
// The PHY condition on the current version (its first character skipped): above 1.26.0.
bool Kind4VersionTakesPhy(const char* version);

class CPrivateCMD4837 : public CPrivateCmd {
 public:
  // Access modes 2, 3, 4, 7 and 8 are refused. Writes the debug dump once the table is read.
  static bool IsRightDevice(DeviceRef dev);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;

  static int ReadCdt(uint8_t* out, DeviceRef dev);           // 4096 bytes
  static int ReadFlashId(uint8_t* out, DeviceRef dev);       // 512 bytes
  static int ReadUpdateStatus(uint8_t* out, DeviceRef dev);  // 512 bytes
  static int WritePhyParam(const uint8_t* block, uint32_t length, DeviceRef dev);
  static int CmdAuth(DeviceRef dev);
  // 1 written and reported done, 0 failed (a status poll that never ends counts as failed).
  static int UpdateFwCode(uint32_t length, DeviceRef dev, const uint8_t* image,
                          ProgressTarget* window);
};
