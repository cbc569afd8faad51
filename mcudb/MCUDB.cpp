/*
 * MCUDB - device cache, loader-information cache and the flash device list.
 */
#include "mcudb/MCUDB.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "mcudb/MCUDB_Jobs.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// Besides _CopyRegions, _GetSlot hands the library's region array to the parser and to
// _CopyRegions as SectorRegion directly, which needs the two records to have one layout.
static_assert(sizeof(SectorRegion) == sizeof(XRELAYARM_SECTOR_REGION), "one layout record on both sides");
static_assert(sizeof(XRELAYARM_DEVICE_INFO) == XRELAYARM_DEVICE_INFO_SIZE, "the library's record size");

namespace {

// The array is zeroed, so Loaded starts false; _Load fills Info on first access.
struct DeviceEntry {
  bool Loaded;
  MCUDB_DEVICE_INFO Info;
};

// One slot per bank of device _SlotDevice; Used and acName (compared without case) form the cache
// key.
struct LoaderSlot {
  bool Used;
  char acName[MCUDB_LOADER_NAME_SIZE];
  XRELAYARM_LOADER_DESC Desc;
  CMSISInfo Algo; // the algorithm part: no image
  bool Refused;   // the algorithm cannot be used: Algo holds the device database's layout only
};

// One lock for both caches and the flash list: the worker fills them, the GUI thread reads names.
std::recursive_mutex _Lock;
DeviceEntry* _paDevice; // tag "MCUDB.c: Device list"
int _NumDevices;        // as the library reports them
int _NumEntries;        // entries of the cache (indices past _NumDevices that answer too)
// Cached device records point into these pools, so they are freed only by MCUDB_Exit, not when the
// device list is read again.
std::unordered_set<std::string>* _pNamePool; // device and bank names
std::unordered_set<std::string>* _pManuPool;
LoaderSlot* _paSlot; // tag "MCUDB.c: Loader info cache"
// The device whose banks the slots describe; -1 none.
int _SlotDevice = -1;
FLASHCSV_LIST* _pFlashList;

const char* _Pool(std::unordered_set<std::string>*& pPool, const char* s) {
  if (pPool == nullptr) pPool = new std::unordered_set<std::string>;
  // unordered_set nodes do not move on rehash, so the returned c_str stays valid as long as the
  // set lives; a null string is pooled as "".
  return pPool->insert(s ? s : "").first->c_str();
}

void _SetStatus(const char* sText) {
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStatusField(APP_STATUS_GENERAL, sText);
}

void _CopyRegions(SectorRegion* paDest, const XRELAYARM_SECTOR_REGION* paSrc, uint32_t MaxRegions) {
  // All MCUDB_MAX_REGIONS entries are cleared first, so the copy ends at MaxRegions, at the cap,
  // or at the first region with no sectors, and a zero entry marks the end.
  std::memset(paDest, 0, sizeof(SectorRegion) * MCUDB_MAX_REGIONS);
  if (paSrc == nullptr) return;
  for (uint32_t i = 0; i < MaxRegions && i < MCUDB_MAX_REGIONS && paSrc[i].NumSectors; i++) {
    paDest[i] = SectorRegion{paSrc[i].NumSectors, paSrc[i].SectorSize, paSrc[i].Offset};
  }
}

int _GetLoaderDesc(int Index, uint32_t BankAddr, const char* sLoaderName, XRELAYARM_LOADER_DESC* pDesc) {
  // The description comes from an optional library function; without it every loader lookup fails.
  auto pf = reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_LOADER_DESC));
  if (pf == nullptr) return -1;
  std::memset(pDesc, 0, sizeof(*pDesc));
  pDesc->SizeOfStruct = sizeof(*pDesc);
  return pf(Index, BankAddr, 0, sLoaderName, pDesc) < 0 ? -1 : 0;
}

bool _IsCMSISKind(uint32_t Kind) {
  return Kind == MCUDB_LOADER_KIND_CMSIS_FILE || Kind == MCUDB_LOADER_KIND_CMSIS_IMAGE;
}

