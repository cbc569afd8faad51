/*
 * OPS - the frame of every flash operation (request, bank loop, sector runs, per-bank step)
 * and erase, blank check, program, verify and read back on it.
 */
#include "ops/OPS.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_JobParams.h"
#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "data/DATAFILE.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "mcudb/BANK.h"
#include "mcudb/MCUDB.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "project/PROJDEV.h"
#include "project/PROJECT.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "ops/PLAN.h"
#include "ops/PRODUCTION_Record.h"
#include "ops/OPS_Test.h"
#include "ops/TARGET.h"

namespace {

OPS_TEST_FUNCS _Funcs;
APP_PROGRESS* _pProgress;
APP_PROGRESS* _pTestProgress;
bool _TestProgressSet;

FLASH_TARGET_INFO _GetTargetInfo(void);

int _OpenBank(FlashBank* pBank, const BANK_INFO& Info, int BankIndex, int Device, uint32_t BankSize,
              bool DetermineLayout) {
  return _Funcs.pfOpenBank
             ? _Funcs.pfOpenBank(pBank, BankIndex, BankSize, DetermineLayout)
             : FLASH_OpenBank(pBank, Info, BankIndex, Device, _GetTargetInfo(), BankSize, DetermineLayout);
}
void _CloseBank(FlashBank* pBank) {
  _Funcs.pfCloseBank ? _Funcs.pfCloseBank(pBank) : FLASH_CloseBank(pBank);
}
int _PrepareBank(FlashModuleHandle* pHandle, FlashBank* pBank, uint32_t Arg) {
  return _Funcs.pfPrepareBank ? _Funcs.pfPrepareBank(pHandle, pBank, Arg)
                              : FLASH_PrepareBank(pHandle, pBank, Arg);
}
int _RestoreBank(FlashModuleHandle* pHandle, FlashBank* pBank) {
  return _Funcs.pfRestoreBank ? _Funcs.pfRestoreBank(pHandle, pBank) : FLASH_RestoreBank(pHandle, pBank);
}
uint32_t _GetCPUClock(void) {
  return _Funcs.pfGetCPUClock ? _Funcs.pfGetCPUClock() : TARGET_GetCPUClock();
}

bool _ErrorPending(void) {
  return APP_GetErrorCount() > 0;
}
const char* _Plural(uint64_t n) {
  return n == 1 ? "" : "s";
}

// "%d KB" above 1024 bytes, else "%d Bytes".
void _SizeText(char* sDest, int DestSize, uint64_t NumBytes) {
  if (NumBytes > 1024) {
    UTIL_sprintf(sDest, DestSize, "%d KB", int(NumBytes / 1024));
  } else {
    UTIL_sprintf(sDest, DestSize, "%d Bytes", int(NumBytes));
  }
}

// The bank's module when it offers the optional operation Func (FLASH_FUNC_*), else null. pBank
// null: the memory of no bank open now, read through the probe.
FlashModule* _Offering(FlashBank* pBank, int Func) {
  FlashModule* m = pBank ? pBank->pModule : nullptr;
  return (m && m->Offers(Func)) ? m : nullptr;
}

// Reads target memory through the module's read function when it offers one. 0, or -1.
int _ReadTarget(FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, void* pDest) {
  if (FlashModule* m = _Offering(pBank, FLASH_FUNC_READ)) {
    return m->Read(pHandle, Addr, NumBytes, pDest) < 0 ? -1 : 0;
  }
  return XRELAYARM_ReadMem(Addr, NumBytes, pDest) < 0 ? -1 : 0;
}

void _Sync(FlashBank* pBank, FlashModuleHandle* pHandle) {
  if (FlashModule* m = _Offering(pBank, FLASH_FUNC_SYNC)) m->Sync(pHandle);
}

// Reports a failure with its text and keeps it as the request's failure (pFailure may be null).
void _Fail(OPS_FAILURE* pFailure, int Code, int64_t Addr, const char* sFormat, ...)
    __attribute__((format(printf, 4, 5)));
void _Fail(OPS_FAILURE* pFailure, int Code, int64_t Addr, const char* sFormat, ...) {
  char ac[1024];
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vsprintf(ac, sizeof(ac), sFormat, Args);
  va_end(Args);
  APP_ErrorOut(ac);
  OPS_NoteFailure(pFailure, Code, Addr, ac);
}

void _ReportReadFailure(uint32_t NumBytes, uint32_t Addr, OPS_FAILURE* pFailure = nullptr, int Code = 0) {
  _Fail(pFailure, Code, Addr, "Failed to read memory (0x%.2X bytes @ address 0x%.8X)", NumBytes, Addr);
}

// Reads NumBytes at Addr with Read into the result image and advances the progress; 0, or -1
// (reported).
template <typename ReadFunc>
int _ReadPiece(DataImage* pResult, uint32_t Addr, uint32_t NumBytes, void* pBuf, ReadFunc Read) {
  if (Read(Addr, NumBytes, pBuf) < 0) {
    _ReportReadFailure(NumBytes, Addr);
    return -1;
  }
  if (DATAIMAGE_AddData(pResult, Addr, NumBytes, pBuf) < 0) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  APP_ProgressAddValue(_pProgress, int(NumBytes));
  return 0;
}

// Piece sizes by the CPU clock found at connect.
uint32_t _ErasePieceSize(uint32_t Hz) {
  if (Hz == 0) return 0x20000;
  if (Hz <= 1499999) return 1024;
  if (Hz < 4000000) return 0x8000;
  if (Hz < 10000000) return 0x10000;
  return 0x20000;
}
uint32_t _ProgramPieceSize(uint32_t Hz) {
  if (Hz == 0) return 0x8000;
  if (Hz <= 1499999) return 1024;
  if (Hz <= 3999999) return 8192;
  if (Hz <= 9999999) return 0x4000;
  return 0x8000;
}
uint32_t _VerifyPieceSize(uint32_t Hz) {
  if (Hz == 0) return 0x10000;
  if (Hz <= 1499999) return 4096;
  if (Hz <= 3999999) return 0x4000;
  if (Hz <= 9999999) return 0x8000;
  return 0x10000;
}

// Sectors per piece of a run: at least one.
uint32_t _SectorsPerPiece(uint32_t PieceSize, uint32_t SectorSize) {
  return std::max<uint32_t>(1, SectorSize ? PieceSize / SectorSize : 1);
}

struct ImageDeleter {
  void operator()(DataImage* p) const { DATAIMAGE_Delete(p); }
};
using ImagePtr = std::unique_ptr<DataImage, ImageDeleter>;

struct RunsGuard {
  SECTOR_RUN_LIST List{};
  ~RunsGuard() { OPS_FreeRuns(&List); }
};

/*********************************************************************
 * Blank check: 1 blank, 0 not blank (*pFirst, *pValue found), -1 failure (reported). A caller that gives no
 * pFirst only asks whether the range is blank: where the target says it is not, the first byte that holds
 * data is not looked for.
 *
 * The target answers where the bank's module lets it, so that nothing crosses the link but the
 * answer: the algorithm's blank check, else the algorithm's CRC of the range held against the
 * CRC of as many empty bytes (a range that holds data yet has that CRC is as unlikely as one
 * that a verify by CRC passes). The bytes are read only where the module offers neither, and
 * around the stretches that it checks.
 */
struct TargetCheck {
  FlashModule* pBlank; // the module when it offers the blank check, else null
  FlashModule* pCRC;   // ... the CRC
  uint8_t Empty;

  bool Offered() const { return pBlank || pCRC; }
  // The fewest bytes one check covers: a word, or for a CRC the 16 bytes below which a verify,
  // too, reads rather than asks for one.
  uint32_t MinBytes() const { return pBlank ? 4 : 16; }
  // n bytes at a (whole words): 0 blank, 1 not blank, -1 failure (reported).
  int operator()(FlashModuleHandle* pHandle, uint32_t a, uint32_t n) const {
    int r;
    if (pBlank) {
      r = pBlank->BlankCheck(pHandle, a, n);
    } else {
      uint32_t Crc = 0;
      r = pCRC->CRC(pHandle, a, n, nullptr, &Crc);
      if (r >= 0) r = Crc != CRC32_UpdateFill(0, Empty, n);
    }
    if (r < 0) {
      APP_ErrorOut("Error while blank checking.");
      return -1;
    }
    return r != 0;
  }
};

int _FindNonBlank(const uint8_t* p, uint32_t n, uint8_t Empty) {
  for (uint32_t i = 0; i < n; i++) {
    if (p[i] != Empty) return int(i);
  }
  return -1;
}

// Reads a ..a+n-1 and looks for the first byte that is not Empty: 0 found, 1 none, -1 failure.
int _ReadForNonBlank(FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t a, uint32_t n, uint8_t Empty,
                     uint32_t* pFirst, uint8_t* pValue) {
  std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[n]);
  if (!pBuf) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  if (_ReadTarget(pBank, pHandle, a, n, pBuf.get()) < 0) {
    _ReportReadFailure(n, a);
    return -1;
  }
  int i = _FindNonBlank(pBuf.get(), n, Empty);
  if (i < 0) return 1;
  if (pFirst) {
    *pFirst = a + uint32_t(i);
    *pValue = pBuf[size_t(i)];
  }
  return 0;
}

/*
 * The target found a..a+n-1 not blank: halve it with further checks down to the fewest bytes
 * one check covers, so that only these are read. A module that called a blank stretch not blank
 * (some areas are always reported so) gets the rest of the piece read. 0 found, 1 blank after
 * all, -1 failure.
 */
int _LocateNonBlank(const TargetCheck& Check, FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t a,
                    uint32_t n, uint32_t* pFirst, uint8_t* pValue) {
  const uint64_t Min = Check.MinBytes();
  uint64_t Lo = a, Hi = uint64_t(a) + n; // the first byte that is not blank lies in [Lo, Hi)
  while (Hi - Lo > Min) {
    uint64_t Half = std::max(Min, ((Hi - Lo) / 2 + 3) & ~uint64_t(3));
    int r = Check(pHandle, uint32_t(Lo), uint32_t(Half));
    if (r < 0) return -1;
    if (r == 0) {
      Lo += Half;
    } else {
      Hi = Lo + Half;
    }
  }
  uint32_t Rest = uint32_t(std::min<uint64_t>(Hi, uint64_t(a) + n) - Lo);
  int r = _ReadForNonBlank(pBank, pHandle, uint32_t(Lo), Rest, Check.Empty, pFirst, pValue);
  if (r != 1) return r;
  return _ReadForNonBlank(pBank, pHandle, a, n, Check.Empty, pFirst, pValue);
}

/*
 * The target checks whole words only: a length rounded up would reach past the range (and past
 * the bank at its end). The bytes before the first and after the last whole word of a piece are
 * read instead, and so is a piece too small for one check.
 */
int _CheckPiece(const TargetCheck& Check, FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t a,
                uint32_t n, uint32_t* pFirst, uint8_t* pValue) {
  uint32_t Head = std::min<uint32_t>((4u - (a & 3u)) & 3u, n);
  uint32_t Body = (n - Head) & ~3u;
  uint32_t Tail = n - Head - Body;
  if (Body < Check.MinBytes()) return _ReadForNonBlank(pBank, pHandle, a, n, Check.Empty, pFirst, pValue);
  int r;
  if (Head && (r = _ReadForNonBlank(pBank, pHandle, a, Head, Check.Empty, pFirst, pValue)) != 1) return r;
  uint32_t b = a + Head;
  APP_LogOutf("Blank checking 0x%.8X - 0x%.8X", b, b + Body - 1);
  r = Check(pHandle, b, Body);
  if (r < 0) return -1;
  if (r != 0 && !pFirst) return 0;
  if (r != 0 && (r = _LocateNonBlank(Check, pBank, pHandle, b, Body, pFirst, pValue)) != 1) return r;
  if (Tail) return _ReadForNonBlank(pBank, pHandle, a + Head + Body, Tail, Check.Empty, pFirst, pValue);
  return 1;
}

