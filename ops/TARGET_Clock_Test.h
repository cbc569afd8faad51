/*
 * TARGET_Clock_Test - what tests replace in the clock measurement on the target: the host's time
 * (a test on the simulated chip gives its virtual time). Only tests and TARGET_Clock include this.
 */
#pragma once

#include "ops/TARGET_Clock.h"

// The timer that the connect's measurement uses; null: the host's again.
void TARGET_SetClockTimer(const TARGET_CLOCK_TIMER* pTimer);
