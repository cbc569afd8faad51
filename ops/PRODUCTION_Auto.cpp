/*
 * PRODUCTION_Auto - the production cycle, secure chip, the CFI query and the jobs of production.
 *
 * The cycle runs the bank loop of the flash operations with the per-bank programming step; with
 * the option SkipUnchangedSectors the step first compares the sectors on the target with the data
 * (by CRC on the target) and leaves those alone that already hold it.
 */
#include "ops/PRODUCTION.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Job.h"
#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "data/DATAIMAGE.h"
#include "flash/FLASH.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "ops/PRODUCTION_Record.h"
#include "ops/PRODUCTION_Serial.h"
#include "ops/OPS.h"
#include "ops/TARGET.h"
#include "ops/TARGET_Steps.h"

namespace {

constexpr XRELAYARM_INDICATOR_STATE _aStartState[2] = {{1, 0, 3, 0, 1}, {1, 0, 2, 1, 0}};
constexpr XRELAYARM_INDICATOR_STATE _SuccessState = {1, 0, 3, 1, 0};
constexpr XRELAYARM_INDICATOR_STATE _EndState = {1, 0, 2, 0, 1};
constexpr XRELAYARM_INDICATOR_STATE _BusyIndicator = {1, 0, 0, 300, 300};
constexpr XRELAYARM_INDICATOR_STATE _IdleIndicator = {0, 0, 0, 0, 0};

// One indicator record per call, as the programmers expect them.
void _SetIndicator(const XRELAYARM_INDICATOR_STATE& State) {
  XRELAYARM_INDICATORS_SetState(&State, 1);
}

/*********************************************************************
 * Secure chip
 */
int _SecureStep(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST*, DataImage*, const BANK_INFO*) {
  return FLASH_SecureChip(pHandle, pBank);
}

constexpr int _API_SLOT_SECURE = 8; // the secure-chip function of an algorithm API record

// Whether an opened bank's algorithm brings a secure function (the records built for loader
// scripts never do).
bool _HasSecureFunc(const FlashBank& Bank) {
  const MCUDB_ALGO_INFO* p = Bank.pAlgoInfo;
  return p && p->pAPI && p != Bank.pOwnAlgoInfo && p->pAPI->apFunc[_API_SLOT_SECURE] != nullptr;
}

/*********************************************************************
 * The cycle
 */
// Step 5 of the cycle: the request from the settings; false for an erase type no one knows.
bool _BuildRequest(const PROJECT_PRODUCTION& Prod, const PROJECT_PERFORMANCE& Perf, DataImage* pImage,
                   OPS_REQUEST* pReq) {
  std::memset(pReq, 0, sizeof(*pReq));
  pReq->pRanges = pImage;
  pReq->pData = pImage;
  pReq->Erase = Prod.AutoPerformsErase != 0;
  pReq->Program = Prod.AutoPerformsProgram != 0;
  pReq->Verify = Prod.AutoPerformsVerify != 0;
  pReq->VerifyType = Perf.VerifyType;
  pReq->FirstFailAddr = -1;
  switch (Prod.EraseType) {
  case 1:
  case 2:
    pReq->EraseType = 1;
    pReq->BlankCheckFirst = Perf.PerfromBlankCheckPriorEraseSelectedSectors;
    return true;
  case 3:
  case 4:
    pReq->EraseType = 3;
    pReq->BlankCheckFirst = Perf.PerfromBlankCheckPriorEraseChip;
    return true;
  default:
    return false;
  }
}

// The success line names only what the cycle did: a step switched off in the project is not
// claimed ("Target erased and programmed successfully (not verified)").
std::string _SuccessText(const OPS_REQUEST& Req) {
  if (Req.Erase && Req.Program && Req.Verify) return "Target erased, programmed and verified successfully";
  std::vector<const char*> aDone;
  if (Req.Erase) aDone.push_back("erased");
  if (Req.Program) aDone.push_back("programmed");
  if (Req.Verify) aDone.push_back("verified");
  if (aDone.empty()) return "Production cycle completed (erase, program and verify switched off)";
  std::string s = "Target ";
  for (size_t i = 0; i < aDone.size(); i++) {
    if (i > 0) s += i + 1 == aDone.size() ? " and " : ", ";
    s += aDone[i];
  }
  s += " successfully";
  if (!Req.Verify) s += " (not verified)";
  return s;
}

// One board's cycle: the project's production and performance settings as they were when it
// began (the whole cycle works by them), the board's record under way, the step under way, and the
// failure of the first step that failed (its step, and what the flash operations found). A run
// that ends unsuccessfully without a step that said so (cancelled, or an error that no step
// returned) stops in the step under way.
struct CYCLE {
  PROJECT_PRODUCTION Prod{};
  PROJECT_PERFORMANCE Perf{};
  PRODUCTION_RECORD Record;
  OPS_FAILURE Failure;
  const char* sStep = "";