// Loaders whose algorithm did not parse, by device, bank and file (or image): each is refused
// once, in one text, and not parsed again until the device list is read anew.
std::unordered_set<std::string>* _pRefused;

// One per thread so concurrent parses keep their texts apart; null outside _ParseDesc, so handler
// calls at other times are dropped.
thread_local std::string* _pParseTexts;
void _CollectParseText(const char* sText) {
  if (_pParseTexts == nullptr) return;
  if (!_pParseTexts->empty()) *_pParseTexts += "\n";
  *_pParseTexts += sText;
}

// The algorithm of a bank's loader; a failure is reported once, naming the bank and the file, and
// the parse's own texts below.
int _ParseDesc(int Index, const MCUDB_BANK& Bank, const XRELAYARM_LOADER_DESC& Desc,
               const SectorRegion* paDev, CMSISInfo* pInfo) {
  char acKey[1200];
  // The image address is part of the key: the same file handed over with a different image counts
  // as a different loader.
  UTIL_sprintf(acKey, sizeof(acKey), "%d|%.8X|%s|%p", Index, Bank.BaseAddr,
               Desc.sAlgoFile ? Desc.sAlgoFile : "", static_cast<const void*>(Desc.pImage));
  // A loader refused before is neither parsed nor reported again; the info is zeroed and -1
  // returned.
  if (_pRefused && _pRefused->count(acKey)) {
    std::memset(pInfo, 0, sizeof(*pInfo));
    return -1;
  }
  std::string Texts;
  _pParseTexts = &Texts;
  // The thread's handler is swapped for the collector during the parse and put back whatever the
  // result, so the parse's texts end up in the one warning below.
  auto pfOuter = MCUDB_SetThreadLoaderErrorHandler(_CollectParseText);
  int r = MCUDB_ParseFlashLoader(int(Desc.LoaderKind), Desc.pImage, Desc.ImageSize, Desc.sAlgoFile, paDev,
                                 Desc.sScriptFile, pInfo, 0);
  MCUDB_SetThreadLoaderErrorHandler(pfOuter);
  _pParseTexts = nullptr;
  if (r < 0) {
    if (_pRefused == nullptr) _pRefused = new std::unordered_set<std::string>;
    _pRefused->insert(acKey);
    char ac[2048];
    UTIL_sprintf(ac, sizeof(ac), "Flash bank \"%s\" @ 0x%.8X: The flash loader [%s] cannot be used:\n%s",
                 Bank.sName ? Bank.sName : "", Bank.BaseAddr,
                 Desc.sAlgoFile && Desc.sAlgoFile[0] ? Desc.sAlgoFile
                                                     : "image handed over by the probe library",
                 Texts.c_str());
    // A warning: the device's other banks stay usable; an operation on this one fails by itself.
    APP_WarnOut(ac);
  }
  return r;
}

