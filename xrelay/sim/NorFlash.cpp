/*
 * Simulates one or two parallel NOR flash chips on the external memory bus. A part's command set
 * picks AMD-style handling (unlock cycles, DQ7/DQ6 polling) when it is 2 and Intel-style handling
 * (status register) otherwise. Configure puts each chip on its own byte lanes of a bus word and
 * sizes one interleaved cell buffer. Read and Write split an access into bus cycles and pass each
 * chip its lanes through ChipRead and ChipWrite, which run the command state machines. Program and
 * erase change the cells at once and then mark the chip busy on the VirtualClock.
 */
#include "xrelay/sim/NorFlash.h"

#include <cmath>
#include <cstring>

#include "xrelay/util/Util.h"

namespace xr {

namespace {

/* Parts of the external flash device list; times are the datasheets' typical values. */
const NorPart kParts[] = {
    {"Am29LV160DB",
     2,
     0x0001,
     0x2249,
     {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {31, 0x10000}},
     false,
     0,
     11,
     9,
     0,
     700000,
     25000000},
    {"Am29LV160DT",
     2,
     0x0001,
     0x22C4,
     {{31, 0x10000}, {1, 0x8000}, {2, 0x2000}, {1, 0x4000}},
     true,
     0,
     11,
     9,
     0,
     700000,
     25000000},
    {"Am29LV400BB",
     2,
     0x0001,
     0x22BA,
     {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {7, 0x10000}},
     false,
     0,
     11,
     9,
     0,
     700000,
     11000000},
    {"Am29LV800BB",
     2,
     0x0001,
     0x225B,
     {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {15, 0x10000}},
     false,
     0,
     11,
     9,
     0,
     700000,
     14000000},
    {"M29W320EB", 2, 0x0020, 0x2257, {{8, 0x2000}, {63, 0x10000}}, false, 0, 10, 10, 0, 800000, 40000000},
    {"28F320J3", 1, 0x0089, 0x0016, {{32, 0x20000}}, false, 32, 210, 210, 218, 1000000, 32000000},
    {"28F640J3", 1, 0x0089, 0x0017, {{64, 0x20000}}, false, 32, 210, 210, 218, 1000000, 64000000},
    {"28F160C3B", 1, 0x0089, 0x88C3, {{8, 0x2000}, {31, 0x10000}}, false, 0, 12, 12, 0, 500000, 20000000},
};

/* log2 of a power of two (or the next power above). */
uint8_t Log2(double v) {
  // Returns the smallest n with 2^n >= v, capped at 31. For example, Log2(11) is 4, Log2(700) is
  // 10 and Log2(0) is 0.
  uint8_t n = 0;
  while ((1.0 * (1u << n)) < v && n < 31)
    n++;
  return n;
}

} // namespace

uint32_t NorPart::Size() const {
  uint32_t s = 0;
  for (const Region& r : regions)
    s += r.count * r.size;
  return s;
}

const NorPart* FindNorPart(const std::string& name) {
  for (const NorPart& p : kParts)
    if (IEquals(p.name, name)) return &p;
  return nullptr;
}

int NorFlash::Configure(const NorConfig& cfg, VirtualClock& clock, std::string& err) {
  clock_ = &clock;
  chips_.clear();
  // The lane layout below has room for at most two chips.
  if (cfg.parts.empty() || cfg.parts.size() > 2) {
    err = "NorFlash: one or two parts, separated by a comma";
    return -1;
  }
  byteMode_ = cfg.byteMode;
  queryAfterUnlock_ = cfg.queryAfterUnlock;
  // In byte mode each chip drives one lane. For example, two x16 chips give busBytes_ 4, with chip
  // 0 on lanes 0-1 and chip 1 on lanes 2-3.
  chipBytes_ = byteMode_ ? 1 : 2;
  busBytes_ = chipBytes_ * static_cast<uint32_t>(cfg.parts.size());
  uint32_t maxChip = 0;
  for (size_t i = 0; i < cfg.parts.size(); i++) {
    Chip c;
    c.part = FindNorPart(cfg.parts[i]);
    if (!c.part) {
      err = Format("NorFlash: unknown part \"%s\"", cfg.parts[i].c_str());
      return -1;
    }
    c.lane = static_cast<uint32_t>(i) * chipBytes_;
    BuildQuery(c);
    maxChip = std::max(maxChip, c.part->Size());
    chips_.push_back(std::move(c));
  }
  // The buffer interleaves the chips word by word. It is sized for the largest part, so a smaller
  // partner's cells beyond its own size are never touched.
  size_ = maxChip * static_cast<uint32_t>(chips_.size());
  own_.assign(size_, 0xFF);
  // Configure always switches back to its own erased buffer, so UseCells has to come after it.
  cells_ = own_.data();
  return 0;
}

void NorFlash::UseCells(uint8_t* cells) {
  // Accesses index up to size_, so the caller's buffer has to be at least that long.
  cells_ = cells;
  own_.clear();
  own_.shrink_to_fit();
}

/* The CFI query table: query byte q at index q. */
void NorFlash::BuildQuery(Chip& c) const {
  const NorPart& p = *c.part;
  std::vector<uint8_t>& q = c.query;
  q.assign(0x100, 0);
  q[0x00] = static_cast<uint8_t>(p.manufacturerId);
  q[0x01] = static_cast<uint8_t>(p.deviceId);
  q[0x10] = 'Q';
  q[0x11] = 'R';
  q[0x12] = 'Y';
  uint8_t pri = p.cmdSet == 1 ? 0x01 : 0x02;
  uint8_t ext = p.cmdSet == 1 ? 0x31 : 0x40;
  q[0x13] = pri;
  q[0x15] = ext;
  q[0x1B] = 0x27; /* 2.7-3.6 V */
  q[0x1C] = 0x36;
  // Times are stored as log2 of the typical values: word program in µs, and erase times divided by
  // 1000 first (ms). For example, 700000 µs becomes 700 and is stored as 10.
  q[0x1F] = Log2(p.wordProgramUs);
  q[0x20] = p.writeBuffer ? Log2(p.bufferProgramUs) : 0;
  q[0x21] = Log2(p.sectorEraseUs / 1000);
  q[0x22] = Log2(p.chipEraseUs / 1000);
  q[0x23] = 4;
  q[0x24] = p.writeBuffer ? 4 : 0;
  q[0x25] = 3;
  q[0x26] = 3;
  q[0x27] = Log2(p.Size());
  q[0x28] = 0x02; /* x8/x16 */
  q[0x2A] = p.writeBuffer ? Log2(p.writeBuffer) : 0;
  int n = 0;
  // The region count runs up to the first region with a zero count, with at most four regions.
  while (n < 4 && p.regions[n].count)
    n++;
  q[0x2C] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; i++) {
    /* AMD top-boot parts list their regions from the top; the boot flag says so. */
    const NorPart::Region& r = p.regions[p.topBoot ? n - 1 - i : i];
    // Each region is stored as block count minus one and block size in 256-byte units, both
    // little-endian. For example, 31 blocks of 0x10000 bytes are stored as 1E 00 00 01.
    uint32_t blocks = r.count - 1, units = r.size / 256;
    q[0x2D + 4 * i] = static_cast<uint8_t>(blocks);
    q[0x2E + 4 * i] = static_cast<uint8_t>(blocks >> 8);
    q[0x2F + 4 * i] = static_cast<uint8_t>(units);
    q[0x30 + 4 * i] = static_cast<uint8_t>(units >> 8);
  }
  // The extended table starts at ext: 0x31 for command set 1 and 0x40 otherwise, as set in
  // q[0x15].
  q[ext] = 'P';
  q[ext + 1] = 'R';
  q[ext + 2] = 'I';
  q[ext + 3] = '1';
  q[ext + 4] = p.cmdSet == 1 ? '1' : '3';
  if (p.cmdSet == 2) q[0x4F] = p.topBoot ? 3 : 2;
}

