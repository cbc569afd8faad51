/*
 * FLASH - the module types by kind, opening and closing banks, the host functions and loader scripts.
 */
#include "flash/FLASH.h"
#include "flash/FLASH_Internal.h"
#include "flash/FLASH_RAMLess.h"

#include <cstdarg>
#include <cstring>

#include "core/APP_Log.h"
#include "flash/FLASH_External.h"
#include "mcudb/MCUDB.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// Slot 8 of the probe library's API records (pModule: the bank's module).
typedef int FLASH_SECURE_FUNC(void* pModule, uint32_t Value, uint32_t CPUSpeed);

// Opens flash banks and connects them to the module types that program them, plus the host
// functions and loader scripts those modules use. FLASH_OpenBank finds the bank's loader in the
// device database, picks the module kind (moving internal kinds to or from their background
// variant), parses CMSIS loaders, and for loaders with a script builds a FLASH_SCRIPT with its own
// algorithm record whose Prepare and Restore slots run the script's FLASH_Prepare and
// FLASH_Restore. It then opens the module, builds the sector regions, installs the host functions
// and may ask the module for the real layout. Progress and abort checks go to the hooks set with
// FLASH_SetHooks. FLASH_CloseBank releases everything a bank opening created, including after a
// partial failure.
struct FLASH_SCRIPT {
  const char* sScriptFile; // null: the compiled script of the loader descriptor
  const uint8_t* pCompiled;
  uint32_t CompiledSize;
  int Handle; // 0: not loaded
  // Used only to name the bank in failure messages.
  uint32_t BankAddr;
  // Set by _LoadScript from the script library's function check; without it FLASH_ScriptPrepare
  // returns 0 and calls nothing.
  uint8_t HasPrepare;
  uint8_t HasRestore;
  // Set by _ScriptFailed; after it every _LoadScript returns -1 at once, so the failure is
  // reported only once.
  uint8_t FailedBefore;
};

