/*
 * DebugPort.cpp - JTAG TAP, debug port, AHB-AP and the core's debug registers of the simulated
 * chip.
 */
#include "xrelay/servers/DebugPort.h"

namespace xr {
namespace {

/* CTRL/STAT */
constexpr uint32_t kOrunDetect = 1u << 0, kStickyOrun = 1u << 1, kStickyCmp = 1u << 4, kStickyErr = 1u << 5;
// Together with the acknowledge bits that CTRL/STAT reads derive from them, these request bits are
// the only power and reset controls the port models.
constexpr uint32_t kDbgRstReq = 1u << 26, kDbgPwrUpReq = 1u << 28, kSysPwrUpReq = 1u << 30;
// The bits a CTRL/STAT write may replace; the other non-sticky bits keep their value whatever is
// written.
constexpr uint32_t kCtrlStatRw = kOrunDetect | 0xCu /* TRNMODE */ | 0xF00u /* MASKLANE */ |
                                 0xFFF000u /* TRNCNT */ | kDbgRstReq | kDbgPwrUpReq | kSysPwrUpReq;
constexpr uint32_t kSticky = kStickyOrun | kStickyCmp | kStickyErr;

/* the core's debug registers */
constexpr uint32_t kDfsr = 0xE000ED30u, kAircr = 0xE000ED0Cu, kDhcsr = 0xE000EDF0u, kDcrsr = 0xE000EDF4u,
                   kDcrdr = 0xE000EDF8u, kDemcr = 0xE000EDFCu, kFpCtrl = 0xE0002000u, kFpComp0 = 0xE0002008u;
constexpr uint32_t kDebugKey = 0xA05Fu, kVectKey = 0x05FAu;
constexpr uint32_t kCDebugEn = 1u << 0, kCHalt = 1u << 1, kCStep = 1u << 2, kCControl = 0x2Fu;
constexpr uint32_t kSRegRdy = 1u << 16, kSHalt = 1u << 17, kSRetire = 1u << 24, kSReset = 1u << 25;
constexpr uint32_t kDfsrHalted = 1u << 0, kDfsrBkpt = 1u << 1, kDfsrVcatch = 1u << 3;
constexpr uint32_t kVcCoreReset = 1u << 0;
/* The address a free breakpoint unit watches (as the GDB server's): nothing executes there. */
constexpr uint32_t kNoBreakpoint = 0xFFFFFFFEu;

// Moves the TAP one state on a rising TCK edge, chosen by TMS; the fall-through return is reached
// only for a value outside the enumeration.
DebugPort::Tap Next(DebugPort::Tap s, bool tms) {
  using T = DebugPort::Tap;
  // NOLINTBEGIN(bugprone-branch-clone): a row for each state of the TAP, alike or not
  switch (s) {
  case T::Reset:
    return tms ? T::Reset : T::Idle;
  case T::Idle:
    return tms ? T::SelectDr : T::Idle;
  case T::SelectDr:
    return tms ? T::SelectIr : T::CaptureDr;
  case T::CaptureDr:
    return tms ? T::Exit1Dr : T::ShiftDr;
  case T::ShiftDr:
    return tms ? T::Exit1Dr : T::ShiftDr;
  case T::Exit1Dr:
    return tms ? T::UpdateDr : T::PauseDr;
  case T::PauseDr:
    return tms ? T::Exit2Dr : T::PauseDr;
  case T::Exit2Dr:
    return tms ? T::UpdateDr : T::ShiftDr;
  case T::UpdateDr:
    return tms ? T::SelectDr : T::Idle;
  case T::SelectIr:
    return tms ? T::Reset : T::CaptureIr;
  case T::CaptureIr:
    return tms ? T::Exit1Ir : T::ShiftIr;
  case T::ShiftIr:
    return tms ? T::Exit1Ir : T::ShiftIr;
  case T::Exit1Ir:
    return tms ? T::UpdateIr : T::PauseIr;
  case T::PauseIr:
    return tms ? T::Exit2Ir : T::PauseIr;
  case T::Exit2Ir:
    return tms ? T::UpdateIr : T::ShiftIr;
  case T::UpdateIr:
    return tms ? T::SelectDr : T::Idle;
  }
  // NOLINTEND(bugprone-branch-clone)
  return T::Reset;
}

/* The ROM table of the access port: SCS, DWT and FPB, then the end marker and the IDs. */
uint32_t RomTable(uint32_t off) {
  switch (off) {
  case 0x000:
    return 0xFFF0F003u; /* SCS at 0xE000E000 */
  case 0x004:
    return 0xFFF02003u; /* DWT at 0xE0001000 */
  case 0x008:
    return 0xFFF03003u; /* FPB at 0xE0002000 */
  case 0xFCC:
    return 0x1u; /* system memory present */
  case 0xFD0:
    return 0x04u;
  case 0xFE0:
    return 0xC4u;
  case 0xFE4:
    return 0xB4u;
  case 0xFE8:
    return 0x0Bu;
  case 0xFF0:
    return 0x0Du;
  case 0xFF4:
    return 0x10u;
  case 0xFF8:
    return 0x05u;
  case 0xFFC:
    return 0xB1u;
  default:
    return 0;
  }
}

/* The core register a DCRSR selector names, in the library's numbering; false when none. */
bool CoreRegister(uint32_t sel, uint32_t& index) {
  // Maps selectors 0-18 and 20 unchanged, 33 to 32 and 64-95 to 33 onwards; for example 70 gives
  // 39. Selectors 19, 21-32, 34-63 and from 96 up are refused.
  if (sel <= 18 || sel == 20)
    index = sel; /* R0-R12, SP, LR, return address, xPSR, MSP, PSP; CONTROL/FAULTMASK/BASEPRI/PRIMASK */
  else if (sel == 33)
    index = 32; /* FPSCR */
  else if (sel >= 64 && sel <= 95)
    index = 33 + (sel - 64); /* S0-S31 */
  else
    return false;
  return true;
}

// Keeps the comparator's address bits and adds 2 only when the top two bits are 0b10; for example
// 0x80001235 gives 0x00001234 | 2 = 0x00001236.
uint32_t CompAddr(uint32_t comp) {
  return (comp & 0x1FFFFFFCu) | ((comp >> 30) == 2 ? 2u : 0u);
}

} // namespace

// Only a successful attach marks the core halted with debug enabled; on failure the members keep
// their initial values and the reason stays in lastError_.
DebugPort::DebugPort(GdbTarget& target) : t_(target) {
  if (t_.Attach(lastError_) == 0) {
    halted_ = true;
    dhcsr_ = kCDebugEn | kCHalt;
    dfsr_ = kDfsrHalted;
  }
}

// Only a low-to-high change of TCK clocks the TAP, and while TRST is held, even rising edges are
// ignored.
void DebugPort::Pins(bool tck, bool tms, bool tdi) {
  bool rising = tck && !tck_;
  tck_ = tck;
  if (rising && !trst_) Rise(tms, tdi);
}

// TDO is the low bit of the shift register, so it shows the bit the next rising edge will shift
// out; outside the shift states it reads 0.
bool DebugPort::Tdo() const {
  return (tap_ == Tap::ShiftDr || tap_ == Tap::ShiftIr) && (shift_ & 1u);
}

// TRST forces Test-Logic-Reset at once, without clocks; the chip reset happens only when SRST is
// released, with vector catch taken from DEMCR in chip memory.
void DebugPort::Resets(bool trst, bool srst) {
  trst_ = trst;
  if (trst) {
    tap_ = Tap::Reset;
    ir_ = IrIdcode;
  }
  if (srst_ && !srst) {
    uint32_t demcr = 0;
    Memory(true, kDemcr, 4, demcr);
    ResetChip((demcr & kVcCoreReset) != 0);
  }
  srst_ = srst;
}

// The shift happens before the state change, so the edge that leaves a shift state with TMS=1
// still moves in its TDI bit; after shiftLen_ edges the register holds exactly the bits sent.
void DebugPort::Rise(bool tms, bool tdi) {
  if (busyTck_) --busyTck_;
  if ((tap_ == Tap::ShiftDr || tap_ == Tap::ShiftIr) && shiftLen_) {
    shift_ >>= 1;
    if (tdi) shift_ |= uint64_t{1} << (shiftLen_ - 1);
  }
  tap_ = Next(tap_, tms);
  if (tap_ == Tap::Reset)
    ir_ = IrIdcode;
  else if (tap_ == Tap::CaptureDr || tap_ == Tap::CaptureIr)
    Capture();
  else if (tap_ == Tap::UpdateDr || tap_ == Tap::UpdateIr)
    Update();
}

// DR scans of DPACC, APACC and ABORT are 35 bits: a 3-bit acknowledge below 32 data bits, where
// the data is the result of the previous read.
void DebugPort::Capture() {
  waitScan_ = false;
  if (tap_ == Tap::CaptureIr) {
    shiftLen_ = 4;
    shift_ = 0x1;
    return;
  }
  switch (ir_) {
  case IrIdcode:
    shiftLen_ = 32;
    shift_ = kIdcode;
    break;
  case IrDpacc:
  case IrApacc:
  case IrAbort:
    shiftLen_ = 35;
    // While an AP access still counts down busyTck_, a DPACC or APACC scan captures WAIT and marks
    // the scan so its update is dropped; ABORT is never kept waiting.
    if (busyTck_ && ir_ != IrAbort) {
      waitScan_ = true;
      shift_ = AckWait;
      if (ctrlStat_ & kOrunDetect) ctrlStat_ |= kStickyOrun;
    } else {
      shift_ = uint64_t{readResult_} << 3 | AckOk;
    }
    break;
  default:
    shiftLen_ = 1;
    shift_ = 0;
    break;
  }
}

// The request bits are, from bit 0: RnW, then A[3:2] in bits 1-2, then 32 data bits; for example
// low bits 0b011 read address 0x4.
void DebugPort::Update() {
  if (tap_ == Tap::UpdateIr) {
    ir_ = static_cast<uint32_t>(shift_ & 0xFu);
    return;
  }
  // A scan of the wrong length, or one answered WAIT, carries no request, and the debugger must
  // repeat it.
  if (shiftLen_ != 35 || waitScan_) return;
  uint32_t data = static_cast<uint32_t>(shift_ >> 3);
  if (ir_ == IrAbort) {
    if (data & 1u) busyTck_ = 0; /* DAPABORT: the access in progress ends */
  } else if (ir_ == IrDpacc || ir_ == IrApacc) {
    Access(ir_ == IrDpacc, (shift_ & 1u) != 0, static_cast<uint32_t>((shift_ >> 1) & 3u) << 2, data);
  }
}

// Read results are only stored in readResult_, so the data of a read comes out during the next
// DPACC or APACC scan.
void DebugPort::Access(bool dp, bool read, uint32_t a, uint32_t data) {
  if (dp)
    DpAccess(read, a, data);
  else
    ApAccess(read, a, data);
}

void DebugPort::DpAccess(bool read, uint32_t a, uint32_t data) {
  switch (a) {
  case 0x0: /* DPIDR; writes are ignored */
    if (read) readResult_ = kIdcode;
    break;
  case 0x4: /* CTRL/STAT: the acknowledges follow the requests */
    if (read) {
      // Each request bit moved up one position becomes its acknowledge; for example the request in
      // bit 28 is acknowledged in bit 29.
      uint32_t acks =
          (ctrlStat_ & kDbgRstReq) << 1 | (ctrlStat_ & kDbgPwrUpReq) << 1 | (ctrlStat_ & kSysPwrUpReq) << 1;
      readResult_ = ctrlStat_ | acks;
    } else {
      // A 1 written to a sticky bit clears it, a 0 keeps it.
      ctrlStat_ = (ctrlStat_ & ~(data & kSticky) & ~kCtrlStatRw) | (data & kCtrlStatRw);
    }
    break;
  case 0x8:
    if (read)
      readResult_ = select_;
    else
      select_ = data;
    break;
  default: /* RDBUFF: a read gives the last result again, without a new access */
    break;
  }
}

void DebugPort::ApAccess(bool read, uint32_t a, uint32_t data) {
  // While an error or overrun flag is set, AP accesses do nothing and reads yield 0 until a
  // CTRL/STAT write clears the flags.
  if (ctrlStat_ & (kStickyErr | kStickyOrun)) {
    if (read) readResult_ = 0;
    return;
  }
  if (!(ctrlStat_ & kDbgPwrUpReq)) {
    ctrlStat_ |= kStickyErr;
    return;
  }
  // The bank bits of SELECT (4-7) combine with A[3:2]; for example SELECT 0xF0 and A 0xC address
  // 0xFC, the IDR.
  uint32_t reg = (select_ & 0xF0u) | a;
  if ((select_ >> 24) != 0) { /* no access port there */
    if (read) readResult_ = 0;
    return;
  }
  // Takes the byte lane of the value from the address; for example address offset 2 and size 2 use
  // shift 16 and mask 0xFFFF. Misaligned accesses fail, and each access keeps the port busy for
  // apLatency_ clocks.
  auto busAccess = [&](uint32_t addr, unsigned size) {
    uint32_t shift = (addr & 3u) * 8, mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1u);
    uint32_t value = (data >> shift) & mask;
    bool ok = (addr & (size - 1)) == 0 && Bus(read, addr, size, value);
    if (!ok) ctrlStat_ |= kStickyErr;
    if (read) readResult_ = ok ? (value & mask) << shift : 0;
    busyTck_ = apLatency_;
    return ok;
  };
  switch (reg) {
  case 0x00: /* CSW */
    if (read) {
      readResult_ = csw_;
    } else {
      // Sizes above word keep the previous size, increments other than single become none, bit
      // 0x40 is always set, and only bits 0xFF00FF00 come from the written value.
      uint32_t size = data & 7u, inc = (data >> 4) & 3u;
      if (size > 2) size = csw_ & 7u;
      if (inc > 1) inc = 0; /* packed transfers are not offered */
      csw_ = (data & 0xFF00FF00u) | 0x40u | inc << 4 | size;
    }
    break;
  case 0x04:
    if (read)
      readResult_ = tar_;
    else
      tar_ = data;
    break;
  case 0x0C: { /* DRW */
    unsigned size = 1u << (csw_ & 7u);
    // TAR advances only after a successful single-increment access, wrapping inside its 4 KB page;
    // for example 0x20000FFC plus 4 gives 0x20000000.
    if (busAccess(tar_, size) && ((csw_ >> 4) & 3u) == 1)
      tar_ = (tar_ & ~0xFFFu) | ((tar_ + size) & 0xFFFu); /* within the 4 KB page, as a Cortex-M4's */
    break;
  }
  case 0x10:
  case 0x14:
  case 0x18:
  case 0x1C: /* BD0-BD3 */
    // BD0-BD3 reach the four words of the 16-byte block TAR points into; for example BD2 (0x18)
    // uses offset 0x8, and TAR does not move.
    busAccess((tar_ & ~0xFu) | (reg & 0xCu), 4);
    break;
  case 0xF4: /* CFG: little endian, 32-bit addresses */
    if (read) readResult_ = 0;
    break;
  case 0xF8:
    if (read) readResult_ = kRomTable | 3u;
    break;
  case 0xFC:
    if (read) readResult_ = kApIdr;
    break;
  default:
    if (read) readResult_ = 0;
    break;
  }
}

