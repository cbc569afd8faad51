/*
 * FLASH_CMSIS - the CMSIS flash module: checks, prepare and restore, and the operations as
 * RAMCode runner requests.
 */
#include "flash/FLASH_CMSIS.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash/FLASH_Common.h"
#include "flash/RAMCODE_Runner.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

enum : uint32_t {
  FLAGS_ALWAYS = 0x80,
  FLAG_CHIP_ERASE = 0x10,
  FLAG_ALGO_INFO_2000 = 0x2000,
  FLAG_INT_ENABLED = 0x4000,
  FLAG_NO_SKIP_EMPTY = 0x8000, // bit 15: every chunk is sent, also one that holds only the empty value
};
// _FirstUse passes the module's Flags to the runner masked with RAMCODE_FLAG_INT_ENABLED, so the
// module's bit must be the runner's bit. The assert keeps the two equal at compile time.
static_assert(uint32_t(FLAG_INT_ENABLED) == uint32_t(RAMCODE_FLAG_INT_ENABLED),
              "the runner reads the module's flags");

// Timeouts are in milliseconds. MAX_WORK_RAM caps the work RAM at 1 MiB. MAX_ADD_MEM is the
// largest additional memory _PrepareTarget accepts. FLASH_INFO_BYTES is the buffer GetFlashInfo
// reads back: a 16-byte header, then 12 bytes per range, and 16 + 7 * 12 = 100 bytes fits.
enum : uint32_t {
  TIMEOUT_PREPARE_MS = 2000,
  TIMEOUT_DEFAULT_MS = 10000,
  TIMEOUT_SLOW_MS = 30000,
  TIMEOUT_PROGRAM_NONE_MS = 5000,
  TIMEOUT_READ_MS = 5000,
  MAX_WORK_RAM = 0x100000,
  MAX_ADD_MEM = 2048,
  FLASH_INFO_BYTES = 112,
  MAX_FLASH_INFO_RANGES = 7,
};
// Results besides 0 that the after-hooks accept as a successful program or erase request.
constexpr uint32_t RESULT_PROGRAM_OK = 0x40000000u;
constexpr uint32_t RESULT_ERASE_OK = 0x40000001u;

struct CMSISModule final : FlashModuleBase {
  CMSISInfo Info; // the image stays with the bank
  // Checked in _Open to be a non-zero power of two; PageShift is its log2, e.g. 1024 gives 10.
  uint32_t PageSize;
  uint32_t PageShift;
  // EmptyValueKnown holds only when the algorithm's empty value fits in a byte; a larger value
  // leaves empty chunks unskippable and GetEmptyValue answering -1.
  uint32_t EmptyValue;
  bool EmptyValueKnown;
  // Built in _Open from the algorithm's entries and information; only the interrupt bit reaches
  // the runner.
  uint32_t Flags;
  MCUDB_ALGO_INFO* pAlgoInfo;
  // Filled on first use.
  bool Ready;
  // Owned by the module and freed in the destructor; its host functions are refreshed on every
  // _FirstUse call.
  RAMCodeRunner Runner;
  // Filled by RAMCODE_CalcLayout through _CalcLayout; program chunks and verify chunks are sized
  // from BufferSize.
  uint32_t BufferAddr;
  uint32_t BufferSize;
  // Bytes of work RAM from Target.RAMAddr that are preserved. RAMUsageKnown is cleared by a
  // restore and by a failed outermost prepare, so the next outermost prepare computes the layout
  // again.
  uint32_t RAMUsage;
  bool RAMUsageKnown;
  // The Init code in force on the target, 0 for none; _InitForOperation switches it and
  // _RestoreTarget drops it.
  uint32_t InitCode;
  // What the after-hook of a failed request leaves for the operation's message.
  bool BadResult;
  // BadCode holds the RAMCode result. BadAddr is the absolute address of the failed request, and
  // BadLength is the length of that request.
  int32_t BadCode;
  uint32_t BadAddr;
  uint32_t BadLength;

  // Releases what the runner holds; the CMSIS image itself belongs to the bank.
  ~CMSISModule() override { RAMCODE_Free(&Runner); }
  const char* Name() const override { return FLASH_ModuleCMSIS.sName; }
  int Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) override;
  int Restore(FlashModuleHandle* pHandle) override;
  int Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) override;
  int EraseSectors(FlashModuleHandle* pHandle, uint32_t FirstSector, uint32_t NumSectors) override;
  int GetEmptyValue(uint32_t BankAddr) override;
  bool Offers(int Func) const override;
  int EraseChip(FlashModuleHandle* pHandle) override;
  int CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
          uint32_t* pCRC) override;
  int GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout) override;
  int Sync(FlashModuleHandle* pHandle) override;
  int BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) override;
  int Read(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, void* pDest) override;
  int Verify(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pData,
             uint32_t* pMismatch) override;
};

// Messages that the shared register-save and bracket code prints for this module.
const FLASH_BRACKET_ROW _Row = {
    .sNotSupported = "FLASH_CMSIS: The connected CPU core is not supported by this flash module.",
    .sCacheFull =
        "FLASH_CMSIS: Internal error. Number of registers to preserve exceeds internal register cache.",
    .sSaveFailed = "Failed to preserve CPU registers. Could not prepare target for flash programming.",
    .sSaveLog = "Preserving CPU registers",
    .sRestoreLog = "Restoring CPU registers",
    .sRestoreFailed = "Could not restore target.",
    .sRAMRestoreLog = "Restoring target memory",
    .sRAMRestoreFailed = "Could not restore target RAM.",
};

// An entry point exists when its offset in the parsed algorithm is non-negative.
bool _Has(const CMSISModule* st, int Entry) {
  return st->Info.aEntryOffset[Entry] >= 0;
}

