/*
 * FLASH_RAMLess - "Internal (RAMLess)": the probe library's loader, downloaded into the probe
 * (function 17) and called by name with parameter blocks (26); data goes to the probe's buffer
 * (56); function 27 closes the loader. Parameter blocks, in 32-bit words:
 *   "FLASH_Prepare": status (out, negative: failed), bank address, clock in Hz (out)
 *   "FLASH_Program": address, length, then the three values of the algorithm information, and
 *                    the longest time in ms the step may take (the project's override, 0: the
 *                    loader's own bound)
 *   "FLASH_Erase":   address, length (0: the whole bank), then the same three values and time
 *   "FLASH_Restore": status (out)
 */
#include "flash/FLASH_RAMLess.h"

#include <cstring>
#include <string>

#include "flash/FLASH_Common.h"
#include "flash/RAMCODE_Runner.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

struct RAMLessModule final : FlashModuleBase {
  const XRELAYARM_ALGO_INFO* pInfo;

  const char* Name() const override { return FLASH_ModuleRAMLess.sName; }
  int Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) override;
  int Restore(FlashModuleHandle* pHandle) override;
  int Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) override;
  int EraseSectors(FlashModuleHandle* pHandle, uint32_t FirstSector, uint32_t NumSectors) override;
  int GetEmptyValue(uint32_t) override { return 255; }
  bool Offers(int Func) const override { return Func == FLASH_FUNC_ERASE_CHIP; }
  int EraseChip(FlashModuleHandle* pHandle) override;
};

const FLASH_BRACKET_ROW _Row = {
    .sSaveFailed = "FLASH_RAMLESS: Failed to preserve CPU registers.",
    .sRestoreLog = "FLASH_RAMLESS: Restoring CPU registers",
    .sRestoreFailed = "FLASH_RAMLESS: Could not restore target.",
    .sRAMRestoreFailed = nullptr, // the loader runs in the probe: no target RAM is used
};

template <typename F> F* _Func(int Index) {
  return reinterpret_cast<F*>(XRELAY_GetpFunc(Index));
}

// Calls a loader function with a parameter block: its result, or XRELAYARM_ERR_NOT_SUPPORTED
// when the probe lacks function 26.
int _Call(const char* sFunction, uint32_t* paWord, uint32_t NumWords) {
  auto pf = _Func<XRELAY_RAMLESS_CALL_FUNC>(XRELAY_PFUNC_RAMLESS_CALL);
  if (pf == nullptr) return XRELAYARM_ERR_NOT_SUPPORTED;
  return pf(sFunction, paWord, 4 * NumWords);
}

// The operation's message for a loader result that is not 0 (sOp: "program", "sectors" or "chip").
void _ReportStatus(RAMLessModule* st, const char* sOp, int Result, uint32_t Addr, uint32_t Count) {
  bool Known = false;
  std::string Text = FLASH_StatusText(Result, &Known); // the status texts carry their parentheses
  if (std::strcmp(sOp, "program") != 0) {
    _Error(st, "Failed to erase %s %d @ address 0x%.8X %s", sOp, int(Count), Addr, Text.c_str());
  } else if (Known) {
    _Error(st, "Programming failed @ address 0x%.8X %s", Addr, Text.c_str());
  } else {
    _Error(st, "Programming failed @ address  0x%.8X (unspecified error)", Addr);
  }
}

/*********************************************************************
 * Prepare and restore
 */
// Downloads the loader into the probe and prepares the target through it; 0, or a negative code.
int _PrepareTarget(RAMLessModule* st, FlashModuleHandle* pHandle, uint32_t) {
  if (FLASH_SaveRegs(&st->Bracket, &_Row, &st->Host, pHandle, st->Target.Core) < 0) return -1;
  auto pfDownload = _Func<XRELAY_RAMLESS_DOWNLOAD_FUNC>(XRELAY_PFUNC_RAMLESS_DOWNLOAD);
  if (pfDownload == nullptr || _Func<XRELAY_RAMLESS_CALL_FUNC>(XRELAY_PFUNC_RAMLESS_CALL) == nullptr) {
    return XRELAYARM_ERR_NOT_SUPPORTED;
  }
  if (pfDownload(st->pInfo->apImage[XRELAYARM_ALGO_IMAGE_32],
                 st->pInfo->aImageSize[XRELAYARM_ALGO_IMAGE_32]) < 0) {
    _Error(st, "FLASH_RAMLESS: Failed to download Flashloader to X-Relay");
    return -1;
  }
  uint32_t aBlock[3] = {0, st->BankAddr, 0};
  int r = _Call("FLASH_Prepare", aBlock, 3);
  if (r < 0 || int32_t(aBlock[0]) < 0) {
    _Error(st, "FLASH_RAMLESS: Failed to prepare target via X-Relay");
    return r == XRELAYARM_ERR_NOT_SUPPORTED ? r : -1;
  }
  if (r > 0) st->ClockHz = uint32_t(r);
  return 0;
}

int _RestoreTarget(RAMLessModule* st, FlashModuleHandle*) {
  int Result = 0;
  uint32_t aBlock[1] = {0};
  int r = _Call("FLASH_Restore", aBlock, 1);
  if (r < 0 || int32_t(aBlock[0]) < 0) Result = r == XRELAYARM_ERR_NOT_SUPPORTED ? r : -1;
  // The loader is closed also after a failed "FLASH_Restore"; either failure fails the restore.
  auto pfClose = _Func<XRELAY_RAMLESS_CLOSE_FUNC>(XRELAY_PFUNC_RAMLESS_CLOSE);
  int c = pfClose ? pfClose() : XRELAYARM_ERR_NOT_SUPPORTED;
  if (c < 0 && Result == 0) Result = c == XRELAYARM_ERR_NOT_SUPPORTED ? c : -1;
  if (Result < 0) _Error(st, "FLASH_RAMLESS: Failed to restore target via X-Relay");
  return Result;
}

