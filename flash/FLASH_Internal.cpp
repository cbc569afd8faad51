/*
 * FLASH_Internal - "Internal (Normal)": the probe library's RAMCode for the internal flash,
 * its prepare and restore steps and the operations as requests of the RAMCode runner.
 */
#include "flash/FLASH_Internal.h"

#include <cstring>
#include <vector>

#include "flash/FLASH_Common.h"
#include "flash/RAMCODE_Runner.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Millisecond timeouts for preparing the RAMCode and for erase and blank-check requests.
enum : uint32_t {
  TIMEOUT_PREPARE_MS = 3000,
  TIMEOUT_DEFAULT_MS = 10000,
  TIMEOUT_SLOW_MS = 30000,
};
// Besides 0, these are the other statuses accepted as success for program and erase.
constexpr uint32_t RESULT_PROGRAM_OK = 0x40000000u;
constexpr uint32_t RESULT_ERASE_OK = 0x40000001u;

// State of one Internal bank. Runner is initialised once in _Open from the bank's algorithm
// information. The bracket's setup step later sets the core once, guarded by Ready.
struct InternalModule final : FlashModuleBase {
  // Bank kind copied from the context. Its only use here is in _Open, to choose background mode.
  int Kind;
  const XRELAYARM_ALGO_INFO* pInfo;
  // 1 << PageSizeShift, used to round buffer sizes in FLASH_INTERNAL_CalcBufferSize.
  uint32_t PageSize;
  // Becomes true after RAMCODE_SetCore succeeds, so the core is set up only once.
  bool Ready;
  RAMCodeRunner Runner;
  // RAM bytes used by the last layout, which is also the size of target RAM preserved.
  uint32_t RAMUsage;

  // Releases the runner's resources when the module is destroyed.
  ~InternalModule() override { RAMCODE_Free(&Runner); }
  const char* Name() const override { return FLASH_ModuleInternal.sName; }
  int Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) override;
  int Restore(FlashModuleHandle* pHandle) override;
  int Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) override;
  int EraseSectors(FlashModuleHandle* pHandle, uint32_t FirstSector, uint32_t NumSectors) override;
  int GetEmptyValue(uint32_t BankAddr) override;
  bool Offers(int Func) const override;
  int EraseChip(FlashModuleHandle* pHandle) override;
  int CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
          uint32_t* pCRC) override;
  int Checksum(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
               uint32_t* pSum) override;
  int GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout) override;
  int Sync(FlashModuleHandle* pHandle) override;
  int BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) override;
};

// Error texts that the shared bracket helpers report for an unsupported core, a full register
// cache, or failed save and restore.
const FLASH_BRACKET_ROW _Row = {
    .sNotSupported = "FLASH_INTERN: The connected CPU core is not supported by this flash module.",
    .sCacheFull =
        "FLASH_INTERN: Internal error. Number of registers to preserve exceeds internal register cache.",
    .sSaveFailed = "FLASH_INTERN: Failed to preserve CPU registers.",
    .sRestoreFailed = "FLASH_INTERN: Could not restore target.",
    .sRAMRestoreFailed = "FLASH_INTERN: Could not restore target RAM.",
};

// An algorithm entry counts as present when its slot in aEntry is nonzero. This decides optional
// functions and the chip-erase fallback.
bool _Has(const InternalModule* st, int Entry) {
  return st->pInfo->aEntry[Entry] != 0;
}

/*********************************************************************
 * Prepare and restore
 */
int _FirstUse(InternalModule* st) {
  // The host callbacks are copied on every call, before the Ready check, so the runner always uses
  // the current host.
  st->Runner.pfAbort = st->Host.pfIsAborted;
  st->Runner.pfErrorOut = st->Host.pfErrorOut;
  st->Runner.pfReadMem = st->Host.pfReadMem;
  // Core setup runs only once. A failed setup leaves Ready false, so the next operation retries
  // it.
  if (st->Ready) return 0;
  bool IsAArch64 = FLASH_IsAArch64(st->Target.Core);
  if (RAMCODE_SetCore(&st->Runner, XRELAYARM_GetDeviceFamily(), st->Target.Core, IsAArch64) < 0) return -1;
  st->Ready = true;
  return 0;
}

