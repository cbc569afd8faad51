/*
 * RAMCODE_Common - what both RAMCode runners share: target access through the probe (or the
 * module's read function), register reads, the messages with their register dumps, and the ARM
 * mode helpers those dumps use.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "flash/RAMCODE_Runner.h"

enum { RAMCODE_MSG_SIZE = 1536, RAMCODE_MSG_SIZE_SHORT = 1024 };

// Cortex-M cores with the ARMv8-M stack limit registers (70-73), cleared for every call.
extern const uint32_t RAMCODE_aCoreWithStackLimits[5];

std::string RAMCODE_Format(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
std::string RAMCODE_vFormat(const char* sFormat, va_list Args);
// Text to pfErrorOut (if any), cut to fit MaxSize bytes with its terminator.
void RAMCODE_Report(RAMCODE_ERROR_FUNC* pfErrorOut, const std::string& Text,
                    size_t MaxSize = RAMCODE_MSG_SIZE);
// Reads through pfReadMem (null: the probe directly); 0, or -1.
int RAMCODE_ReadTarget(RAMCODE_READMEM_FUNC* pfReadMem, uint32_t Addr, uint32_t NumBytes, void* pDest);
int RAMCODE_WriteTarget(uint32_t Addr, uint32_t NumBytes, const void* pData); // 0, or -1
uint32_t RAMCODE_ReadReg(uint32_t Index);
uint64_t RAMCODE_ReadReg64(uint32_t Index);
// Little-endian word at Off of a Size-byte block; bytes past its end read as 0.
uint32_t RAMCODE_LoadLE32(const uint8_t* p, uint32_t Size, uint32_t Off);

// The name of the ARM mode a CPSR shows, and the register the LR of that mode lives in (else 16).
const char* RAMCODE_ModeName(uint32_t CPSR);
uint32_t RAMCODE_ModeLR(uint32_t CPSR);
// Register dumps that follow a message: the frame, all ARM mode registers, R0-R7 and the PC.
std::string RAMCODE_Dashes(int n);
std::string RAMCODE_DumpHeader();
std::string RAMCODE_DumpFooter();
std::string RAMCODE_FullDump();
std::string RAMCODE_ShortDump(uint32_t PCReg);
// The activity of a request for the messages ("" without one).
const char* RAMCODE_Activity(const RAMCODE_REQUEST* pReq);

// Halts a running core and drops the requests posted but not yet waited for.
void RAMCODE_HaltSlots(uint8_t* pIsRunning, RAMCODE_SLOT aSlot[RAMCODE_NUM_SLOTS]);
// ARM7/ARM9: the EmbeddedICE watchpoint that stops the core at Addr (On), or clears it; the
// second unit is set up only when the work RAM lies at 32 or above.
void RAMCODE_SetArmWatchpoint(bool On, uint32_t Addr, uint32_t WorkRAMAddr);