namespace {

// The algorithm information built for a bank's loader script ("AlgoInfoOFL"): its API's hooks
// find the script here.
struct ScriptAlgoInfo {
  MCUDB_ALGO_INFO Info; // first: the hooks receive its address
  // _ScriptOf reaches this through the Info address the hooks receive, which works because Info is
  // the first member.
  FLASH_SCRIPT* pScript;
};

// Zero until FLASH_SetHooks; each null member is simply skipped by the host functions.
FLASH_HOOKS _Hooks;

/*********************************************************************
 * Host functions installed into every module
 */
void _ErrorOut(const char* sText) {
  APP_ErrorOut(sText);
}
int _IsAborted() {
  // Without an abort hook the operation is never reported as aborted.
  return _Hooks.pfIsAborted && _Hooks.pfIsAborted();
}
int _ReadMem(uint32_t Addr, uint32_t NumBytes, void* pData) {
  return XRELAYARM_ReadMemEx(Addr, NumBytes, pData, 0);
}
void _Progress(int Level, const char* sText0, const char* sText1, uint32_t NumBytes) {
  if (_Hooks.pfProgress) _Hooks.pfProgress(Level, sText0, sText1, NumBytes);
}

/*********************************************************************
 * Modules by kind. The External, Internal and RAMLess modules take their rows when they exist;
 * until then their kinds answer like a kind without a module.
 */
struct KindRow {
  int Kind;
  const FlashModuleType* pType;
};
// Searched in order by FLASH_GetModule; a kind missing from this table opens no module and is
// reported as unknown. All four internal kinds share one module type.
const KindRow _aKind[] = {
    {FLASH_KIND_INTERNAL, &FLASH_ModuleInternal},        {FLASH_KIND_INTERNAL_BG, &FLASH_ModuleInternal},
    {FLASH_KIND_INTERNAL_ALT, &FLASH_ModuleInternal},    {FLASH_KIND_INTERNAL_ALT_BG, &FLASH_ModuleInternal},
    {FLASH_KIND_EXTERNAL, &FLASH_ModuleExternal},        {FLASH_KIND_CMSIS_FILE, &FLASH_ModuleCMSIS},
    {FLASH_KIND_RAMLESS, &FLASH_ModuleRAMLess},          {FLASH_KIND_CMSIS_IMAGE, &FLASH_ModuleCMSIS},
    {FLASH_KIND_EXTERNAL_SCRIPT, &FLASH_ModuleExternal},
};

bool _IsCMSISKind(int Kind) {
  return Kind == FLASH_KIND_CMSIS_FILE || Kind == FLASH_KIND_CMSIS_IMAGE;
}

/*********************************************************************
 * Loader scripts
 */
void* _ScriptAlloc(uint32_t NumBytes) {
  return SYS_MEM_Alloc(NumBytes, "FLASH: Translated script");
}

// Reports a script failure and remembers it, so that it is said once per bank opening; -1.
int _ScriptFailed(FLASH_SCRIPT* p, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
int _ScriptFailed(FLASH_SCRIPT* p, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  // The formatted text goes to APP_ErrorOut, the same output the modules use for errors.
  UTIL_vOutf(APP_ErrorOut, sFormat, Args);
  va_end(Args);
  p->FailedBefore = 1;
  return -1;
}

// Loads the script once per bank opening; 0, or -1 (reported the first time only).
int _LoadScript(FLASH_SCRIPT* p) {
  // A loaded script is reused; one that failed earlier is refused silently, since the failure has
  // already been reported.
  if (p->Handle > 0) return 0;
  if (p->FailedBefore) return -1;
  const uint8_t* pScript = p->pCompiled;
  uint32_t Size = p->CompiledSize;
  uint8_t* pTranslated = nullptr;
  // A script file is translated into a buffer from _ScriptAlloc; a loader with no file uses the
  // compiled script of its descriptor.
  if (p->sScriptFile) {
    auto pfTranslate =
        reinterpret_cast<XRELAY_SCRIPT_TRANSLATE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_TRANSLATE));
    if (pfTranslate == nullptr) {
      return _ScriptFailed(
          p,
          "Flash bank @ 0x%.8X: Failed to translate X-Relay script file associated with loader. "
          "X-Relay script file: %s",
          p->BankAddr, p->sScriptFile);
    }
    if (pfTranslate(p->sScriptFile, _ScriptAlloc, &pTranslated, &Size) < 0 || pTranslated == nullptr) {
      SYS_MEM_Free(pTranslated);
      return _ScriptFailed(
          p,
          "Flash bank @ 0x%.8X: Failed to translate X-Relay script file associated with flash "
          "loader. X-Relay script file: %s",
          p->BankAddr, p->sScriptFile);
    }
    pScript = pTranslated;
  }
  auto pfLoad = reinterpret_cast<XRELAY_SCRIPT_LOAD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_LOAD));
  auto pfHas = reinterpret_cast<XRELAY_SCRIPT_HAS_FUNC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_HAS_FUNC));
  // Handle stays 0 when the library lacks the load or check function or there is no script, which
  // ends in the failure below.
  int Handle = (pfLoad && pfHas && pScript) ? pfLoad(pScript, Size) : 0;
  SYS_MEM_Free(pTranslated); // the library keeps its own copy once loaded
  if (Handle <= 0) {
    return _ScriptFailed(p, "Flash bank @ 0x%.8X: Failed to load script file associated with loader",
                         p->BankAddr);
  }
  p->Handle = Handle;
  // Functions the script does not define are recorded so that _RunScript skips them and succeeds.
  p->HasPrepare = pfHas(Handle, "FLASH_Prepare") > 0;
  p->HasRestore = pfHas(Handle, "FLASH_Restore") > 0;
  return 0;
}

// pHas points at HasPrepare or HasRestore. A bank without a script gives 0; a call failure returns
// the call's code, otherwise the script function's own result is returned.
int _RunScript(FLASH_SCRIPT* p, const char* sName, uint8_t FLASH_SCRIPT::*pHas) {
  if (p == nullptr) return 0;
  if (_LoadScript(p) < 0) return -1;
  if (!(p->*pHas)) return 0;
  auto pfCall = reinterpret_cast<XRELAY_SCRIPT_CALL_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_CALL));
  if (pfCall == nullptr) return -1;
  int32_t Result = 0;
  int r = pfCall(p->Handle, sName, &Result);
  return r < 0 ? r : Result;
}

FLASH_SCRIPT* _ScriptOf(MCUDB_ALGO_INFO* pInfo) {
  return reinterpret_cast<ScriptAlgoInfo*>(pInfo)->pScript;
}
int _HookScriptPrepare(MCUDB_ALGO_INFO* pInfo, uint32_t, uint32_t) {
  // The two address arguments of the hook are not used; the script runs without them.
  return FLASH_ScriptPrepare(_ScriptOf(pInfo));
}
int _HookScriptRestore(MCUDB_ALGO_INFO* pInfo, uint32_t, uint32_t) {
  return FLASH_ScriptRestore(_ScriptOf(pInfo));
}