int _BlankCheck(uint32_t Addr, uint32_t LastAddr, FlashBank* pBank, FlashModuleHandle* pHandle, uint8_t Empty,
                uint32_t* pFirst, uint8_t* pValue, bool AdvanceProgress) {
  const TargetCheck Check{_Offering(pBank, FLASH_FUNC_BLANK_CHECK), _Offering(pBank, FLASH_FUNC_CRC), Empty};
  for (uint64_t a = Addr; a <= LastAddr;) {
    uint32_t n = uint32_t(std::min<uint64_t>(0x20000, uint64_t(LastAddr) + 1 - a));
    int r = Check.Offered() ? _CheckPiece(Check, pBank, pHandle, uint32_t(a), n, pFirst, pValue)
                            : _ReadForNonBlank(pBank, pHandle, uint32_t(a), n, Empty, pFirst, pValue);
    if (r <= 0) return r;
    if (AdvanceProgress) APP_ProgressAddValue(_pProgress, int(n));
    a += n;
  }
  return 1;
}

/*********************************************************************
 * What an erase really clears
 */
int _GetEraseInfo(const BANK_INFO* pInfo, uint32_t BankAddr, uint32_t* pUnit, DataImage* pChipCleared) {
  *pUnit = 0;
  if (_Funcs.pfGetEraseInfo) return _Funcs.pfGetEraseInfo(pInfo, BankAddr, pUnit, pChipCleared);
  // Banks that the device database does not describe erase what their sectors say.
  if (pInfo == nullptr || !pInfo->IsInternal) return 0;
  if (MCUDB_GetBankEraseInfo(pInfo->DeviceIndex, BankAddr, pUnit, pChipCleared) < 0) *pUnit = 0;
  return 0;
}

bool _ChipEraseOffered(const FlashBank* pBank) {
  bool Offered = pBank->pModule && pBank->pModule->Offers(FLASH_FUNC_ERASE_CHIP);
  if (Offered && (pBank->Kind == FLASH_KIND_CMSIS_FILE || pBank->Kind == FLASH_KIND_CMSIS_IMAGE)) {
    Offered = pBank->CMSIS.aEntryOffset[MCUDB_ENTRY_ERASE_CHIP] >= 0 ||
              pBank->CMSIS.aEntryOffset[MCUDB_ENTRY_ERASE_CHIP_EX] >= 0;
  }
  return Offered;
}

/*********************************************************************
 * The plan of a bank's step (ops/PLAN.h) from what the step holds, and its execution
 */
std::vector<PLAN_RANGE> _RangesOf(DataImage* pImage) {
  std::vector<PLAN_RANGE> a;
  uint32_t Start, Len;
  for (uint32_t i = 0; pImage && DATAIMAGE_GetRange(pImage, i, &Start, &Len); i++) {
    if (Len) a.push_back({Start, uint32_t(uint64_t(Start) + Len - 1)});
  }
  return a;
}

// The opened bank as the planner sees it; what an erase really clears is added by the caller.
PLAN_BANK _PlanBank(const FlashBank* pBank) {
  PLAN_BANK b{};
  b.BaseAddr = pBank->BaseAddr;
  uint64_t NumSectors = MCUDB_LAYOUT_GetNumSectors(pBank->aRegion);
  for (uint32_t n = 0; n < NumSectors; n++) {
    uint32_t Addr, Size;
    if (MCUDB_LAYOUT_GetSector(pBank->aRegion, 1, pBank->BaseAddr, n, &Addr, &Size) < 0) break;
    b.aSector.push_back({Addr, Size});
  }
  b.ChipEraseOffered = _ChipEraseOffered(pBank);
  b.EmptyValueKnown = pBank->EmptyValueKnown;
  return b;
}

// 0, or -1 (reported).
int _MakePlan(const PLAN_INPUT& In, PLAN* pPlan) {
  std::string sError;
  if (PLAN_Make(In, pPlan, &sError) == 0) return 0;
  APP_ErrorOut(sError.c_str());
  return -1;
}

// The runs of a plan as a run list. 0, or -1 (reported).
int _ToList(const std::vector<PLAN_RUN>& aRun, SECTOR_RUN_LIST* pList) {
  for (const PLAN_RUN& r : aRun) {
    if (OPS_AddRun(pList, r.FirstSector, r.Addr, r.SectorSize, r.NumSectors) < 0) {
      APP_ErrorOut("Insufficient memory!");
      return -1;
    }
  }
  return 0;
}

/*
 * Looks for data in the areas, in order, up to the first that holds some: through the bank's
 * module (pBank given) or read through the probe (pBank null: another bank's memory). What was
 * found goes into *pKnown, for the plan to decide on. 0, or -1 (reported).
 */
int _LookForData(const std::vector<PLAN_RANGE>& aArea, FlashBank* pBank, FlashModuleHandle* pHandle,
                 uint8_t Empty, PLAN_KNOWN* pKnown) {
  for (const PLAN_RANGE& a : aArea) {
    pKnown->aLookedAt.push_back(a);
    uint32_t NonBlank = a.First;
    uint8_t Value;
    int r = _BlankCheck(a.First, a.Last, pBank, pHandle, Empty, &NonBlank, &Value, false);
    if (r < 0) return -1;
    if (r != 1) {
      // from the first byte that holds data, where it is known
      pKnown->aHoldsData.push_back({r == 0 ? NonBlank : a.First, a.Last});
      return 0;
    }
  }
  return 0;
}

/*
 * An erase would clear data that the operation was not given (sWhat says which erase, First ...
 * Last where the data lies): said in the log and asked, No by default (the command line takes
 * the default). true: erase all the same.
 */
bool _AgreeToEraseMore(const OPS_REQUEST* pReq, const char* sWhat, uint32_t First, uint32_t Last) {
  char ac[512];
  UTIL_sprintf(ac, sizeof(ac), "%s also erases 0x%.8X - 0x%.8X, which holds data %s.", sWhat, First, Last,
               pReq->pData ? "outside the data to program" : "outside the selected sectors");
  APP_LogOutf("\x1b[2;33mWARNING: %s\x1b[0m", ac);
  UTIL_strcat(ac, "\nDo you want to erase it all the same?", sizeof(ac));
  bool Yes = APP_MsgBox(ac, "Yes", "No", 1, APP_ICON_QUESTION, 1) == 0;
  APP_LogOut(Yes ? "Erasing it all the same" : "Not erasing it");
  return Yes;
}

/*
 * Before a bank's sectors are erased: nothing that the operation was not given is erased without
 * a word and a yes. The plan says where an erase clears more (a chip erase that clears other
 * banks, sectors that grow to whole erase units); this looks there for data and asks, until the
 * plan is complete. No to the chip erase turns it into a sector erase; No to the growth ends the
 * step before anything is erased. 0, or -1 (reported).
 */
int _SettlePlan(FlashModuleHandle* pHandle, FlashBank* pBank, const OPS_REQUEST* pReq, PLAN_INPUT* pIn,
                PLAN* pPlan) {
  for (const PLAN_RANGE& r : pPlan->aChipAlsoClears) {
    APP_LogOutf("Chip erase of flash bank @ 0x%.8X also erases 0x%.8X - 0x%.8X", pBank->BaseAddr, r.First,
                r.Last);
  }
  bool GrowthSaid = false;
  for (;;) {
    if (pPlan->Widened && !GrowthSaid) {
      APP_LogOutf(
          "Flash bank @ 0x%.8X erases 0x%X bytes at once: the sectors to erase grow from %d to %d bytes",
          pBank->BaseAddr, pIn->Bank.EraseUnit, int(pPlan->DirtyBytes), int(pPlan->WideBytes));
      GrowthSaid = true;
    }
    if (pPlan->State == PLAN_LOOK) {
      if (_LookForData(pPlan->aLook, pPlan->ThroughBank ? pBank : nullptr,
                       pPlan->ThroughBank ? pHandle : nullptr, pBank->EmptyValue, &pIn->Known) < 0)
        return -1;
    } else if (pPlan->State == PLAN_ASK) {
      const PLAN_QUESTION& q = pPlan->Question;
      bool Chip = q.Kind == PLAN_ASK_CHIP_CLEARS_MORE;
      char acWhat[128];
      if (Chip) {
        UTIL_sprintf(acWhat, sizeof(acWhat), "Chip erase of flash bank @ 0x%.8X", pBank->BaseAddr);
      } else {
        UTIL_sprintf(acWhat, sizeof(acWhat), "Erasing 0x%.8X - 0x%.8X", q.Unit.First, q.Unit.Last);
      }
      bool Yes = _AgreeToEraseMore(pReq, acWhat, q.Data.First, q.Data.Last);
      (Chip ? pIn->Known.ChipClearsMore : pIn->Known.UnitsClearMore) = Yes ? PLAN_YES : PLAN_NO;
      if (Chip && !Yes)
        APP_LogOutf("Chip erase not used for flash bank @ 0x%.8X. Switched to sector erase", pBank->BaseAddr);
    } else {
      break;
    }
    if (_MakePlan(*pIn, pPlan) < 0) return -1;
  }
  if (pPlan->State != PLAN_REFUSED) return 0;
  const PLAN_QUESTION& q = pPlan->Question;
  _Fail(pReq->pFailure, OPS_FAIL_ERASE, q.Unit.First,
        "Could not erase 0x%.8X - 0x%.8X without erasing data at 0x%.8X - 0x%.8X", q.Unit.First, q.Unit.Last,
        q.Data.First, q.Data.Last);
  return -1;
}

/*********************************************************************
 * Sectors that already hold the data
 */
// Whether the target holds the data (the empty value in its gaps) at Addr ... Addr + NumBytes - 1:
// by the module's CRC, else by reading it back. 1 same, 0 different, -1 failure (reported).
int _TargetHolds(FlashModuleHandle* pHandle, FlashBank* pBank, DataImage* pData, uint32_t Addr,
                 uint32_t NumBytes) {
  std::vector<uint8_t> Expected(NumBytes);
  DATAIMAGE_Read(pData, Addr, NumBytes, Expected.data(), pBank->EmptyValue);
  FlashModule* pCRC = _Offering(pBank, FLASH_FUNC_CRC);
  if (pCRC && NumBytes >= 16 && (Addr % 2) == 0 && (NumBytes % 2) == 0) {
    uint32_t CRC = 0;
    int r = pCRC->CRC(pHandle, Addr, NumBytes, Expected.data(), &CRC);
    return r < 0 ? -1 : (r == 0 ? 1 : 0);
  }
  std::vector<uint8_t> Target(NumBytes);
  if (_ReadTarget(pBank, pHandle, Addr, NumBytes, Target.data()) < 0) {
    _ReportReadFailure(NumBytes, Addr);
    return -1;
  }
  return std::memcmp(Target.data(), Expected.data(), NumBytes) == 0 ? 1 : 0;
}

/*
 * Which sectors already hold what the step would leave there, into pIn->Known.aUnchanged for the
 * plan to leave alone. What one erase clears is compared as one (ops/PLAN.h), in both passes of
 * an erase, so that the pass that programs finds the same units as the erase did: each stretch of
 * units with data as a whole, one that differs unit by unit; under a chip erase the whole bank,
 * gaps and all, since the erase would clear it all. The log says what was found and the request
 * counts it in the pass that programs. 0, or -1 (reported).
 */
