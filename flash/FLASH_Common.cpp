/*
 * FLASH_Common - what the flash modules share.
 */
#include "flash/FLASH_Common.h"

#include "data/CRC32.h"
#include "probe/PROBE.h"

// Integer division truncates, so 1025 to 2047 bytes all show as "1 KB" (for example, 1536 gives "1
// KB"), while exactly 1024 still shows as "1024 Bytes".
void FLASH_FormatSize(char* sDest, int DestSize, uint32_t NumBytes) {
  if (NumBytes <= 1024) {
    UTIL_sprintf(sDest, DestSize, "%d Bytes", int(NumBytes));
  } else {
    UTIL_sprintf(sDest, DestSize, "%d KB", int(NumBytes / 1024));
  }
}

std::string FLASH_StatusText(int Code, bool* pKnown) {
  char ac[128];
  // The buffer is returned only when FLASH_GetStatusText knows the code; otherwise its contents
  // are not used.
  bool Known = FLASH_GetStatusText(Code, ac, sizeof(ac));
  if (pKnown) *pKnown = Known;
  return Known ? ac : "(unspecified error)";
}

uint32_t FLASH_EraseTimeout(uint32_t SectorMs, uint32_t NumSectors) {
  // A count of zero counts as one sector, and the 64-bit product cannot overflow: 10000 ms times
  // 64 sectors is 640000, which is then capped to 60000.
  uint64_t Ms = uint64_t(SectorMs) * (NumSectors ? NumSectors : 1);
  // The cap is raised to SectorMs itself when one sector needs longer, so a 90000 ms single sector
  // gets 90000.
  uint64_t Cap = SectorMs > FLASH_ERASE_MAX_MS ? SectorMs : FLASH_ERASE_MAX_MS;
  return uint32_t(Ms < Cap ? Ms : Cap);
}

uint32_t FLASH_RAMForLayout(const RAMCodeRunner* pRunner, const FLASH_TARGET_INFO* pTarget,
                            uint32_t NumBytes) {
  const uint32_t Max = 0x100000, Min = 2048, Extra = 2048;
  // Testing against Max - Extra before adding keeps NumBytes + Extra from wrapping; 100 bytes give
  // 2148.
  uint32_t n = NumBytes == 0 || NumBytes > Max - Extra ? Max : NumBytes + Extra;
  if (n < Min) n = Min;
  if (NumBytes) {
    // The runner's minimum is asked for at most Max bytes and can raise n above the plain sum.
    uint32_t Need = RAMCODE_GetProbeMinRAM(pRunner, NumBytes < Max ? NumBytes : Max);
    if (n < Need) n = Need;
  }
  // The project's RAM size and usage limit are applied last, so they win even over the runner's
  // minimum.
  if (n > pTarget->RAMSize) n = pTarget->RAMSize;
  if (pTarget->MaxRAMUsage && n > pTarget->MaxRAMUsage) n = pTarget->MaxRAMUsage;
  return n;
}

void FLASH_vProgress(const FLASH_HOST_FUNCS* pHost, uint32_t NumBytes, const char* sFormat, va_list Args) {
  // Without a progress function the text is not even formatted.
  if (pHost->pfProgress == nullptr) return;
  char ac[256];
  UTIL_vsprintf(ac, sizeof(ac), sFormat, Args);
  pHost->pfProgress(0, ac, nullptr, NumBytes);
}

void FLASH_CopyRegions(SectorRegion aRegion[MCUDB_MAX_REGIONS], const SectorRegion* paSectors) {
  // Copying stops at the first region with zero sectors, and nothing is copied when paSectors is
  // null.
  for (int i = 0; i < MCUDB_MAX_REGIONS && paSectors && paSectors[i].NumSectors; i++)
    aRegion[i] = paSectors[i];
}

int FlashModuleBase::GetSectorInfo(uint32_t Index, uint32_t* pAddr, uint32_t* pSize, uint32_t* pNumSectors) {
  // The sector count is stored even when the lookup of Index then fails.
  if (pNumSectors) *pNumSectors = uint32_t(MCUDB_LAYOUT_GetNumSectors(aRegion));
  uint32_t Addr = 0, Size = 0;
  // On failure the address and size outputs are left untouched.
  if (MCUDB_LAYOUT_GetSector(aRegion, 1, BankAddr, Index, &Addr, &Size) < 0) return -1;
  if (pAddr) *pAddr = Addr;
  if (pSize) *pSize = Size;
  return 0;
}