// Registers NumBytes of RAM at Addr to be preserved. Any failure is reported with the range.
int _SaveRAM(InternalModule* st, uint32_t Addr, uint32_t NumBytes) {
  if (XRELAYARM_WA_AddRange(Addr, NumBytes) >= 0) return 0;
  _Error(st, "FLASH_INTERN: Failed to preserve target RAM @ 0x%.8X-0x%.8X.", Addr, Addr + NumBytes - 1);
  return -1;
}

// The interface speed in kHz divided by 10. For example, 4000 kHz gives 400. A speed of 0 or below
// gives 0.
uint32_t _SpeedValue() {
  int kHz = XRELAYARM_GetSpeed();
  return kHz > 0 ? uint32_t(kHz) / 10 : 0;
}

int _PrepareTarget(InternalModule* st, FlashModuleHandle* pHandle, uint32_t NumBytesToProgram) {
  _Log(st, "Preparing RAMCode");
  // A buffer size configured on the target is used as is. Only 0 makes it computed from the size,
  // speed and page size.
  uint32_t BufferSize = st->Target.BufferSize;
  if (BufferSize == 0) {
    BufferSize = FLASH_INTERNAL_CalcBufferSize(st->Runner.IsBackground, NumBytesToProgram, _SpeedValue(),
                                               st->PageSize);
  }
  // Background mode reserves two buffers, and foreground mode reserves one.
  int Usage =
      RAMCODE_CalcProbeLayout(&st->Runner, FLASH_RAMForLayout(&st->Runner, &st->Target, NumBytesToProgram),
                              BufferSize, st->Runner.IsBackground ? 2 : 1);
  if (Usage < 0) {
    _Error(st, "Failed to prepare RAMCode using RAM");
    return -1;
  }
  _Log(st, "RAM usage = %d Bytes", Usage);
  st->RAMUsage = uint32_t(Usage);
  // Registers are saved before target RAM is claimed.
  if (FLASH_SaveRegs(&st->Bracket, &_Row, &st->Host, pHandle, st->Target.Core) < 0) return -1;
  if (!pHandle->NoSaveRAM && _SaveRAM(st, st->Target.RAMAddr, st->RAMUsage) < 0) return -1;
  // A result of 0 means the clock is unknown, which is accepted unless the algorithm needs the
  // clock. A negative result is a failure.
  int Hz = XRELAYARM_MeasureCPUSpeedEx(st->Target.RAMAddr, 0, 1);
  if (Hz < 0) {
    _Error(st, "Failed to measure CPU clock frequency");
    return -1;
  }
  st->ClockHz = uint32_t(Hz);
  if (Hz == 0 && (st->pInfo->Flags & XRELAYARM_ALGO_FLAG_NEEDS_CLOCK)) {
    _Error(st, "Algo requires CPU clock speed but CPU speed could not be determined.");
    return -1;
  }
  // For example, 48000000 Hz is logged as 48000 kHz.
  if (Hz) _Log(st, "CPU frequency = %d kHz", Hz / 1000);
  _Log(st, "Preparing target");
  // Runs the common pre-flash step after the RAM is saved and the clock is known, and before the
  // RAMCode starts.
  FLASH_BeforeFlash(&st->Bracket);
  // Starts the RAMCode's Prepare with no per-download callback.
  return FLASH_StartProbeAlgo(st, TIMEOUT_PREPARE_MS, false, "Failed to prepare target", [] {});
}

// Undoes _PrepareTarget through the shared restore, with the prepare timeout.
int _RestoreTarget(InternalModule* st, FlashModuleHandle* pHandle) {
  return FLASH_RestoreProbeAlgo(st, pHandle, TIMEOUT_PREPARE_MS);
}

// Steps of the bracket. pfSetup (_FirstUse) supplies the runner's callbacks and core for every
// operation.
const FLASH_BRACKET_STEPS<InternalModule> _Steps = {
    .Row = _Row,
    .pRunner = &InternalModule::Runner,
    .pfSetup = _FirstUse,
    .pfPrepareTarget = _PrepareTarget,
    .pfRestoreTarget = _RestoreTarget,
};

