/*
 * PROJDEV - the device-database hooks of the project.
 */
#include "project/PROJDEV.h"

#include <memory>

#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "mcudb/BANK.h"
#include "mcudb/MCUDB.h"
#include "project/PROJECT.h"
#include "project/PROJINFO.h"
#include "sys/UTIL.h"

namespace {

// The project's banks as the bank queries take them; null without a project.
std::unique_ptr<BANK_LIST> _ProjectBanks(void) {
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  auto pCPU = std::make_unique<PROJECT_CPU>();
  if (PROJECT_GetFlash(pFlash.get()) < 0 || PROJECT_GetCPU(pCPU.get()) < 0) return nullptr;
  auto pList = std::make_unique<BANK_LIST>();
  PROJINFO_ToBankList(*pFlash, pCPU->Device, pList.get());
  return pList;
}

} // namespace

int PROJDEV_GetBankList(BANK_LIST* pList) {
  std::unique_ptr<BANK_LIST> p = _ProjectBanks();
  if (p == nullptr) return -1;
  *pList = *p;
  return 0;
}

namespace {

// The bank a project makes up for a device without banks: external flash found by its CFI
// information at 0.
bool _IsMadeUpBank(const PROJECT_BANK& b) {
  return !b.IsInternal && b.AutoDetect && b.BaseAddr == 0 && b.acDeviceName[0] == 0;
}

} // namespace

int PROJDEV_CheckFlashBanks(DataImage* pRanges) {
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  auto pCPU = std::make_unique<PROJECT_CPU>();
  if (PROJECT_GetFlash(pFlash.get()) < 0 || PROJECT_GetCPU(pCPU.get()) < 0) return 0;
  const int Device = pCPU->Device;
  // A device without a flash algorithm, and no bank the user gave the project instead.
  bool OwnBank = false;
  for (uint32_t i = 0; i < pFlash->NumBanks; i++) {
    const PROJECT_BANK& b = pFlash->aBank[i];
    OwnBank = OwnBank || (!b.Disabled && !_IsMadeUpBank(b));
  }
  if (Device >= 0 && !MCUDB_HasFlashAlgorithm(Device) && !OwnBank) {
    char ac[1024];
    const char* sSource = MCUDB_GetDeviceSource(Device);
    if (sSource && sSource[0] && MCUDB_FormatNoFlashAlgorithm(Device, ac, sizeof(ac)) == 0) {
      UTIL_strcat(ac, ": T-Forge cannot program its flash", sizeof(ac));
      APP_ErrorOut(ac);
      return -1;
    }
    // The device of a new project, which nobody chose.
    if (Device == MCUDB_FindDevice(PROJECT_NEW_DEVICE)) {
      APP_ErrorOut("No device chosen: -listdevices lists the devices, -device<NAME> chooses one");
      return -1;
    }
  }
  // Banks whose loader the open replaced without anybody choosing, where the operation works.
  auto pList = std::make_unique<BANK_LIST>();
  PROJINFO_ToBankList(*pFlash, Device, pList.get());
  for (int i = 0; i < pList->NumBanks; i++) {
    char acLoader[256];
    if (pList->aBank[i].Disabled || !PROJECT_GetReplacedLoader(i, acLoader, sizeof(acLoader))) continue;
    uint32_t First = 0, Last = 0;
    if (pRanges && (BANK_GetRange(pList.get(), i, &First, &Last) != 0 ||
                    !DATAIMAGE_IntersectsRange(pRanges, First, Last)))
      continue;
    const PROJECT_BANK& b = pFlash->aBank[i];
    char acPath[PROJECT_PATH_SIZE];
    PROJECT_GetPath(acPath, sizeof(acPath));
    APP_ErrorOutf("Flash bank no. %d ('%s') @ 0x%.8X: project file [%s] names the loader '%s', which the "
                  "device database does not have (it was opened with '%s' in its place: choose the loader "
                  "and save the project)",
                  i, b.acBankName, b.BaseAddr, acPath, acLoader, b.acLoaderName);
    return -1;
  }
  return 0;
}