// The script object of a CMSIS bank and the "AlgoInfoOFL" record whose API runs it; 0, or -1.
int _CreateScript(FlashBank* pBank, const XRELAYARM_LOADER_DESC& Desc, uint32_t BankAddr) {
  auto pScript = static_cast<FLASH_SCRIPT*>(SYS_MEM_Alloc(sizeof(FLASH_SCRIPT), "FLASH: Loader script"));
  if (pScript == nullptr) return -1;
  std::memset(pScript, 0, sizeof(*pScript));
  pScript->sScriptFile = Desc.sScriptFile;
  pScript->pCompiled = Desc.pCompiledScript;
  pScript->CompiledSize = Desc.CompiledScriptSize;
  pScript->BankAddr = BankAddr;
  pBank->pScript = pScript;
  auto pOFL = static_cast<ScriptAlgoInfo*>(SYS_MEM_Alloc(sizeof(ScriptAlgoInfo), "AlgoInfoOFL"));
  if (pOFL == nullptr) return -1;
  std::memset(pOFL, 0, sizeof(*pOFL));
  pOFL->pScript = pScript;
  pBank->pOwnAlgoInfo = &pOFL->Info;
  auto pAPI = static_cast<MCUDB_ALGO_API*>(SYS_MEM_Alloc(sizeof(MCUDB_ALGO_API), "AlgoAPIOFL"));
  if (pAPI == nullptr) return -1;
  std::memset(pAPI, 0, sizeof(*pAPI));
  // Only the Prepare and Restore slots are filled and all others stay null; FLASH_SecureChip skips
  // this record entirely.
  pAPI->apFunc[FLASH_API_SLOT_PREPARE] =
      reinterpret_cast<void*>(static_cast<FLASH_ALGO_HOOK*>(_HookScriptPrepare));
  pAPI->apFunc[FLASH_API_SLOT_RESTORE] =
      reinterpret_cast<void*>(static_cast<FLASH_ALGO_HOOK*>(_HookScriptRestore));
  pOFL->Info.pAPI = pAPI;
  return 0;
}

/*********************************************************************
 * Opening a bank
 */
// The device bank whose base is BaseAddr; its index, or -1.
int _FindDeviceBank(int Device, uint32_t BaseAddr) {
  // Returns the first bank whose base equals BaseAddr exactly.
  for (int b = 0; b < MCUDB_GetNumBanks(Device); b++) {
    const MCUDB_BANK* p = MCUDB_GetBank(Device, b);
    if (p && p->BaseAddr == BaseAddr) return b;
  }
  return -1;
}

void _ReportUnknownKind(uint32_t BankAddr) {
  APP_ErrorOutf("Unknown flash algo type @ addr. 0x%.8X. Algorithm ignored.", BankAddr);
}

// Closing here lets every failure path after the bank was zeroed release what the opening created
// so far.
int _Fail(FlashBank* pBank) {
  FLASH_CloseBank(pBank);
  return -1;
}

} // namespace

/*********************************************************************
 * What every module shares: the optional operations not offered, and its memory
 */
bool FlashModule::Offers(int) const {
  // The base answers no for every optional function, and the operations below return -1; a module
  // overrides those it supports.
  return false;
}
int FlashModule::EraseChip(FlashModuleHandle*) {
  return -1;
}
int FlashModule::CRC(FlashModuleHandle*, uint32_t, uint32_t, const void*, uint32_t*) {
  return -1;
}
int FlashModule::Checksum(FlashModuleHandle*, uint32_t, uint32_t, const void*, uint32_t*) {
  return -1;
}
int FlashModule::GetFlashInfo(FlashModuleHandle*, FLASH_LAYOUT*) {
  return -1;
}
int FlashModule::Sync(FlashModuleHandle*) {
  return -1;
}
int FlashModule::BlankCheck(FlashModuleHandle*, uint32_t, uint32_t) {
  return -1;
}
int FlashModule::Read(FlashModuleHandle*, uint32_t, uint32_t, void*) {
  return -1;
}
int FlashModule::Verify(FlashModuleHandle*, uint32_t, uint32_t, const void*, uint32_t*) {
  return -1;
}
int FlashModule::GetCFIGeometry(FlashModuleHandle*, XRELAYARM_CFI_GEOMETRY*) {
  return -1;
}