// Fills cache entry Index from the library; 0 or -1. Called with the lock held.
int _Load(int Index) {
  // Indices up to _NumEntries answer, the probed extras past _NumDevices included.
  if (_paDevice == nullptr || Index < 0 || Index >= _NumEntries) return -1;
  DeviceEntry& e = _paDevice[Index];
  if (e.Loaded) return 0;
  XRELAYARM_DEVICE_INFO di{};
  di.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
  if (XRELAYARM_DEVICE_GetInfo(Index, &di) < 0) return -1;
  MCUDB_DEVICE_INFO& d = e.Info;
  std::memset(&d, 0, sizeof(d));
  d.sName = _Pool(_pNamePool, di.sName);
  d.sManu = _Pool(_pManuPool, di.sManu);
  d.sFamily = _Pool(_pNamePool, di.sFamily);
  d.sSource = _Pool(_pNamePool, di.sSource);
  d.Core = di.Core;
  d.Index = Index;
  d.RAMAddr = di.RAMAddr;
  d.RAMSize = di.RAMSize;
  d.EndianMode = di.EndianMode;
  // Copying ends at NumBanks, at MCUDB_MAX_BANKS, or at the first bank with no sector array;
  // NumBanks counts each bank copied, even one whose loader then fails.
  for (uint32_t b = 0; b < di.NumBanks && b < MCUDB_MAX_BANKS && di.aFlashBank[b].paSectors; b++) {
    const XRELAYARM_FLASH_BANK_INFO& Src = di.aFlashBank[b];
    MCUDB_BANK& Bank = d.aBank[b];
    Bank.BaseAddr = Src.BaseAddr;
    Bank.sName = _Pool(_pNamePool, Src.sName);
    Bank.LoaderKind = Src.LoaderKind;
    _CopyRegions(Bank.aRegion, Src.paSectors, Src.NumRegions);
    // Shift 12 gives 4096 bytes; 0 means no erase unit, and & 31 keeps the shift within 32 bits.
    Bank.EraseUnit = Src.EraseUnitShift ? 1u << (Src.EraseUnitShift & 31u) : 0;
    Bank.ChipEraseClears = Src.ChipEraseClears;
    d.NumBanks = int(b) + 1;
    // Only CMSIS loaders get a parsed description; other banks keep pCMSISInfo null.
    if (!_IsCMSISKind(Src.LoaderKind)) continue;
    XRELAYARM_LOADER_DESC Desc;
    if (_GetLoaderDesc(Index, Src.BaseAddr, "Default", &Desc) < 0) continue;
    auto* pInfo = static_cast<CMSISInfo*>(SYS_MEM_Alloc(sizeof(CMSISInfo), "MCUDB.c: pCMSISInfo"));
    if (pInfo == nullptr) continue;
    // A loader that does not parse leaves the bank without a description; its own messages say why.
    if (_ParseDesc(Index, Bank, Desc, Bank.aRegion, pInfo) < 0) {
      MCUDB_FreeCMSISInfo(pInfo);
      SYS_MEM_Free(pInfo);
      continue;
    }
    Bank.pCMSISInfo = pInfo;
    Bank.HasFixedLayout = pInfo->LayoutCut;
  }
  // Marked loaded even when some loaders failed, so they are not retried until the list is read
  // again.
  e.Loaded = true;
  return 0;
}

const MCUDB_DEVICE_INFO* _GetLoaded(int Index) {
  // Called with the lock held, like _Load.
  return _Load(Index) == 0 ? &_paDevice[Index].Info : nullptr;
}

void _FreeDevices() {
  if (_paDevice) {
    for (int i = 0; i < _NumEntries; i++) {
      for (MCUDB_BANK& b : _paDevice[i].Info.aBank) {
        MCUDB_FreeCMSISInfo(b.pCMSISInfo);
        SYS_MEM_Free(b.pCMSISInfo);
      }
    }
  }
  SYS_MEM_Free(_paDevice);
  _paDevice = nullptr;
  _NumDevices = _NumEntries = 0;
}