/*********************************************************************
 * Operations
 */
bool _ProgramOk(int32_t r) {
  // A program request succeeds with 0 or with RESULT_PROGRAM_OK.
  return r == 0 || uint32_t(r) == RESULT_PROGRAM_OK;
}
// An erase request succeeds with 0 or with RESULT_ERASE_OK.
bool _EraseOk(int32_t r) {
  return r == 0 || uint32_t(r) == RESULT_ERASE_OK;
}

// Programs the request's sectors through the shared sector loop, checking each RAMCode status.
int _ProgramSectors(InternalModule* st, FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  uint32_t Chunk = 0, Timeout = 0;
  bool MaySkip = false;
  // Chunk size, request timeout and skip permission come from the shared plan.
  FLASH_ProbeProgramPlan(st, pHandle, &Chunk, &Timeout, &MaySkip);
  return FLASH_ProgramSectors(st, pReq, Chunk, 0xFF, MaySkip, Timeout, [&](RAMCODE_REQUEST& Req) {
    int32_t Result = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
    if (_ProgramOk(Result)) return 0;
    char ac[256];
    // The failure address is rebuilt from the bank-relative offset of the failed request.
    uint32_t a = st->BankAddr + Req.Offset;
    FLASH_INTERNAL_FormatStatus(st->pInfo, Result, a, ac, sizeof(ac));
    _Error(st, "Programming failed @ address 0x%.8X (%s)", a, ac);
    return -1;
  });
}

// Erases First up to First + Count - 1 as a single RAMCode request, unlike the external module's
// one request per sector.
int _EraseRange(InternalModule* st, uint32_t First, uint32_t Count) {
  uint32_t Addr = 0, NumBytes = 0;
  // Converts the sector numbers into a start address and byte length using aRegion.
  if (_GetSpan(st, First, Count, &Addr, &NumBytes) < 0) return -1;
  _ProgressRange(st, NumBytes, "Erasing range 0x%.8X - 0x%.8X (%s)", Addr, Addr + NumBytes - 1);
  // The base timeout is scaled by the sector count in FLASH_EraseTimeout. A configured erase
  // timeout then takes effect through FLASH_Timeout.
  uint32_t Timeout = FLASH_EraseTimeout(_IsSlow(st) ? TIMEOUT_SLOW_MS : TIMEOUT_DEFAULT_MS, Count);
  RAMCODE_REQUEST Req =
      _Request(st, "erasing sector", FLASH_Timeout(st->Target.TimeoutErase, Timeout), RAMCODE_OP_ERASE);
  Req.Offset = Addr - st->BankAddr;
  // Value carries the sector count and Length the total bytes, with Offset relative to the bank.
  Req.Value = Count;
  Req.Length = NumBytes;
  int32_t Result = 0;
  if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
  if (_EraseOk(Result)) return 0;
  char ac[256];
  FLASH_INTERNAL_FormatStatus(st->pInfo, Result, Addr, ac, sizeof(ac));
  _Error(st, "Failed to erase sectors %d @ address 0x%.8X (%s)", int(Count), Addr, ac);
  return -1;
}

// Opening fails without algorithm information, because the runner and page size both come from it.
FlashModule* _Open(const FLASH_BANK_CONTEXT* pCtx, FLASH_ERROR_FUNC* pfErrorOut) {
  const XRELAYARM_ALGO_INFO* pInfo = pCtx->pProbeAlgoInfo;
  if (pInfo == nullptr) {
    if (pfErrorOut) pfErrorOut("FLASH_INTERN: No algorithm information for this flash bank.");
    return nullptr;
  }
  auto st = FLASH_NewModule<InternalModule>(pCtx, pfErrorOut, "FLASH_INTERN: Module state");
  if (st == nullptr) return nullptr;
  st->Kind = pCtx->Kind;
  st->pInfo = pInfo;
  // The shift is masked to 0 to 31. For example, a shift of 11 gives a page size of 2048.
  st->PageSize = 1u << (pInfo->PageSizeShift & 31u);
  // Background mode is chosen by the bank kind. It later doubles the buffers and changes the
  // buffer size calculation.
  RAMCODE_InitProbeAlgo(&st->Runner, pInfo, FLASH_IsBackgroundKind(pCtx->Kind));
  return st;
}