uint32_t NorFlash::ChipSize(const Chip& c) const {
  return c.part->Size();
}

bool NorFlash::ChipBusy(const Chip& c) const {
  return clock_->us < c.busyUntilUs;
}

bool NorFlash::Busy() const {
  for (const Chip& c : chips_)
    if (ChipBusy(c)) return true;
  return false;
}

void NorFlash::BusyFor(Chip& c, double us, bool core) {
  // An operation the probe starts moves the clock past its end, so the chip is never seen busy.
  // One the core starts leaves the chip busy for us µs on the clock.
  if (!core) clock_->us += us; /* the probe waits for what it starts */
  c.busyUntilUs = clock_->us + (core ? us : 0);
  c.busyPolls = 0;
}

uint32_t NorFlash::CellRead(const Chip& c, uint32_t byteAddr) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < chipBytes_; i++) {
    uint32_t a = byteAddr + i;
    // Maps chip byte a to its bus offset. For example, with two x16 chips, chip 1 byte 5 is at
    // (5/2)*4 + 2 + 1 = 11. Bytes past this chip's size read 0xFF.
    uint32_t bus = (a / chipBytes_) * busBytes_ + c.lane + a % chipBytes_;
    uint8_t b = (a < ChipSize(c) && bus < size_) ? cells_[bus] : 0xFF;
    v |= static_cast<uint32_t>(b) << (8 * i);
  }
  return v;
}