int _FindUnchanged(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST* pReq, DataImage* pBankData,
                   PLAN_INPUT* pIn) {
  const std::vector<PLAN_SECTOR>& aSector = pIn->Bank.aSector;
  std::vector<bool>& aSame = pIn->Known.aUnchanged;
  aSame.assign(aSector.size(), false);
  if (aSector.empty()) return 0;
  bool Count = pReq->Program != 0; // an erase comes first, in a pass of its own: count once
  pHandle->OpCode = FLASH_OP_VERIFY;
  APP_LogOut("Comparing flash sectors with the data");
  if (pReq->EraseType == OPS_ERASE_CHIP) {
    uint32_t First = aSector.front().Addr;
    int r = _TargetHolds(pHandle, pBank, pReq->pData, First,
                         uint32_t(uint64_t(aSector.back().Addr) + aSector.back().Size - First));
    if (r < 0) return -1;
    if (r == 0) return 0;
    aSame.assign(aSector.size(), true);
    int NumSectors = int(aSector.size());
    APP_LogOutf("Flash bank @ 0x%.8X already holds the data, skipped %d sector%s", pBank->BaseAddr,
                NumSectors, _Plural(NumSectors));
    if (Count) pReq->NumSkipped += NumSectors;
    return 0;
  }
  // The units as {first sector, count}, and the stretches of consecutive units with data as
  // {first unit, count}.
  std::vector<uint32_t> aGroup = PLAN_GetEraseGroups(pIn->Bank);
  std::vector<std::pair<uint32_t, uint32_t>> aUnit, aStretch;
  for (uint32_t i = 0; i < aSector.size(); i++) {
    if (i == 0 || aGroup[i] != aGroup[i - 1]) aUnit.push_back({i, 0});
    aUnit.back().second++;
  }
  auto Addr = [&](uint32_t Unit) { return aSector[aUnit[Unit].first].Addr; };
  auto End = [&](uint32_t Unit) { // one past the unit's last byte
    const PLAN_SECTOR& s = aSector[aUnit[Unit].first + aUnit[Unit].second - 1];
    return uint64_t(s.Addr) + s.Size;
  };
  for (uint32_t u = 0; u < aUnit.size(); u++) {
    if (End(u) == Addr(u) || !DATAIMAGE_IntersectsRange(pBankData, Addr(u), uint32_t(End(u) - 1))) continue;
    if (!aStretch.empty() && aStretch.back().first + aStretch.back().second == u) {
      aStretch.back().second++;
    } else {
      aStretch.push_back({u, 1});
    }
  }
  int NumSkipped = 0, NumDirty = 0;
  auto Skip = [&](uint32_t FirstUnit, uint32_t NumUnits) {
    for (uint32_t u = FirstUnit; u < FirstUnit + NumUnits; u++) {
      for (uint32_t i = aUnit[u].first; i < aUnit[u].first + aUnit[u].second; i++)
        aSame[i] = true;
      NumSkipped += int(aUnit[u].second);
    }
  };
  auto Holds = [&](uint32_t FirstUnit, uint32_t NumUnits) {
    uint32_t First = Addr(FirstUnit);
    return _TargetHolds(pHandle, pBank, pReq->pData, First, uint32_t(End(FirstUnit + NumUnits - 1) - First));
  };
  for (const auto& [FirstUnit, NumUnits] : aStretch) {
    for (uint32_t u = FirstUnit; u < FirstUnit + NumUnits; u++)
      NumDirty += int(aUnit[u].second);
    int r = Holds(FirstUnit, NumUnits);
    if (r < 0) return -1;
    if (r == 1) {
      Skip(FirstUnit, NumUnits);
      continue;
    }
    for (uint32_t u = FirstUnit; NumUnits > 1 && u < FirstUnit + NumUnits; u++) {
      r = Holds(u, 1);
      if (r < 0) return -1;
      if (r == 1) Skip(u, 1);
    }
  }
  APP_LogOutf("%d of %d sector%s already hold the data, skipped", NumSkipped, NumDirty, _Plural(NumDirty));
  if (Count) pReq->NumSkipped += NumSkipped;
  return 0;
}

// The erase of a complete plan: a chip erase, or the plan's sectors piece by piece. 0, or negative.
int _EraseAsPlanned(FlashBank* pBank, FlashModuleHandle* pHandle, const PLAN& Plan, int EraseType,
                    OPS_FAILURE* pFailure) {
  pHandle->OpCode = FLASH_OP_ERASE;
  uint32_t NumBytes = uint32_t(PLAN_GetRunBytes(Plan.aCleared));
  APP_FlashProgressUpdate(0, 1, NumBytes);
  APP_FlashProgressText(1, "Erasing target memory ...", 0);
  if (EraseType != OPS_ERASE_SECTORS && EraseType != OPS_ERASE_CHIP) {
    APP_ErrorOut("Internal Error: Unsupported erase type selected.");
    return -1;
  }
  if (Plan.Fallback == PLAN_FALLBACK_NOT_OFFERED) {
    APP_LogOutf("Chip erase not supported for flash bank @ 0x%.8X. Switched to sector erase",
                pBank->BaseAddr);
  }
  bool Chip = Plan.Erase == PLAN_ERASE_CHIP;
  APP_LogOut(Chip ? "Start of erasing chip" : "Start of erasing sectors");
  int r = 0;
  if (Chip) {
    r = pBank->pModule->EraseChip(pHandle) < 0 ? -1 : 0;
    if (r == 0) APP_FlashProgressText(1, nullptr, NumBytes);
    if (r < 0) OPS_NoteFailure(pFailure, OPS_FAIL_ERASE, pBank->BaseAddr);
  } else {
    uint32_t Piece = _ErasePieceSize(_GetCPUClock());
    for (size_t i = 0; i < Plan.aErase.size() && r == 0 && !OPS_IsCancelled(); i++) {
      const PLAN_RUN& Run = Plan.aErase[i];
      uint32_t Per = _SectorsPerPiece(Piece, Run.SectorSize);
      for (uint32_t k = 0; k < Run.NumSectors && !OPS_IsCancelled(); k += Per) {
        uint32_t Count = std::min(Per, Run.NumSectors - k);
        uint32_t Addr = Run.Addr + k * Run.SectorSize;
        uint32_t n = Count * Run.SectorSize;
        uint32_t Last = Addr + n - 1;
        if (Plan.BlankCheckFirst) {
          // whether the piece is blank is all that counts here, not where its data begins
          int b = _BlankCheck(Addr, Last, pBank, pHandle, pBank->EmptyValue, nullptr, nullptr, false);
          if (b < 0) {
            OPS_NoteFailure(pFailure, OPS_FAIL_ERASE, Addr);
            r = -1;
            break;
          }
          if (b == 1) {
            APP_FlashProgressText(1, nullptr, n);
            continue;
          }
        }
        char acSize[32];
        _SizeText(acSize, sizeof(acSize), n);
        APP_LogOutf("Erasing range 0x%.8X - 0x%.8X (%3d Sector%s, %s)", Addr, Last, int(Count),
                    _Plural(Count), acSize);
        if (pBank->pModule->EraseSectors(pHandle, Run.FirstSector + k, Count) < 0) {
          OPS_NoteFailure(pFailure, OPS_FAIL_ERASE, Addr);
          r = -1;
          break;
        }
        APP_FlashProgressText(1, nullptr, n);
      }
    }
  }
  APP_LogOut(Chip ? "End of erasing chip" : "End of erasing sectors");
  return r;
}

/*
 * After an erase: the runs are blank, or the erase failed where they are not (a protected area
 * keeps its data while its algorithm reports success). The sectors that still hold data are
 * named. 0, or -1 (reported).
 */
int _CheckErased(FlashBank* pBank, FlashModuleHandle* pHandle, const std::vector<PLAN_RUN>& aRun,
                 OPS_FAILURE* pFailure) {
  std::string Failed;
  int64_t FirstFailed = -1;
  char ac[64];
  auto IsBlank = [&](uint64_t a, uint64_t Last, uint32_t* pNonBlank) -> int {
    uint8_t Value;
    int b =
        _BlankCheck(uint32_t(a), uint32_t(Last), pBank, pHandle, pBank->EmptyValue, pNonBlank, &Value, false);
    return b < 0 ? -1 : b == 1;
  };
  for (const PLAN_RUN& Run : aRun) {
    uint64_t Size = Run.SectorSize, End = uint64_t(Run.Addr) + Size * Run.NumSectors;
    for (uint64_t a = Run.Addr; a < End && Size;) {
      uint32_t NonBlank = uint32_t(a);
      int b = IsBlank(a, End - 1, &NonBlank);
      if (b < 0) return -1;
      if (b == 1) break;
      uint64_t First = Run.Addr + (NonBlank - Run.Addr) / Size * Size, Stop = First + Size;
      for (uint32_t Dummy; Stop < End && (b = IsBlank(Stop, Stop + Size - 1, &Dummy)) == 0;)
        Stop += Size;
      if (b < 0) return -1;
      if (FirstFailed < 0) FirstFailed = int64_t(NonBlank);
      UTIL_sprintf(ac, sizeof(ac), "%s0x%.8X - 0x%.8X", Failed.empty() ? "" : ", ", uint32_t(First),
                   uint32_t(Stop - 1));
      Failed += ac;
      a = Stop;
    }
  }
  if (Failed.empty()) return 0;
  _Fail(pFailure, OPS_FAIL_NOT_ERASED, FirstFailed, "Failed to erase %s: the flash still holds data there",
        Failed.c_str());
  return -1;
}

/*********************************************************************
 * Verifying one range of a run
 */