// The algorithm part of the loader information of one bank; null when it cannot be had.
const LoaderSlot* _GetSlot(int Index, int Bank, const char* sLoaderName) {
  // A null or empty loader name means "Default".
  if (sLoaderName == nullptr || sLoaderName[0] == 0) sLoaderName = "Default";
  const MCUDB_BANK* pBank = MCUDB_GetBank(Index, Bank);
  if (pBank == nullptr) return nullptr;
  // Allocated on first use, one slot per possible bank, indexed by bank number.
  if (_paSlot == nullptr) {
    _paSlot = static_cast<LoaderSlot*>(
        SYS_MEM_Alloc(sizeof(LoaderSlot) * MCUDB_MAX_BANKS, "MCUDB.c: Loader info cache"));
    if (_paSlot == nullptr) return nullptr;
    std::memset(_paSlot, 0, sizeof(LoaderSlot) * MCUDB_MAX_BANKS);
  }
  // Another device wipes every slot without freeing: one device's loaders are cached at a time.
  if (_SlotDevice != Index) {
    std::memset(_paSlot, 0, sizeof(LoaderSlot) * MCUDB_MAX_BANKS);
    _SlotDevice = Index;
  }
  LoaderSlot& s = _paSlot[Bank];
  if (s.Used && UTIL_stricmp(s.acName, sLoaderName) == 0) return &s;
  // Cleared before the refill, so a failed lookup leaves the slot empty instead of holding the old
  // loader.
  s.Used = false;
  if (_GetLoaderDesc(Index, pBank->BaseAddr, sLoaderName, &s.Desc) < 0) return nullptr;
  CMSISInfo Algo;
  s.Refused = false;
  if (_IsCMSISKind(s.Desc.LoaderKind) &&
      _ParseDesc(Index, *pBank, s.Desc, reinterpret_cast<const SectorRegion*>(s.Desc.paSectors), &Algo) ==
          0) {
    // The parsed image is freed at once; the slot keeps only the algorithm's layout and entry
    // points.
    SYS_MEM_Free(Algo.pImage);
    Algo.pImage = nullptr;
  } else {
    // A refused algorithm leaves the bank the device database's layout, so that the project
    // keeps its sector selection and the other banks their checks; the loader is not handed out.
    s.Refused = _IsCMSISKind(s.Desc.LoaderKind);
    // Only a refused CMSIS parse has left anything in Algo to free; for other kinds Algo was never
    // filled.
    if (s.Refused) MCUDB_FreeCMSISInfo(&Algo);
    std::memset(&Algo, 0, sizeof(Algo));
    // -1 marks each entry point as absent.
    for (int32_t& Off : Algo.aEntryOffset)
      Off = -1;
    // The library's sectors for this loader come first; without them, the device database's
    // regions of the bank.
    if (s.Desc.paSectors) {
      _CopyRegions(Algo.aRegion, s.Desc.paSectors, s.Desc.NumRegions);
    } else {
      std::memcpy(Algo.aRegion, pBank->aRegion, sizeof(Algo.aRegion));
    }
  }
  s.Algo = Algo;
  UTIL_strcpy(s.acName, sLoaderName, sizeof(s.acName));
  s.Used = true;
  return &s;
}

int _ReportFlashListError(const char* sPath, const char* sReason) {
  char ac[1024];
  UTIL_sprintf(ac, sizeof(ac), "Could not open flash device list [%s]\n%s", sPath, sReason);
  APP_ErrorOut(ac);
  return -1;
}

// Adapters giving the start-up hooks their int (void) signature.
int _ReadMCUDeviceListHook() {
  return MCUDB_ReadDeviceList();
}
int _ReadFlashDeviceListHook() {
  return FLASHDEV_ReadList(nullptr);
}

} // namespace

void MCUDB_InstallHooks(void) {
  MCUDB_SetLoaderErrorHandler(APP_ErrorOut);
  APP_STARTUP_HOOKS* pHooks = APP_GetStartupHooks();
  pHooks->pfReadFlashDeviceList = _ReadFlashDeviceListHook;
  pHooks->pfReadMCUDeviceList = _ReadMCUDeviceListHook;
  // The application frees the cache through MCUDB_Exit.
  pHooks->pfFreeDeviceCache = MCUDB_Exit;
  MCUDB_InstallJobs();
}

namespace {

// A device pack that the probe library could read only in part: what it left out is said when the
// pack is read after a change; the warnings of packs that are as they were then go to the log as
// their number alone, not to standard error at every start. The rest of the database is usable.
void _ReportDatabaseWarnings() {
  auto pf = reinterpret_cast<XRELAY_DB_WARNING_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_DB_WARNING));
  if (pf == nullptr) return;
  char ac[1024];
  int NumSaid = 0, r;
  // Warnings are read by index until the function returns a negative value: 0 is a warning to
  // show, any positive value one already given and only counted.
  for (int i = 0; (r = pf(i, ac, sizeof(ac))) >= 0; i++) {
    if (r == 0) {
      APP_WarnOut(ac);
    } else {
      NumSaid++;
    }
  }
  if (NumSaid) {
    APP_LogOutf("%d warning%s of unchanged device packs, given when they were read", NumSaid,
                NumSaid == 1 ? "" : "s");
  }
}

} // namespace

