/*
 * FLASH_Common - what the flash modules share: the base of the modules (host functions, bank,
 * layout, clock, target information and bracket), the messages through a module's host
 * functions, the size text of progress messages, the prepare/restore bracket, and the steps of
 * the modules that run the probe library's RAMCode.
 *
 * The templates take any module derived from FlashModuleBase.
 */
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
 * Work RAM a layout of the probe library's RAMCode gets for NumBytes to program: the bytes plus
 * 2048 (all of it when none), at most 0x100000, but never less than the RAMCode needs to take the
 * bytes in one buffer behind its image, stack and header (a few bytes to program would otherwise
 * leave no room for the RAMCode); then at most the project's work RAM and the configured limit.
 */
uint32_t FLASH_RAMForLayout(const RAMCodeRunner* pRunner, const FLASH_TARGET_INFO* pTarget,
                            uint32_t NumBytes);

// The text of a status code in a message: the fixed texts (in their parentheses), else
// "(unspecified error)" (*pKnown: whether the code has a text).
std::string FLASH_StatusText(int Code, bool* pKnown = nullptr);
// "%d Bytes" up to 1024 bytes, else "%d KB".
void FLASH_FormatSize(char* sDest, int DestSize, uint32_t NumBytes);
// Formats the text and hands it to the host's progress function (if any) with NumBytes.
void FLASH_vProgress(const FLASH_HOST_FUNCS* pHost, uint32_t NumBytes, const char* sFormat, va_list Args);
// The sector list of a bank context into aRegion: up to a zero count, at most MCUDB_MAX_REGIONS.
void FLASH_CopyRegions(SectorRegion aRegion[MCUDB_MAX_REGIONS], const SectorRegion* paSectors);
// Whether a core (its core word) runs in AArch64 state: only a 64-bit capable core is asked.
bool FLASH_IsAArch64(uint32_t Core);