int _VerifyRange(OPS_REQUEST* pReq, DataImage* pData, FlashModuleHandle* pHandle, FlashBank* pBank,
                 uint32_t Addr, uint32_t NumBytes, int VerifyType) {
  uint32_t Piece = _VerifyPieceSize(_GetCPUClock());
  uint8_t Empty = pBank->EmptyValue;
  std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[Piece]);
  std::unique_ptr<uint8_t[]> pRead(new (std::nothrow) uint8_t[Piece]);
  if (!pBuf || !pRead) {
    _Fail(pReq->pFailure, OPS_FAIL_VERIFY, Addr, "Failed to verify @ address 0x%.8X", Addr);
    return -1;
  }
  char acSize[32];
  if (FlashModule* pNative = _Offering(pBank, FLASH_FUNC_VERIFY)) {
    APP_LogOut("Using the native verify function of the flash algorithm");
    for (uint64_t a = Addr; a < uint64_t(Addr) + NumBytes && !OPS_IsCancelled(); a += Piece) {
      uint32_t n = uint32_t(std::min<uint64_t>(Piece, uint64_t(Addr) + NumBytes - a));
      DATAIMAGE_Read(pData, uint32_t(a), n, pBuf.get(), Empty);
      uint32_t Mismatch = 0;
      int r = pNative->Verify(pHandle, uint32_t(a), n, pBuf.get(), &Mismatch);
      if (r != 0) {
        // A difference is named by its first address, which the module tells; a failure of the
        // module itself by the piece.
        if (r > 0 && pReq->MismatchSeen == 0) {
          pReq->MismatchSeen = -1;
          pReq->FirstFailAddr = int32_t(Mismatch);
        }
        uint32_t At = r > 0 ? Mismatch : uint32_t(a);
        _Fail(pReq->pFailure, r > 0 ? OPS_FAIL_MISMATCH : OPS_FAIL_VERIFY, At,
              "Failed to verify @ address 0x%.8X", At);
        return -1;
      }
      // The target holds these bytes now: both CRCs go on over them, so that the success line
      // names the CRC of what was verified rather than an untouched 0.
      pReq->TargetCRC = CRC32_Update(pReq->TargetCRC, pBuf.get(), n);
      pReq->ExpectedCRC = CRC32_Update(pReq->ExpectedCRC, pBuf.get(), n);
      APP_FlashProgressText(3, nullptr, n);
    }
    return 0;
  }
  FlashModule* pCRC = _Offering(pBank, FLASH_FUNC_CRC);
  for (uint64_t a = Addr; a < uint64_t(Addr) + NumBytes && !OPS_IsCancelled(); a += Piece) {
    uint32_t n = uint32_t(std::min<uint64_t>(Piece, uint64_t(Addr) + NumBytes - a));
    DATAIMAGE_Read(pData, uint32_t(a), n, pBuf.get(), Empty);
    bool UseCRC = pCRC && n >= 16 && (a & 1) == 0 && (n & 1) == 0 && VerifyType != OPS_VERIFY_READBACK;
    if (UseCRC) {
      // The module's CRC starts at 0; the running one continues through the zero-run term.
      uint32_t Crc = 0;
      uint32_t Expected = CRC32_Update(0, pBuf.get(), n);
      if (pCRC->CRC(pHandle, uint32_t(a), n, nullptr, &Crc) < 0) {
        Crc = 0;
        Expected = 0xFFFFFFFF;
      }
      pReq->TargetCRC = CRC32_UpdateFill(pReq->TargetCRC, 0, n) ^ Crc;
      pReq->ExpectedCRC = CRC32_UpdateFill(pReq->ExpectedCRC, 0, n) ^ Expected;
    } else {
      char acText[128];
      _SizeText(acSize, sizeof(acSize), n);
      UTIL_sprintf(acText, sizeof(acText), "Verifying range 0x%.8X - 0x%.8X (%s)", uint32_t(a),
                   uint32_t(a + n - 1), acSize);
      APP_ProgressSetText2(_pProgress, acText);
      _Sync(pBank, pHandle);
      if (_ReadTarget(pBank, pHandle, uint32_t(a), n, pRead.get()) < 0) {
        _ReportReadFailure(n, uint32_t(a), pReq->pFailure, OPS_FAIL_VERIFY);
        return -1;
      }
      pReq->TargetCRC = CRC32_Update(pReq->TargetCRC, pRead.get(), n);
      pReq->ExpectedCRC = CRC32_Update(pReq->ExpectedCRC, pBuf.get(), n);
    }
    APP_FlashProgressText(3, nullptr, n);
    if (pReq->TargetCRC != pReq->ExpectedCRC && pReq->MismatchSeen == 0) {
      pReq->MismatchSeen = -1;
      _Sync(pBank, pHandle);
      if (_ReadTarget(pBank, pHandle, uint32_t(a), n, pRead.get()) < 0) {
        _ReportReadFailure(n, uint32_t(a), pReq->pFailure, OPS_FAIL_VERIFY);
        return -1;
      }
      pReq->FirstFailAddr = -1;
      for (uint32_t i = 0; i < n; i++) {
        if (pRead[i] != pBuf[i]) {
          pReq->FirstFailAddr = int32_t(uint32_t(a) + i);
          break;
        }
      }
    }
  }
  return 0;
}

/*********************************************************************
 * The project's banks and what the flash engine asks of the program
 */
std::unique_ptr<BANK_LIST> _GetBanks(void) {
  auto p = std::make_unique<BANK_LIST>();
  if (PROJDEV_GetBankList(p.get()) < 0) return nullptr;
  return p;
}

// The project's target as the flash modules see it (all 0 without a CPU).
FLASH_TARGET_INFO _GetTargetInfo(void) {
  FLASH_TARGET_INFO Info{};
  PROJECT_CPU Cpu;
  if (PROJECT_GetCPU(&Cpu) < 0) return Info;
  Info.BigEndian = MCUDB_GetEndianness(Cpu.Device) == 1 ? 1 : 0;
  Info.Core = MCUDB_GetCore(Cpu.Device);
  Info.RAMAddr = Cpu.RAMAddr;
  Info.RAMSize = Cpu.RAMSize;
  PROJECT_PRODUCTION Prod;
  if (PROJECT_GetProduction(&Prod) == 0 && Prod.OverrideTimeouts) {
    Info.TimeoutErase = Prod.TimeoutErase;
    Info.TimeoutProgram = Prod.TimeoutProgram;
    Info.TimeoutVerify = Prod.TimeoutVerify;
  }
  return Info;
}

void _HookProgress(int Level, const char* sText0, const char* sText1, uint32_t NumBytes) {
  (void)sText0;
  APP_FlashProgressText(Level, sText1, NumBytes);
}

/*********************************************************************
 * The operations' common parts
 */
// The probe's indicator while an operation runs: (1, 0, 0, Period, Period), and all 0 after it.
void _SetIndicators(uint16_t On, uint16_t Period) {
  XRELAYARM_INDICATOR_STATE s{On, 0, 0, Period, Period};
  XRELAYARM_INDICATORS_SetState(&s, 1);
}

// "%d of %d sectors selected, %d range%s" (or "%d sector%s, ...") and ", 0x%X - 0x%X" per range.
void _LogRanges(DataImage* pRanges, int NumSectors, int TotalSectors, bool OfTotal) {
  std::string s;
  char ac[128];
  uint32_t n = DATAIMAGE_GetNumRanges(pRanges);
  if (OfTotal) {
    UTIL_sprintf(ac, sizeof(ac), "%d of %d sectors selected, %d range%s", NumSectors, TotalSectors, int(n),
                 _Plural(n));
  } else {
    UTIL_sprintf(ac, sizeof(ac), "%d sector%s, %d range%s", NumSectors, _Plural(NumSectors), int(n),
                 _Plural(n));
  }
  s = ac;
  uint32_t Start, Len;
  for (uint32_t i = 0; DATAIMAGE_GetRange(pRanges, i, &Start, &Len); i++) {
    UTIL_sprintf(ac, sizeof(ac), ", 0x%X - 0x%X", Start, uint32_t(Start + Len - 1));
    s += ac;
  }
  APP_LogOut(s.c_str());
}

// The ranges of the selected sectors of all enabled banks (Whole: the banks whole).
int _BankRanges(DataImage* pImage, bool Whole, int* pTotal) {
  auto pList = _GetBanks();
  if (pList == nullptr) return -1;
  *pTotal = BANK_GetTotalSectors(pList.get());
  if (Whole) {
    for (int i = 0; i < pList->NumBanks; i++)
      BANK_SelectAll(&pList->aBank[i]);
  }
  return BANK_GetSelectedRanges(pList.get(), -1, pImage);
}

struct ProgressScope {
  explicit ProgressScope(const char* sText) { OPS_BeginProgress(sText); }
  ~ProgressScope() { OPS_EndProgress(); }
};

// The result of an operation after its bank loop ended with LoopResult: 0 success, 1 cancelled,
// -1 failure (with the matching text). A loop that failed is a failure even when nothing was
// reported on the way.
int _Outcome(int LoopResult, const char* sFailed, const char* sCancelled, const char* sDone) {
  if (_ErrorPending() || (LoopResult < 0 && !OPS_IsCancelled())) {
    APP_ErrorOut(sFailed);
    return -1;
  }
  if (OPS_IsCancelled()) {
    APP_LogOut(sCancelled);
    return 1;
  }
  if (sDone) APP_LogCompleted(sDone);
  return 0;
}

/*********************************************************************
 * Per-bank steps of blank check and read back
 */
int _BlankCheckStep(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST*, DataImage* pBankData,
                    const BANK_INFO*) {
  pHandle->OpCode = FLASH_OP_ERASE;
  APP_ProgressSetRange(_pProgress, 0, int(DATAIMAGE_GetNumBytes(pBankData)));
  uint32_t n = DATAIMAGE_GetNumRanges(pBankData), Start, Len;
  for (uint32_t i = 0; i < n && !OPS_IsCancelled(); i++) {
    DATAIMAGE_GetRange(pBankData, i, &Start, &Len);
    uint32_t Last = Start + Len - 1;
    char ac[128];
    UTIL_sprintf(ac, sizeof(ac), "Range %d/%d, 0x%X - 0x%X", int(i + 1), int(n), Start, Last);
    APP_ProgressSetText2(_pProgress, ac);
    if (!pBank->EmptyValueKnown) {
      APP_LogOutf("Blank check not available for range 0x%.8X - 0x%.8X - skipped.", Start, Last);
      continue;
    }
    uint32_t First = 0;
    uint8_t Value = 0;
    int b = _BlankCheck(Start, Last, pBank, pHandle, pBank->EmptyValue, &First, &Value, true);
    if (b == 0) {
      APP_ErrorOutf("Blank check failed @ addr 0x%.8X (Read: 0x%.2X, Expected: 0x%.2X)", First, Value,
                    pBank->EmptyValue * 0x01010101u);
    }
    if (b <= 0) return -1;
  }
  return 0;
}

int _ReadStep(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST* pReq, DataImage* pBankData,
              const BANK_INFO*) {
  pHandle->OpCode = FLASH_OP_READ;
  APP_ProgressSetRange(_pProgress, 0, int(DATAIMAGE_GetNumBytes(pBankData)));
  uint32_t n = DATAIMAGE_GetNumRanges(pBankData), Start, Len;
  for (uint32_t i = 0; i < n && !OPS_IsCancelled(); i++) {
    DATAIMAGE_GetRange(pBankData, i, &Start, &Len);
    char ac[128];
    UTIL_sprintf(ac, sizeof(ac), "Range %d/%d, 0x%X - 0x%X", int(i + 1), int(n), Start, Start + Len - 1);
    APP_ProgressSetText2(_pProgress, ac);
    if (OPS_ReadRange(pReq->pResult, pBank, pHandle, Start, Start + Len - 1) < 0) return -1;
  }
  return 0;
}

// What of pRanges lies outside every flash bank of the project (RAM, peripherals); null when
// out of memory.
ImagePtr _OutsideBanks(DataImage* pRanges) {
  ImagePtr Out(DATAIMAGE_Create());
  auto pList = _GetBanks();
  if (!Out || pList == nullptr) return ImagePtr();
  uint32_t Start, Len;
  for (uint32_t i = 0; DATAIMAGE_GetRange(pRanges, i, &Start, &Len); i++) {
    if (DATAIMAGE_AddData(Out.get(), Start, Len, nullptr) < 0) return ImagePtr();
  }
  for (int b = 0; b < pList->NumBanks; b++) {
    uint32_t First, Last;
    if (BANK_GetRange(pList.get(), b, &First, &Last) == 0 &&
        DATAIMAGE_DeleteRange(Out.get(), First, Last) < 0)
      return ImagePtr();
  }
  return Out;
}

// Reads the ranges of pOutside from the target's memory through the probe, with a warning
// that this is no flash; a range the target cannot read is an error. 0 or -1.
int _ReadOutsideBanks(DataImage* pOutside, DataImage* pResult) {
  const uint32_t PieceSize = 0x20000;
  std::vector<uint8_t> Buf;
  uint32_t Start, Len;
  for (uint32_t i = 0; DATAIMAGE_GetRange(pOutside, i, &Start, &Len) && !OPS_IsCancelled(); i++) {
    uint32_t Last = Start + Len - 1;
    char ac[160];
    UTIL_sprintf(ac, sizeof(ac),
                 "0x%.8X - 0x%.8X lies outside every flash bank: read from target memory, not flash", Start,
                 Last);
    APP_WarnOut(ac);
    for (uint64_t Addr = Start; Addr <= Last && !OPS_IsCancelled();) {
      uint32_t n = uint32_t(std::min<uint64_t>(PieceSize, uint64_t(Last) - Addr + 1));
      Buf.resize(n);
      if (_ReadPiece(pResult, uint32_t(Addr), n, Buf.data(), XRELAYARM_ReadMem) < 0) return -1;
      Addr += n;
    }
  }
  return 0;
}