// Declared noexcept, so a null result from SYS_MEM_Alloc makes the new expression yield null
// without running the constructor; FLASH_OpenBank tests the module for null.
void* FlashModule::operator new(size_t NumBytes, const char* sTag) noexcept {
  return SYS_MEM_Alloc(NumBytes, sTag);
}
// The matching form that C++ calls when a constructor run through the tagged new throws.
void FlashModule::operator delete(void* p, const char*) noexcept {
  SYS_MEM_Free(p);
}
void FlashModule::operator delete(void* p) noexcept {
  SYS_MEM_Free(p);
}

/*********************************************************************
 * Kinds, regions and status texts
 */
const FlashModuleType* FLASH_GetModule(int Kind) {
  // Linear search of the kind table; null for a kind not in it.
  for (const KindRow& r : _aKind) {
    if (r.Kind == Kind) return r.pType;
  }
  return nullptr;
}

int FLASH_AdjustKind(int Kind, uint32_t WorkRAMSize, bool HasBackgroundRAMCode) {
  // Only the four internal kinds are adjusted, and the even one of each pair counts as the
  // background variant.
  if (Kind < FLASH_KIND_INTERNAL || Kind > FLASH_KIND_INTERNAL_ALT_BG) return Kind;
  // Background needs more than 2048 bytes of work RAM and a background RAMCode: with 1024 bytes a
  // background kind steps down by one, with 4096 bytes and the code a non-background kind steps up
  // by one.
  bool Background = WorkRAMSize > 2048 && HasBackgroundRAMCode;
  bool IsBackground = (Kind % 2) == 0;
  if (Background && !IsBackground) return Kind + 1;
  if (!Background && IsBackground) return Kind - 1;
  return Kind;
}

void FLASH_BuildRegions(const SectorRegion* paList, uint32_t BankSize, int NumChips,
                        SectorRegion aRegion[MCUDB_MAX_REGIONS]) {
  // A chip count below 1 counts as one chip.
  uint32_t m = NumChips < 1 ? 1 : uint32_t(NumChips);
  std::memset(aRegion, 0, sizeof(SectorRegion) * MCUDB_MAX_REGIONS);
  if (paList == nullptr) {
    // A bank without a layout (CFI flash before its layout is read): one sector per chip width.
    aRegion[0] = SectorRegion{1, BankSize / m, 0};
  } else {
    // Copying stops at the first region without sectors, which ends the list.
    for (int i = 0; i < MCUDB_MAX_REGIONS && paList[i].NumSectors; i++) {
      aRegion[i] = paList[i];
    }
  }
  if (m < 2) return;
  for (int i = 0; i < MCUDB_MAX_REGIONS && aRegion[i].NumSectors; i++) {
    // Sector counts and offsets grow with the chip count while the sector size stays: eight
    // sectors at offset 0x1000 on two chips become 16 sectors at offset 0x2000.
    aRegion[i].NumSectors *= m;
    aRegion[i].Offset *= m;
  }
}

bool FLASH_GetStatusText(int Code, char* sDest, int DestSize) {
  static const char* const _asText[] = {
      "(block verification error)", "(item verification error)", "(timeout occurred)", "(program error)",
      "(program 1 over 0)",         "(sector is locked)",        "(erase error)",      "(no flash memory)",
  };
  // Codes 1 to 8 index the table from 0; negative codes become "Unspecified error #" with the
  // positive number, so -3 gives "#3"; 0 and codes above 8 leave an empty text and return false.
  if (Code >= 1 && Code <= 8) {
    UTIL_strcpy(sDest, _asText[Code - 1], DestSize);
    return true;
  }
  if (Code < 0) {
    UTIL_sprintf(sDest, DestSize, "Unspecified error #%d", -Code);
    return true;
  }
  UTIL_strcpy(sDest, "", DestSize);
  return false;
}

/*********************************************************************
 * Banks
 */
void FLASH_SetHooks(const FLASH_HOOKS* pHooks) {
  // A null argument clears all hooks.
  _Hooks = pHooks ? *pHooks : FLASH_HOOKS{};
}

void FLASH_SetHostFuncs(FlashBank* pBank) {
  // A bank that has no module gets no host functions.
  if (pBank->pModule == nullptr) return;
  // The modules' step lines stay unshown: no log function is installed.
  pBank->pModule->Host = FLASH_HOST_FUNCS{_Progress, nullptr, _ErrorOut, _ReadMem, _IsAborted};
}