// Total sector count over all regions of the module's current layout, which GetFlashInfo may have
// replaced.
uint32_t _NumSectors(const CMSISModule* st) {
  return uint32_t(MCUDB_LAYOUT_GetNumSectors(st->aRegion));
}

/*********************************************************************
 * Requests
 */
// After-hooks: a result that is not a success fails the request and is kept for the message.
int _Bad(CMSISModule* st, const RAMCODE_REQUEST* pReq) {
  // Records the failing result for _ReportProgramFailure. The absolute address is the bank base
  // plus the request offset, and returning -1 makes the runner fail the request.
  st->BadResult = true;
  st->BadCode = pReq->Result;
  st->BadAddr = pReq->BankBase + pReq->Offset;
  st->BadLength = pReq->Length;
  return -1;
}
// A program request succeeds on 0 or RESULT_PROGRAM_OK. It also succeeds on 2, but only when the
// algorithm has the MCUDB_ENTRY_PROGRAM entry; 2 from a plain ProgramPage algorithm fails.
int _AfterProgram(RAMCodeRunner*, RAMCODE_REQUEST* pReq) {
  auto st = static_cast<CMSISModule*>(pReq->pContext);
  uint32_t r = uint32_t(pReq->Result);
  if (r == 0 || r == RESULT_PROGRAM_OK || (r == 2 && _Has(st, MCUDB_ENTRY_PROGRAM))) return 0;
  return _Bad(st, pReq);
}
// An erase request succeeds on 0 or RESULT_ERASE_OK only; any other result is kept for the
// message.
int _AfterErase(RAMCodeRunner*, RAMCODE_REQUEST* pReq) {
  uint32_t r = uint32_t(pReq->Result);
  if (r == 0 || r == RESULT_ERASE_OK) return 0;
  return _Bad(static_cast<CMSISModule*>(pReq->pContext), pReq);
}

/*********************************************************************
 * Prepare and restore
 */
// Sets the runner up for the target once per state; 0, or -1 (reported).
int _FirstUse(CMSISModule* st) {
  // These steps run on every call, before the Ready test. BadResult is reset, and the runner takes
  // the Host functions as they stand now, which may differ from those at open.
  st->BadResult = false;
  st->Runner.pfAbort = st->Host.pfIsAborted;
  st->Runner.pfErrorOut = st->Host.pfErrorOut;
  st->Runner.pfReadMem = st->Host.pfReadMem;
  if (st->Ready) return 0;
  bool IsAArch64 = FLASH_IsAArch64(st->Target.Core);
  // The AArch32/AArch64 match is checked only for cores whose top byte is 0x14. There a RAMCode
  // built for the other mode fails before anything is downloaded.
  if ((st->Target.Core >> 24) == 0x14) {
    if (!IsAArch64 && st->Info.Is64) {
      _Error(st, "Core is in AArch32 mode but passed RAMCode is for AArch64");
      return -1;
    }
    if (IsAArch64 && !st->Info.Is64) {
      _Error(st, "Core is in AArch64 mode but passed RAMCode is for AArch32");
      return -1;
    }
  }
  RAMCODE_SetCore(&st->Runner, XRELAYARM_GetDeviceFamily(), st->Target.Core, IsAArch64);
  // Of the module's flags only the interrupt bit goes to the runner.
  st->Runner.Flags = st->Flags & RAMCODE_FLAG_INT_ENABLED;
  st->Ready = true;
  return 0;
}

// Work RAM is the smallest of the target's RAM, 1 MiB and a non-zero MaxRAMUsage. For example,
// RAMSize 0x200000 with MaxRAMUsage 0x8000 gives 0x8000.
uint32_t _RAMSize(const CMSISModule* st) {
  uint32_t n = st->Target.RAMSize < MAX_WORK_RAM ? st->Target.RAMSize : MAX_WORK_RAM;
  if (st->Target.MaxRAMUsage && st->Target.MaxRAMUsage < n) n = st->Target.MaxRAMUsage;
  return n;
}

// Returns the bytes of work RAM the layout uses, or a negative value, and sets BufferAddr and
// BufferSize for NumBytesToProgram.
int _CalcLayout(CMSISModule* st, uint32_t NumBytesToProgram) {
  return RAMCODE_CalcLayout(&st->Runner, _RAMSize(st), NumBytesToProgram, st->Target.BufferSize,
                            &st->BufferAddr, &st->BufferSize);
}

// Adds the range to the probe library's list of target RAM to preserve. The message prints the
// inclusive last address.
int _SaveRAM(CMSISModule* st, uint32_t Addr, uint32_t NumBytes) {
  if (XRELAYARM_WA_AddRange(Addr, NumBytes) >= 0) return 0;
  _Error(st, "Failed to preserve target RAM @ 0x%.8X-0x%.8X.\nFailed to prepare for programming.", Addr,
         Addr + NumBytes - 1);
  return -1;
}

// Gives 0 when there is no algorithm information, no API or no function in the slot; otherwise it
// gives the hook's own result, called with the bank base and current clock.
int _CallAlgoHook(CMSISModule* st, int Slot) {
  if (st->pAlgoInfo == nullptr || st->pAlgoInfo->pAPI == nullptr) return 0;
  auto pf = reinterpret_cast<FLASH_ALGO_HOOK*>(st->pAlgoInfo->pAPI->apFunc[Slot]);
  return pf ? pf(st->pAlgoInfo, st->BankAddr, st->ClockHz) : 0;
}