// pOutside: ranges outside every bank, read after the banks (may be null).
DataImage* _ReadOp(DataImage* pRanges, DataImage* pResult, const char* sNotConnected,
                   DataImage* pOutside = nullptr) {
  ImagePtr Result(pResult);
  if (TARGET_Connect() != 0) {
    APP_ErrorOut(sNotConnected);
    return nullptr;
  }
  OPS_REQUEST Req{};
  Req.pResult = pResult;
  Req.FirstFailAddr = -1;
  int Loop;
  {
    ProgressScope Progress("Reading target memory ...");
    Loop = OPS_RunBanks(_ReadStep, &Req, pRanges, nullptr, true, true);
    if (Loop >= 0 && pOutside && DATAIMAGE_GetNumRanges(pOutside) && !OPS_IsCancelled() && !_ErrorPending()) {
      APP_ProgressSetRange(_pProgress, 0, int(DATAIMAGE_GetNumBytes(pOutside)));
      if (_ReadOutsideBanks(pOutside, pResult) < 0) Loop = -1;
    }
  }
  char ac[128];
  uint32_t NumBytes = DATAIMAGE_GetNumBytes(pResult), NumRanges = DATAIMAGE_GetNumRanges(pResult);
  UTIL_sprintf(ac, sizeof(ac), "Target memory read successfully. (%d bytes, %d range%s)", int(NumBytes),
               int(NumRanges), _Plural(NumRanges));
  APP_LogSetAmount(NumBytes);
  if (_Outcome(Loop, "Failed to read back target memory", "Read target memory canceled by user", ac) < 0)
    return nullptr;
  return Result.release();
}

int _EraseOp(bool Chip) {
  const char* sNoMem =
      Chip ? "Could not erase chip, out of memory" : "Could not erase sectors, out of memory";
  ImagePtr Ranges(DATAIMAGE_Create());
  if (!Ranges) {
    APP_ErrorOut(sNoMem);
    return -1;
  }
  if (TARGET_Connect() != 0) {
    APP_ErrorOut(Chip ? "Could not erase chip, not connected" : "Could not erase sectors, not connected");
    return -1;
  }
  if (_ErrorPending()) {
    APP_ErrorOut(Chip ? "Could not erase chip" : "Could not erase sectors");
    return -1;
  }
  int Total = 0;
  int n = _BankRanges(Ranges.get(), Chip, &Total);
  if (n < 0) {
    APP_ErrorOut(sNoMem);
    return -1;
  }
  _LogRanges(Ranges.get(), n, Total, !Chip);
  PROJECT_PERFORMANCE Perf{};
  PROJECT_GetPerformance(&Perf);
  OPS_REQUEST Req{};
  Req.pRanges = Ranges.get();
  Req.Erase = 1;
  Req.EraseType = Chip ? OPS_ERASE_CHIP : OPS_ERASE_SECTORS;
  Req.BlankCheckFirst =
      Chip ? Perf.PerfromBlankCheckPriorEraseChip : Perf.PerfromBlankCheckPriorEraseSelectedSectors;
  Req.FirstFailAddr = -1;
  int Loop;
  {
    ProgressScope Progress(Chip ? "Erasing chip ..." : "Erasing sectors ...");
    _SetIndicators(1, 80);
    Loop = OPS_RunBanks(OPS_BankStep, &Req, Ranges.get(), nullptr, true, true);
    _SetIndicators(0, 0);
  }
  APP_LogSetAmount(DATAIMAGE_GetNumBytes(Ranges.get()));
  return Chip ? _Outcome(Loop, "Failed to erase chip", "Erase chip canceled by user",
                         "Erase operation completed successfully")
              : _Outcome(Loop, "Failed to erase sectors", "Erase sectors canceled by user",
                         "Erase operation completed successfully");
}

// Programs (Program) and verifies (Verify) pData bank by bank under a progress dialog, with the
// probe's indicator blinking, as the project's performance settings say; programming leaves the
// sectors that already hold the data alone where the project's SkipUnchangedSectors says so, as
// production does. *pReq is the request as the banks left it. Bytes that no bank took (only
// possible while a bank is detected automatically, which skips the fit check) leave the board
// incomplete or not known to hold them: that is an error. Returns what OPS_RunBanks returned.
int _ProgramOrVerify(DataImage* pData, bool Program, bool Verify, OPS_REQUEST* pReq, OPS_FAILURE* pFailure) {
  PROJECT_PERFORMANCE Perf{};
  PROJECT_GetPerformance(&Perf);
  PROJECT_PRODUCTION Prod{};
  PROJECT_GetProduction(&Prod);
  *pReq = OPS_REQUEST{};
  pReq->pFailure = pFailure;
  pReq->pRanges = pReq->pData = pData;
  pReq->Program = Program;
  pReq->Verify = Verify;
  pReq->SkipUnchanged = Program && Prod.SkipUnchangedSectors;
  pReq->VerifyType = Perf.VerifyType == OPS_VERIFY_READBACK ? OPS_VERIFY_READBACK : OPS_VERIFY_CRC;
  pReq->FirstFailAddr = -1;
  uint32_t NumBytes = DATAIMAGE_GetNumBytes(pData);
  uint32_t Counted = 0;
  int Loop;
  {
    ProgressScope Progress(Program ? "Programming ..." : "Verifying target ...");
    _SetIndicators(1, Program ? 300 : 100);
    Loop = OPS_RunBanks(OPS_BankStep, pReq, pData, &Counted, true, true);
    _SetIndicators(0, 0);
  }
  APP_LogSetAmount(Counted);
  if (!_ErrorPending() && !OPS_IsCancelled() && NumBytes != Counted) {
    APP_ErrorOutf("%d bytes could not be %s.", int(NumBytes - Counted), Program ? "programmed" : "verified");
  }
  if (pReq->SkipUnchanged && !_ErrorPending() && !OPS_IsCancelled())
    APP_LogOutf("%d unchanged sector%s skipped", int(pReq->NumSkipped), _Plural(pReq->NumSkipped));
  return Loop;
}

int _ProgramOp(DataImage* pData, bool Verify, OPS_FAILURE* pFailure) {
  if (pData == nullptr) {
    APP_ErrorOut(Verify ? "Could not program and verify target, no data file opened"
                        : "Could not program target, no data file opened");
    return -1;
  }
  if (OPS_RefuseEmptyData(pData, Verify ? "program and verify target" : "program target") ||
      (Verify && PROJECT_CheckSettings(PROJECT_CHECK_VERIFY) != 0)) {
    return -1;
  }
  if (TARGET_Connect() != 0) {
    APP_ErrorOut(Verify ? "Could not program and verify target, not connected"
                        : "Could not program target, not connected");
    return -1;
  }
  if (OPS_CheckDataFits(pData) < 0) {
    if (!Verify) APP_ErrorOut("Could not program target");
    return -1;
  }
  OPS_REQUEST Req;
  int Loop = _ProgramOrVerify(pData, true, Verify, &Req, pFailure);
  if (!Verify)
    return _Outcome(Loop, "Failed to program target", "Programming canceled by user",
                    "Target programmed successfully");
  char ac[128];
  // The CRC is of what was verified: with sectors left alone it is not the data's.
  if (Req.VerifyType == OPS_VERIFY_CRC && Req.NumSkipped == 0) {
    UTIL_sprintf(ac, sizeof(ac), "Target programmed and verified successfully (CRC = 0x%.8X)", Req.TargetCRC);
  } else {
    UTIL_strcpy(ac, "Target programmed and verified successfully", sizeof(ac));
  }
  return _Outcome(Loop, "Failed to program and verify target", "Programming canceled by user", ac);
}

int _VerifyOp(DataImage* pData, OPS_FAILURE* pFailure) {
  if (pData == nullptr) {
    APP_ErrorOut("Could not verify target, no data file opened to verify");
    return -1;
  }
  if (OPS_RefuseEmptyData(pData, "verify target") || PROJECT_CheckSettings(PROJECT_CHECK_VERIFY) != 0)
    return -1;
  if (TARGET_Connect() != 0) {
    APP_ErrorOut("Could not verify target, not connected");
    return -1;
  }
  uint32_t NumRanges = DATAIMAGE_GetNumRanges(pData), Start, Len;
  std::string s;
  char ac[128];
  UTIL_sprintf(ac, sizeof(ac), "%d bytes, %d range%s", int(DATAIMAGE_GetNumBytes(pData)), int(NumRanges),
               _Plural(NumRanges));
  s = ac;
  for (uint32_t i = 0; DATAIMAGE_GetRange(pData, i, &Start, &Len); i++) {
    UTIL_sprintf(ac, sizeof(ac), ", 0x%X - 0x%X", Start, Start + Len - 1);
    s += ac;
  }
  APP_LogOut(s.c_str());
  if (OPS_CheckDataFits(pData) < 0) return -1;
  OPS_REQUEST Req;
  int Loop = _ProgramOrVerify(pData, false, true, &Req, pFailure);
  return _Outcome(Loop, "Failed to verify target", "Verify canceled by user", "Target verified successfully");
}

/*********************************************************************
 * Jobs
 */
int (*_pfAskReadRange)(uint32_t* pFirst, uint32_t* pLast);

void _CheckBlankJob(JobContext* pContext) {
  pContext->Result = OPS_BlankCheck() < 0 ? -1 : 0;
}

uint32_t _JobValue(const JobContext* pContext, uint32_t Default) {
  return pContext->pParams ? *static_cast<const uint32_t*>(pContext->pParams) : Default;
}

void _EraseJob(JobContext* pContext) {
  int r;
  if (_JobValue(pContext, APP_ERASE_SELECTED_SECTORS) == APP_ERASE_CHIP) {
    if (!OPS_AreAllSectorsSelected() &&
        APP_MsgBox("This operation will also erase not selected sectors.\nDo you really want to erase chip?",
                   "Yes", "No", 0, APP_ICON_QUESTION, 1) != 0) {
      pContext->Result = 0;
      return;
    }
    r = OPS_EraseChip();
  } else {
    r = OPS_EraseSectors();
  }
  pContext->Result = r < 0 ? -1 : 0;
}

void _ProgramJob(JobContext* pContext) {
  auto p = static_cast<const APP_PROGRAM_PARAMS*>(pContext->pParams);
  DataImage* pImage = p ? p->pImage : nullptr;
  int r = (p && p->Verify) ? OPS_ProgramVerify(pImage) : OPS_Program(pImage);
  pContext->Result = r < 0 ? -1 : 0;
}

void _VerifyJob(JobContext* pContext) {
  auto p = static_cast<const APP_IMAGE_PARAMS*>(pContext->pParams);
  pContext->Result = OPS_Verify(p ? p->pImage : nullptr) < 0 ? -1 : 0;
}

void _ReadJob(JobContext* pContext) {
  uint32_t Kind = _JobValue(pContext, APP_READ_SELECTED_SECTORS);
  uint32_t First = 0, Last = 0;
  if (Kind == APP_READ_RANGE && (_pfAskReadRange == nullptr || _pfAskReadRange(&First, &Last) != 0)) {
    pContext->Result = 0;
    return;
  }
  pContext->Result = OPS_ReadToWindow(int(Kind), First, Last);
}

} // namespace

/*********************************************************************
 * Sector runs
 */
