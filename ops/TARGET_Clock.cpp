/*
 * TARGET_Clock - the CPU clock measured with the core's cycle counter.
 */
#include "ops/TARGET_Clock.h"
#include "ops/TARGET_Clock_Test.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "probe/PROBE.h"

namespace {

constexpr uint32_t kDemcr = 0xE000EDFC, kDemcrTrcena = 1u << 24;
constexpr uint32_t kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;
constexpr uint32_t kCyccntEna = 1u << 0, kNoCyccnt = 1u << 25;
constexpr uint32_t kThumb = 1u << 24;
constexpr uint8_t kBranchToSelf[4] = {0xFE, 0xE7, 0xFE, 0xE7}; // b .
// The two runs, in seconds of the host; their difference is what is measured.
constexpr double kShortRun = 0.01, kLongRun = 0.06;
// A clock outside of this is no measurement (a counter that did not count, or a wrap).
constexpr double kMinHz = 10e3, kMaxHz = 4e9;

bool _Read32(uint32_t Addr, uint32_t* pValue) {
  uint8_t Status = 1;
  return XRELAYARM_ReadMemU32(Addr, 1, pValue, &Status) == 1 && Status == 0;
}

// What the measurement changes, as it found it.
struct Saved {
  uint32_t Demcr, DwtCtrl, Cyccnt, Pc, Xpsr, Primask;
  bool HasPrimask; // a server that does not name it: the loop runs as the core was left
  uint8_t abRam[4];
};

// One run of the loop from PC for Seconds of the host: the cycles counted and the host time from
// the start to the halt. -1 when the probe failed, 0 when the loop did not run as it should.
int _Run(uint32_t RAMAddr, const TARGET_CLOCK_TIMER& Timer, double Seconds, uint32_t* pCycles,
         double* pHost) {
  if (XRELAYARM_WriteU32(kDwtCyccnt, 0) < 0 || XRELAYARM_WriteReg(XRELAYARM_CM_REG_PC, RAMAddr) < 0)
    return -1;
  double t0 = Timer.Now();
  if (XRELAYARM_GoIntDis() < 0) return -1;
  Timer.Wait(Seconds);
  if (XRELAYARM_Halt() < 0) return -1;
  *pHost = Timer.Now() - t0;
  uint32_t Pc = 0;
  if (XRELAYARM_ReadReg(XRELAYARM_CM_REG_PC, &Pc) < 0 || !_Read32(kDwtCyccnt, pCycles)) return -1;
  return (Pc & ~1u) == RAMAddr ? 1 : 0; // a fault or a breakpoint stopped it elsewhere
}

TARGET_CLOCK_TIMER _TestTimer;

} // namespace

void TARGET_SetClockTimer(const TARGET_CLOCK_TIMER* pTimer) {
  _TestTimer = pTimer ? *pTimer : TARGET_CLOCK_TIMER{};
}

TARGET_CLOCK_TIMER TARGET_GetHostTimer(void) {
  if (_TestTimer.Now && _TestTimer.Wait) return _TestTimer;
  using Clock = std::chrono::steady_clock;
  return {[] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); },
          [](double Seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(Seconds)); }};
}

int TARGET_MeasureClockOnTarget(uint32_t RAMAddr, const TARGET_CLOCK_TIMER& Timer, uint32_t* pHz,
                                const char** psWhy) {
  *pHz = 0;
  *psWhy = "";
  if ((RAMAddr & 3u) != 0) {
    *psWhy = "the work RAM is not word aligned";
    return 0;
  }
  int Halted = XRELAYARM_IsHalted();
  if (Halted < 0) return -1;
  if (Halted == 0) {
    *psWhy = "the core is running";
    return 0;
  }
  Saved s{};
  if (!_Read32(kDemcr, &s.Demcr) || !_Read32(kDwtCtrl, &s.DwtCtrl) || !_Read32(kDwtCyccnt, &s.Cyccnt) ||
      (s.DwtCtrl & kNoCyccnt) != 0) {
    *psWhy = "the core has no cycle counter";
    return 0;
  }
  if (XRELAYARM_ReadReg(XRELAYARM_CM_REG_PC, &s.Pc) < 0 ||
      XRELAYARM_ReadReg(XRELAYARM_CM_REG_XPSR, &s.Xpsr) < 0 ||
      XRELAYARM_ReadMem(RAMAddr, sizeof(s.abRam), s.abRam) < 0)
    return -1;
  // A server that refuses the enable, or a counter that does not take it, is no counter; only
  // what was written goes back.
  bool DemcrSet = XRELAYARM_WriteU32(kDemcr, s.Demcr | kDemcrTrcena) >= 0;
  bool CtrlSet = DemcrSet && XRELAYARM_WriteU32(kDwtCtrl, s.DwtCtrl | kCyccntEna) >= 0;
  uint32_t Ctrl = 0;
  int r = 0;
  *psWhy = "the core has no cycle counter";
  uint32_t c1 = 0, c2 = 0;
  double t1 = 0, t2 = 0;
  bool LoopSet = false;
  if (CtrlSet && _Read32(kDwtCtrl, &Ctrl) && (Ctrl & kCyccntEna) != 0) {
    *psWhy = "the measuring loop did not run";
    // Interrupts masked: an interrupt that the init steps enabled would run the application's
    // handler instead of the loop.
    s.HasPrimask = XRELAYARM_ReadReg(XRELAYARM_CM_REG_PRIMASK, &s.Primask) >= 0 &&
                   XRELAYARM_WriteReg(XRELAYARM_CM_REG_PRIMASK, 1) >= 0;
    LoopSet = true;
    r = XRELAYARM_WriteMem(RAMAddr, sizeof(kBranchToSelf), kBranchToSelf) < 0 ||
                XRELAYARM_WriteReg(XRELAYARM_CM_REG_XPSR, s.Xpsr | kThumb) < 0
            ? -1
            : _Run(RAMAddr, Timer, kShortRun, &c1, &t1);
    if (r == 1) r = _Run(RAMAddr, Timer, kLongRun, &c2, &t2);
  }
  // What the measurement changed goes back, whatever became of it.
  bool Restored = true;
  if (LoopSet) {
    Restored = XRELAYARM_WriteMem(RAMAddr, sizeof(s.abRam), s.abRam) >= 0 &&
               XRELAYARM_WriteReg(XRELAYARM_CM_REG_PC, s.Pc) >= 0 &&
               XRELAYARM_WriteReg(XRELAYARM_CM_REG_XPSR, s.Xpsr) >= 0 &&
               (!s.HasPrimask || XRELAYARM_WriteReg(XRELAYARM_CM_REG_PRIMASK, s.Primask) >= 0) &&
               XRELAYARM_WriteU32(kDwtCyccnt, s.Cyccnt) >= 0;
  }
  if (CtrlSet) Restored = XRELAYARM_WriteU32(kDwtCtrl, s.DwtCtrl) >= 0 && Restored;
  if (DemcrSet) Restored = XRELAYARM_WriteU32(kDemcr, s.Demcr) >= 0 && Restored;
  if (!Restored) return -1;
  if (r != 1) return r;
  double Hz = t2 > t1 && c2 > c1 ? (double)(c2 - c1) / (t2 - t1) : 0;
  if (Hz < kMinHz || Hz > kMaxHz) {
    *psWhy = "the cycle counter did not count as the core ran";
    return 0;
  }
  *pHz = (uint32_t)std::lround(Hz);
  return 1;
}