int FLASH_OpenBank(FlashBank* pBank, const BANK_INFO& Settings, int BankIndex, int Device,
                   const FLASH_TARGET_INFO& Target, uint32_t BankSize, bool DetermineLayout) {
  // Zeroing first makes every early return and every _Fail leave a bank that FLASH_CloseBank can
  // release.
  std::memset(pBank, 0, sizeof(*pBank));
  FLASH_BANK_CONTEXT Ctx;
  std::memset(&Ctx, 0, sizeof(Ctx));
  // Kind, sector list and algorithm information.
  XRELAYARM_LOADER_DESC Desc;
  std::memset(&Desc, 0, sizeof(Desc));
  const SectorRegion* paList = nullptr;
  int Kind;
  if (Settings.IsInternal) {
    int DevBank = _FindDeviceBank(Device, Settings.BaseAddr);
    // The loader descriptor only: the data entries of a compiled script serve other modules.
    if (DevBank < 0 || MCUDB_GetLoaderInfo(Device, DevBank, Settings.acLoaderName, &Desc, nullptr) < 0) {
      // A loader the library offers but whose algorithm was refused (said when it was read).
      if (DevBank >= 0 && MCUDB_HasLoader(Device, DevBank, Settings.acLoaderName)) {
        APP_ErrorOutf("Flash bank \"%s\" @ 0x%.8X: Its flash loader \"%s\" cannot be used.",
                      Settings.acBankName, Settings.BaseAddr, Settings.acLoaderName);
      }
      // Returns without _Fail because nothing has been created yet.
      return -1;
    }
    paList = reinterpret_cast<const SectorRegion*>(Desc.paSectors);
    // The probe library's own algorithm information tells whether a RAMCode for background
    // use comes with it.
    Ctx.pProbeAlgoInfo = static_cast<const XRELAYARM_ALGO_INFO*>(Desc.pAlgoInfo);
    // Without algorithm information in the descriptor, an internal loader asks the probe library
    // for it, giving core, base address and the four organisation bytes.
    if (Ctx.pProbeAlgoInfo == nullptr && Desc.LoaderKind >= FLASH_KIND_INTERNAL &&
        Desc.LoaderKind <= FLASH_KIND_INTERNAL_ALT_BG) {
      auto pf = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
      const uint8_t abOrg[4] = {Settings.AutoDetect, Settings.CheckId, Settings.OrgNumBits,
                                Settings.OrgNumChips};
      if (pf)
        Ctx.pProbeAlgoInfo =
            static_cast<const XRELAYARM_ALGO_INFO*>(pf(Target.Core, Settings.BaseAddr, abOrg));
    }
    // Only a 32-bit background image in that information counts as background RAMCode.
    bool HasBackground = Ctx.pProbeAlgoInfo && Ctx.pProbeAlgoInfo->apImage[XRELAYARM_ALGO_IMAGE_BG_32];
    Kind = FLASH_AdjustKind(int(Desc.LoaderKind), Target.RAMSize, HasBackground);
  } else {
    // CFI flash, or a bank the probe library has no background RAMCode for: both External.
    Kind = FLASH_KIND_EXTERNAL;
  }
  const FlashModuleType* pType = FLASH_GetModule(Kind);
  if (pType == nullptr) {
    _ReportUnknownKind(Settings.BaseAddr);
    return _Fail(pBank);
  }
  uint32_t NumChips = MCUDB_LAYOUT_Multiplier(Settings.OrgNumChips);
  SectorRegion aPlaceholder[MCUDB_MAX_REGIONS] = {};
  // A loader without a sector list gets one sector of one chip's share; FLASH_BuildRegions below
  // multiplies it by the chip count.
  if (paList == nullptr) {
    aPlaceholder[0] = SectorRegion{1, BankSize / NumChips, 0};
    paList = aPlaceholder;
  }
  Ctx.Kind = Kind;
  Ctx.BankAddr = Settings.BaseAddr;
  Ctx.Target = Target;
  Ctx.paSectors = paList;
  if (_IsCMSISKind(Kind)) {
    // Parsed data is kept in the bank so FLASH_CloseBank can free it even if a later step fails.
    if (MCUDB_ParseFlashLoader(Kind, Desc.pImage, Desc.ImageSize, Desc.sAlgoFile, paList, Desc.sScriptFile,
                               &pBank->CMSIS, 0) < 0) {
      return _Fail(pBank);
    }
    Ctx.CMSIS = pBank->CMSIS;
    if (Desc.sScriptFile || Desc.pCompiledScript) {
      if (_CreateScript(pBank, Desc, Settings.BaseAddr) < 0) return _Fail(pBank);
      // The module then sees the script's own record, whose Prepare and Restore run the script.
      Ctx.pAlgoInfo = pBank->pOwnAlgoInfo;
    }
  } else if (Kind == FLASH_KIND_EXTERNAL_SCRIPT) {
    // The bus of the bank comes with the loader's script.
    if (MCUDB_ReadCFIConfig(Desc.pCompiledScript, Desc.CompiledScriptSize, &Ctx.CFIConfig) < 0) {
      APP_ErrorOutf("Flash bank @ 0x%.8X: The loader carries no CFI configuration", Settings.BaseAddr);
      return _Fail(pBank);
    }
  } else {
    Ctx.abOrg[0] = Settings.AutoDetect;
    Ctx.abOrg[1] = Settings.CheckId;
    Ctx.abOrg[2] = Settings.OrgNumBits;
    Ctx.abOrg[3] = Settings.OrgNumChips;
  }
  // The module copies what it needs from Ctx during opening; a null result leaves the bank closed.
  pBank->pModule = pType->pfOpen(&Ctx, _ErrorOut);
  if (pBank->pModule == nullptr) return _Fail(pBank);
  pBank->Kind = Kind;
  pBank->Size = BankSize;
  pBank->BaseAddr = Settings.BaseAddr;
  pBank->pAlgoInfo = Ctx.pAlgoInfo;
  FLASH_BuildRegions(paList, BankSize, int(NumChips), pBank->aRegion);
  FLASH_SetHostFuncs(pBank);
  // A negative value means the empty value is unknown; 0xFF is assumed then and EmptyValueKnown
  // stays false.
  int v = pBank->pModule->GetEmptyValue(pBank->BaseAddr);
  pBank->EmptyValueKnown = v >= 0;
  pBank->EmptyValue = v >= 0 ? uint8_t(v) : 0xFF;
  // The layout is queried only when the caller asks and the module offers it; otherwise the
  // regions built above stand.
  if (!DetermineLayout || !pBank->pModule->Offers(FLASH_FUNC_GET_FLASH_INFO)) return 0;
  FlashModuleHandle Handle{1, 1, FLASH_OP_PREPARE, 0, 0, pBank->BaseAddr, pBank->Size};
  APP_LogOutf("Start of determining flash info (Bank %d @ 0x%.8X)", BankIndex, pBank->BaseAddr);
  FLASH_LAYOUT Layout;
  std::memset(&Layout, 0, sizeof(Layout));
  // The module starts from the current regions and empty value and may replace them.
  std::memcpy(Layout.aRegion, pBank->aRegion, sizeof(Layout.aRegion));
  Layout.EmptyValue = pBank->EmptyValue;
  if (pBank->pModule->GetFlashInfo(&Handle, &Layout) < 0) {
    APP_ErrorOutf("Error while determining flash info (Bank %d @ 0x%.8X)", BankIndex, pBank->BaseAddr);
    return _Fail(pBank);
  }
  std::memcpy(pBank->aRegion, Layout.aRegion, sizeof(pBank->aRegion));
  // The bank size follows the regions the module returned, not the size passed in.
  pBank->Size = uint32_t(MCUDB_LAYOUT_GetSize(pBank->aRegion, 1, true));
  APP_LogOut("End of determining flash info");
  FLASH_LogBankInfo(pBank);
  return 0;
}