int MCUDB_ReadDeviceList(void) {
  _SetStatus("Reading MCU device list ...");
  APP_LogOut("Reading MCU device list ...");
  std::lock_guard<std::recursive_mutex> g(_Lock);
  // Everything from the previous list is dropped, refused loaders included, so those are parsed
  // and reported again.
  _FreeDevices();
  MCUDB_ClearLoaderCache();
  delete _pRefused;
  _pRefused = nullptr;
  // Index -1 with no record asks only for the count.
  int n = XRELAYARM_DEVICE_GetInfo(-1, nullptr);
  if (n < 0) {
    APP_ErrorOut("Could not read MCU device list from the probe library");
    return -1;
  }
  // Some libraries answer for indices beyond the count they report; those devices are reachable
  // too. The search is bounded: a library that answered every index would otherwise never end.
  int Total = n;
  const int MaxExtra = 0x10000;
  // Caps the probing at n + 0x10000, or at INT_MAX when n is so large that the sum would overflow;
  // e.g. n = 500 probes at most indices 500 ... 66035.
  const int MaxTotal = n > 0x7FFFFFFF - MaxExtra ? 0x7FFFFFFF : n + MaxExtra;
  XRELAYARM_DEVICE_INFO di{};
  for (;;) {
    std::memset(&di, 0, sizeof(di));
    di.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
    // Probing stops at the first index the library does not answer with 0.
    if (Total >= MaxTotal || XRELAYARM_DEVICE_GetInfo(Total, &di) != 0) break;
    Total++;
  }
  _paDevice = static_cast<DeviceEntry*>(
      SYS_MEM_Alloc(sizeof(DeviceEntry) * size_t(Total ? Total : 1), "MCUDB.c: Device list"));
  if (_paDevice == nullptr) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  std::memset(_paDevice, 0, sizeof(DeviceEntry) * size_t(Total ? Total : 1));
  // The reported count is what is logged; _NumEntries bounds lookups and is what
  // MCUDB_GetNumDevices returns.
  _NumDevices = n;
  _NumEntries = Total;
  APP_LogOutf("List of MCU devices read successfully (%d Devices)", n);
  _ReportDatabaseWarnings();
  return 0;
}

void MCUDB_Exit(void) {
  MCUDB_FreeLists();
  std::lock_guard<std::recursive_mutex> g(_Lock);
  _FreeDevices();
  MCUDB_ClearLoaderCache();
  SYS_MEM_Free(_paSlot);
  _paSlot = nullptr;
  delete _pNamePool;
  delete _pManuPool;
  delete _pRefused;
  _pNamePool = _pManuPool = nullptr;
  _pRefused = nullptr;
  FLASHCSV_Delete(_pFlashList);
  _pFlashList = nullptr;
}

int MCUDB_GetNumDevices(void) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  // Counts the entries, the probed extras included, not only the reported devices.
  return _NumEntries;
}

int MCUDB_GetDeviceInfo(int Index, MCUDB_DEVICE_INFO* pInfo) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  if (p == nullptr) return -1;
  // A flat copy: its strings and bank pCMSISInfo still point into the cache and the pools.
  if (pInfo) *pInfo = *p;
  return 0;
}

const char* MCUDB_GetDeviceName(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? p->sName : nullptr;
}

const char* MCUDB_GetManufacturer(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? p->sManu : nullptr;
}

void MCUDB_GetDisplayName(int Index, char* sDest, int DestSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  if (p == nullptr) {
    UTIL_strcpy(sDest, "", DestSize);
  } else if (p->sManu[0]) {
    UTIL_sprintf(sDest, DestSize, "%s %s", p->sManu, p->sName);
  } else {
    UTIL_strcpy(sDest, p->sName, DestSize);
  }
}

int MCUDB_FindDevice(const char* sName) {
  if (sName == nullptr || sName[0] == 0) return -1;
  // The alias is resolved and the index looked up before the lock is taken; the device is then
  // loaded under it.
  int Index = XRELAYARM_DEVICE_GetIndex(MCUDB_ResolveDeviceAlias(sName));
  std::lock_guard<std::recursive_mutex> g(_Lock);
  return (Index >= 0 && _Load(Index) == 0) ? Index : -1;
}

int MCUDB_GetNumBanks(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? p->NumBanks : 0;
}