  void Step(const char* s) { sStep = s; }
  int Failed() {
    if (Failure.Step.empty()) Failure.Step = sStep;
    return -1;
  }
};

// The cycle from the fit check to the success line. 0 success, 1 cancelled, -1 failure.
// *pSendEnd: the bank loop ran on a programmer with RS232 signals (the end state is due).
int _RunCycle(DataImage* pImage, bool* pSendEnd, CYCLE* pCycle) {
  pCycle->Step("fit check");
  if (OPS_CheckDataFits(pImage) < 0) return pCycle->Failed();
  const PROJECT_PRODUCTION& Prod = pCycle->Prod;
  bool Signals = PRODUCTION_HasRS232Signals();
  if (Signals) {
    for (const XRELAYARM_INDICATOR_STATE& State : _aStartState)
      _SetIndicator(State);
  }
  pCycle->Step("serial number");
  PRODUCTION_SN SN;
  int r = PRODUCTION_PrepareSerialNumber(pImage, &SN);
  // The board's record names the number from now on: a failed board's record gives it back.
  if (SN.Has) PRODUCTION_RecordSerialNumber(&pCycle->Record, SN);
  if (r < 0) {
    APP_ErrorOut("Could not prepare data for serial number programming");
    return pCycle->Failed();
  }
  OPS_REQUEST Req;
  if (!_BuildRequest(Prod, pCycle->Perf, pImage, &Req)) {
    APP_ErrorOut("Invalid erase type selected");
    return pCycle->Failed();
  }
  bool Skip = Prod.SkipUnchangedSectors && Req.Erase && Req.Program;
  Req.SkipUnchanged = Skip;
  Req.pFailure = &pCycle->Failure;
  pCycle->Step("erase, program and verify");
  OPS_BeginProgress("");
  _SetIndicator(_BusyIndicator);
  uint32_t BytesProgrammed = 0;
  *pSendEnd = Signals;
  int LoopResult = OPS_RunBanks(OPS_BankStep, &Req, pImage, &BytesProgrammed, true, true);
  _SetIndicator(_IdleIndicator);
  bool Cancelled = OPS_IsCancelled();
  // A bank loop that failed without a word on the way is a failure all the same.
  bool Failed = APP_GetErrorCount() != 0 || (LoopResult < 0 && !Cancelled);
  int Result = -1;
  uint32_t NumBytes = DATAIMAGE_GetNumBytes(pImage);
  if (Skip && !Failed) {
    APP_LogOutf("%d unchanged sector%s skipped", Req.NumSkipped, Req.NumSkipped == 1 ? "" : "s");
  }
  if (Failed) {
    APP_ErrorOut("Failed to auto program target");
    pCycle->Failed();
  } else if (Cancelled) {
    // Also while the banks were being erased, before any was programmed or counted.
    APP_LogOut("Programming canceled by user");
    Result = 1;
  } else if (NumBytes != BytesProgrammed) {
    // Data that no bank took is not on the board: the board is not right.
    char ac[64];
    UTIL_sprintf(ac, sizeof(ac), "%d bytes could not be programmed.", (int)(NumBytes - BytesProgrammed));
    APP_ErrorOut(ac);
    pCycle->Failed();
  } else {
    // Each step says whether it failed; the next runs only after a step that did not.
    bool Ok = true;
    if (Prod.AutoPerformsSecure) {
      pCycle->Step("secure");
      OPS_EndProgress();
      Ok = PRODUCTION_SecureIfSupported() == 0;
    }
    if (Ok) {
      pCycle->Step("exit steps");
      Ok = TARGET_RunSteps(TARGET_SEQ_EXIT) == 0;
      if (!Ok) APP_ErrorOut("Failed to perform exit steps");
    }
    // A board whose number could not be recorded is no success: the line must look at it.
    if (Ok) {
      pCycle->Step("serial number");
      // The board carries its number now: whatever fails from here on, it stays out of use.
      if (SN.Has) PRODUCTION_RecordSerialNumberOnBoard(&pCycle->Record);
      Ok = PRODUCTION_AdvanceSerialNumber() == 0;
    }
    if (!Ok) pCycle->Failed();
    // An error in the cycle's log that no step returned still fails the board.
    if (Ok && APP_GetErrorCount() == 0) {
      APP_LogSetAmount(BytesProgrammed);
      APP_LogCompleted(_SuccessText(Req).c_str());
      if (Signals) _SetIndicator(_SuccessState);
      Result = 0;
    }
  }
  OPS_EndProgress();
  return Result;
}

} // namespace