bool NorFlash::Program(Chip& c, uint32_t byteAddr, uint32_t data) {
  bool ok = true;
  for (uint32_t i = 0; i < chipBytes_; i++) {
    uint32_t a = byteAddr + i;
    if (a >= ChipSize(c)) continue;
    uint8_t& cell = cells_[(a / chipBytes_) * busBytes_ + c.lane + a % chipBytes_];
    uint8_t d = static_cast<uint8_t>(data >> (8 * i));
    // Programming can only clear bits. A data bit of 1 over a cell bit of 0 makes the result false
    // while the other bits still get ANDed in.
    if (d & ~cell) ok = false;
    cell &= d;
  }
  return ok;
}

void NorFlash::EraseBlockAt(Chip& c, uint32_t byteAddr) {
  uint32_t start = 0;
  for (const NorPart::Region& r : c.part->regions) {
    if (!r.count) break;
    if (byteAddr < start + r.count * r.size) {
      // Rounds down to the block boundary inside the region. For example, in a region starting at
      // 0x4000 with 0x2000-byte blocks, address 0x7000 erases from 0x6000. An address past every
      // region erases nothing.
      uint32_t first = start + (byteAddr - start) / r.size * r.size;
      for (uint32_t a = first; a < first + r.size; a++)
        cells_[(a / chipBytes_) * busBytes_ + c.lane + a % chipBytes_] = 0xFF;
      return;
    }
    start += r.count * r.size;
  }
}

bool NorFlash::Read(uint32_t offset, unsigned size, uint32_t& value, bool core) {
  value = 0;
  // The second test catches a wrap past 2^32.
  if (offset + size > size_ || offset + size < offset) return false;
  /* Bus cycle by bus cycle, each chip answering on its lanes. */
  for (unsigned i = 0; i < size;) {
    uint32_t a = offset + i;
    uint32_t word = a / busBytes_;
    // Commands and query offsets use word addresses; a lone byte-mode chip still decodes them in
    // 16-bit units.
    uint32_t cmdAddr = a / std::max(busBytes_, 2u);
    uint32_t busWord[4] = {};
    for (Chip& c : chips_) {
      // Every chip is read on every cycle, even when none of its lanes are returned, so its toggle
      // bit and busy polls move on too.
      uint32_t v = ChipRead(c, cmdAddr, word * chipBytes_, core);
      for (uint32_t k = 0; k < chipBytes_; k++)
        busWord[c.lane + k] = (v >> (8 * k)) & 0xFF;
    }
    // A cycle supplies bytes from the access's lane onward. For example, a 2-byte read at offset 3
    // of a 4-byte bus takes lane 3 of word 0 and then lane 0 of word 1.
    for (uint32_t k = a % busBytes_; k < busBytes_ && i < size; k++, i++)
      value |= busWord[k] << (8 * i);
  }
  return true;
}

bool NorFlash::Write(uint32_t offset, unsigned size, uint32_t value, bool core) {
  if (offset + size > size_ || offset + size < offset) return false;
  for (unsigned i = 0; i < size;) {
    uint32_t a = offset + i;
    uint32_t word = a / busBytes_;
    uint32_t cmdAddr = a / std::max(busBytes_, 2u);
    uint32_t lanes[4];
    bool present[4] = {};
    for (uint32_t k = a % busBytes_; k < busBytes_ && i < size; k++, i++) {
      lanes[k] = (value >> (8 * i)) & 0xFF;
      present[k] = true;
    }
    for (Chip& c : chips_) {
      bool any = false;
      uint32_t v = 0;
      for (uint32_t k = 0; k < chipBytes_; k++) {
        any |= present[c.lane + k];
        // A lane the access does not cover is sent as 0xFF, so programming leaves those cells as
        // they are. A chip with no covered lane gets no write at all.
        v |= (present[c.lane + k] ? lanes[c.lane + k] : 0xFFu) << (8 * k);
      }
      if (any) ChipWrite(c, cmdAddr, word * chipBytes_, v, core);
    }
  }
  return true;
}

