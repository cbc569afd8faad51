/*
 * RamLess.cpp - the probe's RAM-less loader.
 */
#include "xrelay/sim/RamLess.h"

#include "xrelay/devdb/AlgoInfo.h"
#include "xrelay/sim/At32f425.h"
#include "xrelay/util/Util.h"

#include <cstring>

namespace xr {

namespace {

/* Flash controller registers (offsets from the controller base) and their bits. */
constexpr uint32_t kUnlock = 0x04, kSts = 0x0C, kCtrl = 0x10, kAddr = 0x14;
constexpr uint32_t kStsBusy = 1u << 0, kStsPrgmErr = 1u << 2, kStsEppErr = 1u << 4;
// As used below: FPRGM is set around each halfword programmed, SECERS or BANKERS picks sector or
// bank erase, ERSTR starts the erase, and a set OPLK makes Program and Erase report a lock.
constexpr uint32_t kCtrlFprgm = 1u << 0, kCtrlSecers = 1u << 1, kCtrlBankers = 1u << 2, kCtrlErstr = 1u << 6,
                   kCtrlOplk = 1u << 7;
// Prepare writes these two keys to the unlock register in this order.
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
// Bound on the status reads of one WaitDone; without a deadline, a step still busy after this many
// reads ends as a timeout.
constexpr int kMaxBusyPolls = 1000;
/* Status codes of the results (as the RAMCode's). */
constexpr int kStatusTimeout = 3, kStatusProgram = 4, kStatusLocked = 6, kStatusErase = 7, kStatusNoFlash = 8;

} // namespace

/* ---- RAM-less loader ------------------------------------------------------------------- */

int RamLessLoader::Download(const uint8_t* image, uint32_t numBytes, std::string& err) {
  // Any earlier loader is dropped first, so a failed download leaves none loaded.
  Close();
  if (!image || !numBytes ||
      !ParseRamLessText(image, numBytes, controller_, flashBase_, flashSize_, sectorSize_, bufferSize_)) {
    err = "RAM-less loader: the image is not a loader of this probe";
    return -1;
  }
  // Bytes of the buffer that Write never fills stay 0xFF, the value of erased flash.
  buffer_.assign(bufferSize_, 0xFF);
  loaded_ = true;
  return 0;
}

int RamLessLoader::Write(const uint8_t* data, uint32_t offset, uint32_t numBytes, std::string& err) {
  if (!loaded_) {
    err = "RAM-less loader: no loader downloaded";
    return -1;
  }
  // offset is checked first so that bufferSize_ - offset cannot wrap: with a buffer of 1024, 100
  // bytes at 1000 fail as 100 > 24. Null data is refused even for zero bytes.
  if (!data || offset > bufferSize_ || numBytes > bufferSize_ - offset) {
    err = Format("RAM-less loader: %u bytes at %u do not fit the buffer of %u bytes", numBytes, offset,
                 bufferSize_);
    return -1;
  }
  memcpy(buffer_.data() + offset, data, numBytes);
  return 0;
}

void RamLessLoader::Close() {
  loaded_ = prepared_ = false;
  buffer_.clear();
}

bool RamLessLoader::InFlash(uint32_t addr, uint32_t numBytes) const {
  // Same form without overflow: with base 0x08000000 and size 0x40000, 2 bytes at 0x0803FFFE pass
  // (0x3FFFE <= 0x3FFFE), 4 bytes fail.
  return addr >= flashBase_ && numBytes <= flashSize_ && addr - flashBase_ <= flashSize_ - numBytes;
}

int RamLessLoader::Call(At32f425& t, const char* function, void* params, uint32_t numBytes,
                        std::string& err) {
  if (!loaded_) {
    err = "RAM-less loader: no loader downloaded";
    return -1;
  }
  std::string f = function ? function : "";
  auto* w = static_cast<uint32_t*>(params);
  auto need = [&](uint32_t words) {
    if (w && numBytes >= 4 * words) return true;
    err = Format("RAM-less loader: \"%s\" needs a parameter block of %u bytes", f.c_str(), 4 * words);
    return false;
  };
  if (f == "FLASH_Prepare") return need(RAMLESS_PREPARE_WORDS) ? Prepare(t, w, err) : -1;
  if (f == "FLASH_Restore") {
    if (!need(RAMLESS_RESTORE_WORDS)) return -1;
    int r = Restore(t, err);
    // Restore's result also goes back in the first word of the block.
    w[0] = static_cast<uint32_t>(r);
    return r;
  }
  if (f == "FLASH_Program" || f == "FLASH_Erase") {
    if (!need(RAMLESS_PROGRAM_WORDS)) return -1;
    // The timeout word is optional, read only when the block reaches it; 0 means no deadline.
    // Milliseconds become virtual microseconds.
    uint32_t timeoutMs = numBytes >= 4 * (RAMLESS_WORD_TIMEOUT + 1) ? w[RAMLESS_WORD_TIMEOUT] : 0;
    deadlineUs_ = timeoutMs ? t.NowUs() + 1000.0 * timeoutMs : 0;
    int r = f == "FLASH_Program" ? Program(t, w[0], w[1], err) : Erase(t, w[0], w[1], err);
    deadlineUs_ = 0;
    return r;
  }
  err = Format("RAM-less loader: no function \"%s\"", f.c_str());
  return -1;
}

int RamLessLoader::WaitDone(At32f425& t, int errorCode, std::string& err) {
  for (int i = 0; i < kMaxBusyPolls; i++) {
    uint32_t sts = 0;
    if (!t.BusRead(controller_ + kSts, 4, sts)) {
      err = "RAM-less loader: the flash controller does not answer";
      return -1;
    }
    /* A step that outlasts the caller's bound is reported as a timeout, as one that never ends. */
    if (deadlineUs_ != 0 && t.NowUs() > deadlineUs_) return kStatusTimeout;
    // The deadline is checked before the busy bit, so a step that ends but is read after the
    // deadline still counts as a timeout.
    if (sts & kStsBusy) continue;
    uint32_t errs = sts & (kStsPrgmErr | kStsEppErr);
    if (errs == 0) return 0;
    // Set error bits are written back before reporting; a protection error wins over errorCode as
    // kStatusLocked.
    t.BusWrite(controller_ + kSts, 4, errs);
    return (errs & kStsEppErr) ? kStatusLocked : errorCode;
  }
  return kStatusTimeout;
}

int RamLessLoader::Prepare(At32f425& t, uint32_t* block, std::string& err) {
  if (!t.BusWrite(controller_ + kUnlock, 4, kKey1) || !t.BusWrite(controller_ + kUnlock, 4, kKey2)) {
    err = "RAM-less loader: the flash controller does not answer";
    return -1;
  }
  uint32_t ctrl = 0;
  t.BusRead(controller_ + kCtrl, 4, ctrl);
  // After the keys, a clear OPLK means unlocked; block[0] gets 0, or the negated lock code.
  prepared_ = (ctrl & kCtrlOplk) == 0;
  block[0] = prepared_ ? 0 : static_cast<uint32_t>(-kStatusLocked);
  /* The clock the controller runs from: the loader reports the core's. */
  block[2] = t.CpuClockHz();
  return prepared_ ? static_cast<int>(t.CpuClockHz()) : -1;
}

int RamLessLoader::Restore(At32f425& t, std::string& err) {
  uint32_t ctrl = 0;
  // Locks again by adding OPLK to the current control value.
  if (!t.BusRead(controller_ + kCtrl, 4, ctrl) || !t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlOplk)) {
    err = "RAM-less loader: the flash controller does not answer";
    return -1;
  }
  prepared_ = false;
  return 0;
}