namespace {

int _GetDeviceName(int Device, char* sDest, int DestSize) {
  MCUDB_GetDisplayName(Device, sDest, DestSize);
  return sDest[0] ? 0 : -1;
}

int _GetDeviceBanks(int Device, PROJECT_DEVICE_BANK* paBank, int MaxBanks) {
  if (Device < 0 || Device >= MCUDB_GetNumDevices()) return -1;
  int n = MCUDB_GetNumBanks(Device);
  if (n > MaxBanks) n = MaxBanks;
  for (int i = 0; i < n; i++) {
    const MCUDB_BANK* p = MCUDB_GetBank(Device, i);
    paBank[i] = PROJECT_DEVICE_BANK{};
    if (p == nullptr) continue;
    UTIL_strcpy(paBank[i].acName, p->sName ? p->sName : "", sizeof(paBank[i].acName));
    paBank[i].BaseAddr = p->BaseAddr;
    const char* sLoader = MCUDB_GetLoaderName(Device, p->BaseAddr, 0);
    UTIL_strcpy(paBank[i].acLoaderName, sLoader ? sLoader : "", sizeof(paBank[i].acLoaderName));
  }
  return n;
}

uint32_t _GetDeviceRAMSize(int Device) {
  auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
  return MCUDB_GetDeviceInfo(Device, pInfo.get()) == 0 ? pInfo->RAMSize : 0;
}

int _GetDeviceRAM(int Device, uint32_t* pAddr, uint32_t* pSize) {
  auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
  if (MCUDB_GetDeviceInfo(Device, pInfo.get()) != 0 || pInfo->RAMSize == 0) return -1;
  *pAddr = pInfo->RAMAddr;
  *pSize = pInfo->RAMSize;
  return 0;
}

// The device's bank at BaseAddr: its index, or -1.
int _DeviceBank(int Device, uint32_t BaseAddr) {
  for (int i = 0; i < MCUDB_GetNumBanks(Device); i++) {
    const MCUDB_BANK* p = MCUDB_GetBank(Device, i);
    if (p && p->BaseAddr == BaseAddr) return i;
  }
  return -1;
}

// Sectors of one bank as its layout has them, also while the bank is disabled: a disabled bank
// keeps its selection.
int _GetBankNumSectors(int CpuDevice, const PROJECT_BANK* pBank) {
  auto pList = std::make_unique<BANK_LIST>();
  pList->NumBanks = 1;
  PROJINFO_ToBankInfo(*pBank, CpuDevice, &pList->aBank[0]);
  // A loader the database no longer has (the open replaces it) is counted by the bank's default:
  // asking the library for the missing one is an error of its own.
  int DevBank = _DeviceBank(CpuDevice, pBank->BaseAddr);
  if (pBank->IsInternal && DevBank >= 0 && !MCUDB_HasLoader(CpuDevice, DevBank, pBank->acLoaderName))
    UTIL_strcpy(pList->aBank[0].acLoaderName, "Default", sizeof(pList->aBank[0].acLoaderName));
  pList->aBank[0].Disabled = 0;
  pList->aBank[0].AutoDetect = 0;
  int n = BANK_GetNumSectors(pList.get(), 0);
  return n > 0 ? n : -1;
}

bool _CanCheckLoaders(void) {
  return true;
}

// A loader the probe library offers is the project's right choice even when its algorithm
// cannot be used: that is said where the algorithm is read, and another name would not mend it.
bool _IsLoaderValid(int Device, int BankIndex, const PROJECT_BANK*, const char* sLoader) {
  return MCUDB_HasLoader(Device, BankIndex, sLoader);
}

bool _IsPackDeviceWithoutFlash(int Device) {
  const char* sSource = MCUDB_GetDeviceSource(Device);
  return sSource && sSource[0] && !MCUDB_HasFlashAlgorithm(Device);
}

int _CheckOverlap(void) {
  auto pList = _ProjectBanks();
  return pList ? BANK_CheckOverlap(pList.get()) : 0;
}

int _GetSelectedRanges(DataImage* pImage, int* pNumSelected, int* pNumSectors) {
  auto pList = _ProjectBanks();
  if (pList == nullptr) return -1;
  *pNumSectors = BANK_GetTotalSectors(pList.get());
  *pNumSelected = BANK_GetSelectedRanges(pList.get(), -1, pImage);
  return *pNumSelected < 0 ? -1 : (int)DATAIMAGE_GetNumRanges(pImage);
}

} // namespace

void PROJDEV_InstallHooks(void) {
  static const PROJECT_DEVICE_HOOKS Hooks = {
      MCUDB_FindDevice, MCUDB_GetNumDevices, _GetDeviceName,     _GetDeviceBanks,           _GetDeviceRAMSize,
      MCUDB_GetCore,    FLASHDEV_Find,       _GetBankNumSectors, _CanCheckLoaders,          _IsLoaderValid,
      _CheckOverlap,    _GetSelectedRanges,  _GetDeviceRAM,      _IsPackDeviceWithoutFlash,
  };
  PROJECT_SetDeviceHooks(&Hooks);
}