int OPS_AddRun(SECTOR_RUN_LIST* pList, uint32_t FirstSector, uint32_t Addr, uint32_t SectorSize,
               uint32_t NumSectors) {
  if (pList->NumRuns) {
    SECTOR_RUN& Last = pList->paRun[pList->NumRuns - 1];
    if (Last.SectorSize == SectorSize &&
        uint64_t(Last.Addr) + uint64_t(Last.SectorSize) * Last.NumSectors == Addr &&
        Last.FirstSector + Last.NumSectors == FirstSector) {
      Last.NumSectors += NumSectors;
      return 0;
    }
  }
  if (pList->NumRuns == pList->Capacity) {
    uint32_t Cap = pList->Capacity + 256;
    void* p = SYS_MEM_Realloc(pList->paRun, Cap * sizeof(SECTOR_RUN));
    if (p == nullptr) return -1;
    pList->paRun = static_cast<SECTOR_RUN*>(p);
    pList->Capacity = Cap;
  }
  pList->paRun[pList->NumRuns++] = SECTOR_RUN{FirstSector, Addr, SectorSize, NumSectors, 0};
  return 0;
}

void OPS_NoteFailure(OPS_FAILURE* pFailure, int Code, int64_t Addr, const char* sText) {
  if (pFailure == nullptr || pFailure->Code != 0 || !pFailure->Text.empty()) return;
  pFailure->Code = Code;
  pFailure->Addr = Addr;
  pFailure->Text = sText ? sText : "";
}

uint64_t OPS_GetRunBytes(const SECTOR_RUN_LIST* pList) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < pList->NumRuns; i++)
    n += uint64_t(pList->paRun[i].SectorSize) * pList->paRun[i].NumSectors;
  return n;
}

void OPS_FreeRuns(SECTOR_RUN_LIST* pList) {
  SYS_MEM_Free(pList->paRun);
  *pList = SECTOR_RUN_LIST{};
}

/*********************************************************************
 * Bank loop and per-bank step
 */
namespace {
// One pass of the step over the enabled banks that hold some of the ranges.
int _RunBanks(OPS_BANK_STEP_FUNC* pfStep, OPS_REQUEST* pReq, DataImage* pRanges, uint32_t* pCounter,
              bool DetermineLayout, bool PrepareRestore) {
  auto pList = _GetBanks();
  if (pList == nullptr) return -1;
  if (BANK_CheckOverlap(pList.get()) > 0) return -1;
  PROJECT_PERFORMANCE Perf{};
  PROJECT_GetPerformance(&Perf);
  PROJECT_CPU Cpu{};
  PROJECT_GetCPU(&Cpu);
  for (int i = 0; i < pList->NumBanks; i++) {
    if (_ErrorPending() || OPS_IsCancelled()) return -1;
    const BANK_INFO& Info = pList->aBank[i];
    if (Info.Disabled) {
      APP_LogOutf("\x1b[2;33mWARNING: Flash bank %d disabled, skipped.\x1b[0m", i);
      continue;
    }
    uint32_t First = 0, Last = 0;
    bool HasRange = BANK_GetRange(pList.get(), i, &First, &Last) == 0;
    if (pRanges && (!HasRange || !DATAIMAGE_IntersectsRange(pRanges, First, Last))) continue;
    uint32_t Size = uint32_t(std::min<uint64_t>(BANK_GetSize(pList.get(), i), 0xFFFFFFFFu));
    FlashBank Bank;
    int r = _OpenBank(&Bank, Info, i, Cpu.Device, Size, DetermineLayout);
    if (r < 0) return r;
    ImagePtr BankData;
    if (pRanges) {
      ImagePtr Mask(DATAIMAGE_Create());
      BankData.reset(DATAIMAGE_Create());
      if (!Mask || !BankData ||
          MCUDB_LAYOUT_AddRanges(Bank.aRegion, 1, Bank.BaseAddr, nullptr, 0, Mask.get()) < 0 ||
          DATAIMAGE_MergeMasked(BankData.get(), pRanges, Mask.get()) < 0) {
        APP_ErrorOut("Insufficient memory!");
        _CloseBank(&Bank);
        return -1;
      }
      if (DATAIMAGE_GetNumRanges(BankData.get()) == 0) {
        _CloseBank(&Bank);
        continue;
      }
    }
    uint32_t NumBytes = BankData ? DATAIMAGE_GetNumBytes(BankData.get()) : 0;
    FlashModuleHandle Handle{};
    Handle.NoSaveRegs = 1;
    Handle.NoSaveRAM = 1;
    Handle.ProgramBlank = Perf.DisableSkipBlankDataOnProgram;
    Handle.BankAddr = Bank.BaseAddr;
    Handle.BankSize = Bank.Size;
    if (PrepareRestore) {
      bool Prepared = _PrepareBank(&Handle, &Bank, NumBytes) == 0;
      r = Prepared ? pfStep(&Handle, &Bank, pReq, BankData.get(), &Info) : -1;
      // A prepared bank that is not given back (RAM, registers, the flash locked again) fails
      // the operation: the module says why; a module that does not gets a line of its own. After
      // a failed prepare there is nothing to give back, and its failure has been told.
      int Errors = APP_GetErrorCount();
      if (_RestoreBank(&Handle, &Bank) < 0 && Prepared) {
        if (APP_GetErrorCount() == Errors) {
          APP_ErrorOutf("Failed to restore the target after flash bank %d @ 0x%.8X", i, Bank.BaseAddr);
        }
        if (r >= 0) r = -1;
      }
    } else {
      r = pfStep(&Handle, &Bank, pReq, BankData.get(), &Info);
    }
    if (r >= 0 && pCounter) *pCounter += NumBytes;
    BankData.reset();
    _CloseBank(&Bank);
    if (r < 0) return r;
  }
  return 0;
}

/*
 * An erase may clear more than the sectors it is given, even another bank (the chip erase of
 * one bank clears another as well): every bank is erased before any is programmed, so that no
 * bank is changed once it was programmed and verified. The counter counts the second pass only.
 */
int _RunBanksErasingFirst(OPS_BANK_STEP_FUNC* pfStep, OPS_REQUEST* pReq, DataImage* pRanges,
                          uint32_t* pCounter, bool DetermineLayout, bool PrepareRestore) {
  uint8_t Program = pReq->Program, Verify = pReq->Verify;
  pReq->Program = pReq->Verify = 0;
  // The second pass of the bank step verifies every sector with data in full: what the erase left
  // in them is found there. Not where unchanged sectors are left alone: that pass compares them
  // with the data instead of verifying them, and the erase is checked on its own as it was.
  pReq->VerifyFollows = Verify && pfStep == OPS_BankStep && !pReq->SkipUnchanged;
  int r = _RunBanks(pfStep, pReq, pRanges, nullptr, DetermineLayout, PrepareRestore);
  pReq->VerifyFollows = 0;
  pReq->Program = Program;
  pReq->Verify = Verify;
  if (r < 0) return r;
  pReq->Erase = 0;
  r = _RunBanks(pfStep, pReq, pRanges, pCounter, DetermineLayout, PrepareRestore);
  pReq->Erase = 1;
  return r;
}
} // namespace

// The supply is checked around the loop besides the voltage monitor's polling: a cycle may be
// over before the monitor looks, and a board flashed outside the window is no good board.
int OPS_RunBanks(OPS_BANK_STEP_FUNC* pfStep, OPS_REQUEST* pReq, DataImage* pRanges, uint32_t* pCounter,
                 bool DetermineLayout, bool PrepareRestore) {
  if (PROJDEV_CheckFlashBanks(pRanges) < 0) return -1; // before any bank is touched
  if (TARGET_CheckVoltage() < 0) return -1;
  int r = pReq && pReq->Erase && (pReq->Program || pReq->Verify)
              ? _RunBanksErasingFirst(pfStep, pReq, pRanges, pCounter, DetermineLayout, PrepareRestore)
              : _RunBanks(pfStep, pReq, pRanges, pCounter, DetermineLayout, PrepareRestore);
  if (TARGET_CheckVoltage() < 0 && r >= 0) r = -1;
  return r;
}

bool OPS_RefuseEmptyData(DataImage* pData, const char* sWhat) {
  if (pData == nullptr) return false;
  char acFlaw[640];
  if (DATAIMAGE_GetFlaw(pData, acFlaw, sizeof(acFlaw))) { // a file cut short, an ELF file of another machine
    APP_ErrorOutf("Could not %s, %s", sWhat, acFlaw);
    return true;
  }
  if (DATAIMAGE_GetNumBytes(pData) != 0) return false;
  char acPath[512];
  if (DATAJOBS_GetImagePath(pData, acPath, sizeof(acPath)) == 0) {
    APP_ErrorOutf("Could not %s, data file [%s] holds no data", sWhat, acPath);
  } else {
    APP_ErrorOutf("Could not %s, the data holds no bytes", sWhat);
  }
  return true;
}

int OPS_DetermineDirtyRuns(FlashBank* pBank, DataImage* pBankData, SECTOR_RUN_LIST* pList,
                           uint64_t* pNumBytes) {
  APP_LogOut("Start of determining dirty areas in flash cache");
  PLAN Plan;
  if (_MakePlan(PLAN_INPUT{_PlanBank(pBank), _RangesOf(pBankData), {}, {}, {}}, &Plan) < 0 ||
      _ToList(Plan.aDirty, pList) < 0)
    return -1;
  if (pNumBytes) *pNumBytes = OPS_GetRunBytes(pList);
  APP_LogOut("End of determining dirty areas");
  return 0;
}

/*
 * The plan is made before the step says anything of programming, from the bank data alone as far
 * as it can be; whatever it needs to know of the target is looked at and asked for once the
 * step is under way, before anything is erased.
 */
int OPS_BankStep(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST* pReq, DataImage* pBankData,
                 const BANK_INFO* pBankInfo) {
  PLAN_INPUT In{_PlanBank(pBank), _RangesOf(pBankData), {}, {}, {}};
  In.Req = PLAN_REQUEST{.Erase = pReq->Erase != 0,
                        .Program = pReq->Program != 0,
                        .Verify = pReq->Verify != 0,
                        .Chip = pReq->EraseType == OPS_ERASE_CHIP,
                        .BlankCheckFirst = pReq->BlankCheckFirst != 0,
                        .VerifyFollows = pReq->VerifyFollows != 0};
  // Nothing can be found to hold the data where no empty value fills the gaps between it.
  bool Compare = pReq->SkipUnchanged && pReq->pData && pBank->EmptyValueKnown && pBank->pModule;
  if (pReq->Erase || Compare) {
    ImagePtr Cleared(DATAIMAGE_Create());
    if (!Cleared) {
      APP_ErrorOut("Insufficient memory!");
      return -1;
    }
    _GetEraseInfo(pBankInfo, pBank->BaseAddr, &In.Bank.EraseUnit, Cleared.get());
    if (pReq->Erase) {
      In.Bank.aChipAlsoClears = _RangesOf(Cleared.get());
      In.aGiven = _RangesOf(pReq->pRanges);
    }
  }
  if (Compare && _FindUnchanged(pHandle, pBank, pReq, pBankData, &In) < 0) return -1;
  PLAN Plan;
  bool Planned = _MakePlan(In, &Plan) == 0;
  // A bank that holds all its data already is not worked on: nothing is erased, programmed or said.
  if (Planned && Plan.aDirty.empty() && !Plan.aSkipped.empty()) return 0;
  APP_LogOut("Start of determining dirty areas in flash cache");
  RunsGuard Program, Verify;
  if (!Planned || _ToList(Plan.aProgram, &Program.List) < 0 || _ToList(Plan.aVerify, &Verify.List) < 0)
    return -1;
  APP_LogOut("End of determining dirty areas");
  APP_FlashProgressBegin(_pProgress, "Start of flash programming.");
  FLASH_LogCPUSpeed(pBank, pHandle);
  const char* sFailed = nullptr;
  int r = 0;
  if (pReq->Erase) {
    r = _SettlePlan(pHandle, pBank, pReq, &In, &Plan);
    if (r == 0) r = _EraseAsPlanned(pBank, pHandle, Plan, pReq->EraseType, pReq->pFailure);
    if (r == 0 && !OPS_IsCancelled()) r = _CheckErased(pBank, pHandle, Plan.aCheck, pReq->pFailure);
    if (r < 0) sFailed = "Erase failed";
  }
  if (r >= 0 && pReq->Program && !OPS_IsCancelled()) {
    r = OPS_ProgramRuns(pReq->pData, pReq, pHandle, pBank, &Program.List);
    if (r < 0) sFailed = "Program failed";
  }
  if (r >= 0 && pReq->Verify && !OPS_IsCancelled()) {
    r = OPS_VerifyRuns(pReq, pReq->pData, pHandle, pBank, &Verify.List, pReq->VerifyType);
    if (r < 0) sFailed = "Verify failed";
  }
  APP_FlashProgressEnd("Finished verifying flash memory.");
  // A module stops at the user's cancel with a failure result but no error of its own: that is
  // the cancel, which the operation reports as such, not a failed step.
  if (sFailed && OPS_IsCancelled() && !_ErrorPending()) sFailed = nullptr;
  if (sFailed) {
    APP_ErrorOut(sFailed);
    APP_ProgressDone(_pProgress);
  }
  return r;
}