int InternalModule::Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) {
  return FLASH_Prepare(_Steps, this, pHandle, NumBytes);
}

int InternalModule::Restore(FlashModuleHandle* pHandle) {
  return FLASH_Restore(_Steps, this, pHandle);
}

int InternalModule::Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  // An empty request returns success before the span and bracket.
  if (pReq->NumSectors == 0) return 0;
  uint32_t First = 0, NumBytes = 0;
  if (_GetSpan(this, pReq->FirstSector, pReq->NumSectors, &First, &NumBytes) < 0) return -1;
  // This module always passes FLASH_OP_PROGRAM, not the handle's operation code.
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_PROGRAM, NumBytes,
                       [&](InternalModule* s) { return _ProgramSectors(s, pHandle, pReq); });
}

// Erases the sector range under a bracket that prepares and restores the target.
int InternalModule::EraseSectors(FlashModuleHandle* pHandle, uint32_t First, uint32_t Count) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0,
                       [&](InternalModule* st) { return _EraseRange(st, First, Count); });
}

int InternalModule::EraseChip(FlashModuleHandle* pHandle) {
  return FLASH_Bracket(_Steps, this, pHandle, FLASH_OP_ERASE, 0, [&](InternalModule* st) {
    // Sector count of all regions, used only when the fallback below applies.
    uint32_t n = uint32_t(MCUDB_LAYOUT_GetNumSectors(st->aRegion));
    // Without a chip-erase entry, the chip is erased as one range covering every sector.
    if (!_Has(st, XRELAYARM_ALGO_ENTRY_ERASE_CHIP)) return _EraseRange(st, 0, n);
    uint32_t Size = uint32_t(MCUDB_LAYOUT_GetSize(st->aRegion, 1, true));
    _ProgressRange(st, Size, "Erasing chip 0x%.8X - 0x%.8X (%s)", st->BankAddr, st->BankAddr + Size - 1);
    // A configured erase timeout, otherwise 20 s, or 60 s on a slow target.
    RAMCODE_REQUEST Req =
        _Request(st, "erasing chip", FLASH_Timeout(st->Target.TimeoutErase, _IsSlow(st) ? 60000u : 20000u),
                 RAMCODE_OP_ERASE);
    int32_t Result = 0;
    if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
    if (_EraseOk(Result)) return 0;
    char ac[256];
    FLASH_INTERNAL_FormatStatus(st->pInfo, Result, st->BankAddr, ac, sizeof(ac));
    _Error(st, "Failed to erase chip @ address 0x%.8X (%s)", st->BankAddr, ac);
    return -1;
  });
}

// Asks the algorithm's empty-value hook when it exists. Otherwise the value is 255.
int InternalModule::GetEmptyValue(uint32_t BankAddr) {
  void* const* api = pInfo->papAPI;
  if (api == nullptr || api[XRELAYARM_ALGO_API_EMPTY_VALUE] == nullptr) return 255;
  return reinterpret_cast<XRELAY_ALGO_EMPTY_VALUE_FUNC*>(api[XRELAYARM_ALGO_API_EMPTY_VALUE])(this, BankAddr);
}

/*********************************************************************
 * Optional operations
 */
bool InternalModule::Offers(int Func) const {
  switch (Func) {
  case FLASH_FUNC_ERASE_CHIP:
  // Chip erase always has the range-erase fallback, and Sync is always offered. The other
  // functions depend on algorithm entries.
  case FLASH_FUNC_SYNC:
    return true;
  case FLASH_FUNC_CRC:
    return _Has(this, XRELAYARM_ALGO_ENTRY_CRC);
  case FLASH_FUNC_GET_FLASH_INFO:
    // The flash info function needs both the flag in the algorithm information and its entry.
    return (pInfo->Flags & XRELAYARM_ALGO_FLAG_FLASH_INFO) && _Has(this, XRELAYARM_ALGO_ENTRY_FLASH_INFO);
  case FLASH_FUNC_CHECKSUM:
    return _Has(this, XRELAYARM_ALGO_ENTRY_CHECKSUM);
  case FLASH_FUNC_BLANK_CHECK:
    return _Has(this, XRELAYARM_ALGO_ENTRY_BLANK_CHECK);
  default:
    return false;
  }
}