void FLASH_CloseBank(FlashBank* pBank) {
  // The module goes first, then the script, its algorithm record and the CMSIS data; every pointer
  // is cleared afterwards.
  delete pBank->pModule;
  pBank->pModule = nullptr;
  if (pBank->pScript) {
    // A script is unloaded only when it was loaded and the probe library is still open.
    if (pBank->pScript->Handle > 0 && XRELAYARM_IsOpen()) {
      auto pfUnload =
          reinterpret_cast<XRELAY_SCRIPT_UNLOAD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_UNLOAD));
      if (pfUnload) pfUnload(pBank->pScript->Handle);
    }
    SYS_MEM_Free(pBank->pScript);
    pBank->pScript = nullptr;
  }
  if (pBank->pOwnAlgoInfo) {
    SYS_MEM_Free(pBank->pOwnAlgoInfo->pAPI);
    SYS_MEM_Free(pBank->pOwnAlgoInfo);
    pBank->pOwnAlgoInfo = nullptr;
  }
  MCUDB_FreeCMSISInfo(&pBank->CMSIS);
  pBank->pAlgoInfo = nullptr;
}

int FLASH_PrepareBank(FlashModuleHandle* pHandle, FlashBank* pBank, uint32_t Arg) {
  APP_LogOut("Start of preparing flash programming");
  pHandle->OpCode = FLASH_OP_PREPARE;
  // OpCode is set before the call so the module sees which operation runs; any negative result
  // becomes -1.
  int r = pBank->pModule->Prepare(pHandle, Arg);
  APP_LogOut("End of preparing flash programming");
  return r < 0 ? -1 : 0;
}