int OPS_EraseRuns(FlashBank* pBank, FlashModuleHandle* pHandle, SECTOR_RUN_LIST* pList, int EraseType,
                  bool BlankCheckFirst) {
  std::vector<PLAN_RANGE> aRange;
  for (uint32_t i = 0; i < pList->NumRuns; i++) {
    const SECTOR_RUN& Run = pList->paRun[i];
    if (Run.NumSectors && Run.SectorSize)
      aRange.push_back(
          {Run.Addr, uint32_t(uint64_t(Run.Addr) + uint64_t(Run.SectorSize) * Run.NumSectors - 1)});
  }
  PLAN_INPUT In{_PlanBank(pBank), aRange, aRange, {}, {}};
  In.Req.Erase = true;
  In.Req.Chip = EraseType == OPS_ERASE_CHIP;
  In.Req.BlankCheckFirst = BlankCheckFirst;
  PLAN Plan;
  if (_MakePlan(In, &Plan) < 0) return -1;
  return _EraseAsPlanned(pBank, pHandle, Plan, EraseType, nullptr);
}

bool OPS_BlankCheckRange(uint32_t Addr, uint32_t* pFirstNonBlank, FlashBank* pBank,
                         FlashModuleHandle* pHandle, uint32_t LastAddr, uint8_t EmptyValue, uint8_t* pValue,
                         bool AdvanceProgress) {
  return _BlankCheck(Addr, LastAddr, pBank, pHandle, EmptyValue, pFirstNonBlank, pValue, AdvanceProgress) ==
         1;
}

int OPS_ProgramRuns(DataImage* pData, OPS_REQUEST* pReq, FlashModuleHandle* pHandle, FlashBank* pBank,
                    SECTOR_RUN_LIST* pList) {
  APP_LogOut("Start of flash programming");
  pHandle->OpCode = FLASH_OP_PROGRAM;
  APP_FlashProgressUpdate(0, 2, uint32_t(OPS_GetRunBytes(pList)));
  APP_FlashProgressText(2, "Programming target memory...", 0);
  uint32_t Piece = _ProgramPieceSize(_GetCPUClock());
  uint32_t BufSize = Piece;
  uint8_t* pBuf = static_cast<uint8_t*>(SYS_MEM_Alloc(BufSize, "OPS: Program buffer"));
  if (pBuf == nullptr) {
    _Fail(pReq->pFailure, OPS_FAIL_PROGRAM, -1, "Failed to allocate %d bytes of memory", int(BufSize));
    return -1;
  }
  int r = 0;
  uint64_t Done = 0;
  char acSize[32];
  for (uint32_t i = 0; i < pList->NumRuns && r == 0 && !OPS_IsCancelled(); i++) {
    const SECTOR_RUN& Run = pList->paRun[i];
    uint32_t Per = _SectorsPerPiece(Piece, Run.SectorSize);
    if (uint64_t(Per) * Run.SectorSize > BufSize) {
      uint32_t Need = (Per * Run.SectorSize + 1023u) & ~1023u;
      void* p = SYS_MEM_Realloc(pBuf, Need);
      if (p == nullptr) {
        _Fail(pReq->pFailure, OPS_FAIL_PROGRAM, Run.Addr, "Failed to allocate %d bytes of memory", int(Need));
        r = -3;
        break;
      }
      pBuf = static_cast<uint8_t*>(p);
      BufSize = Need;
    }
    for (uint32_t k = 0; k < Run.NumSectors && !OPS_IsCancelled(); k += Per) {
      uint32_t Count = std::min(Per, Run.NumSectors - k);
      uint32_t Addr = Run.Addr + k * Run.SectorSize;
      uint32_t NumBytes = Count * Run.SectorSize;
      DATAIMAGE_Read(pData, Addr, NumBytes, pBuf, pBank->EmptyValue);
      _SizeText(acSize, sizeof(acSize), NumBytes);
      APP_LogOutf("Programming range 0x%.8X - 0x%.8X (%3d Sector%s, %s)", Addr, Addr + NumBytes - 1,
                  int(Count), _Plural(Count), acSize);
      FLASH_PROG_REQUEST Req{Run.FirstSector + k, pBuf, Count};
      if (pBank->pModule->Program(pHandle, &Req) < 0) {
        OPS_NoteFailure(pReq->pFailure, OPS_FAIL_PROGRAM, Addr);
        r = -3;
        break;
      }
      Done += NumBytes;
      APP_FlashProgressText(2, nullptr, NumBytes);
    }
  }
  SYS_MEM_Free(pBuf);
  APP_LogOut("End of flash programming");
  pReq->BytesProgrammed += int32_t(Done);
  if (r == 0 && Done) {
    char acHead[128];
    UTIL_sprintf(acHead, sizeof(acHead), "Flash programming performed for %d range%s (%d byte%s)",
                 int(pList->NumRuns), _Plural(pList->NumRuns), int(Done), _Plural(Done));
    APP_LogBegin(acHead);
    for (uint32_t i = 0; i < pList->NumRuns; i++) {
      const SECTOR_RUN& Run = pList->paRun[i];
      uint32_t NumBytes = Run.NumSectors * Run.SectorSize;
      _SizeText(acSize, sizeof(acSize), NumBytes);
      APP_LogOutf("0x%.4X - 0x%.4X (%3d Sector%s, %s)", Run.Addr, Run.Addr + NumBytes - 1,
                  int(Run.NumSectors), _Plural(Run.NumSectors), acSize);
    }
    APP_LogEnd(nullptr);
  }
  return r;
}

int OPS_VerifyRuns(OPS_REQUEST* pReq, DataImage* pData, FlashModuleHandle* pHandle, FlashBank* pBank,
                   SECTOR_RUN_LIST* pList, int VerifyType) {
  APP_LogOut("Start of verifying flash");
  pHandle->OpCode = FLASH_OP_VERIFY;
  APP_FlashProgressUpdate(0, 3, uint32_t(OPS_GetRunBytes(pList)));
  APP_FlashProgressText(3, "Verifying target memory...", 0);
  for (uint32_t i = 0; i < pList->NumRuns && !OPS_IsCancelled(); i++) {
    const SECTOR_RUN& Run = pList->paRun[i];
    if (_VerifyRange(pReq, pData, pHandle, pBank, Run.Addr, Run.SectorSize * Run.NumSectors, VerifyType) <
        0) {
      return -1;
    }
  }
  if (pReq->TargetCRC != pReq->ExpectedCRC) {
    // -1: the read-back did not find the difference that the CRC showed.
    int64_t At = pReq->FirstFailAddr == -1 ? -1 : int64_t(uint32_t(pReq->FirstFailAddr));
    if (VerifyType == OPS_VERIFY_CRC) {
      _Fail(pReq->pFailure, OPS_FAIL_MISMATCH, At,
            "Verification failed @ address 0x%.8X (CRC: 0x%.8X, Expected: 0x%.8X)", uint32_t(At),
            pReq->TargetCRC, pReq->ExpectedCRC);
    } else {
      _Fail(pReq->pFailure, OPS_FAIL_MISMATCH, At, "Verification failed @ address 0x%.8X", uint32_t(At));
    }
    return -1;
  }
  APP_LogOut("End of verifying flash");
  return 0;
}

int OPS_ReadRange(DataImage* pResult, FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t First,
                  uint32_t Last) {
  uint64_t Addr = First & ~3u;
  uint64_t End = uint64_t(Last | 3u);
  std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[0x20000]);
  if (!pBuf) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  while (Addr <= End && !OPS_IsCancelled()) {
    if (pBank->EmptyValueKnown) {
      uint32_t NonBlank = uint32_t(Addr);
      uint8_t Value;
      int b = _BlankCheck(uint32_t(Addr), uint32_t(End), pBank, pHandle, pBank->EmptyValue, &NonBlank, &Value,
                          true);
      if (b < 0) return -1;
      if (b == 1) {
        if (DATAIMAGE_Fill(pResult, uint32_t(Addr), uint32_t(End + 1 - Addr), pBank->EmptyValue) < 0)
          return -1;
        return 0;
      }
      if (b == 0 && NonBlank > Addr) {
        if (DATAIMAGE_Fill(pResult, uint32_t(Addr), uint32_t(NonBlank - Addr), pBank->EmptyValue) < 0)
          return -1;
        Addr = NonBlank;
      }
    }
    uint32_t n = uint32_t(std::min<uint64_t>(0x20000, End + 1 - Addr));
    if (Addr + n - 1 < End && ((Addr + n) & 3) != 0 && n > ((Addr + n) & 3)) n -= uint32_t((Addr + n) & 3);
    auto Read = [&](uint32_t a, uint32_t Len, void* p) { return _ReadTarget(pBank, pHandle, a, Len, p); };
    if (_ReadPiece(pResult, uint32_t(Addr), n, pBuf.get(), Read) < 0) return -1;
    Addr += n;
  }
  return 0;
}

int OPS_CheckDataFits(DataImage* pData) {
  if (PROJDEV_CheckFlashBanks(pData) < 0) return -1; // a device or bank that cannot be worked on
  APP_LogBegin("Checking if selected data fits into selected flash sectors.");
  int r = 0;
  auto pList = _GetBanks();
  bool AutoDetect = false;
  for (int i = 0; pList && i < pList->NumBanks; i++) {
    if (!pList->aBank[i].Disabled && !pList->aBank[i].IsInternal && pList->aBank[i].AutoDetect)
      AutoDetect = true;
  }
  ImagePtr Sel(DATAIMAGE_Create());
  if (pList && !AutoDetect) {
    if (!Sel || BANK_GetSelectedRanges(pList.get(), -1, Sel.get()) < 0) {
      APP_ErrorOut("Insufficient memory!");
      r = -1;
    } else {
      int Idx = DATAIMAGE_FindUncontained(Sel.get(), pData, 0);
      if (Idx >= 0) {
        uint32_t Start = 0, Len = 0, SelStart = 0, SelLen = 0;
        DATAIMAGE_GetRange(pData, uint32_t(Idx), &Start, &Len);
        char acText[256];
        UTIL_sprintf(acText, sizeof(acText),
                     "Selected Data (0x%X - 0x%X) does not fit into selected flash sectors.", Start,
                     Start + Len - 1);
        bool HasSel = DATAIMAGE_GetRange(Sel.get(), 0, &SelStart, &SelLen) != nullptr;
        int64_t d = int64_t(SelStart) - int64_t(DATAIMAGE_GetStartAddr(pData) & ~3u);
        bool Helps = HasSel && d != 0 && d >= INT32_MIN && d <= INT32_MAX &&
                     DATAIMAGE_FindUncontained(Sel.get(), pData, int32_t(d)) < 0;
        if (Helps) {
          APP_LogOut(acText);
          const char* sSign = d < 0 ? "-" : "";
          uint32_t Mag = uint32_t(d < 0 ? -d : d);
          char acAsk[512];
          UTIL_sprintf(acAsk, sizeof(acAsk),
                       "%s\nRelocating it by %s0x%X bytes would fix this problem.\nDo you want to relocate?",
                       acText, sSign, Mag);
          if (APP_MsgBox(acAsk, "Yes", "No", 1, APP_ICON_QUESTION, 1) == 0) {
            int rr = (pData == DATAJOBS_GetCurImage()) ? DATAJOBS_Relocate(int32_t(d))
                                                       : DATAIMAGE_Relocate(pData, int32_t(d));
            if (rr == 0) {
              APP_LogOutf("Program relocated for programming by %s0x%X bytes", sSign, Mag);
            } else {
              r = -1;
            }
          } else {
            // Where the data lies and how a binary file is given its address.
            APP_ErrorOutf("Programming cannot be done without relocation of selected data.\n"
                          "The data lies at 0x%X - 0x%X, the selected flash sectors begin at 0x%X; "
                          "a binary file is placed by its start address: -open<FILENAME>,0x%X",
                          DATAIMAGE_GetStartAddr(pData), DATAIMAGE_GetEndAddr(pData), SelStart, SelStart);
            r = -1;
          }
        } else {
          APP_ErrorOut(acText);
          r = -1;
        }
      }
    }
  }
  APP_LogEnd(nullptr);
  return r;
}