uint32_t NorFlash::ChipRead(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, bool core) {
  bool amd = c.part->cmdSet == 2;
  if (ChipBusy(c)) {
    /* The first poll of the core sees the operation running; its next one waits for the end. */
    if (core && c.busyPolls++ > 0) clock_->us = c.busyUntilUs;
    if (ChipBusy(c)) {
      // Intel: the status register with bit 7 (ready) clear. AMD: DQ7 inverted, DQ6 toggling on
      // each read, and DQ3 set during an erase.
      if (!amd) return c.status & 0x7F;
      c.toggle = !c.toggle;
      return (c.dq7 & 0x80) | (c.toggle ? 0x40 : 0) | (c.mode == Mode::EraseConfirm ? 0x08 : 0);
    }
  }
  switch (c.mode) {
  case Mode::Query:
    return cmdAddr < c.query.size() ? c.query[cmdAddr] : 0;
  case Mode::Id:
    // The low byte of the word address selects the ID: 0 gives the manufacturer, 1 gives the
    // device, and anything else gives 0.
    return (cmdAddr & 0xFF) == 0 ? c.part->manufacturerId : (cmdAddr & 0xFF) == 1 ? c.part->deviceId : 0;
  case Mode::Status:
  case Mode::BufferCount:
    return c.status;
  case Mode::ProgramError: /* AMD: DQ5 set, DQ6 toggling, until reset */
    c.toggle = !c.toggle;
    return (c.dq7 & 0x80) | (c.toggle ? 0x40 : 0) | 0x20;
  default:
    return CellRead(c, byteAddr);
  }
}

void NorFlash::ChipWrite(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, uint32_t data, bool core) {
  if (ChipBusy(c)) return; /* a busy chip ignores the bus */
  if (c.part->cmdSet == 2)
    AmdWrite(c, cmdAddr, byteAddr, data, core);
  else
    IntelWrite(c, cmdAddr, byteAddr, data, core);
}

void NorFlash::AmdWrite(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, uint32_t data, bool core) {
  uint8_t cmd = static_cast<uint8_t>(data);
  // Unlock and command addresses are compared on their low 11 bits only.
  uint32_t a = cmdAddr & 0x7FF;
  // The write after A0 is the data. It is programmed at once, and the chip stays busy for the
  // part's program time.
  if (c.mode == Mode::Program) {
    c.mode = Mode::Array;
    c.dq7 = static_cast<uint8_t>(~data); /* DQ7 polling reads the complement until the end */
    bool ok = Program(c, byteAddr, data);
    BusyFor(c, byteMode_ ? c.part->byteProgramUs : c.part->wordProgramUs, core);
    if (!ok) c.mode = Mode::ProgramError; /* a 0 cannot become 1: DQ5 after the time-out */
    return;
  }
  // After a failed program, only 0xF0 gets the chip out of the error state.
  if (c.mode == Mode::ProgramError && cmd != 0xF0) return;
  // 0xF0 resets at any point, but 0xFF resets only when no unlock sequence has started.
  if (cmd == 0xF0 || (cmd == 0xFF && c.unlock == 0)) {
    c.mode = Mode::Array;
    c.unlock = 0;
    return;
  }
  switch (c.unlock) {
  case 0:
  case 3:
    if (cmd == 0xAA && a == 0x555) {
      c.unlock++;
      return;
    }
    // CFI query at word 0x55 without unlocking, unless the configuration asks for it to come only
    // after unlocking.
    if (c.unlock == 0 && cmd == 0x98 && (cmdAddr & 0xFF) == 0x55 && !queryAfterUnlock_) {
      c.mode = Mode::Query;
      return;
    }
    break;
  case 1:
  case 4:
    if (cmd == 0x55 && a == 0x2AA) {
      c.unlock++;
      return;
    }
    break;
  case 2:
    c.unlock = 0;
    if (cmd == 0xA0 && a == 0x555) {
      c.mode = Mode::Program;
      return;
    }
    if (cmd == 0x80 && a == 0x555) {
      // State 3 begins the second unlock pair that an erase needs. State 5 then takes 30 (sector)
      // or 10 (chip).
      c.unlock = 3;
      return;
    }
    if (cmd == 0x90 && a == 0x555) {
      c.mode = Mode::Id;
      return;
    }
    if (cmd == 0x98 && (cmdAddr & 0xFF) == 0x55) {
      c.mode = Mode::Query;
      return;
    }
    break;
  case 5:
    c.unlock = 0;
    if (cmd == 0x30) {
      // The cells are erased immediately. EraseConfirm only makes busy reads show DQ3, and once
      // the chip is no longer busy, reads in this mode fall through to the array.
      EraseBlockAt(c, byteAddr);
      c.dq7 = 0;
      c.mode = Mode::EraseConfirm; /* reads DQ3 while busy */
      BusyFor(c, c.part->sectorEraseUs, core);
      // An erase by the probe, or one that takes no time, is already over, so the chip returns to
      // the array straight away.
      if (!core || !ChipBusy(c)) c.mode = Mode::Array;
      return;
    }
    if (cmd == 0x10 && a == 0x555) {
      for (uint32_t b = 0; b < ChipSize(c); b++)
        cells_[(b / chipBytes_) * busBytes_ + c.lane + b % chipBytes_] = 0xFF;
      c.dq7 = 0;
      c.mode = Mode::EraseConfirm;
      BusyFor(c, c.part->chipEraseUs, core);
      if (!core || !ChipBusy(c)) c.mode = Mode::Array;
      return;
    }
    break;
  }
  /* Anything else ends the sequence: back to reading the array. */
  c.unlock = 0;
  // Any unexpected write, a plain data write included, also leaves ID or query mode.
  c.mode = Mode::Array;
}