int FLASH_RestoreBank(FlashModuleHandle* pHandle, FlashBank* pBank) {
  APP_LogOut("Start of restoring");
  pHandle->OpCode = FLASH_OP_RESTORE;
  int r = pBank->pModule->Restore(pHandle);
  APP_LogOut("End of restoring");
  return r < 0 ? -1 : 0;
}

void FLASH_LogCPUSpeed(FlashBank* pBank, FlashModuleHandle*) {
  uint32_t Hz = 0;
  pBank->pModule->GetCPUSpeed(&Hz);
  // A speed of 0 means no measurement; 72 MHz is logged as 72000 kHz.
  if (Hz) {
    APP_LogOutf("CPU is running at %d kHz.", int(Hz / 1000));
  } else {
    APP_LogOut("CPU speed could not be measured.");
  }
}

void FLASH_LogBankInfo(const FlashBank* pBank) {
  APP_LogOut("Flash bank info:");
  for (int i = 0; i < MCUDB_MAX_REGIONS && pBank->aRegion[i].NumSectors; i++) {
    const SectorRegion& r = pBank->aRegion[i];
    uint32_t Addr = pBank->BaseAddr + r.Offset;
    // Sizes divisible by 1024 are shown in KB, so 4 sectors of 4096 bytes read "4 * 4 KB".
    if (r.SectorSize % 1024 == 0) {
      APP_LogOutf("%d * %d KB @ 0x%.8X", int(r.NumSectors), int(r.SectorSize / 1024), Addr);
    } else {
      APP_LogOutf("%d * %d bytes @ 0x%.8X", int(r.NumSectors), int(r.SectorSize), Addr);
    }
  }
}

int FLASH_SecureChip(FlashModuleHandle*, FlashBank* pBank) {
  FLASH_SECURE_FUNC* pfSecure = nullptr;
  // The three-slot records built for loader scripts never carry a secure function.
  if (pBank->pAlgoInfo && pBank->pAlgoInfo->pAPI && pBank->pAlgoInfo != pBank->pOwnAlgoInfo) {
    pfSecure = reinterpret_cast<FLASH_SECURE_FUNC*>(pBank->pAlgoInfo->pAPI->apFunc[FLASH_API_SLOT_SECURE]);
  }
  if (pfSecure == nullptr) {
    APP_ErrorOut("Could not secure chip. No secure function implemented.");
    return -1;
  }
  uint32_t Hz = 0;
  pBank->pModule->GetCPUSpeed(&Hz);
  char acError[256];
  // Flash download is switched off around the secure call and switched on again afterwards,
  // whatever the call returns.
  XRELAYARM_ExecCommand("DisableFlashDL", acError, sizeof(acError));
  // The value to write comes from the hook, or 0 without one, together with the measured CPU
  // speed.
  int r = pfSecure(pBank->pModule, _Hooks.pfGetSecureValue ? _Hooks.pfGetSecureValue() : 0, Hz);
  XRELAYARM_ExecCommand("EnableFlashDL", acError, sizeof(acError));
  return r < 0 ? -1 : 0;
}

int FLASH_ScriptPrepare(FLASH_SCRIPT* pScript) {
  return _RunScript(pScript, "FLASH_Prepare", &FLASH_SCRIPT::HasPrepare);
}

int FLASH_ScriptRestore(FLASH_SCRIPT* pScript) {
  return _RunScript(pScript, "FLASH_Restore", &FLASH_SCRIPT::HasRestore);
}