template <typename MODULE>
void _Error(MODULE* st, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
template <typename MODULE> void _Error(MODULE* st, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(st->Host.pfErrorOut, sFormat, Args);
  va_end(Args);
}
template <typename MODULE>
void _Log(MODULE* st, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
template <typename MODULE> void _Log(MODULE* st, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(st->Host.pfLog, sFormat, Args);
  va_end(Args);
}
template <typename MODULE>
void _Progress(MODULE* st, uint32_t NumBytes, const char* sFormat, ...) __attribute__((format(printf, 3, 4)));
template <typename MODULE> void _Progress(MODULE* st, uint32_t NumBytes, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  FLASH_vProgress(&st->Host, NumBytes, sFormat, Args);
  va_end(Args);
}
// Progress of a range First...Last: sFormat takes the two addresses and the size text.
template <typename MODULE>
void _ProgressRange(MODULE* st, uint32_t NumBytes, const char* sFormat, uint32_t First, uint32_t Last) {
  if (st->Host.pfProgress == nullptr) return;
  char acSize[32];
  FLASH_FormatSize(acSize, sizeof(acSize), NumBytes);
  _Progress(st, NumBytes, sFormat, First, Last, acSize);
}
template <typename MODULE> bool _IsAborted(MODULE* st) {
  return st->Host.pfIsAborted && st->Host.pfIsAborted();
}
template <typename MODULE> int _GetSector(const MODULE* st, uint32_t n, uint32_t* pAddr, uint32_t* pSize) {
  return MCUDB_LAYOUT_GetSector(st->aRegion, 1, st->BankAddr, n, pAddr, pSize);
}
// Address and byte count of NumSectors (at least one) sectors from FirstSector; 0, or -1.
template <typename MODULE>
int _GetSpan(const MODULE* st, uint32_t FirstSector, uint32_t NumSectors, uint32_t* pAddr,
             uint32_t* pNumBytes) {
  uint32_t Addr = 0, Size = 0, Last = 0, LastSize = 0;
  if (_GetSector(st, FirstSector, &Addr, &Size) < 0 ||
      _GetSector(st, FirstSector + NumSectors - 1, &Last, &LastSize) < 0)
    return -1;
  *pAddr = Addr;
  *pNumBytes = Last + LastSize - Addr;
  return 0;
}
// A runner request of the bank with the module as its context (for the request's hooks).
template <typename MODULE>
RAMCODE_REQUEST _Request(MODULE* st, const char* sActivity, uint32_t TimeoutMs, uint32_t Op) {
  RAMCODE_REQUEST r;
  std::memset(&r, 0, sizeof(r));
  r.sActivity = sActivity;
  r.TimeoutMs = TimeoutMs;
  r.Op = Op;
  r.BankBase = st->BankAddr;
  r.pContext = st;
  return r;
}
template <typename MODULE> bool _IsSlow(const MODULE* st) {
  return st->ClockHz != 0 && st->ClockHz < FLASH_SLOW_CLOCK_HZ;
}

// The runner request that programs the n bytes at p to Addr.
template <typename MODULE>
RAMCODE_REQUEST _ProgramRequest(MODULE* st, uint32_t TimeoutMs, uint32_t Addr, const uint8_t* p, uint32_t n) {
  RAMCODE_REQUEST Req = _Request(st, "programming sector", TimeoutMs, RAMCODE_OP_PROGRAM);
  Req.Offset = Addr - st->BankAddr;
  Req.Length = n;
  Req.pInData = p;
  Req.NumBytesIn = n;
  return Req;
}

// Programs NumBytes at Addr from pData (Empty where pData is null) in chunks of at most Chunk
// bytes; with MaySkip, chunks that hold only Empty are left out. For each chunk the progress line
// (sFormat takes its first and last address and its size text), then Send(Addr, p, n) of the
// chunk (0, or < 0 to stop). 0, or the code that stopped it (-1 on abort).
template <typename MODULE, typename SEND>
int FLASH_ProgramRange(MODULE* st, uint32_t Addr, const uint8_t* pData, uint32_t NumBytes, uint32_t Chunk,
                       uint8_t Empty, bool MaySkip, const char* sFormat, SEND Send) {
  std::vector<uint8_t> aEmpty;
  if (pData == nullptr) aEmpty.assign(Chunk, Empty);
  for (uint32_t Off = 0; Off < NumBytes; Off += Chunk) {
    if (_IsAborted(st)) return -1;
    uint32_t n = NumBytes - Off < Chunk ? NumBytes - Off : Chunk;
    const uint8_t* p = pData ? pData + Off : aEmpty.data();
    if (MaySkip && std::count(p, p + n, Empty) == std::ptrdiff_t(n)) continue;
    _ProgressRange(st, n, sFormat, Addr + Off, Addr + Off + n - 1);
    int r = Send(Addr + Off, p, n);
    if (r < 0) return r;
  }
  return 0;
}

// Programs the sectors of pReq, each as a range (chunks that hold only Empty are left out only
// where pReq has data), with Send taking each chunk's program request. 0, or -1.
template <typename MODULE, typename SEND>
int FLASH_ProgramSectors(MODULE* st, const FLASH_PROG_REQUEST* pReq, uint32_t Chunk, uint8_t Empty,
                         bool MaySkip, uint32_t TimeoutMs, SEND Send) {
  uint32_t FirstAddr = 0, Addr = 0, Size = 0;
  if (_GetSector(st, pReq->FirstSector, &FirstAddr, &Size) < 0) return -1;
  for (uint32_t s = 0; s < pReq->NumSectors; s++) {
    if (_GetSector(st, pReq->FirstSector + s, &Addr, &Size) < 0) return -1;
    const uint8_t* p = pReq->pData ? pReq->pData + (Addr - FirstAddr) : nullptr;
    int r = FLASH_ProgramRange(st, Addr, p, Size, Chunk, Empty, MaySkip && p,
                               "Programming range 0x%.8X - 0x%.8X (%s)",
                               [&](uint32_t a, const uint8_t* pChunk, uint32_t n) {
                                 RAMCODE_REQUEST Req = _ProgramRequest(st, TimeoutMs, a, pChunk, n);
                                 return Send(Req);
                               });
    if (r < 0) return -1;
  }
  return 0;
}

/*********************************************************************
 * The prepare/restore bracket of every module
 *
 * The outermost prepare takes the target over (the module's PrepareTarget step: layout, CPU
 * registers and work RAM saved, RAMCode downloaded and prepared); a nested one only adapts
 * (PrepareNested). The last restore runs the module's RestoreTarget step and gives the target
 * back; so does a failed outermost prepare. Giving back halts the RAMCode, runs the probe's
 * after-flash hook when its before-flash hook ran, restores the work RAM and the CPU registers,
 * and reports each of these that fails.
 */
// A module's texts and habits (null texts: nothing logged).
struct FLASH_BRACKET_ROW {
  const char* sNotSupported = nullptr;  // saving registers: the core has no register list (null: sSaveFailed)
  const char* sCacheFull = nullptr;     // ... the list does not fit the cache (null: sSaveFailed)
  const char* sSaveFailed;              // ... the probe failed
  const char* sSaveLog = nullptr;       // logged before saving the registers
  const char* sRestoreLog = nullptr;    // ... before restoring them
  const char* sRestoreFailed;           // restoring them failed
  const char* sRAMRestoreLog = nullptr; // ... before restoring the work RAM
  const char* sRAMRestoreFailed;
};
// What the bracket keeps in a module (member `Bracket`).
struct FLASH_BRACKET {
  int PrepareCount;
  bool RegsSaved;
  bool IsAArch64; // of the core whose registers are saved
  bool HookCalled;
  uint32_t Core;
  uint64_t aRegCache[RAMCODE_MAX_PRESERVED_REGS];
};

// What every module derives from: besides the host functions the bank and its layout, the CPU
// clock, the target information and the bracket. A module is created zeroed (FLASH_NewModule).
struct FlashModuleBase : FlashModule {
  uint32_t BankAddr;
  SectorRegion aRegion[MCUDB_MAX_REGIONS];
  uint32_t ClockHz;
  FLASH_TARGET_INFO Target;
  FLASH_BRACKET Bracket;

  // From the layout and the clock above.
  int GetSectorInfo(uint32_t Index, uint32_t* pAddr, uint32_t* pSize, uint32_t* pNumSectors) override;
  int GetCPUSpeed(uint32_t* pHz) override;
};
// The steps of a module. Setup runs before every prepare (0, or < 0: nothing was taken); the
// prepare steps and RestoreTarget answer 0 or a negative code (reported).
template <typename MODULE> struct FLASH_BRACKET_STEPS {
  FLASH_BRACKET_ROW Row;
  RAMCodeRunner MODULE::*pRunner = nullptr; // null: the module runs no RAMCode
  int (*pfSetup)(MODULE* st) = nullptr;
  int (*pfPrepareTarget)(MODULE* st, FlashModuleHandle* pHandle, uint32_t NumBytes);
  int (*pfPrepareNested)(MODULE* st, FlashModuleHandle* pHandle, uint32_t NumBytes) = nullptr;
  int (*pfRestoreTarget)(MODULE* st, FlashModuleHandle* pHandle);
};

// Saves the CPU registers of Core (unless the handle says not to); 0, or -1 (reported).
int FLASH_SaveRegs(FLASH_BRACKET* pBracket, const FLASH_BRACKET_ROW* pRow, const FLASH_HOST_FUNCS* pHost,
                   const FlashModuleHandle* pHandle, uint32_t Core);
// Runs the probe's before-flash hook (when it has one) and notes that the after-hook is due.
void FLASH_BeforeFlash(FLASH_BRACKET* pBracket);
// Gives the target back (see above); Result, or -1 when giving back failed.
int FLASH_GiveBack(FLASH_BRACKET* pBracket, const FLASH_BRACKET_ROW* pRow, const FLASH_HOST_FUNCS* pHost,
                   const FlashModuleHandle* pHandle, RAMCodeRunner* pRunner, int Result);

template <typename MODULE>
int FLASH_GiveBackOf(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* st, FlashModuleHandle* pHandle,
                     int Result) {
  RAMCodeRunner* pRunner = Steps.pRunner ? &(st->*Steps.pRunner) : nullptr;
  return FLASH_GiveBack(&st->Bracket, &Steps.Row, &st->Host, pHandle, pRunner, Result);
}
template <typename MODULE>
int FLASH_Prepare(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* st, FlashModuleHandle* pHandle,
                  uint32_t NumBytes) {
  int r = Steps.pfSetup ? Steps.pfSetup(st) : 0;
  if (r < 0) return r;
  if (st->Bracket.PrepareCount > 0) {
    r = Steps.pfPrepareNested ? Steps.pfPrepareNested(st, pHandle, NumBytes) : 0;
    if (r < 0) return r;
  } else if ((r = Steps.pfPrepareTarget(st, pHandle, NumBytes)) < 0) {
    FLASH_GiveBackOf(Steps, st, pHandle, r);
    return r;
  }
  st->Bracket.PrepareCount++;
  return 0;
}
template <typename MODULE>
int FLASH_Restore(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* st, FlashModuleHandle* pHandle) {
  if (st->Bracket.PrepareCount <= 0) return -1;
  if (--st->Bracket.PrepareCount > 0) return 0;
  return FLASH_GiveBackOf(Steps, st, pHandle, Steps.pfRestoreTarget(st, pHandle));
}
// Runs Body (with the module) between a prepare for the operation OpCode and a restore; the
// restore runs whenever the prepare succeeded. The prepare's code, else the body's (a body may
// answer a value >= 0), else the restore's.
template <typename MODULE, typename BODY>
int FLASH_Bracket(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* st, FlashModuleHandle* pHandle,
                  uint32_t OpCode, uint32_t NumBytes, BODY Body) {
  FlashModuleHandle h = *pHandle;
  h.OpCode = OpCode;
  int r = FLASH_Prepare(Steps, st, &h, NumBytes);
  if (r < 0) return r;
  r = Body(st);
  int rr = FLASH_Restore(Steps, st, &h);
  return r < 0 ? r : (rr < 0 ? rr : r);
}

/*********************************************************************
 * The probe library's RAMCode (External and Internal): modules with `Runner`, `pInfo` (its
 * XRELAYARM_ALGO_INFO), `BankAddr` and `ClockHz`.
 */
// A host-side hook of the algorithm's API (XRELAYARM_ALGO_API_*): its answer, 0 without one.
int FLASH_CallAlgoAPI(const XRELAYARM_ALGO_INFO* pInfo, int Slot, uint32_t BankAddr, uint32_t ClockHz);
// How the probe library's RAMCode programs: chunks of its buffer (a 32nd of it in whole pages on a
// slow core), 10 s each (30 s on a slow core) unless the project sets the time, and whether chunks
// of 0xFF only may be left out.
template <typename MODULE>
void FLASH_ProbeProgramPlan(const MODULE* st, const FlashModuleHandle* pHandle, uint32_t* pChunk,
                            uint32_t* pTimeoutMs, bool* pMaySkip) {
  uint32_t Page = 1u << (st->pInfo->PageSizeShift & 31u);
  *pChunk = _IsSlow(st) ? std::max(Page, st->Runner.Layout.BufferSize / 32 / Page * Page)
                        : st->Runner.Layout.BufferSize;
  *pTimeoutMs = FLASH_Timeout(st->Target.TimeoutProgram, _IsSlow(st) ? 30000u : 10000u);
  *pMaySkip = !pHandle->ProgramBlank && !(st->pInfo->Flags & XRELAYARM_ALGO_FLAG_PROGRAM_BLANK);
}
// The end of the outermost prepare, once the work RAM is saved and the clock measured: the RAMCode
// downloaded (then AfterDownload), the API's prepare hook (a positive answer is the new clock) and
// the RAMCode's Prepare entry when it has one or MustPrepare (sPrepareFailed when that fails).
// 0, or -1 (reported).
template <typename MODULE, typename AFTER>
int FLASH_StartProbeAlgo(MODULE* st, uint32_t TimeoutMs, bool MustPrepare, const char* sPrepareFailed,
                         AFTER AfterDownload) {
  st->Runner.CPUClockHz = st->ClockHz;
  st->Runner.BankBase = st->BankAddr;
  if (RAMCODE_Download(&st->Runner, st->Target.RAMAddr) < 0) {
    _Error(st, "Failed to prepare RAMCode using RAM");
    return -1;
  }
  AfterDownload();
  int r = FLASH_CallAlgoAPI(st->pInfo, XRELAYARM_ALGO_API_PREPARE, st->BankAddr, st->ClockHz);
  if (r < 0) {
    _Error(st, "Failed to perform host-sided Prepare()");
    return -1;
  }
  if (r > 0) st->ClockHz = st->Runner.CPUClockHz = uint32_t(r);
  if (!MustPrepare && st->pInfo->aEntry[XRELAYARM_ALGO_ENTRY_PREPARE] == 0) return 0;
  RAMCODE_REQUEST Req = _Request(st, "preparing target", TimeoutMs, RAMCODE_OP_PREPARE);
  int32_t Result = 0;
  if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0 || Result != 0) {
    _Error(st, "%s", sPrepareFailed);
    return -1;
  }
  return 0;
}
// The RAMCode's Restore entry (when it has one and the handle does not skip it), then the API's
// restore hook: 0, or -1 (reported).
template <typename MODULE>
int FLASH_RestoreProbeAlgo(MODULE* st, FlashModuleHandle* pHandle, uint32_t TimeoutMs) {
  int Result = 0;
  if (st->pInfo->aEntry[XRELAYARM_ALGO_ENTRY_RESTORE] == 0) {
    // A RAMCode without a restore entry has nothing to undo on the target.
  } else if (pHandle->SkipRAMCodeRestore) {
    _Log(st, "Restoring RAMCode skipped");
  } else {
    _Log(st, "Restoring RAMCode");
    RAMCODE_REQUEST Req = _Request(st, "restoring target", TimeoutMs, RAMCODE_OP_RESTORE);
    int32_t r = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &r) < 0) {
      _Error(st, "Failed to restore target. RAMCode never stops");
      Result = -1;
    } else if (r != 0) {
      _Error(st, "RAMCode-sided Restore() failed");
      Result = -1;
    }
  }
  if (FLASH_CallAlgoAPI(st->pInfo, XRELAYARM_ALGO_API_RESTORE, st->BankAddr, st->ClockHz) < 0) {
    _Error(st, "Failed to perform host-sided Restore()");
    Result = -1;
  }
  return Result;
}
// Blank check of NumBytes at Addr in a bracket for OpCode: 0 blank, 1 not, or -1 (reported).
template <typename MODULE>
int FLASH_ProbeBlankCheck(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* pModule,
                          FlashModuleHandle* pHandle, uint32_t OpCode, uint32_t Addr, uint32_t NumBytes,
                          uint32_t TimeoutMs) {
  return std::max(-1, FLASH_Bracket(Steps, pModule, pHandle, OpCode, 0, [&](MODULE* st) {
    RAMCODE_REQUEST Req = _Request(st, "blank checking", TimeoutMs, RAMCODE_OP_BLANK_CHECK);
    Req.Offset = Addr - st->BankAddr;
    Req.Length = NumBytes;
    Req.Value = 0xFF;
    int32_t Result = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
    return int(Result != 0);
  }));
}