// UnInit or Restore of the RAMCode; 0, or -1 (reported).
int _RAMCodeRestore(CMSISModule* st) {
  // The runner must know the Init code in force so the restore request undoes the right
  // initialisation.
  st->Runner.InitCode = st->InitCode;
  RAMCODE_REQUEST Req = _Request(st, "restoring target", TIMEOUT_PREPARE_MS, RAMCODE_OP_RESTORE);
  int32_t Result = 0;
  int r = RAMCODE_Run(&st->Runner, &Req, &Result);
  // A result of -2 from RAMCODE_Run gets its own message, then the general failure below; a
  // non-zero RAMCode result fails too.
  if (r == -2) _Error(st, "Failed to restore target. RAMCode never stops");
  if (r < 0 || Result != 0) {
    _Error(st, "RAMCode-sided Restore() failed");
    return -1;
  }
  return 0;
}

// What the outermost prepare step does before the RAMCode is initialised: RAM layout, registers
// and work RAM saved, clock measured, RAMCode downloaded. 0, or -1 (reported).
int _PrepareTarget(CMSISModule* st, FlashModuleHandle* pHandle, uint32_t NumBytesToProgram) {
  _Log(st, "Preparing RAMCode");
  // The layout is computed once and kept until a restore or a failed outermost prepare clears
  // RAMUsageKnown.
  if (!st->RAMUsageKnown) {
    _Log(st, "Calculating RAM usage");
    int Usage = _CalcLayout(st, NumBytesToProgram);
    // Additional memory above 2048 bytes is refused with the same message as a layout that does
    // not fit.
    if (Usage < 0 || st->Target.AddMemSize > MAX_ADD_MEM) {
      _Error(st, "RAM area configured for this target is too small.");
      return -1;
    }
    _Log(st, "RAM usage = %d Bytes", Usage);
    st->RAMUsage = uint32_t(Usage);
    st->RAMUsageKnown = true;
  }
  // The CPU registers are saved before the clock measurement or the download touches the target.
  if (FLASH_SaveRegs(&st->Bracket, &_Row, &st->Host, pHandle, st->Target.Core) < 0) return -1;
  _Log(st, "Preparing memory");
  uint32_t Top = st->Target.Core >> 24;
  // The clock is measured only when the core's top byte is neither 0x13 nor 0x14 and the algorithm
  // has no extended Prepare entry. The measurement uses the first 64 bytes of work RAM, preserved
  // first unless NoSaveRAM.
  if (Top != 0x13 && Top != 0x14 && !_Has(st, MCUDB_ENTRY_PREPARE)) {
    _Log(st, "Determining CPU clock frequency");
    if (!pHandle->NoSaveRAM && _SaveRAM(st, st->Target.RAMAddr, 64) < 0) return -1;
    int Hz = XRELAYARM_MeasureCPUSpeedEx(st->Target.RAMAddr, 0, 1);
    if (Hz < 0) {
      _Error(st, "Failed to measure CPU clock frequency");
      return -1;
    }
    // A measured 0 is kept as the clock; the runner and the hooks then receive 0 Hz.
    if (Hz == 0) {
      _Log(st,
           "Auto detection of CPU clock frequency is not supported for this core. Use default value (0Hz).");
    } else {
      _Log(st, "CPU frequency = %d kHz", Hz / 1000);
    }
    st->ClockHz = uint32_t(Hz);
  }
  _Log(st, "Preparing target");
  // The whole layout from RAMAddr and any additional memory are preserved before the RAMCode is
  // written over them.
  if (!pHandle->NoSaveRAM) {
    _Log(st, "Preserving target RAM temporarily used for programming");
    if (_SaveRAM(st, st->Target.RAMAddr, st->RAMUsage) < 0) return -1;
    if (st->Target.AddMemSize) {
      _Log(st, "Preserving additional used target memory");
      if (_SaveRAM(st, st->Target.AddMemAddr, st->Target.AddMemSize) < 0) return -1;
    }
  }
  FLASH_BeforeFlash(&st->Bracket);
  _Log(st, "Downloading RAMCode");
  st->Runner.CPUClockHz = st->ClockHz;
  // The RAMCode goes to the start of work RAM with the clock found above.
  if (RAMCODE_Download(&st->Runner, st->Target.RAMAddr) < 0) {
    _Error(st, "Failed to prepare for programming.\nFailed to download RAMCode!");
    return -1;
  }
  return 0;
}

// A nested prepare step: the layout for the operation at hand; 0, or -1 (reported).
int _Recalculate(CMSISModule* st, FlashModuleHandle* pHandle, uint32_t NumBytesToProgram) {
  // A running Start entry keeps its buffers.
  if (st->Runner.IsBackground && st->RAMUsageKnown) return 0;
  // The layout is recomputed for the size of this nested operation. A failed or unchanged result
  // keeps the old one. A smaller one keeps the old RAMUsage, whose larger area is already
  // preserved. A larger one preserves only the added tail: Old 0x1000, new 0x1800 saves 0x800
  // bytes at RAMAddr + 0x1000.
  _Log(st, "Recalculating RAMUsage for optimal performance during programming");
  uint32_t Old = st->RAMUsage;
  int Usage = _CalcLayout(st, NumBytesToProgram);
  if (Usage <= 0 || uint32_t(Usage) == Old) return 0;
  _Log(st, "RAM usage changed from %d to %d Bytes", int(Old), Usage);
  if (uint32_t(Usage) < Old) return 0;
  if (!pHandle->NoSaveRAM && _SaveRAM(st, st->Target.RAMAddr + Old, uint32_t(Usage) - Old) < 0) return -1;
  st->RAMUsage = uint32_t(Usage);
  return 0;
}

