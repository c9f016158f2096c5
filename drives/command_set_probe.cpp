/*
 * Matches a drive against a table of vendor command sets and leaves the winner in the drive's
 * record. ProbeCommandSet walks the table from the top, and a row's function runs that set's
 * device check and returns a command object, or null when the check refuses. The first acceptance
 * ends the walk, so a drive that two sets would accept goes to the earlier row. The record owns
 * the object it is given, and the one it held before is deleted whether or not a set matches.
 */
#include "drives/command_set_probe.h"

#include <memory>

#include "drives/disk_records.h"
#include "drives/private_cmd_2759.h"
#include "drives/private_cmd_3481.h"
#include "drives/private_cmd_4837.h"
#include "drives/private_cmd_4865.h"
#include "drives/private_cmd_6052.h"
#include "drives/private_cmd_7716.h"
#include "drives/private_cmd_8390.h"
#include "drives/private_cmd_8394.h"
#include "drives/run_log.h"

namespace {

// One command set: makes its object when its device check accepts the drive (and sets the
// record's kind), null otherwise.
using TryCommandSet = std::unique_ptr<CPrivateCmd> (*)(DiskRecord& record, DeviceRef dev);

std::unique_ptr<CPrivateCmd> Try3481(DiskRecord& record, DeviceRef dev) {
  uint8_t kind = 1;
  // The check gets the address of kind and can change it, so the value is copied to the record
  // after acceptance; if the check leaves it alone, the kind is 1.
  if (!CPrivateCMD3481::IsRightDevice(record, &kind, dev)) return nullptr;
  record.controllerKind = kind;
  return std::make_unique<CPrivateCMD3481>();
}

std::unique_ptr<CPrivateCmd> Try6052(DiskRecord& record, DeviceRef dev) {
  if (!CPrivateCMD6052::IsRightDevice(dev)) return nullptr;
  record.controllerKind = 3;
  return std::make_unique<CPrivateCMD6052>();
}

std::unique_ptr<CPrivateCmd> Try7716(DiskRecord& record, DeviceRef dev) {
  // This check is called on an object, so the object is made first, and its unique_ptr frees it on
  // refusal. No kind is assigned here; the check receives the record itself.
  auto command = std::make_unique<CPrivateCMD7716>();
  if (!command->IsRightDevice(dev, record)) return nullptr;
  return command;
}

std::unique_ptr<CPrivateCmd> Try4865(DiskRecord& record, DeviceRef dev) {
  if (!CPrivateCMD4865::IsRightDevice(dev)) return nullptr;
  record.controllerKind = 5;
  return std::make_unique<CPrivateCMD4865>();
}

std::unique_ptr<CPrivateCmd> Try2759(DiskRecord& record, DeviceRef dev) {
  auto command = std::make_unique<CPrivateCMD2759>();
  if (!command->IsRightDevice(dev, record)) return nullptr;
  return command;
}

std::unique_ptr<CPrivateCmd> Try8390(DiskRecord& record, DeviceRef dev) {
  if (!CPrivateCMD8390::IsRightDevice(dev, record)) return nullptr;
  return std::make_unique<CPrivateCMD8390>();
}

std::unique_ptr<CPrivateCmd> Try8394(DiskRecord& record, DeviceRef dev) {
  if (!CPrivateCMD8394::IsRightDevice(dev, record)) return nullptr;
  return std::make_unique<CPrivateCMD8394>();
}

std::unique_ptr<CPrivateCmd> Try4837(DiskRecord& record, DeviceRef dev) {
  if (!CPrivateCMD4837::IsRightDevice(dev)) return nullptr;
  record.controllerKind = 4;
  return std::make_unique<CPrivateCMD4837>();
}

struct CommandSetRow {
  const char* name;
  TryCommandSet attempt;
};

// In the order the drives are tried.
constexpr CommandSetRow kCommandSets[] = {
    {"CPrivateCMD3481", Try3481},   // kinds 1, 2, 6
    {"CPrivateCMD4865", Try4865},   // kind 5
    {"CPrivateCMD6052", Try6052},   // kind 3
    {"CPrivateCMD4837", Try4837},   // kind 4
    {"CPrivateCMD7716", Try7716},   // kinds 7, 8, 9
    {"CPrivateCMD2759", Try2759},   // kind 13
    {"CPrivateCMD8390", Try8390},   // kinds 10, 11, 12
    {"CPrivateCMD8394", Try8394},   // kind 14
};

}  // namespace

int ProbeCommandSet(DiskRecord& record, DeviceRef& dev) {
  LogMessage(LOG_INFO, "Physcialdrive%d is right device start...\n", record.driveNumber);
  for (const CommandSetRow& row : kCommandSets) {
    std::unique_ptr<CPrivateCmd> command = row.attempt(record, dev);
    if (!command) continue;
    // The old object must go before its pointer is overwritten, or it would leak. release() then
    // hands the new one to the record, so the unique_ptr no longer deletes it when the function
    // returns.
    delete record.command;
    record.command = command.release();
    record.supported = 1;
    return 1;
  }
  record.supported = 0;
  delete record.command;
  record.command = nullptr;
  LogMessage(LOG_INFO, "Physcialdrive%d is not right device end...\n", record.driveNumber);
  return 0;
}