int PRODUCTION_AutoProgram(DataImage* pImage) {
  uint32_t NumBytes = pImage ? DATAIMAGE_GetNumBytes(pImage) : 0;
  uint32_t NumRanges = pImage ? DATAIMAGE_GetNumRanges(pImage) : 0;
  char ac[128];
  UTIL_sprintf(ac, sizeof(ac), "Auto programming target (%d bytes, %d range%s) ...", (int)NumBytes,
               (int)NumRanges, NumRanges == 1 ? "" : "s");
  APP_LogBegin(ac);
  int Result = -1;
  bool SendEnd = false;
  CYCLE Cycle;
  PROJECT_GetProduction(&Cycle.Prod);
  PROJECT_GetPerformance(&Cycle.Perf);
  Cycle.Step("record store");
  // Whether the run ends before the target is touched (reported).
  auto Refused = [&] {
    // The record store is reached before anything else: a store that cannot take the board's
    // record leaves the board alone.
    if (PRODUCTION_RecordBegin(&Cycle.Record, "production") != 0) return true;
    Cycle.Step(""); // refused before any step: the record names the run
    if (pImage == nullptr) {
      APP_ErrorOut("Could not auto program target, no data file opened");
      return true;
    }
    // A board of the serial number alone, or of settings the project does not hold, is no board.
    return OPS_RefuseEmptyData(pImage, "auto program target") ||
           PROJECT_CheckSettings(PROJECT_CHECK_ALL) != 0;
  };
  if (!Refused()) {
    Cycle.Step("connect");
    if (TARGET_Connect() != 0) {
      APP_ErrorOut("Could not auto program target, not connected");
    } else {
      Result = _RunCycle(pImage, &SendEnd, &Cycle);
    }
  }
  if (SendEnd) _SetIndicator(_EndState);
  if (Result != 0) {
    // A failed or cancelled board gives its number back to the next one.
    PRODUCTION_ReleaseSerialNumber();
  } else {
    const PROJECT_PRODUCTION& Prod = Cycle.Prod;
    Cycle.Step("start application");
    bool Started = !Prod.AutoPerformsStartApp || PRODUCTION_StartApplication((int)Prod.StartAppType) == 0;
    if (Started && Prod.AutoPerformsDisconnect) {
      Cycle.Step("disconnect");
      TARGET_Disconnect();
    }
    // As in the cycle: an error that no step returned (a disconnect's) fails the board too.
    if (!Started || APP_GetErrorCount() != 0) Result = -1;
  }
  if (Result != 0) Cycle.Failed();
  // Whatever the outcome; a record the store did not take fails the cycle (it waits in the spool).
  if (PRODUCTION_RecordEnd(&Cycle.Record, Result, pImage, &Cycle.Failure) != 0) Result = -1;
  APP_LogEnd(nullptr);
  return Result;
}

