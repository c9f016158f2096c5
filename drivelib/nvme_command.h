// The NVM Express submission and completion entries, as the NVMe transports carry them.
#pragma once

#include <cstddef>
#include <cstdint>

struct NvmeCommand {
  uint8_t opcode;
  uint8_t flags;
  uint16_t commandId;
  uint32_t nsid;
  uint32_t cdw2to9[8];
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t cdw12;
  uint32_t cdw13;
  uint32_t cdw14;
  uint32_t cdw15;
};
static_assert(sizeof(NvmeCommand) == 64);
static_assert(offsetof(NvmeCommand, nsid) == 4);
static_assert(offsetof(NvmeCommand, cdw10) == 40);
static_assert(offsetof(NvmeCommand, cdw15) == 60);

struct NvmeCompletion {
  uint32_t dw0;
  uint32_t dw1;
  uint32_t dw2;
  uint32_t dw3;
};
static_assert(sizeof(NvmeCompletion) == 16);
