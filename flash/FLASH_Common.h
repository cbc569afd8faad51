/*
 * FLASH_Common - what the flash modules share: the messages through a module state's host
 * functions, the size text of progress messages, and the sector layout a state keeps.
 *
 * The templates take any module state whose first member is `FLASH_HOST_FUNCS Host` (and, for
 * the layout, `BankAddr` and `aRegion`).
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "flash/FLASH.h"
#include "flash/RAMCODE_Runner.h"
#include "mcudb/MCUDB_Layout.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// Below this CPU clock a core counts as slow and gets the long timeouts (0: unknown, not slow).
enum : uint32_t { FLASH_SLOW_CLOCK_HZ = 500000 };

/*
 * Longest wait for one erase request of NumSectors sectors whose algorithm gives SectorMs per
 * sector (a chip erase counts all sectors of the bank): SectorMs for each sector, but at most
 * FLASH_ERASE_MAX_MS, so that a flash that never finishes fails within a minute instead of
 * after the sector time times the number of sectors (ten minutes for 64 sectors of 10 s).
 * One sector that needs longer than the cap still gets its own time.
 */
enum : uint32_t { FLASH_ERASE_MAX_MS = 60000 };
uint32_t FLASH_EraseTimeout(uint32_t SectorMs, uint32_t NumSectors);
// The timeout of a request: the project's override (FLASH_TARGET_INFO) when it sets one, else
// the module's own.
inline uint32_t FLASH_Timeout(uint32_t OverrideMs, uint32_t OwnMs) {
  return OverrideMs ? OverrideMs : OwnMs;
}

/*
 * Work RAM the second runner's layout gets for NumBytes to program: the bytes plus 2048 (all
 * of it when none), at most 0x100000, but never less than the RAMCode needs to take the bytes in
 * one buffer behind its image, stack and header (a few bytes to program would otherwise leave
 * no room for the RAMCode); then at most the project's work RAM and the configured limit.
 */
uint32_t FLASH_RAMForLayout(const RAMCodeRunner* pRunner, const FLASH_TARGET_INFO* pTarget,
                            uint32_t NumBytes);

// "%d Bytes" up to 1024 bytes, else "%d KB".
void FLASH_FormatSize(char* sDest, int DestSize, uint32_t NumBytes);
// Formats the text and hands it to the host's progress function (if any) with NumBytes.
void FLASH_vProgress(const FLASH_HOST_FUNCS* pHost, uint32_t NumBytes, const char* sFormat, va_list Args);
// The sector list of a bank context into aRegion: up to a zero count, at most MCUDB_MAX_REGIONS.
void FLASH_CopyRegions(SectorRegion aRegion[MCUDB_MAX_REGIONS], const SectorRegion* paSectors);
// GetSectorInfo of a layout at BankAddr: address and size of sector Index, the number of sectors.
int FLASH_GetSectorInfoOf(const SectorRegion* paRegion, uint32_t BankAddr, uint32_t Index, uint32_t* pAddr,
                          uint32_t* pSize, uint32_t* pNumSectors);
// The target information from the host (all 0 without a function).
void FLASH_GetTargetInfo(const FLASH_HOST_FUNCS* pHost, FLASH_TARGET_INFO* pTarget);
// Whether a core (its core word) runs in AArch64 state: only a 64-bit capable core is asked.
bool FLASH_IsAArch64(uint32_t Core);
// True when all NumBytes bytes hold 0xFF (a chunk that may be left out).
bool FLASH_IsAllFF(const uint8_t* p, uint32_t NumBytes);

