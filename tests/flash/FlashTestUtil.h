/*
 * FlashTestUtil - what the flash tests share: a program request for the runners and the tidying
 * up after the bank fixtures.
 */
#pragma once

#include <cstdint>

#include "flash/FLASH.h"
#include "flash/RAMCODE_Runner.h"
#include "xrelayarm.h"

namespace ft {

// A program request of 0x100 bytes at offset 0x400 of the bank at BankBase.
inline RAMCODE_REQUEST ProgramRequest(uint32_t BankBase) {
  RAMCODE_REQUEST Req{};
  Req.sActivity = "programming sector";
  Req.TimeoutMs = 1000;
  Req.Op = RAMCODE_OP_PROGRAM;
  Req.BankBase = BankBase;
  Req.Offset = 0x400;
  Req.Length = 0x100;
  return Req;
}

// The default hooks again and the probe closed (when open).
inline void ResetHooksAndProbe() {
  FLASH_SetHooks(nullptr);
  if (XRELAYARM_IsOpen()) XRELAYARM_Close();
}

} // namespace ft
