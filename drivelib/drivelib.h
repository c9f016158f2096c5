// The drive command library: every transport and command that reaches a disk.
#pragma once

#include "drivelib/ata_transport.h"
#include "drivelib/data_helpers.h"
#include "drivelib/des_cipher.h"
#include "drivelib/device_commands.h"
#include "drivelib/dispatch.h"
#include "drivelib/nvme_command.h"
#include "drivelib/nvme_members.h"
#include "drivelib/port.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/sector_io.h"
#include "drivelib/tea_cipher.h"
#include "drivelib/text_format.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
