/*
 * PROJINFO - the project dialog's copy of the project records.
 */
#include "project/PROJINFO.h"

#include <memory>

#include "core/APP.h"
#include "mcudb/BANK.h"
#include "mcudb/BANKREC.h"
#include "mcudb/MCUDB.h"
#include "sys/UTIL.h"

namespace {

// Fills the dialog's display fields from CPU.Device; RAM size and core stay 0 unless the database
// returns the device's info.
void _FillDeviceTexts(PROJINFO_PARAMS* p) {
  int Device = p->CPU.Device;
  p->acDeviceName[0] = 0;
  p->acCoreName[0] = 0;
  p->DeviceRAMSize = 0;
  p->DeviceCore = 0;
  // Without a database index, the name is shown as the file stored it and no core name is given.
  if (Device < 0) {
    UTIL_strcpy(p->acDeviceName, p->CPU.acChipName, sizeof(p->acDeviceName));
    return;
  }
  MCUDB_GetDisplayName(Device, p->acDeviceName, sizeof(p->acDeviceName));
  auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
  if (MCUDB_GetDeviceInfo(Device, pInfo.get()) == 0) {
    p->DeviceRAMSize = pInfo->RAMSize;
    p->DeviceCore = pInfo->Core;
    MCUDB_GetCoreName(pInfo->Core, p->acCoreName, sizeof(p->acCoreName));
  }
}

// Leaves the name empty for an unsaved project; otherwise it is the path after its last '/' or
// '\', e.g. "dir/a.tforge" gives "a.tforge".
void _FillProjectName(PROJINFO_PARAMS* p) {
  p->acProjectName[0] = 0;
  if (!PROJECT_HasFileName()) return;
  char ac[PROJECT_PATH_SIZE];
  PROJECT_GetPath(ac, sizeof(ac));
  const char* s = ac;
  for (const char* t = ac; *t; t++)
    if (*t == '/' || *t == '\\') s = t + 1;
  UTIL_strcpy(p->acProjectName, s, sizeof(p->acProjectName));
}

// A job without parameters gets -1 and the body is not called.
void _Run(JobContext* pContext, int (*pfBody)(PROJINFO_PARAMS*)) {
  auto* p = static_cast<PROJINFO_PARAMS*>(pContext->pParams);
  pContext->Result = p ? pfBody(p) : -1;
}

} // namespace

int PROJINFO_Get(PROJINFO_PARAMS* p) {
  int r = PROJECT_GetRecords(p);
  // "Next SN" shows the number the next board gets: the serial number file's when there is one.
  uint32_t Next = 0;
  // SNValue is replaced only when the records were read (r == 0) and the serial hook reports a
  // kept number.
  if (const PROJECT_SERIAL_HOOKS* h = PROJECT_GetSerialHooks();
      r == 0 && h->pfGetNext && h->pfGetNext(&Next) == 0)
    p->Production.SNValue = Next;
  _FillProjectName(p);
  _FillDeviceTexts(p);
  return r;
}

// NewDevice outside the database's range leaves the records as they are and only refreshes the
// texts.
int PROJINFO_Update(PROJINFO_PARAMS* p) {
  int Device = p->NewDevice;
  if (Device >= 0 && Device < MCUDB_GetNumDevices()) {
    p->CPU.Device = Device;
    MCUDB_GetDisplayName(Device, p->CPU.acChipName, sizeof(p->CPU.acChipName));
    auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
    if (MCUDB_GetDeviceInfo(Device, pInfo.get()) == 0) {
      p->CPU.RAMAddr = pInfo->RAMAddr;
      // The device's RAM is passed as both size and limit, so a device with 2 MB gets 1024 KB.
      p->CPU.RAMSize = PROJECT_RoundRAMSize(pInfo->RAMSize, pInfo->RAMSize);
      p->CPU.EndianMode = pInfo->EndianMode;
    }
    auto pList = std::make_unique<BANK_LIST>();
    BANK_CreateFromDevice(pList.get(), Device);
    PROJECT_FLASH& f = p->Flash;
    f.NumBanks = (uint32_t)pList->NumBanks;
    // Every slot is reset, so banks of the previous device beyond the new count do not survive.
    for (int i = 0; i < PROJECT_MAX_BANKS; i++) {
      f.aBank[i] = PROJECT_BANK{};
      if (i < pList->NumBanks) PROJINFO_FromBankInfo(pList->aBank[i], &f.aBank[i]);
    }
  }
  _FillProjectName(p);
  _FillDeviceTexts(p);
  // The fields are filled even without an open project, but the result is then -1.
  return PROJECT_IsOpen() ? 0 : -1;
}

void PROJINFO_ToBankList(const PROJECT_FLASH& Flash, int CpuDevice, BANK_LIST* pList) {
  pList->NumBanks = (int)Flash.NumBanks;
  for (int i = 0; i < BANK_MAX_BANKS; i++) {
    if (i < pList->NumBanks) {
      PROJINFO_ToBankInfo(Flash.aBank[i], CpuDevice, &pList->aBank[i]);
    } else {
      pList->aBank[i] = BANK_INFO{};
    }
  }
}

void PROJINFO_ToBankInfo(const PROJECT_BANK& Bank, int CpuDevice, BANK_INFO* pInfo) {
  *pInfo = BANK_INFO{};
  BANKREC_Settings(*pInfo) = Bank;
  // An internal bank is tied to the CPU's device, an external one to its flash device, which
  // counts as known only when its index is not negative.
  pInfo->DeviceIndex = Bank.IsInternal ? CpuDevice : Bank.Device;
  pInfo->DeviceKnown = !Bank.IsInternal && Bank.Device >= 0;
}

void PROJINFO_FromBankInfo(const BANK_INFO& Info, PROJECT_BANK* pBank) {
  BANKREC_Settings(*pBank) = Info;
  // The sector layout is known for internal banks and for external ones that are not
  // auto-detected.
  pBank->HasLayout = Info.IsInternal || !Info.AutoDetect;
  if (Info.IsInternal) return;
  pBank->Device = Info.DeviceKnown ? Info.DeviceIndex : -1;
  pBank->acDeviceName[0] = 0;
  FLASH_DEVICE d{};
  // The name stays empty when the flash device is unknown or has no name.
  if (Info.DeviceKnown && FLASHDEV_GetDevice(Info.DeviceIndex, &d) == 0 && d.sName)
    UTIL_strcpy(pBank->acDeviceName, d.sName, sizeof(pBank->acDeviceName));
}

void PROJINFO_InstallJobs(void) {
  APP_SetJobHandler(JOB_GET_PROJ_DIALOG_INFO, [](JobContext* c) { _Run(c, PROJINFO_Get); });
  APP_SetJobHandler(JOB_UPDATE_PROJ_DIALOG_INFO, [](JobContext* c) { _Run(c, PROJINFO_Update); });
}
