/*
 * OPS_Test - what tests replace in the flash operations: the bank opening of the flash
 * engine (so that a module of the test's own serves the bank) and the CPU clock found at
 * connect. Only tests and OPS itself include this.
 */
#pragma once

#include "ops/OPS.h"

struct OPS_TEST_FUNCS {
  int (*pfOpenBank)(FlashBank* pBank, int BankIndex, uint32_t BankSize, bool DetermineLayout);
  void (*pfCloseBank)(FlashBank* pBank);
  int (*pfPrepareBank)(FlashModuleHandle* pHandle, FlashBank* pBank, uint32_t Arg);
  int (*pfRestoreBank)(FlashModuleHandle* pHandle, FlashBank* pBank);
  uint32_t (*pfGetCPUClock)(void);
  // What an erase in the bank really clears (MCUDB_GetBankEraseInfo for the device's banks).
  int (*pfGetEraseInfo)(const BANK_INFO* pInfo, uint32_t BankAddr, uint32_t* pUnit, DataImage* pChipCleared);
};
// Null members keep the program's own; null restores all.
void OPS_SetTestFuncs(const OPS_TEST_FUNCS* pFuncs);
// The progress dialog the next operations report to (tests drive its cancel flag).
void OPS_SetProgressForTest(APP_PROGRESS* p);
