// IsTlc: reads the first 16 x S AUs of a block in TLC mode, and in SLC mode when that is not
// conclusive, types the block from the counts and, when the type is clear, writes the user
// data already read so that the caller goes on after it.
#include "drives/is_tlc.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "drivelib/vendor_requests.h"
#include "drives/private_cmd_8394.h"
#include "drives/private_cmd_8394_run.h"
#include "drives/trace_log.h"

namespace {

// The rules after the SLC scan, in the order they are tried; the first that holds types the
// block.
struct SlcRule {
  bool (*holds)(const BlockScanCounts&, uint32_t t, uint32_t h);
  uint8_t (*type)(const BlockScanCounts&);
  ScanWrite write;
};

constexpr SlcRule kSlcRules[] = {
    // Nothing in SLC mode could be read, and no user data in TLC mode.
    {[](const BlockScanCounts& c, uint32_t t, uint32_t) {
       return c.slcF + c.slcEmp == t && c.tlcL == 0;
     },
     [](const BlockScanCounts&) -> uint8_t { return kBlockNothing; }, ScanWrite::None},
    // Read well in SLC mode, no user data.
    {[](const BlockScanCounts& c, uint32_t, uint32_t h) { return c.slcOk > h && c.slcL == 0; },
     [](const BlockScanCounts& c) -> uint8_t { return c.bit > 0 ? kBlockBit : kBlockInfo; },
     ScanWrite::None},
    // Read well in SLC mode, with user data: an SLC block.
    {[](const BlockScanCounts& c, uint32_t, uint32_t h) { return c.slcOk > h && c.slcL > 0; },
     [](const BlockScanCounts&) -> uint8_t { return kBlockSlc; }, ScanWrite::Slc},
    // Read badly either way, no user data in either.
    {[](const BlockScanCounts& c, uint32_t, uint32_t) { return c.tlcL == 0 && c.slcL == 0; },
     [](const BlockScanCounts& c) -> uint8_t {
       return c.info > 0 ? kBlockInfo : c.bit > 0 ? kBlockBit : kBlockNoUser;
     },
     ScanWrite::None},
    // Otherwise the mode with more user data; the caller reads the block from AU 0.
    {[](const BlockScanCounts&, uint32_t, uint32_t) { return true; },
     [](const BlockScanCounts& c) -> uint8_t { return c.tlcL <= c.slcL ? kBlockSlc : kBlockTlc; },
     ScanWrite::None},
};

}  // namespace

BlockClass ClassifyAfterSlcScan(const BlockScanCounts& c, uint32_t t, uint32_t h) {
  for (const SlcRule& rule : kSlcRules)
    if (rule.holds(c, t, h)) return {rule.type(c), rule.write};
  return {};
}

bool CPrivateCMD8394::IsTlc(uint8_t* type, uint32_t* firstAu, uint16_t block, const uint8_t* info,
                            uint32_t rwCheck, DevHandle target, DeviceRef dev) {
  const w905::Geometry g = w905::GeometryOf(info);
  // The scan's buffers are the run's, sized by its geometry.
  if (!run_ || g.auSize != run_->geometry.auSize || g.sample != run_->geometry.sample) {
    w905::ErrorSink{&errorText_}.Set("DataRecover()-->IsTLC:Bad flash geometry.");
    return false;
  }
  Run& r = *run_;
  const uint32_t a = g.auSize;
  const uint32_t s = g.sample;
  const uint32_t t = 16 * s, groups = 2 * s, h = 8 * s;
  (void)rwCheck;  // the run's flag and handle are the ones given
  (void)target;
  auto running = [&] { return running_.load(std::memory_order_relaxed) != 0; };
  w905::ErrorSink error{&errorText_};
  bool result = true;
  BlockScanCounts c;

  auto scan = [&](uint8_t mode) {
    for (uint32_t gi = 0; gi < groups && running(); ++gi) {
      uint8_t* records = r.scanRecords.data() + size_t{gi} * 512;
      std::memset(r.status.data(), 0, 512);
      uint8_t p5[5], param[16];
      w905::ReadAuParameters(block, w905::kAusPerRead * gi, mode, p5, param);
      if (!ReadAu(dev, r.scanData.data() + size_t{gi} * w905::kAusPerRead * a,
                  w905::kAusPerRead * a, p5, param, r.status.data())) {
        error.Set(mode == 0 ? "DataRecover()-->IsTLC:Read au error, errcode=%d"
                            : "DataRecover()-->Isslc:Read au error, errcode=%d",
                  static_cast<int>(GetLastError()));
        result = false;
        return;
      }
      std::memcpy(records, r.status.data(), 512);
      for (uint32_t j = 0; j < w905::kAusPerRead; ++j) {
        const RcAuRecord rec = RcAuRecord::From(records + j * kRcAuRecordSize);
        const uint32_t kind = rec.Kind();
        if (mode == 0) {
          if (rec.status == 0) {
            ++c.tlcOk;
            if (kind == 0) ++c.tlcL;
            if (kind == 1) ++c.tlcP;
          } else if (rec.status == kRcStatusEmpty) {
            ++c.tlcEmp;
          } else {
            ++c.tlcF;
          }
        } else {
          if (rec.status == 0) {
            ++c.slcOk;
            if (kind == 0) ++c.slcL;
            if (kind == 1) ++c.slcP;
            if (kind == 2) ++c.info;
            if (kind == 3) ++c.bit;
          } else if (rec.status == kRcStatusEmpty) {
            ++c.slcEmp;
          } else {
            ++c.slcF;
          }
        }
      }
    }
  };

  // The user data of the scan in the buffers, record by record.
  auto writePass = [&] {
    for (uint32_t gi = 0; gi < groups; ++gi) {
      for (uint32_t j = 0; j < w905::kAusPerRead; ++j) {
        if (!running() || !result) return;
        const uint32_t au = w905::kAusPerRead * gi + j;
        const RcAuRecord rec =
            RcAuRecord::From(r.scanRecords.data() + size_t{gi} * 512 + j * kRcAuRecordSize);
        if (!TakeRecord(block, au, rec, false)) {
          if (!MapHolds()) result = false;
          continue;
        }
        WriteRcEntry(rec);
        if (!MapHolds() ||
            !WriteAu(w905::kIsTlcTexts, block, au, rec, r.scanData.data() + size_t{au} * a, 1))
          result = false;
      }
    }
  };

  scan(0);
  if (TlcScanDecides(c, h)) {
    *type = kBlockTlc;
    *firstAu = t;
    if (result) writePass();
  } else {
    std::fill(r.scanData.begin(), r.scanData.end(), 0);
    std::fill(r.scanRecords.begin(), r.scanRecords.end(), 0);
    scan(1);
    const BlockClass k = ClassifyAfterSlcScan(c, t, h);
    *type = k.type;
    if (k.write == ScanWrite::Slc) {
      *firstAu = t;
      if (result) writePass();
    }
  }
  TraceLog(
      "[rc]:istlc->blk=0x%X, total=0x%X slc_ok=0x%X, slc_emp=0x%X, slc_p=0x%X, slc_l=0x%X, "
      "slc_f=0x%X, info=0x%X, bit=0x%X, tlc_ok=0x%X, tlc_emp=0x%X, tlc_p=0x%X, tlc_l=0x%X, "
      "tlc_f=0x%X, slc=%d\n",
      block, t, c.slcOk, c.slcEmp, c.slcP, c.slcL, c.slcF, c.info, c.bit, c.tlcOk, c.tlcEmp, c.tlcP,
      c.tlcL, c.tlcF, *type);
  return result;
}