/*********************************************************************
 * The operations
 */
int OPS_BlankCheck(void) {
  APP_LogBegin("Blank checking target ...");
  int r = -1;
  ImagePtr Ranges(DATAIMAGE_Create());
  if (!Ranges) {
    APP_ErrorOut("Could not check blank, out of memory");
  } else if (TARGET_Connect() != 0) {
    APP_ErrorOut("Could not check blank, not connected");
  } else {
    int Total = 0;
    int n = _BankRanges(Ranges.get(), false, &Total);
    if (n < 0) {
      APP_ErrorOut("Could not check blank, out of memory");
    } else {
      _LogRanges(Ranges.get(), n, Total, true);
      OPS_REQUEST Req{};
      Req.pRanges = Ranges.get();
      Req.FirstFailAddr = -1;
      int Loop;
      {
        ProgressScope Progress("Blank checking ...");
        Loop = OPS_RunBanks(_BlankCheckStep, &Req, Ranges.get(), nullptr, true, true);
      }
      APP_LogSetAmount(DATAIMAGE_GetNumBytes(Ranges.get()));
      r = _Outcome(Loop, "Failed to check blank target", "Blank check canceled by user", "Target is blank");
    }
  }
  APP_LogEnd(nullptr);
  return r;
}

int OPS_EraseSectors(void) {
  APP_LogBegin("Erasing selected sectors ...");
  int r = _EraseOp(false);
  APP_LogEnd(nullptr);
  return r;
}

int OPS_EraseChip(void) {
  APP_LogBegin("Erasing chip ...");
  int r = _EraseOp(true);
  APP_LogEnd(nullptr);
  return r;
}

namespace {
void _BeginProgramOp(const char* sFormat, DataImage* pData) {
  uint32_t NumBytes = pData ? DATAIMAGE_GetNumBytes(pData) : 0,
           NumRanges = pData ? DATAIMAGE_GetNumRanges(pData) : 0;
  char ac[256];
  UTIL_sprintf(ac, sizeof(ac), sFormat, int(NumBytes), int(NumRanges), _Plural(NumRanges));
  APP_LogBegin(ac);
}
} // namespace

namespace {
// A run with the record of its board when the project keeps records: a store that cannot be reached
// leaves the target alone, a record the store did not take fails the run.
// Op takes the run's failure and fills it where it knows more than the errors it reports.
template <typename OP> int _Recorded(const char* sOperation, DataImage* pData, OP Op) {
  PRODUCTION_RECORD Record;
  OPS_FAILURE Failure;
  int r = PRODUCTION_RecordBegin(&Record, sOperation) != 0 ? -1 : Op(&Failure);
  if (PRODUCTION_RecordEnd(&Record, r, pData, &Failure) != 0) r = -1;
  APP_LogEnd(nullptr);
  return r;
}
} // namespace

int OPS_Program(DataImage* pData) {
  _BeginProgramOp("Programming target (%d bytes, %d range%s) ...", pData);
  return _Recorded("program", pData,
                   [&](OPS_FAILURE* pFailure) { return _ProgramOp(pData, false, pFailure); });
}

int OPS_ProgramVerify(DataImage* pData) {
  _BeginProgramOp("Programming and verifying target (%d bytes, %d range%s) ...", pData);
  return _Recorded("program and verify", pData,
                   [&](OPS_FAILURE* pFailure) { return _ProgramOp(pData, true, pFailure); });
}

int OPS_Verify(DataImage* pData) {
  APP_LogBegin("Verifying target ...");
  return _Recorded("verify", pData, [&](OPS_FAILURE* pFailure) { return _VerifyOp(pData, pFailure); });
}

DataImage* OPS_ReadBack(uint32_t First, uint32_t Last) {
  char ac[128];
  UTIL_sprintf(ac, sizeof(ac), "Reading target memory (0x%.8X - 0x%.8X) ...", First, Last);
  APP_LogBegin(ac);
  DataImage* pResult = nullptr;
  ImagePtr Ranges(DATAIMAGE_Create());
  DataImage* pOut = DATAIMAGE_Create();
  if (Last < First) {
    DATAIMAGE_Delete(pOut);
    char acText[128];
    DATAFILE_FormatInvalidRange(acText, sizeof(acText), First, Last);
    APP_ErrorOut(acText);
  } else if (!Ranges || pOut == nullptr) { // NOLINT(bugprone-branch-clone): each step may run out of memory
    DATAIMAGE_Delete(pOut);
    APP_ErrorOut("Could not read target memory, out of memory");
  } else if (DATAIMAGE_AddData(Ranges.get(), First, uint32_t(uint64_t(Last) - First + 1), nullptr) < 0) {
    DATAIMAGE_Delete(pOut);
    APP_ErrorOut("Could not read target memory, out of memory");
  } else if (ImagePtr Outside = _OutsideBanks(Ranges.get()); !Outside) {
    DATAIMAGE_Delete(pOut);
    APP_ErrorOut("Could not read target memory, out of memory");
  } else {
    // What the user asked for is read, flash or not.
    pResult = _ReadOp(Ranges.get(), pOut, "Could not read target memory, not connected", Outside.get());
  }
  APP_LogEnd(nullptr);
  return pResult;
}

namespace {
DataImage* _ReadBanks(bool Whole) {
  DataImage* pResult = nullptr;
  ImagePtr Ranges(DATAIMAGE_Create());
  DataImage* pOut = DATAIMAGE_Create();
  int Total = 0, n = -1;
  if (Ranges && pOut) n = _BankRanges(Ranges.get(), Whole, &Total);
  if (n < 0) {
    DATAIMAGE_Delete(pOut);
    APP_ErrorOut("Could not read target memory, out of memory");
  } else {
    _LogRanges(Ranges.get(), n, Total, !Whole);
    pResult = _ReadOp(Ranges.get(), pOut, "Could not read target memory, not connected");
  }
  return pResult;
}
} // namespace

DataImage* OPS_ReadSelectedSectors(void) {
  APP_LogBegin("Reading selected sectors ...");
  DataImage* p = _ReadBanks(false);
  APP_LogEnd(nullptr);
  return p;
}

DataImage* OPS_ReadChip(void) {
  APP_LogBegin("Reading entire flash chip ...");
  DataImage* p = _ReadBanks(true);
  APP_LogEnd(nullptr);
  return p;
}

int OPS_ReadToWindow(int Kind, uint32_t First, uint32_t Last) {
  DataImage* p;
  char acTitle[128];
  if (Kind == 0) {
    p = OPS_ReadSelectedSectors();
    UTIL_strcpy(acTitle, "Target memory (Selected sectors)", sizeof(acTitle));
  } else if (Kind == 1) {
    p = OPS_ReadChip();
    UTIL_strcpy(acTitle, "Target memory (Entire flash chip)", sizeof(acTitle));
  } else {
    p = OPS_ReadBack(First, Last);
    UTIL_sprintf(acTitle, sizeof(acTitle), "Target memory (0x%X - 0x%X)", First, Last);
  }
  if (p == nullptr) return -1;
  return DATAJOBS_AddImageWindow(p, acTitle, nullptr) < 0 ? -1 : 0;
}

bool OPS_AreAllSectorsSelected(void) {
  auto pList = _GetBanks();
  if (pList == nullptr) return true;
  for (int i = 0; i < pList->NumBanks; i++) {
    int n = BANK_GetNumSectors(pList.get(), i);
    for (int s = 0; s < n; s++) {
      if (!BANK_IsSectorSelected(pList.get(), i, uint32_t(s))) return false;
    }
  }
  return true;
}

int OPS_OpenProjectBank(FlashBank* pBank, int BankIndex, bool DetermineLayout) {
  auto pList = _GetBanks();
  if (pList == nullptr || BankIndex < 0 || BankIndex >= pList->NumBanks) return -1;
  PROJECT_CPU Cpu{};
  PROJECT_GetCPU(&Cpu);
  return FLASH_OpenBank(pBank, pList->aBank[BankIndex], BankIndex, Cpu.Device, _GetTargetInfo(), 0,
                        DetermineLayout);
}

bool OPS_GetReadRangeProposal(uint32_t* pFirst, uint32_t* pLast) {
  auto pList = _GetBanks();
  if (pList == nullptr || pList->NumBanks < 1) return false;
  ImagePtr Sel(DATAIMAGE_Create());
  uint32_t Start, Len;
  if (Sel && BANK_GetSelectedRanges(pList.get(), -1, Sel.get()) > 0 &&
      DATAIMAGE_GetRange(Sel.get(), 0, &Start, &Len)) {
    *pFirst = Start;
    *pLast = Start + Len - 1;
    return true;
  }
  *pFirst = *pLast = pList->aBank[0].BaseAddr;
  return true;
}

void OPS_BeginProgress(const char* sText) {
  _pProgress = _TestProgressSet ? _pTestProgress : APP_ProgressCreate(sText, 0);
}
void OPS_EndProgress(void) {
  if (!_TestProgressSet) APP_ProgressDelete(&_pProgress);
  _pProgress = nullptr;
}
bool OPS_IsCancelled(void) {
  return APP_ProgressIsCancelled(_pProgress) == 1;
}

void OPS_SetReadRangeSource(int (*pfAsk)(uint32_t* pFirst, uint32_t* pLast)) {
  _pfAskReadRange = pfAsk;
}

void OPS_InstallJobs(void) {
  APP_SetJobHandler(JOB_CHECK_BLANK, _CheckBlankJob);
  APP_SetJobHandler(JOB_ERASE, _EraseJob);
  APP_SetJobHandler(JOB_PROGRAM, _ProgramJob);
  APP_SetJobHandler(JOB_VERIFY, _VerifyJob);
  APP_SetJobHandler(JOB_READ, _ReadJob);
  static const FLASH_HOOKS Hooks = {OPS_IsCancelled, _HookProgress, nullptr};
  FLASH_SetHooks(&Hooks);
}

void OPS_SetTestFuncs(const OPS_TEST_FUNCS* pFuncs) {
  _Funcs = pFuncs ? *pFuncs : OPS_TEST_FUNCS{};
}

void OPS_SetProgressForTest(APP_PROGRESS* p) {
  _pTestProgress = p;
  _TestProgressSet = p != nullptr;
  _pProgress = p;
}