/*********************************************************************
 * Secure chip
 */
int PRODUCTION_SecureChip(void) {
  APP_LogBegin("Secure chip ...");
  int Result = -1;
  if (TARGET_Connect() != 0) {
    APP_ErrorOut("Could not secure chip, not connected");
  } else {
    OPS_BeginProgress("Securing chip ...");
    OPS_REQUEST Req;
    std::memset(&Req, 0, sizeof(Req));
    Req.FirstFailAddr = -1;
    int LoopResult = OPS_RunBanks(_SecureStep, &Req, nullptr, nullptr, true, false);
    bool Cancelled = OPS_IsCancelled();
    OPS_EndProgress();
    if (APP_GetErrorCount() != 0 || (LoopResult < 0 && !Cancelled)) {
      APP_ErrorOut("Failed to secure chip");
    } else if (Cancelled) {
      APP_LogOut("Securing chip canceled by user");
      Result = 1;
    } else {
      APP_LogCompleted("Chip secured successfully");
      Result = 0;
    }
  }
  APP_LogEnd(nullptr);
  return Result;
}

int PRODUCTION_SecureIfSupported(void) {
  bool Supported = false;
  PROJECT_FLASH Flash;
  PROJECT_GetFlash(&Flash);
  // The device's own banks are the ones with algorithms of the device database.
  for (uint32_t i = 0; i < Flash.NumBanks && !Supported; i++) {
    if (!Flash.aBank[i].IsInternal || Flash.aBank[i].Disabled) continue;
    FlashBank Bank;
    if (OPS_OpenProjectBank(&Bank, (int)i, false) != 0) continue;
    Supported = _HasSecureFunc(Bank);
    FLASH_CloseBank(&Bank);
  }
  if (!Supported) {
    APP_ErrorOut("Could not secure chip. No secure function implemented.");
    return -1;
  }
  return PRODUCTION_SecureChip();
}

/*********************************************************************
 * CFI information
 */
int PRODUCTION_ReadCFIInfo(FlashBank* pBank) {
  APP_LogBegin("Reading CFI info ...");
  int Result = -1;
  if (TARGET_Connect() != 0) {
    APP_ErrorOut("Could not read CFI info, not connected");
    APP_LogEnd(nullptr);
    return -1;
  }
  PROJECT_FLASH Flash;
  PROJECT_GetFlash(&Flash);
  int Index = -1;
  for (uint32_t i = 0; i < Flash.NumBanks && Index < 0; i++) {
    if (!Flash.aBank[i].IsInternal && Flash.aBank[i].AutoDetect) Index = (int)i;
  }
  // Without a module for external flash there is no bank that could answer the query.
  if (Index >= 0 && FLASH_GetModule(FLASH_KIND_EXTERNAL) != nullptr) {
    if (OPS_OpenProjectBank(pBank, Index, true) != 0) {
      APP_ErrorOut("Error reading CFI info");
    } else {
      APP_LogOutf("Successfully read CFI info for flash bank %i", Index);
      Result = 0;
    }
  }
  APP_LogEnd(nullptr);
  return Result;
}