// Waits on the runner, mapping any negative result to -1.
int InternalModule::Sync(FlashModuleHandle*) {
  return RAMCODE_Sync(&Runner) < 0 ? -1 : 0;
}

// Blank check is bracketed as an erase operation with the default timeout.
int InternalModule::BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) {
  return FLASH_ProbeBlankCheck(_Steps, this, pHandle, FLASH_OP_ERASE, Addr, NumBytes, TIMEOUT_DEFAULT_MS);
}

// Byte sum modulo 2^32, used when comparing against pCompare. For example, {1, 2, 0xFF} gives
// 0x102.
uint32_t _HostChecksum(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; i++)
    s += p[i];
  return s;
}

// CRC by RAMCode, with FLASH_HostCRC for the host-side sum.
int InternalModule::CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
                        uint32_t* pCRC) {
  return FLASH_SumOp(_Steps, this, pHandle, FLASH_OP_VERIFY, true, RAMCODE_OP_CALC_CRC, "calculating CRC",
                     Addr, NumBytes, pCompare, pCRC, FLASH_HostCRC);
}

// Same path as CRC, but with the checksum request and _HostChecksum on the host side.
int InternalModule::Checksum(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes,
                             const void* pCompare, uint32_t* pSum) {
  return FLASH_SumOp(_Steps, this, pHandle, FLASH_OP_VERIFY, true, RAMCODE_OP_CHECKSUM,
                     "calculating checksum", Addr, NumBytes, pCompare, pSum, _HostChecksum);
}

// Asks the RAMCode for the region table, replaces aRegion with it, and reports it with the erased
// value.
int InternalModule::GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout) {
  InternalModule* st = this;
  XRELAYARM_SECTOR_REGION a[MCUDB_MAX_REGIONS];
  std::memset(a, 0, sizeof(a));
  // The query runs under a full prepare and restore bracket, since the table comes from code
  // running on the target.
  int r = FLASH_Bracket(_Steps, st, pHandle, FLASH_OP_PREPARE, 0, [&](InternalModule* s) {
    RAMCODE_REQUEST Req = _Request(s, "get device description", TIMEOUT_DEFAULT_MS, RAMCODE_OP_FLASH_INFO);
    // The RAMCode writes up to MCUDB_MAX_REGIONS region entries straight into the local array.
    Req.pOutData = a;
    Req.NumBytesOut = sizeof(a);
    int32_t Result = 0;
    if (RAMCODE_Run(&s->Runner, &Req, &Result) < 0) return -1;
    // A zero status with an empty first region is still an error, because the layout would have no
    // sectors.
    if (Result != 0 || a[0].NumSectors == 0) {
      _Error(s, "FLASH_INTERN: Failed to determine the flash layout (RAMCode reported error code %d)",
             int(Result));
      return -1;
    }
    return 0;
  });
  if (r < 0) return -1;
  // Old regions are cleared first, because the copy stops at the first entry with no sectors.
  std::memset(st->aRegion, 0, sizeof(st->aRegion));
  for (int i = 0; i < MCUDB_MAX_REGIONS && a[i].NumSectors; i++)
    st->aRegion[i] = SectorRegion{a[i].NumSectors, a[i].SectorSize, a[i].Offset};
  // Comes from GetEmptyValue, which uses the algorithm's hook or 255.
  pLayout->EmptyValue = uint32_t(GetEmptyValue(st->BankAddr));
  std::memcpy(pLayout->aRegion, st->aRegion, sizeof(st->aRegion));
  return 0;
}

} // namespace

