/*
 * FLASH_Internal - the "Internal (Normal)" flash module: the probe library's own RAMCode for a
 * device's internal flash (algorithm kinds 1-4), run by the second RAMCode runner.
 */
#pragma once

#include <cstdint>

#include "flash/FLASH.h"

extern const FlashModuleType FLASH_ModuleInternal;

// Buffer size without a configured one: background mode (two buffers) by the bytes to program
// and the speed value (the interface speed in kHz / 10; 0 unknown), direct mode by the bytes to
// program; whole pages.
uint32_t FLASH_INTERNAL_CalcBufferSize(bool Background, uint32_t NumBytesToProgram, uint32_t SpeedValue,
                                       uint32_t PageSize);
// The text of a status code for the messages ("Algo%d: %s" or "Unknown algo: %s").
void FLASH_INTERNAL_FormatStatus(const XRELAYARM_ALGO_INFO* pInfo, int Status, uint32_t Addr, char* sDest,
                                 int DestSize);