int RamLessLoader::Program(At32f425& t, uint32_t addr, uint32_t numBytes, std::string& err) {
  // The data always comes from the start of the buffer, whatever addr is, and addr must be even.
  if (numBytes > bufferSize_ || !InFlash(addr, numBytes) || (addr & 1u)) return kStatusNoFlash;
  uint32_t ctrl = 0;
  t.BusRead(controller_ + kCtrl, 4, ctrl);
  if (ctrl & kCtrlOplk) return kStatusLocked;
  for (uint32_t i = 0; i < numBytes; i += 2) {
    // Little-endian halfwords; an odd last byte is padded with 0xFF above it, so 3 bytes give
    // buffer_[2] | 0xFF00 as the second halfword.
    uint32_t half = buffer_[i] | (i + 1 < numBytes ? buffer_[i + 1] << 8 : 0xFF00u);
    t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlFprgm);
    t.BusWrite(addr + i, 2, half);
    int r = WaitDone(t, kStatusProgram, err);
    // The control value is restored even when WaitDone fails, so FPRGM never stays set.
    t.BusWrite(controller_ + kCtrl, 4, ctrl);
    if (r != 0) return r;
  }
  return 0;
}

int RamLessLoader::Erase(At32f425& t, uint32_t addr, uint32_t numBytes, std::string& err) {
  uint32_t ctrl = 0;
  t.BusRead(controller_ + kCtrl, 4, ctrl);
  if (ctrl & kCtrlOplk) return kStatusLocked;
  // Bank erase ignores addr; BANKERS is set first, and ERSTR is added in a second write.
  if (numBytes == 0) { /* the whole bank */
    t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlBankers);
    t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlBankers | kCtrlErstr);
    int r = WaitDone(t, kStatusErase, err);
    t.BusWrite(controller_ + kCtrl, 4, ctrl);
    return r;
  }
  // Sector erase needs aligned offset and length: with 1024-byte sectors, 0x800 bytes at base +
  // 0x800 erase two sectors, while base + 0x200 is refused.
  if (!InFlash(addr, numBytes) || (addr - flashBase_) % sectorSize_ || numBytes % sectorSize_)
    return kStatusNoFlash;
  for (uint32_t off = 0; off < numBytes; off += sectorSize_) {
    t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlSecers);
    t.BusWrite(controller_ + kAddr, 4, addr + off);
    t.BusWrite(controller_ + kCtrl, 4, ctrl | kCtrlSecers | kCtrlErstr);
    int r = WaitDone(t, kStatusErase, err);
    t.BusWrite(controller_ + kCtrl, 4, ctrl);
    if (r != 0) return r;
  }
  return 0;
}

} // namespace xr