// Init (or the extended Prepare) with the code the operation asks for, after UnInit of the code
// in force; nothing when that code is in force already. 0, or -1 (reported).
int _InitForOperation(CMSISModule* st, uint32_t OpCode) {
  // The Init code follows the operation. If it equals the code in force nothing runs; otherwise
  // the old code is uninitialised first, for example erase code before program code.
  uint32_t Code = FLASH_CMSIS_GetInitCode(OpCode, st->InitCode);
  if (Code == st->InitCode) return 0;
  _Log(st, "Initializing RAMCode (InitType: %u = %s)", Code, FLASH_CMSIS_GetInitName(Code));
  if (st->InitCode != 0) {
    if (_RAMCodeRestore(st) < 0) return -1;
    st->InitCode = 0;
  }
  // The host-side hook runs before the RAMCode Prepare; a positive result becomes the new clock
  // passed to the runner.
  int r = _CallAlgoHook(st, FLASH_API_SLOT_PREPARE);
  if (r < 0) {
    _Error(st, "Failed to perform host-sided Prepare()");
    return -1;
  }
  if (r > 0) st->ClockHz = uint32_t(r);
  // With the extended Prepare entry, only a negative result fails and a positive one is a new
  // clock. With plain Init, any non-zero result fails.
  bool Ext = _Has(st, MCUDB_ENTRY_PREPARE);
  _Log(st, "Executing %s(%u)", Ext ? "KORVEN_FL_Prepare" : "Init", Code);
  st->Runner.CPUClockHz = st->ClockHz;
  st->Runner.InitCode = Code;
  RAMCODE_REQUEST Req = _Request(st, "preparing target", TIMEOUT_PREPARE_MS, RAMCODE_OP_PREPARE);
  int32_t Result = 0;
  if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0 || (Ext ? Result < 0 : Result != 0)) {
    _Error(st, "Failed to perform RAMCode-sided Prepare()");
    return -1;
  }
  if (Ext && Result > 0) {
    st->ClockHz = uint32_t(Result);
    _Log(st, "KORVEN_FL_Prepare() changed clock speed to %uHz", st->ClockHz);
  }
  // The code is recorded only after success. After a failure past the uninit step InitCode stays
  // 0, because the old code was already undone.
  st->InitCode = Code;
  return 0;
}

// The outermost prepare step; a failure forgets the layout and the Init code in force.
int _PrepareOutermost(CMSISModule* st, FlashModuleHandle* pHandle, uint32_t NumBytesToProgram) {
  // A failure in either step clears the layout and the Init code, so the next outermost prepare
  // starts from scratch.
  if (_PrepareTarget(st, pHandle, NumBytesToProgram) == 0 && _InitForOperation(st, pHandle->OpCode) == 0)
    return 0;
  st->RAMUsageKnown = false;
  st->InitCode = 0;
  return -1;
}

// A nested prepare only adjusts the layout and switches the Init code; registers, RAM and the
// download stay as the outermost step left them.
int _PrepareNested(CMSISModule* st, FlashModuleHandle* pHandle, uint32_t NumBytesToProgram) {
  if (_Recalculate(st, pHandle, NumBytesToProgram) < 0) return -1;
  return _InitForOperation(st, pHandle->OpCode);
}

// The RAMCode restore runs when the algorithm has an extended Restore entry or an Init code is in
// force. SkipRAMCodeRestore skips only the RAMCode side, and the host hook still runs. Both
// failures are reported, and the layout and Init code are cleared whatever the result.
int _RestoreTarget(CMSISModule* st, FlashModuleHandle* pHandle) {
  int Result = 0;
  bool Ext = _Has(st, MCUDB_ENTRY_RESTORE);
  if (Ext || st->InitCode != 0) {
    const char* sName = Ext ? "KORVEN_FL_Restore" : "UnInit";
    _Log(st, "%s %s()", pHandle->SkipRAMCodeRestore ? "Skipping" : "Executing", sName);
    if (!pHandle->SkipRAMCodeRestore && _RAMCodeRestore(st) < 0) Result = -1;
    if (_CallAlgoHook(st, FLASH_API_SLOT_RESTORE) < 0) {
      _Error(st, "Host-sided Restore() failed");
      Result = -1;
    }
  }
  st->RAMUsageKnown = false;
  st->InitCode = 0;
  return Result;
}

// Shared bracket functions (FLASH_Prepare, FLASH_Restore, FLASH_Bracket) drive this module through
// these steps.
const FLASH_BRACKET_STEPS<CMSISModule> _Steps = {
    .Row = _Row,
    .pRunner = &CMSISModule::Runner,
    .pfSetup = _FirstUse,
    .pfPrepareTarget = _PrepareOutermost,
    .pfPrepareNested = _PrepareNested,
    .pfRestoreTarget = _RestoreTarget,
};

/*********************************************************************
 * Operations inside a prepare-restore bracket
 */
int _ProgramSectors(CMSISModule* st, FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  // Chunks are the buffer size, cut down for slow clocks when data is sent; see
  // FLASH_CMSIS_CalcChunkSize.
  uint32_t Chunk =
      FLASH_CMSIS_CalcChunkSize(st->BufferSize, st->PageSize, st->ClockHz, pReq->pData != nullptr);
  int Default = 0;
  // A project override wins. Otherwise the algorithm's per-page timeout is multiplied by the pages
  // in one chunk and capped, and the cap or a missing timeout is logged.
  uint32_t Timeout = st->Target.TimeoutProgram;
  if (Timeout == 0) {
    Timeout = FLASH_CMSIS_CalcProgramTimeout(st->Info.TimeoutProgram, Chunk / st->PageSize, &Default);
    if (Default == 1) _Log(st, "Program page timeout too high. Use default timeout: %d [ms]", int(Timeout));
    if (Default == 2) _Log(st, "No program page timeout is set. Use default timeout: %d [ms]", int(Timeout));
  }
  // Chunks holding only the empty value may be left out. This is not allowed with
  // FLAG_NO_SKIP_EMPTY, with ProgramBlank, or while the empty value is unknown.
  bool MaySkip = !(st->Flags & FLAG_NO_SKIP_EMPTY) && !pHandle->ProgramBlank && st->EmptyValueKnown;
  int r = FLASH_ProgramSectors(st, pReq, Chunk, uint8_t(st->EmptyValue), MaySkip, Timeout,
                               [&](RAMCODE_REQUEST& Req) {
                                 // Each queued request checks its result in _AfterProgram. The
                                 // final RAMCODE_Sync waits for those still running, so a failure
                                 // in any of them gives -1.
                                 Req.pfAfter = _AfterProgram;
                                 return RAMCODE_Call(&st->Runner, &Req);
                               });
  return r < 0 || RAMCODE_Sync(&st->Runner) < 0 ? -1 : 0;
}

