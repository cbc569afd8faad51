/*
 * TARGET_Clock - the CPU clock measured on the target itself, for a probe that cannot measure it
 * (a target behind a GDB server). A branch to itself in the work RAM runs twice, for a short and
 * a longer time of the host, and the core's cycle counter (DWT CYCCNT) counts the cycles of each
 * run: the difference of the counts over the difference of the host times is the clock, free of
 * what starting and stopping the core costs. Interrupts are masked while it runs; the RAM word,
 * PC, xPSR, PRIMASK and the debug registers are put back afterwards.
 */
#pragma once

#include <cstdint>
#include <functional>

// The host's time: seconds now, and a wait of so many seconds while the core runs.
struct TARGET_CLOCK_TIMER {
  std::function<double()> Now;
  std::function<void(double Seconds)> Wait;
};

// The steady clock of the host and a sleep (unless a test gave another).
TARGET_CLOCK_TIMER TARGET_GetHostTimer(void);

// The clock measured with RAM at RAMAddr (4 bytes), the core halted: 1 with *pHz; 0 when it
// cannot be measured, with *psWhy saying why (no cycle counter, the core running, ...), the target
// as it was; -1 when the probe failed on the way (its error went to the probe library's error
// handler), and the target may not be as it was.
int TARGET_MeasureClockOnTarget(uint32_t RAMAddr, const TARGET_CLOCK_TIMER& Timer, uint32_t* pHz,
                                const char** psWhy);