int FlashModuleBase::GetCPUSpeed(uint32_t* pHz) {
  *pHz = ClockHz;
  return 0;
}

bool FLASH_IsAArch64(uint32_t Core) {
  // Only a core word whose top byte is 0x14 is asked; register 41 is read and AArch64 means bit 4
  // clear.
  if ((Core >> 24) != 0x14) return false;
  uint32_t Reg = 41;
  uint64_t v = 0;
  XRELAY_ReadRegs_64(&Reg, &v, nullptr, 1);
  return (v & 0x10) == 0;
}

// A fixed text to a host function; nothing without either.
static void _Say(void (*pf)(const char*), const char* sText) {
  if (pf && sText) pf(sText);
}

int FLASH_SaveRegs(FLASH_BRACKET* pBracket, const FLASH_BRACKET_ROW* pRow, const FLASH_HOST_FUNCS* pHost,
                   const FlashModuleHandle* pHandle, uint32_t Core) {
  // With NoSaveRegs, RegsSaved stays false, so FLASH_GiveBack restores no registers.
  if (pHandle->NoSaveRegs) return 0;
  _Say(pHost->pfLog, pRow->sSaveLog);
  pBracket->Core = Core;
  pBracket->IsAArch64 = FLASH_IsAArch64(Core);
  int r = RAMCODE_SaveRegs(Core, pBracket->IsAArch64, pBracket->aRegCache, RAMCODE_MAX_PRESERVED_REGS);
  if (r >= 0) {
    pBracket->RegsSaved = true;
    return 0;
  }
  // The row's specific text is used when it has one, else sSaveFailed.
  const char* s = r == RAMCODE_REGS_NOT_SUPPORTED ? pRow->sNotSupported
                  : r == RAMCODE_REGS_CACHE_FULL  ? pRow->sCacheFull
                                                  : nullptr;
  _Say(pHost->pfErrorOut, s ? s : pRow->sSaveFailed);
  return -1;
}

void FLASH_BeforeFlash(FLASH_BRACKET* pBracket) {
  auto pf = reinterpret_cast<XRELAY_FLASH_HOOK_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_BEFORE_FLASH));
  if (pf) pf();
  // Set even without a before-flash hook, so FLASH_GiveBack still looks for the after-flash hook.
  pBracket->HookCalled = true;
}

int FLASH_GiveBack(FLASH_BRACKET* pBracket, const FLASH_BRACKET_ROW* pRow, const FLASH_HOST_FUNCS* pHost,
                   const FlashModuleHandle* pHandle, RAMCodeRunner* pRunner, int Result) {
  // The RAMCode is halted before RAM and registers are restored beneath it.
  if (pRunner) RAMCODE_Stop(pRunner);
  if (pBracket->HookCalled) {
    pBracket->HookCalled = false;
    auto pf = reinterpret_cast<XRELAY_FLASH_HOOK_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_AFTER_FLASH));
    if (pf) pf();
  }
  // Work RAM is restored only when the row gives a failure text for it.
  if (pRow->sRAMRestoreFailed && !pHandle->NoSaveRAM) {
    _Say(pHost->pfLog, pRow->sRAMRestoreLog);
    if (XRELAYARM_WA_Restore() < 0) {
      _Say(pHost->pfErrorOut, pRow->sRAMRestoreFailed);
      Result = -1;
    }
  }
  if (pBracket->RegsSaved) {
    // Each flag is cleared before its restore, so a second FLASH_GiveBack undoes nothing twice.
    pBracket->RegsSaved = false;
    _Say(pHost->pfLog, pRow->sRestoreLog);
    if (RAMCODE_RestoreRegs(pBracket->Core, pBracket->IsAArch64, pBracket->aRegCache,
                            RAMCODE_MAX_PRESERVED_REGS) < 0) {
      _Say(pHost->pfErrorOut, pRow->sRestoreFailed);
      Result = -1;
    }
  }
  return Result;
}

int FLASH_CallAlgoAPI(const XRELAYARM_ALGO_INFO* pInfo, int Slot, uint32_t BankAddr, uint32_t ClockHz) {
  // A missing API table or slot counts as success.
  if (pInfo->papAPI == nullptr || pInfo->papAPI[Slot] == nullptr) return 0;
  return reinterpret_cast<XRELAY_ALGO_HOOK_FUNC*>(pInfo->papAPI[Slot])(pInfo, BankAddr, ClockHz);
}

uint32_t FLASH_HostCRC(const uint8_t* p, uint32_t NumBytes) {
  return CRC32_Update(0, p, NumBytes);
}