// The detailed message appears only when an after-hook recorded a result; the answer is -1 either
// way.
int _ReportProgramFailure(CMSISModule* st) {
  if (st->BadResult) {
    _Error(st, "Programming failed (error code = %d) for block @ address 0x%.8X (%d)", int(st->BadCode),
           st->BadAddr, int(st->BadLength));
  }
  return -1;
}

// Erases sectors First ... First + Count - 1 of the bank; 0, or -1 (reported).
int _EraseSectors(CMSISModule* st, uint32_t First, uint32_t Count) {
  // With the extended erase entry one request covers all Count sectors; otherwise each sector gets
  // its own request, e.g. First 4, Count 3 sends sectors 4, 5 and 6.
  bool Ext = _Has(st, MCUDB_ENTRY_ERASE);
  uint32_t PerRequest = Ext ? Count : 1;
  for (uint32_t s = First; s < First + Count; s += PerRequest) {
    if (_IsAborted(st)) return -1;
    // Clamps the last request to the sectors that remain.
    uint32_t n = First + Count - s < PerRequest ? First + Count - s : PerRequest;
    uint32_t Addr = 0, Size = 0, LastAddr = 0, LastSize = 0;
    // The first and last sector of the request give its address range for the progress text and
    // its bank offset.
    if (_GetSector(st, s, &Addr, &Size) < 0 || _GetSector(st, s + n - 1, &LastAddr, &LastSize) < 0) return -1;
    // Timeout: the project override; else the algorithm's erase timeout scaled for n sectors; else
    // 30000 ms on a slow target or 10000 ms.
    uint32_t Timeout =
        FLASH_Timeout(st->Target.TimeoutErase, st->Info.TimeoutErase
                                                   ? FLASH_EraseTimeout(st->Info.TimeoutErase, n)
                                                   : (_IsSlow(st) ? TIMEOUT_SLOW_MS : TIMEOUT_DEFAULT_MS));
    char acSize[32];
    // Span from the first sector's start to the last sector's end, e.g. two 0x4000-byte sectors at
    // 0x08000000 give 0x8000 bytes.
    FLASH_FormatSize(acSize, sizeof(acSize), LastAddr + LastSize - Addr);
    _Progress(st, LastAddr + LastSize - Addr, "Erasing range 0x%.8X - 0x%.8X (%d sector%s, %s)", Addr,
              LastAddr + LastSize - 1, int(n), n == 1 ? "" : "s", acSize);
    RAMCODE_REQUEST Req = _Request(st, "erasing sectors", Timeout, RAMCODE_OP_ERASE);
    // Value is the first sector's index and Length counts sectors, not bytes; the offset is
    // relative to the bank base.
    Req.Offset = Addr - st->BankAddr;
    Req.Value = s;
    Req.Length = n;
    Req.pfAfter = _AfterErase;
    if (RAMCODE_Call(&st->Runner, &Req) < 0) return -1;
  }
  return RAMCODE_Sync(&st->Runner) < 0 ? -1 : 0;
}

/*********************************************************************
 * Operations
 */