template <typename STATE>
void _Error(STATE* st, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
template <typename STATE> void _Error(STATE* st, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(st->Host.pfErrorOut, sFormat, Args);
  va_end(Args);
}
template <typename STATE>
void _Log(STATE* st, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
template <typename STATE> void _Log(STATE* st, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(st->Host.pfLog, sFormat, Args);
  va_end(Args);
}
template <typename STATE>
void _Progress(STATE* st, uint32_t NumBytes, const char* sFormat, ...) __attribute__((format(printf, 3, 4)));
template <typename STATE> void _Progress(STATE* st, uint32_t NumBytes, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  FLASH_vProgress(&st->Host, NumBytes, sFormat, Args);
  va_end(Args);
}
// Progress of a range First...Last: sFormat takes the two addresses and the size text.
template <typename STATE>
void _ProgressRange(STATE* st, uint32_t NumBytes, const char* sFormat, uint32_t First, uint32_t Last) {
  if (st->Host.pfProgress == nullptr) return;
  char acSize[32];
  FLASH_FormatSize(acSize, sizeof(acSize), NumBytes);
  _Progress(st, NumBytes, sFormat, First, Last, acSize);
}
template <typename STATE> bool _IsAborted(STATE* st) {
  return st->Host.pfIsAborted && st->Host.pfIsAborted();
}
template <typename STATE> int _GetSector(const STATE* st, uint32_t n, uint32_t* pAddr, uint32_t* pSize) {
  return MCUDB_LAYOUT_GetSector(st->aRegion, 1, st->BankAddr, n, pAddr, pSize);
}
// Address and byte count of NumSectors (at least one) sectors from FirstSector; 0, or -1.
template <typename STATE>
int _GetSpan(const STATE* st, uint32_t FirstSector, uint32_t NumSectors, uint32_t* pAddr,
             uint32_t* pNumBytes) {
  uint32_t Addr = 0, Size = 0, Last = 0, LastSize = 0;
  if (_GetSector(st, FirstSector, &Addr, &Size) < 0 ||
      _GetSector(st, FirstSector + NumSectors - 1, &Last, &LastSize) < 0)
    return -1;
  *pAddr = Addr;
  *pNumBytes = Last + LastSize - Addr;
  return 0;
}
// A runner request of the bank with the state as its context (the first runner's hooks read it).
template <typename STATE>
RAMCODE_REQUEST _Request(STATE* st, const char* sActivity, uint32_t TimeoutMs, uint32_t Op) {
  RAMCODE_REQUEST r;
  std::memset(&r, 0, sizeof(r));
  r.sActivity = sActivity;
  r.TimeoutMs = TimeoutMs;
  r.Op = Op;
  r.BankBase = st->BankAddr;
  r.pContext = st;
  return r;
}
template <typename STATE> bool _IsSlow(const STATE* st) {
  return st->ClockHz != 0 && st->ClockHz < FLASH_SLOW_CLOCK_HZ;
}

/*********************************************************************
 * Table entries that read only the state's layout or clock
 */
template <typename STATE>
int FLASH_GetSectorInfoOfState(FlashModuleHandle* pHandle, uint32_t Index, uint32_t* pAddr, uint32_t* pSize,
                               uint32_t* pNumSectors) {
  auto st = pHandle ? static_cast<const STATE*>(pHandle->pState) : nullptr;
  if (st == nullptr) return -1;
  return FLASH_GetSectorInfoOf(st->aRegion, st->BankAddr, Index, pAddr, pSize, pNumSectors);
}
template <typename STATE> int FLASH_GetCPUSpeedOfState(FlashModuleHandle* pHandle, uint32_t* pHz) {
  auto st = pHandle ? static_cast<const STATE*>(pHandle->pState) : nullptr;
  if (st == nullptr) return -1;
  *pHz = st->ClockHz;
  return 0;
}
// Close of a module whose state holds a runner `Runner`: the runner's image and the state
// are given back.
template <typename STATE> int FLASH_CloseRunnerState(FlashModuleHandle* pHandle) {
  auto st = static_cast<STATE*>(pHandle->pState);
  if (st) {
    RAMCODE_Free(&st->Runner);
    SYS_MEM_Free(st);
  }
  pHandle->pState = nullptr;
  return 0;
}