const FLASH_BRACKET_STEPS<RAMLessModule> _Steps = {
    .Row = _Row,
    .pfPrepareTarget = _PrepareTarget,
    .pfRestoreTarget = _RestoreTarget,
};

/*********************************************************************
 * Operations
 */
// Calls the loader's "FLASH_Program" (sOp "program") or "FLASH_Erase" (sOp "sectors" or "chip",
// Count sectors) for NumBytes at Addr: 0, XRELAYARM_ERR_NOT_SUPPORTED, or -1 (reported).
int _CallRange(RAMLessModule* st, const char* sOp, uint32_t Addr, uint32_t NumBytes, uint32_t Count) {
  bool Program = std::strcmp(sOp, "program") == 0;
  uint32_t aBlock[6] = {Addr,
                        NumBytes,
                        st->pInfo->aParam[0],
                        st->pInfo->aParam[1],
                        st->pInfo->aParam[2],
                        Program ? st->Target.TimeoutProgram : st->Target.TimeoutErase};
  int r = _Call(Program ? "FLASH_Program" : "FLASH_Erase", aBlock, 6);
  if (r == XRELAYARM_ERR_NOT_SUPPORTED) return r;
  if (r < 0) {
    _Error(st, Program ? "FLASH_RAMLESS: Failed to program target via X-Relay"
                       : "FLASH_RAMLESS: Failed to erase target via X-Relay");
    return -1;
  }
  if (r != 0) {
    _ReportStatus(st, sOp, r, Addr, Count);
    return -1;
  }
  return 0;
}

int _ProgramChunk(RAMLessModule* st, uint32_t Addr, const uint8_t* p, uint32_t n) {
  auto pfWrite = _Func<XRELAY_RAMLESS_WRITE_FUNC>(XRELAY_PFUNC_RAMLESS_WRITE);
  if (pfWrite == nullptr) return XRELAYARM_ERR_NOT_SUPPORTED;
  if (pfWrite(p, 0, n) < 0) {
    _Error(st, "FLASH_RAMLESS: Failed to program target via X-Relay");
    return -1;
  }
  return _CallRange(st, "program", Addr, n, 0);
}

int RAMLessModule::Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) {
  return FLASH_Prepare(_Steps, this, pHandle, NumBytes);
}

int RAMLessModule::Restore(FlashModuleHandle* pHandle) {
  return FLASH_Restore(_Steps, this, pHandle);
}

int RAMLessModule::Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  if (pReq->NumSectors == 0) return 0;
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_PROGRAM, 0, [&](RAMLessModule* s) {
    uint32_t First = 0, Total = 0;
    if (_GetSpan(s, pReq->FirstSector, pReq->NumSectors, &First, &Total) < 0) return -1;
    uint32_t Page = 1u << (s->pInfo->PageSizeShift & 31u);
    uint32_t Max = s->pInfo->BufferSize / Page * Page;
    if (Max == 0) Max = Page;
    // Chunks of at most the loader's buffer, split evenly (whole pages) when the data is larger.
    uint32_t NumChunks = (Total + Max - 1) / Max;
    uint32_t Chunk = ((Total + NumChunks - 1) / NumChunks + Page - 1) / Page * Page;
    if (Chunk > Max) Chunk = Max;
    bool MaySkip =
        pReq->pData && !pHandle->ProgramBlank && !(s->pInfo->Flags & XRELAYARM_ALGO_FLAG_PROGRAM_BLANK);
    return FLASH_ProgramRange(
        s, First, pReq->pData, Total, Chunk, 0xFF, MaySkip, "Programming range 0x%.8X - 0x%.8X (%s)",
        [&](uint32_t a, const uint8_t* p, uint32_t n) { return _ProgramChunk(s, a, p, n); });
  });
}

int RAMLessModule::EraseSectors(FlashModuleHandle* pHandle, uint32_t First, uint32_t Count) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](RAMLessModule* st) {
    uint32_t Addr = 0, NumBytes = 0;
    if (_GetSpan(st, First, Count, &Addr, &NumBytes) < 0) return -1;
    _ProgressRange(st, NumBytes, "Erasing range 0x%.8X - 0x%.8X (%s)", Addr, Addr + NumBytes - 1);
    int r = _CallRange(st, "sectors", Addr, NumBytes, Count);
    if (r == -1) _Error(st, "Failed to erase sectors.\n");
    return r;
  });
}

int RAMLessModule::EraseChip(FlashModuleHandle* pHandle) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](RAMLessModule* st) {
    uint32_t n = uint32_t(MCUDB_LAYOUT_GetNumSectors(st->aRegion));
    return _CallRange(st, "chip", st->BankAddr, 0, n);
  });
}

FlashModule* _Open(const FLASH_BANK_CONTEXT* pCtx, FLASH_ERROR_FUNC* pfErrorOut) {
  const XRELAYARM_ALGO_INFO* pInfo = pCtx->pProbeAlgoInfo;
  if (pInfo == nullptr || pInfo->apImage[XRELAYARM_ALGO_IMAGE_32] == nullptr) {
    if (pfErrorOut) pfErrorOut("FLASH_RAMLESS: No loader for this flash bank.");
    return nullptr;
  }
  auto st = FLASH_NewModule<RAMLessModule>(pCtx, pfErrorOut, "FLASH_RAMLESS: Module state");
  if (st == nullptr) return nullptr;
  st->pInfo = pInfo;
  return st;
}

} // namespace

const FlashModuleType FLASH_ModuleRAMLess = {"Internal (RAMLess)", _Open};
