/*
 * DebugPort.h - the debug port of the simulated chip as a debugger reaches it over JTAG: the
 * TAP controller with its 4-bit instruction register, the JTAG debug port (DP) and one memory
 * access port (AHB-AP) onto the chip's bus, with the core's debug registers in the system
 * control space (halting, stepping, core register transfer, vector catch on reset).
 *
 * The class only sees pin levels: a host sets TCK, TMS and TDI, samples TDO, and drives the
 * two reset lines; it knows nothing of sockets, so every bit of a scan can be checked on its
 * own. The target is reached through the same interface that the simulator's GDB server uses.
 *
 * What a debugger sees:
 * - IR (4 bits, captured as 0b0001): ABORT 0x8, DPACC 0xA, APACC 0xB, IDCODE 0xE, BYPASS 0xF;
 *   every other value selects the bypass register. Test-Logic-Reset selects IDCODE.
 * - DPACC and APACC take 35 bits: RnW, A[3:2], then 32 data bits. A scan returns the
 *   acknowledge (OK 0b010, WAIT 0b001) and the result of the previous read: reads are posted,
 *   and RDBUFF gives the last result again without a new access.
 * - CTRL/STAT acknowledges the power-up and debug-reset requests; STICKYERR (a failed bus
 *   access, or an access port used before debug power is up) and STICKYORUN (a WAIT while
 *   overrun detection is on) stay until written with 1, and while one is set the access port
 *   does nothing.
 * - AP 0 is the AHB-AP: CSW (8, 16 or 32 bits, single auto-increment within 4 KB
 *   as on a Cortex-M4 (debuggers rely on it); packed
 *   transfers are not offered), TAR, DRW with byte lanes, BD0-BD3, CFG, BASE, IDR. Other
 *   access ports read as zero.
 */
#pragma once

#include "xrelay/servers/GdbServer.h"

#include <cstdint>
#include <string>

namespace xr {

class DebugPort {
public:
  static constexpr uint32_t kIdcode = 0x4BA00477u;
  static constexpr uint32_t kApIdr = 0x24770011u; /* AHB-AP of a Cortex-M4 */
  static constexpr uint32_t kRomTable = 0xE00FF000u;

  enum class Tap {
    Reset,
    Idle,
    SelectDr,
    CaptureDr,
    ShiftDr,
    Exit1Dr,
    PauseDr,
    Exit2Dr,
    UpdateDr,
    SelectIr,
    CaptureIr,
    ShiftIr,
    Exit1Ir,
    PauseIr,
    Exit2Ir,
    UpdateIr
  };
  enum : uint32_t { IrAbort = 0x8, IrDpacc = 0xA, IrApacc = 0xB, IrIdcode = 0xE, IrBypass = 0xF };
  enum : uint32_t { AckWait = 0x1, AckOk = 0x2 };

  /* The core is taken under debug at once: connected, halted, debug enabled. */
  explicit DebugPort(GdbTarget& target);

  /* The pin levels; a rising edge of TCK clocks the TAP with TMS and TDI. */
  void Pins(bool tck, bool tms, bool tdi);
  /* TDO as it stands before the next rising edge. */
  bool Tdo() const;
  /* The reset lines, true asserted: TRST resets the TAP, SRST holds the chip in reset and
     leaving it resets the chip (halted when DEMCR asks for it). */
  void Resets(bool trst, bool srst);
  /* TCK cycles a memory access of the access port takes; a scan of DPACC or APACC before they
     have passed is answered with WAIT and does nothing. */
  void SetApLatency(unsigned tck) { apLatency_ = tck; }

  /* Whether the core runs (as last seen), and letting it run on while the host is idle: the
     chip does not wait for its debugger. */
  bool Running() const { return !halted_; }
  void RunAlong() { Refresh(); }

  Tap State() const { return tap_; }
  uint32_t Ir() const { return ir_; }

private:
  void Rise(bool tms, bool tdi);
  void Capture();
  void Update();
  void Access(bool dp, bool read, uint32_t a, uint32_t data);
  void DpAccess(bool read, uint32_t a, uint32_t data);
  void ApAccess(bool read, uint32_t a, uint32_t data);
  /* A bus access of the access port (size 1, 2 or 4 at addr, value on its lanes); false when
     nothing answers. */
  bool Bus(bool read, uint32_t addr, unsigned size, uint32_t& value);
  bool Debug(bool read, uint32_t addr, uint32_t& value);
  bool Memory(bool read, uint32_t addr, unsigned size, uint32_t& value);
  /* Looks at the core: whether it has stopped since. */
  void Refresh();
  void Halted(uint32_t reason);
  void Resume(bool step);
  void ResetChip(bool vectorCatch);
  void ApplyBreakpoints();
  bool BreakpointAt(uint32_t pc) const;

  GdbTarget& t_;
  /* TAP */
  Tap tap_ = Tap::Reset;
  bool tck_ = false;
  bool trst_ = false, srst_ = false;
  uint32_t ir_ = IrIdcode;
  uint64_t shift_ = 0;
  unsigned shiftLen_ = 0;
  bool waitScan_ = false; /* the scan in progress was answered with WAIT */
  /* DP */
  uint32_t ctrlStat_ = 0, select_ = 0, readResult_ = 0;
  unsigned apLatency_ = 0, busyTck_ = 0;
  /* AP */
  uint32_t csw_ = 0x00000042u, tar_ = 0;
  /* core debug */
  uint32_t dhcsr_ = 0; /* C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS as written */
  bool halted_ = false;
  bool regReady_ = true;
  bool retired_ = false, resetSeen_ = false; /* sticky until DHCSR is read */
  uint32_t dcrdr_ = 0, dfsr_ = 0;
  uint32_t fpCtrl_ = 0, fpComp_[6] = {};
  std::string lastError_;
};

} // namespace xr