void NorFlash::IntelWrite(Chip& c, uint32_t, uint32_t byteAddr, uint32_t data, bool core) {
  uint8_t cmd = static_cast<uint8_t>(data);
  switch (c.mode) {
  // Each second cycle leaves the chip in status mode. Error bits are ORed in and stay until 0x50.
  case Mode::Program:
    if (!Program(c, byteAddr, data)) c.status |= 0x10;
    BusyFor(c, byteMode_ ? c.part->byteProgramUs : c.part->wordProgramUs, core);
    c.mode = Mode::Status;
    return;
  case Mode::EraseConfirm:
    c.mode = Mode::Status;
    if (cmd == 0xD0) {
      EraseBlockAt(c, byteAddr);
      BusyFor(c, c.part->sectorEraseUs, core);
    } else {
      c.status |= 0x30; /* command sequence error */
    }
    return;
  case Mode::BufferCount:
    // The count byte is N-1. For example, with x16 chips and a 32-byte buffer, 0x0F (16 words, 32
    // bytes) is taken, while 0x10 (34 bytes) is a sequence error.
    c.bufferLeft = (data & 0xFF) + 1;
    c.buffer.clear();
    if (c.bufferLeft * chipBytes_ > c.part->writeBuffer) {
      c.status |= 0x30;
      c.mode = Mode::Status;
      return;
    }
    c.mode = Mode::BufferData;
    return;
  case Mode::BufferData:
    // Words are only collected here, with their addresses. Programming waits for the D0 confirm
    // that follows the last word, and any other confirm drops the whole buffer.
    if (c.bufferLeft) {
      c.buffer.emplace_back(byteAddr, data);
      c.bufferLeft--;
      return;
    }
    c.mode = Mode::Status;
    if (cmd != 0xD0) {
      c.status |= 0x30;
      return;
    }
    for (const auto& [a, d] : c.buffer)
      if (!Program(c, a, d)) c.status |= 0x10;
    BusyFor(c, c.part->bufferProgramUs, core);
    return;
  default:
    break;
  }
  switch (cmd) {
  case 0xFF:
    c.mode = Mode::Array;
    break;
  case 0x98:
    c.mode = Mode::Query;
    break;
  case 0x90:
    c.mode = Mode::Id;
    break;
  case 0x70:
    c.mode = Mode::Status;
    break;
  case 0x50:
    // Clear status leaves only the ready bit set.
    c.status = 0x80;
    break;
  case 0x40:
  case 0x10:
    c.mode = Mode::Program;
    break;
  case 0x20:
    c.mode = Mode::EraseConfirm;
    break;
  case 0xE8:
    // Parts without a write buffer treat E8 as an unknown command.
    if (c.part->writeBuffer) {
      c.mode = Mode::BufferCount;
      break;
    }
    [[fallthrough]];
  default:
    c.status |= 0x30;
    c.mode = Mode::Status;
    break;
  }
}

} // namespace xr