// A CRC (RAMCODE_OP_CALC_CRC) or checksum of a range through the RAMCode in a bracket for OpCode,
// after the progress line (with the size text when WithSize), compared with pfHost over pCompare
// when given: 1 when they differ, 0, or -1 (reported).
// The request's timeout: the project's verify time, else 10 s (30 s on a slow core).
template <typename MODULE>
int FLASH_SumOp(const FLASH_BRACKET_STEPS<MODULE>& Steps, MODULE* pModule, FlashModuleHandle* pHandle,
                uint32_t OpCode, bool WithSize, uint32_t Op, const char* sActivity, uint32_t Addr,
                uint32_t NumBytes, const void* pCompare, uint32_t* pValue,
                uint32_t (*pfHost)(const uint8_t*, uint32_t)) {
  return std::max(-1, FLASH_Bracket(Steps, pModule, pHandle, OpCode, 0, [&](MODULE* st) {
    std::string Format = std::string(pCompare ? "Comparing" : "Verifying") + " range 0x%.8X - 0x%.8X" +
                         (WithSize ? " (%s)" : "");
    _ProgressRange(st, NumBytes, Format.c_str(), Addr, Addr + NumBytes - 1);
    uint32_t TimeoutMs = FLASH_Timeout(st->Target.TimeoutVerify, _IsSlow(st) ? 30000u : 10000u);
    RAMCODE_REQUEST Req = _Request(st, sActivity, TimeoutMs, Op);
    Req.Offset = Addr - st->BankAddr;
    Req.Length = NumBytes;
    int32_t Result = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
    *pValue = uint32_t(Result);
    return int(pCompare && pfHost(static_cast<const uint8_t*>(pCompare), NumBytes) != uint32_t(Result));
  }));
}
uint32_t FLASH_HostCRC(const uint8_t* p, uint32_t NumBytes);

// A new zeroed module for the bank of pCtx (null when memory runs out) with the error function,
// the bank address, the bank's sector list and the target information.
template <typename MODULE>
MODULE* FLASH_NewModule(const FLASH_BANK_CONTEXT* pCtx, FLASH_ERROR_FUNC* pfErrorOut, const char* sTag) {
  auto m = new (sTag) MODULE();
  if (m == nullptr) return nullptr;
  m->Host.pfErrorOut = pfErrorOut;
  m->BankAddr = pCtx->BankAddr;
  FLASH_CopyRegions(m->aRegion, pCtx->paSectors);
  m->Target = pCtx->Target;
  return m;
}