bool DebugPort::Bus(bool read, uint32_t addr, unsigned size, uint32_t& value) {
  uint32_t word = addr & ~3u;
  // DCRSR lies between DHCSR and DCRDR, so the range covers all three; the FPB range covers
  // FP_CTRL up to the sixth comparator.
  bool debugReg = word == kDfsr || word == kAircr || (word >= kDhcsr && word <= kDcrdr) ||
                  (word >= kFpCtrl && word < kFpComp0 + 4 * 6) ||
                  (word >= kRomTable && word <= kRomTable + 0xFFC);
  if (!debugReg) return Memory(read, addr, size, value);
  if (size != 4) { /* parts of a debug register: read from the whole word, writes ignored */
    if (!read) return true;
    uint32_t v = 0;
    if (!Debug(true, word, v)) return false;
    // For example a byte read at offset 3 gives bits 24-31 of the register.
    value = (v >> (addr & 3u) * 8) & ((1u << (size * 8)) - 1u);
    return true;
  }
  return Debug(read, word, value);
}

bool DebugPort::Memory(bool read, uint32_t addr, unsigned size, uint32_t& value) {
  uint8_t b[4] = {};
  if (read) {
    if (t_.ReadMem(addr, size, b, lastError_) != 0) return false;
    // Assembles the bytes little-endian, byte 0 lowest.
    value = static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  for (unsigned i = 0; i < 4; ++i)
    b[i] = static_cast<uint8_t>(value >> (8 * i));
  return t_.WriteMem(addr, size, b, lastError_) == 0;
}

bool DebugPort::Debug(bool read, uint32_t addr, uint32_t& value) {
  // Addresses from kRomTable upwards are answered from the ROM table by their offset, and writes
  // there have no effect.
  if (addr >= kRomTable) {
    if (read) value = RomTable(addr - kRomTable);
    return true;
  }
  switch (addr) {
  case kDhcsr:
    Refresh();
    if (read) {
      // S_REGRDY shows only while halted; S_RETIRE_ST and S_RESET_ST clear on being read, but a
      // running core reports retirement again on the next read.
      value = dhcsr_ | (halted_ ? kSHalt : 0) | (halted_ && regReady_ ? kSRegRdy : 0) |
              (retired_ ? kSRetire : 0) | (resetSeen_ ? kSReset : 0);
      retired_ = resetSeen_ = false;
      if (!halted_) retired_ = true; /* a running core goes on retiring instructions */
      return true;
    }
    // Writes without the debug key in the upper half are dropped; the rest keeps only the control
    // bits.
    if ((value >> 16) != kDebugKey) return true;
    dhcsr_ = value & kCControl;
    if (!(dhcsr_ & kCDebugEn)) {
      dhcsr_ = 0;
      if (halted_) Resume(false);
    } else if (dhcsr_ & kCHalt) {
      if (!halted_) {
        t_.Halt();
        Halted(kDfsrHalted);
      }
    } else if (halted_) {
      Resume((dhcsr_ & kCStep) != 0);
    }
    return true;
  case kDcrsr: {
    if (read) {
      value = 0; /* write only */
      return true;
    }
    // Both transfer directions set regReady_; a read of an unknown register, or one that fails,
    // leaves 0 in DCRDR.
    if (!halted_) return true; /* no transfer while the core runs: S_REGRDY stays clear */
    uint32_t index = 0;
    bool known = CoreRegister(value & 0x7Fu, index);
    std::string err;
    if (value & (1u << 16)) {
      if (known) t_.WriteReg(index, dcrdr_, err);
    } else {
      dcrdr_ = 0;
      if (known && t_.ReadReg(index, dcrdr_, err) != 0) dcrdr_ = 0;
    }
    regReady_ = true;
    return true;
  }
  case kDcrdr:
    if (read)
      value = dcrdr_;
    else
      dcrdr_ = value;
    return true;
  case kDfsr:
    if (read)
      value = dfsr_;
    else
      dfsr_ &= ~value;
    return true;
  case kAircr:
    if (read) {
      value = 0xFA050000u;
    } else if ((value >> 16) == kVectKey && (value & 5u)) { /* SYSRESETREQ or VECTRESET */
      uint32_t demcr = 0;
      Memory(true, kDemcr, 4, demcr);
      ResetChip((demcr & kVcCoreReset) != 0);
    }
    return true;
  // The chip memory holds the FPB registers, and a write is mirrored here only after it succeeds;
  // FP_CTRL changes only when bit 1 is set, and all six units are then rewritten.
  default: /* FPB: the chip keeps the registers, the breakpoints follow them */
    if (read) return Memory(true, addr, 4, value);
    if (!Memory(false, addr, 4, value)) return false;
    if (addr == kFpCtrl) {
      if (value & 2u) fpCtrl_ = value & 1u; /* KEY must be set for the write to count */
    } else if (addr >= kFpComp0) {
      fpComp_[(addr - kFpComp0) / 4] = value;
    }
    ApplyBreakpoints();
    return true;
  }
}

void DebugPort::Refresh() {
  if (halted_) return;
  std::string fault, err;
  int r = t_.Poll(fault, err);
  // Poll returns 1 once the core stopped; no fault text counts as a breakpoint, a fault as a
  // vector catch.
  if (r == 1) Halted(fault.empty() ? kDfsrBkpt : kDfsrVcatch);
  if (r < 0) lastError_ = err;
}

// Halt reasons accumulate in DFSR until the debugger clears them.
void DebugPort::Halted(uint32_t reason) {
  halted_ = true;
  regReady_ = true;
  dhcsr_ |= kCHalt;
  dfsr_ |= reason;
}

// A step leaves the core halted with a halt reason; a failed step or go leaves the state unchanged
// with the error in lastError_.
void DebugPort::Resume(bool step) {
  std::string err;
  uint32_t pc = 0;
  if (step) {
    if (t_.Step(err) != 0) {
      lastError_ = err;
      return;
    }
    retired_ = true;
    Halted(kDfsrHalted);
    return;
  }
  /* A breakpoint at the address the core resumes from stops it before the instruction. */
  if (t_.ReadReg(15, pc, err) == 0 && BreakpointAt(pc)) {
    Halted(kDfsrBkpt);
    return;
  }
  if (t_.Go(err) != 0) {
    lastError_ = err;
    return;
  }
  halted_ = false;
  dhcsr_ &= ~kCHalt;
  retired_ = true;
}

void DebugPort::ResetChip(bool vectorCatch) {
  std::string err;
  if (t_.Reset(vectorCatch, err) != 0) {
    lastError_ = err;
    return;
  }
  // On success S_RESET_ST is reported once; without vector catch the core runs and any halt or
  // step request is cleared.
  resetSeen_ = true;
  if (vectorCatch) {
    Halted(kDfsrVcatch);
  } else {
    halted_ = false;
    dhcsr_ &= ~(kCHalt | kCStep);
  }
}

void DebugPort::ApplyBreakpoints() {
  std::string err;
  // All six units are set on each change; a disabled unit or a disabled FPB gets kNoBreakpoint.
  for (uint32_t i = 0; i < 6; ++i) {
    bool on = (fpCtrl_ & 1u) && (fpComp_[i] & 1u);
    t_.SetBreakpoint(i, on ? CompAddr(fpComp_[i]) : kNoBreakpoint, err);
  }
}

bool DebugPort::BreakpointAt(uint32_t pc) const {
  if (!(fpCtrl_ & 1u)) return false;
  for (uint32_t comp : fpComp_)
    if ((comp & 1u) && CompAddr(comp) == (pc & ~1u)) return true;
  return false;
}

} // namespace xr