FlashModule* _Open(const FLASH_BANK_CONTEXT* pCtx, FLASH_ERROR_FUNC* pfErrorOut) {
  // The module takes the bank's CMSIS information and regions, then rejects an algorithm with an
  // unusable page size, zero timeouts or missing entry points. Each rejection is reported and
  // deletes the module.
  auto st = FLASH_NewModule<CMSISModule>(pCtx, pfErrorOut, "FLASH_CMSIS: Module state");
  if (st == nullptr) return nullptr;
  st->Info = pCtx->CMSIS;
  std::memcpy(st->aRegion, pCtx->CMSIS.aRegion, sizeof(st->aRegion));
  st->PageSize = st->Info.PageSize;
  st->EmptyValue = st->Info.EmptyValue;
  // Empty values above 0xFF count as unknown.
  st->EmptyValueKnown = st->Info.EmptyValue <= 0xFF;
  st->pAlgoInfo = pCtx->pAlgoInfo;
  auto Fail = [st](const char* sText) -> FlashModule* {
    if (st->Host.pfErrorOut) st->Host.pfErrorOut(sText);
    delete st;
    return nullptr;
  };
  uint32_t p = st->PageSize;
  // A power of two has exactly one bit set, so p & (p - 1) is 0; 0 is refused separately.
  if (p == 0 || (p & (p - 1)) != 0) {
    char ac[256];
    UTIL_sprintf(
        ac, sizeof(ac),
        "KFL algo error: Only power of 2 are supported for FlashDevice.szPage / FlashDevice.PageSize "
        "(found: %u)",
        p);
    return Fail(ac);
  }
  // Raises PageShift until 1 << PageShift reaches the page size; from 0 a 1024-byte page stops at
  // 10.
  while ((1u << st->PageShift) < p)
    st->PageShift++;
  if (st->Info.TimeoutProgram == 0) {
    return Fail("KFL algo error: FlashDevice.toProg / FlashDevice.TimeoutProgram must not be == 0");
  }
  if (st->Info.TimeoutErase == 0) {
    return Fail("KFL algo error: FlashDevice.toErase / FlashDevice.TimeoutErase must not be == 0");
  }
  // Accepted pairs: both extended Prepare and Restore, or neither of them with both Init and
  // UnInit. Only one half of a pair fails.
  bool PrepRestore = _Has(st, MCUDB_ENTRY_PREPARE) && _Has(st, MCUDB_ENTRY_RESTORE);
  bool NoPrepRestore = !_Has(st, MCUDB_ENTRY_PREPARE) && !_Has(st, MCUDB_ENTRY_RESTORE);
  bool InitUnInit = _Has(st, MCUDB_ENTRY_INIT) && _Has(st, MCUDB_ENTRY_UNINIT);
  if (!PrepRestore && !(NoPrepRestore && InitUnInit)) {
    return Fail(
        "KFL algo error: Neither KORVEN_FL_Prepare() / KORVEN_FL_Restore() nor CMSIS Init() / UnInit() "
        "entry point pair found");
  }
  if (!_Has(st, MCUDB_ENTRY_ERASE) && !_Has(st, MCUDB_ENTRY_ERASE_SECTOR)) {
    return Fail("KFL algo error: Neither KORVEN_FL_Erase() nor CMSIS EraseSector() found");
  }
  if (!_Has(st, MCUDB_ENTRY_PROGRAM) && !_Has(st, MCUDB_ENTRY_PROGRAM_PAGE)) {
    return Fail("KFL algo error: Neither KORVEN_FL_Program() nor CMSIS ProgramPage() found");
  }
  // FLAGS_ALWAYS is set for every opened module. Chip erase is flagged when either chip-erase
  // entry exists, and the interrupt bit comes from the algorithm.
  st->Flags = FLAGS_ALWAYS;
  if (_Has(st, MCUDB_ENTRY_ERASE_CHIP) || _Has(st, MCUDB_ENTRY_ERASE_CHIP_EX)) st->Flags |= FLAG_CHIP_ERASE;
  if (st->pAlgoInfo && (st->pAlgoInfo->Flags & FLAG_ALGO_INFO_2000)) st->Flags |= FLAG_ALGO_INFO_2000;
  if (st->Info.IntEnabled) st->Flags |= FLAG_INT_ENABLED;
  RAMCODE_Init(&st->Runner, &st->Info);
  // An image filed as the 64-bit RAMCode would need the device's 64-bit setting, which this
  // host's device database does not carry: the download then says no RAMCode matches.
  if (st->Info.ImageSlot != 0) {
    st->Runner.pImage = nullptr;
    st->Runner.ImageSize = 0;
  }
  return st;
}

int CMSISModule::Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) {
  return FLASH_Prepare(_Steps, this, pHandle, NumBytes);
}

int CMSISModule::Restore(FlashModuleHandle* pHandle) {
  return FLASH_Restore(_Steps, this, pHandle);
}

// Zero sectors succeed without a prepare. Otherwise the span's byte count sizes the layout of the
// prepare bracket.
int CMSISModule::Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  uint32_t First = 0, NumBytes = 0;
  if (pReq->NumSectors == 0) return 0;
  if (_GetSpan(this, pReq->FirstSector, pReq->NumSectors, &First, &NumBytes) < 0) return -1;
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_PROGRAM, NumBytes, [&](CMSISModule* s) {
    return _ProgramSectors(s, pHandle, pReq) < 0 ? _ReportProgramFailure(s) : 0;
  });
}

// The erase Init code is selected through FLASH_OP_ERASE for the bracket around the sector loop.
int CMSISModule::EraseSectors(FlashModuleHandle* pHandle, uint32_t First, uint32_t Count) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](CMSISModule* st) {
    if (_EraseSectors(st, First, Count) == 0) return 0;
    _Error(st, "Failed to erase sectors.\n");
    return -1;
  });
}

// Without a chip-erase entry, every sector of the current layout is erased one request at a time.
// With one, a single request runs, whose default timeout is 60000 ms on a slow target, else 20000
// ms, unless overridden.
int CMSISModule::EraseChip(FlashModuleHandle* pHandle) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](CMSISModule* st) {
    uint32_t n = _NumSectors(st);
    if (!(st->Flags & FLAG_CHIP_ERASE)) {
      if (_EraseSectors(st, 0, n) == 0) return 0;
      _Error(st, "Failed to erase sectors.\n");
      return -1;
    }
    uint32_t Timeout = FLASH_Timeout(st->Target.TimeoutErase,
                                     st->Info.TimeoutErase ? FLASH_EraseTimeout(st->Info.TimeoutErase, n)
                                                           : (_IsSlow(st) ? 60000u : 20000u));
    uint64_t Size = MCUDB_LAYOUT_GetSize(st->aRegion, 1, true);
    char acSize[32];
    FLASH_FormatSize(acSize, sizeof(acSize), uint32_t(Size));
    _Progress(st, uint32_t(Size), "Erasing chip 0x%.8X - 0x%.8X (%d sector%s, %s)", st->BankAddr,
              uint32_t(st->BankAddr + Size - 1), int(n), n == 1 ? "" : "s", acSize);
    RAMCODE_REQUEST Req = _Request(st, "erasing chip", Timeout, RAMCODE_OP_ERASE);
    int32_t Result = 0;
    // The chip-erase request must return 0; any other result fails the erase.
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0 || Result != 0) {
      _Error(st, "Failed to erase chip.\nFailed to execute RAMCode for chip erase!");
      return -1;
    }
    return 0;
  });
}

// The address is ignored: one empty value serves the whole bank.
int CMSISModule::GetEmptyValue(uint32_t) {
  return EmptyValueKnown ? int(EmptyValue) : -1;
}

/*********************************************************************
 * Optional operations
 */
