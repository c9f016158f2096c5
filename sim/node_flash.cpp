/*
 * Serves three kinds of flash read and lays out the data they are served from. Write and Skip
 * queue slots per block while tracking the winning copy of each logical page; Finish then cuts
 * each queue into chained node buffers, so it has to follow the last Write. Answer picks the read
 * by its feature code and fills a zeroed buffer from those tables. Page bytes are not stored:
 * FlashPage and Expected both regenerate them from LAA and version through FillFlashPage, so any
 * change to that pattern reaches both sides together.
 */
#include "sim/node_flash.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"

namespace sim {
namespace {

constexpr uint16_t kSubInfo = 0xF0, kNodeData = 0xF1, kFaa = 0xF2;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kSector = 512;
constexpr std::array<uint32_t, 3> kEndMark = {0x55AA55AA, 0xAA55AA55, 0x55AA55AA};
constexpr std::array<uint32_t, 3> kSkipWords = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

}  // namespace

void FillFlashPage(uint32_t laa, uint32_t version, uint8_t* page) {
  for (uint32_t s = 0; s < kPage / kSector; ++s) {
    uint8_t* sector = page + s * kSector;
    PutLe32(sector, laa);
    PutLe32(sector + 4, version);
    PutLe32(sector + 8, s);
    // The sum is cut to a byte: LAA 2, version 1, sector 0, byte 12 gives 62 + 17 + 0 + 84 = 163.
    // LAAs 256 apart share the pattern and differ only in the header words.
    for (uint32_t i = 12; i < kSector; ++i)
      sector[i] = static_cast<uint8_t>(laa * 31 + version * 17 + s * 5 + i * 7);
  }
}

bool NodeFlash::Answer(uint16_t features, uint64_t lba, const std::vector<uint8_t>& request,
                       uint32_t bytes, std::vector<uint8_t>& answer) {
  answer.assign(bytes, 0);
  switch (features) {
    case kSubInfo: {
      ++subInfoReads;
      if (bytes < 8) return false;
      answer[0] = subInfoStatus;
      // The override lets the count disagree with the list. Entries that don't fit are dropped
      // below without lowering the count; 4096 bytes hold 1022.
      PutLe16(&answer[2], blockCount ? *blockCount : static_cast<uint16_t>(blockList.size()));
      for (size_t i = 0; i < blockList.size() && 8 + 4 * i + 4 <= bytes; ++i)
        PutLe32(&answer[8 + 4 * i], blockList[i]);
      return true;
    }
    case kNodeData: {
      // LBA 15:0 the block, 31:16 the page.
      const uint16_t block = static_cast<uint16_t>(lba);
      // LBA 0x00040012 is block 0x12, page 4; higher bits are ignored.
      const uint16_t page = static_cast<uint16_t>(lba >> 16);
      nodeReads.emplace_back(block, page);
      return NodeBuffer(block, page, answer);
    }
    case kFaa: {
      if (request.size() < 4) return false;
      const uint32_t m = GetLe32(request.data());
      // The sums are 64-bit so that a huge count cannot wrap past the check. Two FAAs need 12
      // request bytes and 12288 answer bytes, the header taking a whole page.
      if (request.size() < 4 + 4ull * m || bytes < (m + 1ull) * kPage) return false;
      std::vector<uint32_t> faas;
      for (uint32_t k = 0; k < m; ++k) faas.push_back(GetLe32(&request[4 + 4 * k]));
      faaReads.push_back(faas);
      answer[0] = faaStatus;
      answer[1] = static_cast<uint8_t>(static_cast<int>(m) + faaCountDelta);
      for (uint32_t k = 0; k < m; ++k) {
        // A listed FAA fails the whole command, even after earlier pages were filled in. An FAA
        // without a copy only gets state 0xFF and a zeroed page.
        if (failingFaas.count(faas[k])) return false;
        if (!FlashPage(faas[k], &answer[8 + k], &answer[(k + 1) * kPage])) answer[8 + k] = 0xFF;
      }
      return true;
    }
  }
  return false;
}

bool NodeFlash::NodeBuffer(uint16_t block, uint16_t page, std::vector<uint8_t>& answer) {
  const auto b = buffers.find(block);
  if (b == buffers.end()) return false;
  const auto p = b->second.find(page);
  if (p == b->second.end()) return false;
  const NodeBufferAnswer& n = p->second;
  if (answer.size() < 12) return false;
  answer[0] = n.status;
  answer[1] = n.last;
  PutLe16(&answer[8], n.next);
  PutLe16(&answer[10], n.count ? *n.count : static_cast<uint16_t>(n.slots.size()));
  for (size_t i = 0; i < n.slots.size() && 12 + 12 * i + 12 <= answer.size(); ++i)
    for (int w = 0; w < 3; ++w) PutLe32(&answer[12 + 12 * i + 4 * w], n.slots[i][w]);
  return true;
}

bool NodeFlash::FlashPage(uint32_t faa, uint8_t* state, uint8_t* page) {
  const auto c = copies.find(faa);
  if (c == copies.end()) return false;
  *state = c->second.state;
  FillFlashPage(c->second.laa, c->second.version, page);
  return true;
}

NodeFlashBuilder::NodeFlashBuilder(NodeFlash& flash, uint64_t capacitySectors,
                                   uint32_t slotsPerBuffer)
    : flash_(flash),
      capacity_(capacitySectors),
      perBuffer_(std::max<uint32_t>(slotsPerBuffer, 1)) {}

uint32_t NodeFlashBuilder::Write(uint16_t block, uint32_t laa, uint32_t sn, uint8_t state) {
  // The streams are a map sorted by block number, so the order of first use is kept separately.
  if (!streams_.count(block)) blockOrder_.push_back(block);
  const uint32_t faa = nextFaa_;
  nextFaa_ += 0x13;  // flash addresses in no order of their own
  const uint32_t version = ++versions_;
  flash_.copies[faa] = FlashCopy{laa, version, state};
  streams_[block].push_back({laa, faa, sn});
  // Met later, so an equal SN wins too.
  const auto w = newest_.find(laa);
  // The state plays no part: an unreadable copy with the largest SN still wins, and BadNewest
  // counts it.
  if (w == newest_.end() || sn >= w->second.sn) newest_[laa] = Winner{sn, version, state};
  return faa;
}

void NodeFlashBuilder::Skip(uint16_t block, bool highLaa) {
  if (!streams_.count(block)) blockOrder_.push_back(block);
  streams_[block].push_back(highLaa ? std::array<uint32_t, 3>{0xFFFFFFF1, 0x77, 0x99} : kSkipWords);
}

void NodeFlashBuilder::Finish(uint32_t endMarkEvery,
                              std::optional<std::pair<uint16_t, uint32_t>> incomplete,
                              bool listEndMark) {
  uint32_t counted = 0;
  for (uint16_t block : blockOrder_) {
    const auto& stream = streams_[block];
    // Rounds up: 5 slots at 2 per buffer make 3 buffers.
    const uint32_t count =
        std::max<uint32_t>(1, static_cast<uint32_t>((stream.size() + perBuffer_ - 1) / perBuffer_));
    // Pages from 0, then downwards: never in the order they are read.
    auto pageOf = [count](uint32_t j) {
      // Four buffers land on pages 0, 10, 7 and 4.
      return static_cast<uint16_t>(j == 0 ? 0 : (count - j) * 3 + 1);
    };
    auto& pages = flash_.buffers[block];
    for (uint32_t j = 0; j < count; ++j) {
      NodeBufferAnswer n;
      n.last = j + 1 == count ? 1 : 0;
      // The last buffer's next field is filler, so a reader must stop on the last flag.
      n.next = n.last ? 0xBEEF : pageOf(j + 1);
      const size_t from = size_t{j} * perBuffer_;
      const size_t to = std::min(stream.size(), from + perBuffer_);
      n.slots.assign(stream.begin() + static_cast<ptrdiff_t>(from),
                     stream.begin() + static_cast<ptrdiff_t>(to));
      // The counter runs across blocks: with 3, and two blocks of two buffers, the second block's
      // first buffer gets the mark. Real slots stay in front of it, so none is lost.
      if (endMarkEvery && ++counted % endMarkEvery == 0) {
        // Decoys behind the mark would win every page they name.
        n.slots.push_back(kEndMark);
        n.slots.push_back({0, 0xDEAD, 0xFFFFFFFF});
        n.slots.push_back({1, 0xDEAD, 0xFFFFFFFF});
      }
      if (incomplete && incomplete->first == block && incomplete->second == j) n.status = 0x11;
      pages[pageOf(j)] = n;
    }
    flash_.blockList.push_back(block);
  }
  // This entry has no buffers behind it, yet the default block count includes it.
  if (listEndMark) flash_.blockList.push_back(0x55AA);
}

std::vector<uint8_t> NodeFlashBuilder::Expected(uint64_t lba, uint64_t count,
                                                uint8_t marker) const {
  std::vector<uint8_t> out(count * kSector, 0);
  std::vector<uint8_t> page(kPage);
  for (uint64_t s = 0; s < count; ++s) {
    const uint64_t at = lba + s;
    uint8_t* sector = &out[s * kSector];
    if (at >= capacity_) {
      std::memset(sector, marker, kSector);
      continue;
    }
    // Eight sectors make a page: LBA 19 is sector 3 of page 2.
    const auto w = newest_.find(static_cast<uint32_t>(at / 8));
    if (w == newest_.end()) continue;
    FillFlashPage(w->first, w->second.version, page.data());
    std::memcpy(sector, &page[(at % 8) * kSector], kSector);
  }
  return out;
}

uint64_t NodeFlashBuilder::BadNewest() const {
  uint64_t n = 0;
  // A page counts when its first sector lies below the capacity: with 20 sectors page 2 counts,
  // page 3 does not.
  for (const auto& [laa, w] : newest_) n += w.state != 0 && uint64_t{laa} * 8 < capacity_;
  return n;
}

}  // namespace sim