bool MCUDB_HasFlashAlgorithm(int Index) {
  // A device counts as having a flash algorithm as soon as it has one bank.
  return MCUDB_GetNumBanks(Index) > 0;
}

const char* MCUDB_GetDeviceSource(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? p->sSource : nullptr;
}

int MCUDB_FormatNoFlashAlgorithm(int Index, char* sDest, int DestSize) {
  const char* sSource = MCUDB_GetDeviceSource(Index);
  // -1 for an unknown device and for one that has banks: there is nothing to report then.
  if (sSource == nullptr || MCUDB_HasFlashAlgorithm(Index)) return -1;
  char acName[300];
  MCUDB_GetDisplayName(Index, acName, sizeof(acName));
  if (sSource[0]) {
    UTIL_sprintf(sDest, DestSize, "Device \"%s\" has no flash algorithm (pack \"%s\")", acName, sSource);
  } else {
    UTIL_sprintf(sDest, DestSize, "Device \"%s\" has no flash algorithm (device database)", acName);
  }
  return 0;
}

const MCUDB_BANK* MCUDB_GetBank(int Index, int Bank) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  if (p == nullptr || Bank < 0 || Bank >= p->NumBanks) return nullptr;
  // Points into the cache, valid until the device list is read again or MCUDB_Exit runs.
  return &p->aBank[Bank];
}

int MCUDB_GetBankEraseInfo(int Index, uint32_t BaseAddr, uint32_t* pUnit, DataImage* pChipCleared) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  if (p == nullptr) return -1;
  for (int b = 0; b < p->NumBanks; b++) {
    const MCUDB_BANK& Bank = p->aBank[b];
    if (Bank.BaseAddr != BaseAddr) continue;
    *pUnit = Bank.EraseUnit;
    for (int k = 0; pChipCleared && k < p->NumBanks; k++) {
      // Bit k of the bank's ChipEraseClears adds bank k's full layout: 0x6 on bank 0 adds banks 1
      // and 2; the bank's own bit is skipped.
      if (k == b || (Bank.ChipEraseClears & (1u << k)) == 0) continue;
      if (MCUDB_LAYOUT_AddRanges(p->aBank[k].aRegion, 1, p->aBank[k].BaseAddr, nullptr, 0, pChipCleared) < 0)
        return -1;
    }
    return 0;
  }
  // No bank at BaseAddr: -1, and *pUnit is left untouched.
  return -1;
}

int MCUDB_GetEndianness(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? int(p->EndianMode) : -1;
}

uint32_t MCUDB_GetCore(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_DEVICE_INFO* p = _GetLoaded(Index);
  return p ? p->Core : 0;
}

/*********************************************************************
 * Loader information
 */
int MCUDB_GetLoaderInfo(int Index, int Bank, const char* sLoaderName, XRELAYARM_LOADER_DESC* pDesc,
                        CMSISInfo* pAlgo) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const LoaderSlot* s = _GetSlot(Index, Bank, sLoaderName);
  // A refused loader gives -1 here, although its slot still serves the layout queries below.
  if (s == nullptr || s->Refused) return -1;
  if (pDesc) *pDesc = s->Desc;
  // The image of this copy is null: _GetSlot frees it after parsing.
  if (pAlgo) *pAlgo = s->Algo;
  return 0;
}

bool MCUDB_HasLoader(int Index, int Bank, const char* sLoaderName) {
  if (sLoaderName == nullptr || sLoaderName[0] == 0) sLoaderName = "Default";
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const MCUDB_BANK* pBank = MCUDB_GetBank(Index, Bank);
  if (pBank == nullptr) return false;
  // By the names the library lists: asking it for a loader it lacks is an error of its own, and
  // this is a question (a project that names a loader the database no longer has must open).
  for (int i = 0;; i++) {
    const char* s = XRELAY_DEVICE_GetLoaderName(Index, pBank->BaseAddr, 0, i);
    if (s == nullptr) return false;
    if (UTIL_stricmp(s, sLoaderName) == 0 || (i == 0 && UTIL_stricmp(sLoaderName, "Default") == 0))
      return true;
  }
}