bool CMSISModule::Offers(int Func) const {
  switch (Func) {
  case FLASH_FUNC_ERASE_CHIP:
  case FLASH_FUNC_GET_FLASH_INFO:
  case FLASH_FUNC_SYNC:
  case FLASH_FUNC_READ:
    return true;
  case FLASH_FUNC_CRC:
    return _Has(this, MCUDB_ENTRY_CALC_CRC);
  case FLASH_FUNC_BLANK_CHECK:
    return _Has(this, MCUDB_ENTRY_CHECK_BLANK) || _Has(this, MCUDB_ENTRY_BLANK_CHECK);
  case FLASH_FUNC_VERIFY:
    return _Has(this, MCUDB_ENTRY_VERIFY) || _Has(this, MCUDB_ENTRY_VERIFY_EX);
  default:
    return false;
  }
}

// Waits for queued runner requests; used between operations that must see finished work.
int CMSISModule::Sync(FlashModuleHandle*) {
  return RAMCODE_Sync(&Runner) < 0 ? -1 : 0;
}

int CMSISModule::BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) {
  // The result is 0 for blank and 1 for not blank, and anything below -1 from the bracket is
  // clamped to -1.
  return std::max(-1, FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](CMSISModule* st) {
    uint32_t e = st->EmptyValue & 0xFF;
    RAMCODE_REQUEST Req = _Request(st, "blank checking", TIMEOUT_DEFAULT_MS, RAMCODE_OP_BLANK_CHECK);
    Req.Offset = Addr - st->BankAddr;
    Req.Length = NumBytes;
    // The empty byte is replicated into a 32-bit word, e.g. 0xFF gives 0xFFFFFFFF, for the RAMCode
    // to compare against.
    Req.Value = e | e << 8 | e << 16 | e << 24;
    int32_t Result = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) {
      _Error(st, "Failed to blank checking.\nFailed to execute RAMCode for blank check!");
      return -1;
    }
    return int(Result != 0);
  }));
}

int CMSISModule::CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
                     uint32_t* pCRC) {
  // The shared sum operation computes the CRC on the target, and FLASH_HostCRC computes the host's
  // CRC for comparison.
  return FLASH_SumOp(_Steps, this, pHandle, FLASH_OP_VERIFY, true, RAMCODE_OP_CALC_CRC, "calculating CRC",
                     Addr, NumBytes, pCompare, pCRC, FLASH_HostCRC);
}

int CMSISModule::Verify(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pData,
                        uint32_t* pMismatch) {
  // The answer is 0 equal, 1 different or -1. The loop stops at the first chunk that differs.
  return std::max(-1, FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_VERIFY, 0, [&](CMSISModule* st) {
    int Differs = 0;
    auto p = static_cast<const uint8_t*>(pData);
    // Each chunk is waited for before the next one: in the background, where two buffers lie
    // side by side, a chunk fills both, which halves the requests and their round trips.
    bool Both = st->Runner.IsBackground != 0;
    uint32_t Chunk = st->BufferSize * (Both ? 2 : 1);
    for (uint32_t Off = 0; Off < NumBytes && !Differs; Off += Chunk) {
      if (_IsAborted(st)) return -1;
      uint32_t n = NumBytes - Off < Chunk ? NumBytes - Off : Chunk;
      RAMCODE_REQUEST Req =
          _Request(st, "checking target RAM", FLASH_Timeout(st->Target.TimeoutVerify, TIMEOUT_DEFAULT_MS),
                   RAMCODE_OP_VERIFY);
      Req.Offset = Addr + Off - st->BankAddr;
      Req.Length = n;
      Req.pInData = p + Off;
      Req.NumBytesIn = n;
      Req.UseBothBuffers = Both;
      int32_t Result = 0;
      if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
      // The RAMCode returns the address where checking stopped. A full chunk returns its end, e.g.
      // Addr 0x08000000, Off 0, n 0x1000 expects 0x08001000; any other value is the first
      // mismatching address.
      if (uint32_t(Result) != Addr + Off + n) {
        Differs = 1;
        if (pMismatch) *pMismatch = uint32_t(Result);
      }
    }
    return Differs;
  }));
}

// Reads run inside a bracket with the Read op, so the Init code switches to the one selected for
// reads.
int CMSISModule::Read(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, void* pDest) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_READ, 0, [&](CMSISModule* st) {
    return RAMCODE_ReadFlash(&st->Runner, TIMEOUT_READ_MS, 0, Addr, NumBytes, pDest) < 0 ? -1 : 0;
  });
}