namespace {

void _ShowCFIInfoJob(JobContext* pContext) {
  FlashBank Bank;
  std::memset(&Bank, 0, sizeof(Bank));
  int r = PRODUCTION_ReadCFIInfo(&Bank);
  std::string Text;
  if (r != 0) {
    Text = "Connected device does not support CFI!";
  } else if (Bank.Kind == FLASH_KIND_EXTERNAL) {
    char acSize[64], ac[256];
    APP_FormatSize(acSize, sizeof(acSize), Bank.Size);
    UTIL_sprintf(ac, sizeof(ac), "Found CFI compliant flash device!\r\n\r\n%sSize: %s\r\n\r\n", "", acSize);
    Text = ac;
    for (int i = 0; i < MCUDB_MAX_REGIONS && Bank.aRegion[i].NumSectors; i++) {
      APP_FormatSize(acSize, sizeof(acSize), Bank.aRegion[i].SectorSize);
      UTIL_sprintf(ac, sizeof(ac), "%s%d sector%s with %s\r\n", "", (int)Bank.aRegion[i].NumSectors,
                   Bank.aRegion[i].NumSectors == 1 ? "" : "s", acSize);
      Text += ac;
    }
  }
  if (r == 0) FLASH_CloseBank(&Bank);
  if (!Text.empty()) {
    APP_ShowMsgBox(APP_PRODUCT_NAME, nullptr, Text.c_str(), "O.K.", nullptr, 0, nullptr, nullptr,
                   r ? APP_ICON_CRITICAL : APP_ICON_INFO, 0, 0);
  }
  pContext->Result = r ? -1 : 0;
}

void _ProdProgJob(JobContext* pContext) {
  DataImage* pImage = pContext->pParams ? *static_cast<DataImage**>(pContext->pParams) : nullptr;
  pContext->Result = PRODUCTION_AutoProgram(pImage);
}

void _SecureChipJob(JobContext* pContext) {
  int r = APP_MsgBox("This operation will secure the entire chip.\nDo you really want to secure chip?", "Yes",
                     "No", 0, APP_ICON_QUESTION, 1);
  pContext->Result = r == 0 ? PRODUCTION_SecureChip() : 0;
}

void _StartAppJob(JobContext* pContext) {
  PROJECT_PRODUCTION Prod;
  if (PROJECT_GetProduction(&Prod) != 0) {
    pContext->Result = -1;
    return;
  }
  pContext->Result = PRODUCTION_StartApplication((int)Prod.StartAppType);
}

void _SignalJob(JobContext* pContext) {
  const PRODUCTION_SIGNAL_PARAMS* p = static_cast<const PRODUCTION_SIGNAL_PARAMS*>(pContext->pParams);
  if (p) PRODUCTION_SetRS232Signal(p->Signal, p->On != 0);
  pContext->Result = 0;
}

void _TestSpeedJob(JobContext* pContext) {
  PROJECT_CPU Cpu;
  int64_t Addr = PROJECT_GetCPU(&Cpu) == 0 ? Cpu.RAMAddr : 0;
  int64_t Size = 0x40000, Readings = 3;
  EditValueField aField[3] = {{0, 0xFFFFFFFFll, &Addr, "Address (hex)", 1},
                              {1, PRODUCTION_SPEED_MAX_SIZE, &Size, "Size (hex)", 1},
                              {1, PRODUCTION_SPEED_MAX_READINGS, &Readings, "Readings", 0}};
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  if (pGUI == nullptr || pGUI->ShowEditValueDialog("Test up/download speed", aField, 3) != 0) {
    pContext->Result = 0;
    return;
  }
  pContext->Result = PRODUCTION_TestSpeed((uint32_t)Addr, (uint32_t)Size, (uint32_t)Readings);
}

} // namespace

void PRODUCTION_InstallJobs(void) {
  PRODUCTION_InstallSerialHooks();
  APP_SetJobHandler(JOB_PROD_PROG, _ProdProgJob);
  APP_SetJobHandler(JOB_SECURE_CHIP, _SecureChipJob);
  APP_SetJobHandler(JOB_START_TARGET_APP, _StartAppJob);
  APP_SetJobHandler(JOB_SET_SERIAL_SIGNAL, _SignalJob);
  APP_SetJobHandler(JOB_TEST_SPEED, _TestSpeedJob);
  APP_SetJobHandler(JOB_SHOW_CFI_INFO, _ShowCFIInfoJob);
}