// Picks the RAM buffer size for programming from the byte count, the speed value and the page
// size.
uint32_t FLASH_INTERNAL_CalcBufferSize(bool Background, uint32_t NumBytesToProgram, uint32_t SpeedValue,
                                       uint32_t PageSize) {
  uint32_t n;
  // Background mode takes the smaller of the size-based and speed-based limits. For example,
  // 0x8000 bytes at speed value 150 gives min(1024, 2048) = 1024.
  if (Background) {
    uint32_t ByBytes = NumBytesToProgram <= 0x4000    ? 512
                       : NumBytesToProgram <= 0x10000 ? 1024
                       : NumBytesToProgram < 0x20001  ? 2048
                                                      : 0x100000;
    // A speed value of 0 (unknown) does not limit the buffer, because 0x100000 exceeds every
    // size-based value except 0x100000 itself.
    uint32_t BySpeed = SpeedValue == 0 ? 0x100000 : SpeedValue < 100 ? 1024 : SpeedValue < 200 ? 2048 : 4096;
    n = ByBytes < BySpeed ? ByBytes : BySpeed;
  } else {
    // In foreground mode, 0 bytes gives 0x100000, 3000 bytes gives 2048, 0x8000 bytes gives 8192,
    // and above 65536 bytes gives 0x4000.
    n = NumBytesToProgram == 0        ? 0x100000
        : NumBytesToProgram <= 4096   ? 2048
        : NumBytesToProgram <= 0x4000 ? 4096
        : NumBytesToProgram < 65537   ? 8192
                                      : 0x4000;
  }
  // A page size of 0 leaves the size unrounded.
  if (PageSize == 0) return n;
  // Rounds down to whole pages, with at least one page. For example, 2048 with 768-byte pages
  // gives 1536, and with 4096-byte pages gives 0, so 4096 is returned.
  n = n / PageSize * PageSize;
  return n ? n : PageSize;
}

// Writes "AlgoN: text" or "Unknown algo: text" for a RAMCode status into sDest.
void FLASH_INTERNAL_FormatStatus(const XRELAYARM_ALGO_INFO* pInfo, int Status, uint32_t Addr, char* sDest,
                                 int DestSize) {
  char acText[200];
  // Statuses 1 to 8 come from the common status table, and all others from the algorithm's
  // error-text hook.
  if (Status >= 1 && Status <= 8) {
    // The status table's texts stand in parentheses of their own; the message has its own.
    FLASH_GetStatusText(Status, acText, sizeof(acText));
    size_t n = std::strlen(acText);
    // For example, "(abc)" with n = 5 moves the 3 inner characters forward and ends the string at
    // index 3, giving "abc".
    if (n >= 2 && acText[0] == '(' && acText[n - 1] == ')') {
      std::memmove(acText, acText + 1, n - 2);
      acText[n - 2] = 0;
    }
  } else {
    void* const* api = pInfo ? pInfo->papAPI : nullptr;
    auto pfText =
        api ? reinterpret_cast<XRELAY_ALGO_ERROR_TEXT_FUNC*>(api[XRELAYARM_ALGO_API_ERROR_TEXT]) : nullptr;
    // A missing hook, or a hook returning 0 or less, falls back to the numbered generic text.
    if (pfText == nullptr || pfText(acText, sizeof(acText), Status, Addr) <= 0) {
      UTIL_sprintf(acText, sizeof(acText), "Unspecified error #%d", Status);
    }
  }
  auto pfName = reinterpret_cast<XRELAY_ALGO_NAME_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_NAME));
  // The name only decides the prefix. The printed value is AlgoNo, so a null name function or a
  // negative number gives "Unknown algo".
  const char* sName = pInfo && pInfo->AlgoNo >= 0 && pfName ? pfName(pInfo->AlgoNo) : nullptr;
  if (sName) {
    UTIL_sprintf(sDest, DestSize, "Algo%d: %s", int(pInfo->AlgoNo), acText);
  } else {
    UTIL_sprintf(sDest, DestSize, "Unknown algo: %s", acText);
  }
}

const FlashModuleType FLASH_ModuleInternal = {"Internal (Normal)", _Open};