const char* MCUDB_GetLoaderName(int Index, uint32_t BankAddr, int LoaderIndex) {
  return XRELAY_DEVICE_GetLoaderName(Index, BankAddr, 0, LoaderIndex);
}

int MCUDB_GetAlgoInfo(int Index, int Bank, const char* sLoaderName, XRELAYARM_LOADER_DESC* pDesc,
                      CMSISInfo* pAlgo, MCUDB_ALGO_INFO** ppAlgoInfo) {
  XRELAYARM_LOADER_DESC Desc;
  if (ppAlgoInfo) *ppAlgoInfo = nullptr;
  if (MCUDB_GetLoaderInfo(Index, Bank, sLoaderName, &Desc, pAlgo) < 0) return -1;
  if (pDesc) *pDesc = Desc;
  // Algorithm parameters are read only when the loader has a compiled script.
  if (ppAlgoInfo && Desc.pCompiledScript) {
    if (MCUDB_ReadAlgoParams(Desc.pCompiledScript, Desc.CompiledScriptSize, Desc.pImage, Desc.ImageSize,
                             ppAlgoInfo) < 0) {
      return -1;
    }
  }
  return 0;
}

int MCUDB_GetBankNumSectors(int Index, int Bank, const char* sLoaderName) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const LoaderSlot* s = _GetSlot(Index, Bank, sLoaderName);
  if (s == nullptr) return -1;
  uint64_t n = MCUDB_LAYOUT_GetNumSectors(s->Algo.aRegion);
  // More sectors than MCUDB_MAX_SECTORS are cut to that number.
  return n > MCUDB_MAX_SECTORS ? MCUDB_MAX_SECTORS : int(n);
}

int MCUDB_GetBankSector(int Index, int Bank, const char* sLoaderName, uint32_t n, uint32_t* pAddr,
                        uint32_t* pSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const LoaderSlot* s = _GetSlot(Index, Bank, sLoaderName);
  if (s == nullptr) return -1;
  // Bank is known to exist here, since _GetSlot found it; the layout starts at the device bank's
  // base, as one chip.
  return MCUDB_LAYOUT_GetSector(s->Algo.aRegion, 1, MCUDB_GetBank(Index, Bank)->BaseAddr, n, pAddr, pSize);
}

int MCUDB_GetBankSize(int Index, int Bank, const char* sLoaderName, bool WithGaps, uint64_t* pSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const LoaderSlot* s = _GetSlot(Index, Bank, sLoaderName);
  if (s == nullptr) return -1;
  *pSize = MCUDB_LAYOUT_GetSize(s->Algo.aRegion, 1, WithGaps);
  return 0;
}

void MCUDB_ClearLoaderCache(void) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  // Slots are zeroed, not freed; _SlotDevice -1 makes the next _GetSlot start over.
  if (_paSlot) std::memset(_paSlot, 0, sizeof(LoaderSlot) * MCUDB_MAX_BANKS);
  _SlotDevice = -1;
}

/*********************************************************************
 * Flash device list
 */