// Without the flash-info entry, the static layout and empty value are returned. With it, the
// RAMCode reports the ranges, which replace the module's regions if they are valid.
int CMSISModule::GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout) {
  CMSISModule* st = this;
  if (!_Has(st, MCUDB_ENTRY_GET_FLASH_INFO)) {
    pLayout->EmptyValue = st->EmptyValue;
    std::memcpy(pLayout->aRegion, st->aRegion, sizeof(pLayout->aRegion));
    return 0;
  }
  static const char* const sFunc = "KORVEN_OPEN_GetFlashInfo";
  if (_FirstUse(st) < 0) return -1;
  // The reply is parsed as little-endian words, so big-endian targets are refused before anything
  // runs.
  if (st->Target.BigEndian) {
    _Error(st, "%s(): Big endian targets are not supported yet.", sFunc);
    return -1;
  }
  _Log(st, "Loader provides %s(). Determining dynamic flash info (sectorization etc.) now", sFunc);
  uint8_t ab[FLASH_INFO_BYTES];
  std::memset(ab, 0, sizeof(ab));
  int r = FLASH_Bracket(_Steps, st, pHandle, FLASH_OP_PREPARE, 0, [&](CMSISModule* s) {
    RAMCODE_REQUEST Req = _Request(s, "get device description", TIMEOUT_DEFAULT_MS, RAMCODE_OP_FLASH_INFO);
    Req.pOutData = ab;
    Req.NumBytesOut = sizeof(ab);
    int32_t Result = 0;
    int rr = RAMCODE_Run(&s->Runner, &Req, &Result);
    if (rr == -2) _Error(s, "%s(): RAMCode never stops. failed to determine dynamic flash info.", sFunc);
    if (rr < 0) return -1;
    if (Result < 0) {
      _Error(s, "%s(): Error while determining dynamic flash info. (RAMCode reported error code %d)", sFunc,
             int(Result));
      return -1;
    }
    return 0;
  });
  if (r < 0) return -1;
  // The range count sits at byte 12 of the reply; ranges start at byte 16, 12 bytes each.
  uint32_t NumRanges = UTIL_Load32(ab + 12, false);
  if (NumRanges == 0) {
    _Error(st,
           "%s(): Sectorization information reported by algo is incorrect. Algo did not report any ranges.",
           sFunc);
    return -1;
  }
  // At most seven ranges are accepted, which keeps the last entry inside the 112-byte reply.
  if (NumRanges > MAX_FLASH_INFO_RANGES) {
    _Error(st, "%s(): RAMCode reported %u sector ranges, max. supported ranges are: %u.", sFunc, NumRanges,
           uint32_t(MAX_FLASH_INFO_RANGES));
    return -1;
  }
  _Log(st, "%s(): Loader detected %u sector ranges.", sFunc, NumRanges);
  SectorRegion aRegion[MCUDB_MAX_REGIONS];
  std::memset(aRegion, 0, sizeof(aRegion));
  uint64_t NewSize = 0;
  for (uint32_t i = 0; i < NumRanges; i++) {
    const uint8_t* e = ab + 16 + 12 * i;
    // Each entry's words at offsets 4 and 8 become the first two members of SectorRegion, and the
    // word at offset 0 the third.
    aRegion[i] = SectorRegion{UTIL_Load32(e + 4, false), UTIL_Load32(e + 8, false), UTIL_Load32(e, false)};
    NewSize += uint64_t(aRegion[i].NumSectors) * aRegion[i].SectorSize;
  }
  if (NewSize == 0) {
    _Error(st, "%s(): Algo reported a flash size of 0 bytes.", sFunc);
    return -1;
  }
  uint64_t OldSize = MCUDB_LAYOUT_GetSize(st->aRegion, 1, false);
  // A smaller dynamic size is only logged; a larger one than the static layout fails and leaves
  // the regions untouched.
  if (NewSize != OldSize) {
    _Log(st, "%s(): Flash size changed from 0x%.8X to 0x%.8X according to new sector ranges.", sFunc,
         uint32_t(OldSize), uint32_t(NewSize));
    if (NewSize > OldSize) {
      _Error(st,
             "%s(): Dynamically reported flash size must not be larger than statically reported flash size",
             sFunc);
      return -1;
    }
  }
  // The new regions replace the module's own, so later sector lookups and chip erase use them.
  std::memcpy(st->aRegion, aRegion, sizeof(aRegion));
  pLayout->EmptyValue = st->EmptyValue;
  std::memcpy(pLayout->aRegion, aRegion, sizeof(aRegion));
  return 0;
}

} // namespace

/*********************************************************************
 * Plain decisions
 */
uint32_t FLASH_CMSIS_GetInitCode(uint32_t OpCode, uint32_t CodeInForce) {
  // Erase and Program get their own Init codes. Ops 0, 1, 2, 5 and 7 use the verify code, and any
  // other op (Restore, for instance) keeps the code in force.
  switch (OpCode) {
  case 3:
    return FLASH_INIT_ERASE;
  case 4:
    return FLASH_INIT_PROGRAM;
  case 0:
  case 1:
  case 2:
  case 5:
  case 7:
    return FLASH_INIT_VERIFY;
  default:
    return CodeInForce;
  }
}

const char* FLASH_CMSIS_GetInitName(uint32_t Code) {
  static const char* const _asName[] = {"Erase", "Program", "Verify", "Read"};
  return Code >= 1 && Code <= 4 ? _asName[Code - 1] : "???";
}

// A zero timeout gives 5000 ms and flag 2. Otherwise the per-page time is multiplied by the pages
// (0 counted as 1) in 64 bits; above 10000 ms it is capped with flag 1. For example, 100 ms * 64 =
// 6400, but 100 ms * 128 gives 10000.
uint32_t FLASH_CMSIS_CalcProgramTimeout(uint32_t TimeoutProgram, uint32_t NumPages, int* pDefault) {
  *pDefault = 0;
  if (TimeoutProgram == 0) {
    *pDefault = 2;
    return TIMEOUT_PROGRAM_NONE_MS;
  }
  uint64_t t = uint64_t(TimeoutProgram) * (NumPages ? NumPages : 1);
  if (t > TIMEOUT_DEFAULT_MS) {
    *pDefault = 1;
    return TIMEOUT_DEFAULT_MS;
  }
  return uint32_t(t);
}

uint32_t FLASH_CMSIS_CalcChunkSize(uint32_t BufferSize, uint32_t PageSize, uint32_t ClockHz, bool HasData) {
  // The chunk is reduced only for a known clock below FLASH_SLOW_CLOCK_HZ with data to send. It
  // becomes a thirty-second of the buffer in whole pages, at least one page: 0x4000 and 256 give
  // 512, and 0x1000 and 1024 give 1024.
  if (!(ClockHz != 0 && ClockHz < FLASH_SLOW_CLOCK_HZ && HasData) || PageSize == 0) return BufferSize;
  uint32_t n = BufferSize / 32 / PageSize * PageSize;
  return n ? n : PageSize;
}

// The table entry FLASH_GetModule can return for the CMSIS kinds; _Open creates the module.
const FlashModuleType FLASH_ModuleCMSIS = {"CMSIS", _Open};