int FLASHDEV_ReadList(const char* sPath) {
  char acPath[1024];
  if (sPath == nullptr) {
    // When the module directory cannot be had, the bare file name is used.
    if (SYS_PATH_GetModuleDir(acPath, sizeof(acPath)) < 0) acPath[0] = 0;
    UTIL_strcat(acPath, FLASHDEV_LIST_FILE, sizeof(acPath));
  } else {
    UTIL_strcpy(acPath, sPath, sizeof(acPath));
  }
  char ac[1200];
  UTIL_sprintf(ac, sizeof(ac), "Reading flash device list [%s] ...", acPath);
  _SetStatus(ac);
  APP_LogOut(ac);
  int hFile = SYS_FILE_Open(acPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (hFile < 0) {
    APP_FormatFileError(acPath, "open flash device list", ac, sizeof(ac));
    APP_ErrorOut(ac);
    return -1;
  }
  int64_t Size = SYS_FILE_GetSize64(hFile);
  if (Size < 0 || Size > 0x7FFFFFFE) Size = 0x7FFFFFFF; // cannot be held: reported below
  char* pText = static_cast<char*>(SYS_MEM_Alloc(size_t(Size) + 1, "MCUDB.c: Flash device list file"));
  if (pText == nullptr) {
    SYS_FILE_Close(hFile);
    return _ReportFlashListError(acPath, "Unable to create file buffer!");
  }
  int NumRead = SYS_FILE_Read(hFile, pText, uint32_t(Size));
  SYS_FILE_Close(hFile);
  // The whole file has to come in one read; a short read is an error.
  if (NumRead != int(Size)) {
    SYS_MEM_Free(pText);
    return _ReportFlashListError(acPath, "Failed to read data!");
  }
  FLASHCSV_LIST* pList = FLASHCSV_Create();
  int n = pList ? FLASHCSV_Parse(pList, pText, uint32_t(Size)) : -1;
  SYS_MEM_Free(pText);
  if (n < 0) {
    FLASHCSV_Delete(pList);
    return _ReportFlashListError(acPath, "Unable to create file buffer!");
  }
  {
    // Parsed outside the lock and swapped in under it, so a reader sees the old list or the new
    // one, never a half-built one; the old list is freed.
    std::lock_guard<std::recursive_mutex> g(_Lock);
    FLASHCSV_Delete(_pFlashList);
    _pFlashList = pList;
  }
  APP_LogOutf("List of flash devices read successfully (%d Devices)", n);
  return 0;
}

int FLASHDEV_GetNumDevices(void) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  return FLASHCSV_GetNumDevices(_pFlashList);
}

int FLASHDEV_GetDevice(int Index, FLASH_DEVICE* pDevice) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const FLASH_DEVICE* p = FLASHCSV_GetDevice(_pFlashList, Index);
  if (p == nullptr) return -1;
  if (pDevice) *pDevice = *p;
  return 0;
}

int FLASHDEV_Find(const char* sName) {
  if (sName == nullptr) return -1;
  sName = FLASHDEV_ResolveAlias(sName);
  std::lock_guard<std::recursive_mutex> g(_Lock);
  for (int i = 0; i < FLASHCSV_GetNumDevices(_pFlashList); i++) {
    // Compared without case, after the alias is resolved.
    if (UTIL_stricmp(FLASHCSV_GetDevice(_pFlashList, i)->sName, sName) == 0) return i;
  }
  return -1;
}

void FLASHDEV_GetDisplayName(int Index, char* sDest, int DestSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const FLASH_DEVICE* p = FLASHCSV_GetDevice(_pFlashList, Index);
  if (p == nullptr) {
    UTIL_strcpy(sDest, "", DestSize);
  } else {
    // Manufacturer and name are always joined, even when the manufacturer is empty.
    UTIL_sprintf(sDest, DestSize, "%s %s", p->sManu, p->sName);
  }
}

int FLASHDEV_GetNumSectors(int Index) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const FLASH_DEVICE* p = FLASHCSV_GetDevice(_pFlashList, Index);
  if (p == nullptr) return -1;
  uint64_t n = MCUDB_LAYOUT_GetNumSectors(p->aRegion);
  // More sectors than MCUDB_MAX_SECTORS are cut to that number.
  return n > MCUDB_MAX_SECTORS ? MCUDB_MAX_SECTORS : int(n);
}

int FLASHDEV_GetSize(int Index, int OrgNumChips, bool WithGaps, uint64_t* pSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const FLASH_DEVICE* p = FLASHCSV_GetDevice(_pFlashList, Index);
  if (p == nullptr) return -1;
  *pSize = MCUDB_LAYOUT_GetSize(p->aRegion, OrgNumChips, WithGaps);
  return 0;
}

int FLASHDEV_GetSector(int Index, int OrgNumChips, uint32_t BaseAddr, uint32_t n, uint32_t* pAddr,
                       uint32_t* pSize) {
  std::lock_guard<std::recursive_mutex> g(_Lock);
  const FLASH_DEVICE* p = FLASHCSV_GetDevice(_pFlashList, Index);
  if (p == nullptr) return -1;
  return MCUDB_LAYOUT_GetSector(p->aRegion, OrgNumChips, BaseAddr, n, pAddr, pSize);
}
