/*
 * NewProjectJobs - "Update project settings" and "Initialize project settings".
 */
#include "gui/NewProjectJobs.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "project/STEPS.h"
#include "sys/UTIL.h"

namespace {

// The cores that can use each interface; every list begins with "device unknown".
const uint32_t _aCoresJTAG[] = {
    0xFFFFFFFF, 0x010000FF, 0x02FFFFFF, 0x030000FF, 0x03000010, 0x03000011, 0x03000020, 0x03000021,
    0x04FFFFFF, 0x05FFFFFF, 0x060000FF, 0x060100FF, 0x07FFFFFF, 0x070000FF, 0x0700003F, 0x0700004F,
    0x070001FF, 0x0700013F, 0x0700014F, 0x080000FF, 0x080800FF, 0x080900FF, 0x080A00FF, 0x080B00FF,
    0x080C00FF, 0x09FFFFFF, 0x090001FF, 0x092000FF, 0x092200FF, 0x092601FF, 0x094601FF, 0x096601FF,
    0x096801FF, 0x0BFFFFFF, 0x0B36FFFF, 0x0B3602FF, 0x0B3603FF, 0x0B3606FF, 0x0B3607FF, 0x0B56FFFF,
    0x0B76FFFF, 0x0B7602FF, 0x0B7603FF, 0x0B7606FF, 0x0B7607FF, 0x0C0000FF, 0x0C0100FF, 0x0C0200FF,
    0x0C0300FF, 0x0DFFFFFF, 0x0D00FFFF, 0x0D01FFFF, 0x0D02FFFF, 0x0D03FFFF, 0x0D04FFFF, 0x0D05FFFF,
    0x0D06FFFF, 0x0D07FFFF, 0x0D08FFFF, 0x0D09FFFF, 0x0D30FFFF, 0x0D0FFFFF, 0x0D0AFFFF, 0x0D31FFFF,
    0x0E0000FF, 0x0E0100FF, 0x0E0200FF, 0x0E0300FF, 0x0E0400FF, 0x0E0500FF, 0x0F0000FF, 0x10FFFFFF,
    0x10FF00FF, 0x10FF01FF, 0x11FFFFFF, 0x1100FFFF, 0x1102FFFF, 0x1101FFFF, 0x13FFFFFF, 0x1300FFFF,
    0x1406FFFF, 0x1403FFFF, 0x1400FFFF, 0x1405FFFF, 0x1401FFFF, 0x1402FFFF, 0x1404FFFF, 0x1500FFFF,
    0x16040000, 0x16040001, 0x16040002, 0x16040003, 0x16040004, 0x16040005,
};
const uint32_t _aCoresSWD[] = {
    0xFFFFFFFF, 0x010000FF, 0x030000FF, 0x03000010, 0x03000011, 0x03000020, 0x03000021,
    0x060000FF, 0x060100FF, 0x080000FF, 0x080800FF, 0x080900FF, 0x080A00FF, 0x080B00FF,
    0x080C00FF, 0x0C0000FF, 0x0C0100FF, 0x0C0200FF, 0x0C0300FF, 0x0E0000FF, 0x0E0100FF,
    0x0E0200FF, 0x0E0300FF, 0x0E0400FF, 0x0E0500FF, 0x0F0000FF, 0x1406FFFF, 0x1403FFFF,
    0x1400FFFF, 0x1405FFFF, 0x1401FFFF, 0x1402FFFF, 0x1404FFFF, 0x13FFFFFF, 0x1300FFFF,
    0x16040000, 0x16040001, 0x16040002, 0x16040003, 0x16040004, 0x16040005,
};
const uint32_t _aCoresFINE[] = {
    0xFFFFFFFF, 0x0DFFFFFF, 0x0D00FFFF, 0x0D01FFFF, 0x0D02FFFF, 0x0D03FFFF, 0x0D04FFFF, 0x0D05FFFF,
    0x0D06FFFF, 0x0D07FFFF, 0x0D08FFFF, 0x0D09FFFF, 0x0D10FFFF, 0x0D11FFFF, 0x0D12FFFF, 0x0D13FFFF,
    0x0D14FFFF, 0x0D15FFFF, 0x0D16FFFF, 0x0D17FFFF, 0x0D20FFFF, 0x0D21FFFF, 0x0D22FFFF, 0x0D23FFFF,
    0x0D25FFFF, 0x0D24FFFF, 0x0D30FFFF, 0x0D0FFFFF, 0x0D0AFFFF, 0x0D31FFFF,
};
const uint32_t _aCoresICSP[] = {0xFFFFFFFF, 0x11FFFFFF, 0x1100FFFF, 0x1102FFFF, 0x1101FFFF};
const uint32_t _aCoresC2[] = {0xFFFFFFFF, 0x12FFFFFF, 0x1200FFFF};

// One interface the dialog can offer: its name, the Id handed back in NEWPROJ_TIF_ENTRY, and its
// core table with that table's length. The Ids skip 2 and 5, so an Id is not the row's position.
struct _TIF {
  const char* sName;
  uint32_t Id;
  const uint32_t* paCore;
  int NumCores;
};
// Expands to the array and its element count, so paCore and NumCores come from the same array and
// cannot disagree.
#define _CORES(a) a, static_cast<int>(std::size(a))
const _TIF _aTIF[] = {
    {"JTAG", 0, _CORES(_aCoresJTAG)}, {"SWD", 1, _CORES(_aCoresSWD)}, {"FINE", 3, _CORES(_aCoresFINE)},
    {"ICSP", 4, _CORES(_aCoresICSP)}, {"C2", 6, _CORES(_aCoresC2)},   {"CJTAG", 7, _CORES(_aCoresSWD)},
};
#undef _CORES

bool _Lists(const _TIF& t, uint32_t Core) {
  for (int i = 0; i < t.NumCores; i++) {
    if (t.paCore[i] == Core) return true;
  }
  return false;
}

// The core families whose core ID is compared without revision and part bits.
bool _HasRevisionMask(uint32_t Core) {
  // Only the top byte decides: 0x0E0100FF has top byte 14 and returns true, 0x0B36FFFF has top
  // byte 11 and returns false.
  switch (Core >> 24) {
  case 1:
  case 3:
  case 6:
  case 8:
  case 12:
  case 13:
  case 14:
  case 15:
    return true;
  default:
    return false;
  }
}

// Runs the update on pParams, then calls the callback, if set, with pRequester, so the requester
// hears of it only after every output is written. A null pParams does nothing, the callback
// included.
void _UpdateJob(JobContext* pContext) {
  auto* p = static_cast<NEWPROJ_UPDATE_PARAMS*>(pContext->pParams);
  if (p == nullptr) return;
  NEWPROJ_UpdateSettings(p);
  if (p->pfCallback) p->pfCallback(pContext->pRequester);
}

void _InitJob(JobContext* pContext) {
  pContext->Result = NEWPROJ_InitProject(static_cast<const NewProjectSettings*>(pContext->pParams));
}

} // namespace

// Zeroing first leaves every name empty and EnabledBanks and aLoaderNo at 0; DeviceIndex -1 makes
// the update job look the device up by acDeviceName.
void NEWPROJ_InitSettings(NewProjectSettings* p) {
  std::memset(p, 0, sizeof(*p));
  p->Endianness = 2;
  p->TargetIF = 1;
  p->Speed = 4000;
  p->DeviceIndex = -1;
}

int NEWPROJ_GetInterfaces(uint32_t Core, NEWPROJ_TIF_ENTRY* paEntry, int MaxEntries) {
  int n = 0;
  for (const _TIF& t : _aTIF) {
    // First pass: the interfaces whose table lists Core, in row order, until MaxEntries are
    // written. Each name is copied bounded by acName's size.
    if (n < MaxEntries && _Lists(t, Core)) {
      UTIL_strcpy(paEntry[n].acName, t.sName, sizeof(paEntry[n].acName));
      paEntry[n++].Id = t.Id;
    }
  }
  // No table listed Core, so every interface is offered, still capped at MaxEntries; when
  // MaxEntries is 0 or less both passes write nothing and 0 is returned.
  if (n == 0) {
    for (const _TIF& t : _aTIF) {
      if (n >= MaxEntries) break;
      UTIL_strcpy(paEntry[n].acName, t.sName, sizeof(paEntry[n].acName));
      paEntry[n++].Id = t.Id;
    }
  }
  return n;
}

void NEWPROJ_UpdateSettings(NEWPROJ_UPDATE_PARAMS* p) {
  NewProjectSettings& s = *p->pSettings;
  // Cleared first, so a device the probe library does not report ends with no bank enabled.
  s.EnabledBanks = 0;
  // A negative index is resolved from the name; the name is then rewritten from the index, so both
  // describe the same device.
  if (s.DeviceIndex < 0) s.DeviceIndex = MCUDB_FindDevice(s.acDeviceName);
  MCUDB_GetDisplayName(s.DeviceIndex, s.acDeviceName, sizeof(s.acDeviceName));
  // Endianness 0 and Core 0xFFFFFFFF stand until the probe library reports the device; that core
  // word is the first entry of every table, so an unreported core is offered all six interfaces.
  s.Endianness = 0;
  uint32_t Core = 0xFFFFFFFF;
  int ProbeIndex = s.acDeviceName[0] ? XRELAYARM_DEVICE_GetIndex(s.acDeviceName) : -1;
  if (ProbeIndex >= 0) {
    auto pInfo = std::make_unique<XRELAYARM_DEVICE_INFO>();
    std::memset(pInfo.get(), 0, sizeof(*pInfo));
    pInfo->SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
    if (XRELAYARM_DEVICE_GetInfo(ProbeIndex, pInfo.get()) >= 0) {
      s.Endianness = pInfo->EndianMode;
      Core = pInfo->Core;
      auto* pfQuery =
          reinterpret_cast<XRELAY_FLASH_BANK_QUERY_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FLASH_BANK_QUERY));
      int NumBanks = 0;
      // Banks are counted up to the first one with no sector list, at most
      // XRELAYARM_MAX_FLASH_BANKS. A bank is enabled when its query fails, when there is no query
      // function, or when its flags mark it main or preselected; for bank 2 that sets bit 1u << 2,
      // i.e. 4.
      for (; NumBanks < XRELAYARM_MAX_FLASH_BANKS && pInfo->aFlashBank[NumBanks].paSectors; NumBanks++) {
        XRELAY_FLASH_BANK_QUERY Query;
        std::memset(&Query, 0, sizeof(Query));
        Query.SizeOfStruct = sizeof(Query);
        int r = pfQuery ? pfQuery(ProbeIndex, pInfo->aFlashBank[NumBanks].BaseAddr, 0, &Query) : -1;
        if (r < 0 || (Query.Flags & (XRELAY_FLASH_BANK_MAIN | XRELAY_FLASH_BANK_PRESELECT))) {
          s.EnabledBanks |= 1u << NumBanks;
        }
      }
      *p->pNumBanks = NumBanks;
    }
  }
  // The whole output array is zeroed first, so every entry after the last written has an empty
  // name, which ends the list.
  std::memset(p->paTIF, 0, sizeof(NEWPROJ_TIF_ENTRY) * size_t(p->MaxTIFs));
  NEWPROJ_GetInterfaces(Core, p->paTIF, p->MaxTIFs);
}

int NEWPROJ_InitProject(const NewProjectSettings* p) {
  // A null settings pointer or no open project returns -1 before anything is written.
  if (p == nullptr || !PROJECT_IsOpen()) return -1;
  PROJECT_GENERAL G{};
  UTIL_strcpy(G.acHostName, p->acHostName, sizeof(G.acHostName));
  G.ConnectMode = p->ConnectMode;
  G.USBSerialNo = p->USBSerialNo;
  PROJECT_SetGeneral(&G);
  PROJECT_TIF T{};
  T.TargetIF = p->TargetIF;
  T.Speed0 = T.Speed1 = p->Speed;
  PROJECT_SetTIF(&T);
  auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
  // Known holds only when the database returns 0 for DeviceIndex; otherwise the CPU device becomes
  // -1 and no database value is used.
  bool Known = MCUDB_GetDeviceInfo(p->DeviceIndex, pInfo.get()) == 0;
  auto pCPU = std::make_unique<PROJECT_CPU>();
  // Unlike the general and interface records, which start zeroed, the CPU record starts from the
  // project's current one, so fields not set below keep their values.
  PROJECT_GetCPU(pCPU.get());
  PROJECT_CPU& C = *pCPU;
  C.Device = Known ? p->DeviceIndex : -1;
  MCUDB_GetDisplayName(C.Device, C.acChipName, sizeof(C.acChipName));
  C.EndianMode = p->Endianness;
  // The dialog's order is overridden only by a database value of 0 or 1; any other value, or an
  // unknown device, keeps p->Endianness.
  int DevEndian = Known ? MCUDB_GetEndianness(p->DeviceIndex) : -1;
  if (DevEndian == 0 || DevEndian == 1) C.EndianMode = (uint32_t)DevEndian; // the device has one order only
  C.UseAutoSpeed = 1;
  C.ClockSpeed = 0;
  // Exactly one init step, a reset with its comment; the count drops any earlier steps.
  C.NumInitSteps = 1;
  C.aInitStep[0] = PROJECT_STEP{};
  C.aInitStep[0].Action = STEPS_ACTION_RESET;
  UTIL_strcpy(C.aInitStep[0].acComment, "Reset and halt target", sizeof(C.aInitStep[0].acComment));
  // The database gives no core ID to compare with.
  C.CheckCoreID = 0;
  // A known device whose core family passes _HasRevisionMask gets 0x0F000FFF, e.g. core
  // 0x0E0100FF; an unknown device or core 0x0B36FFFF gets 0xFFFFFFFF.
  C.CoreIDMask = (Known && _HasRevisionMask(pInfo->Core)) ? 0x0F000FFFu : 0xFFFFFFFFu;
  // A RAM size of 0 from the database leaves the project's RAM address and size as they were.
  if (Known && pInfo->RAMSize) {
    C.RAMAddr = pInfo->RAMAddr;
    C.RAMSize = pInfo->RAMSize;
  }
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  PROJECT_InitDeviceBanks(pFlash.get(), C.Device);
  // Only the first NEWPROJ_MAX_BANKS banks are adjusted, as aLoaderNo has that many entries; only
  // internal banks get a loader and an enable bit, the others keep the defaults set above.
  for (uint32_t i = 0; i < pFlash->NumBanks && i < NEWPROJ_MAX_BANKS; i++) {
    PROJECT_BANK& b = pFlash->aBank[i];
    if (!b.IsInternal) continue;
    // The dialog's loader number for bank i goes into the lookup; a null name leaves the loader
    // name the defaults gave the bank.
    const char* sLoader = XRELAY_DEVICE_GetLoaderName(C.Device, b.BaseAddr, 0, (int)p->aLoaderNo[i]);
    if (sLoader) UTIL_strcpy(b.acLoaderName, sLoader, sizeof(b.acLoaderName));
    b.Disabled = (p->EnabledBanks >> i) & 1u ? 0 : 1;
  }
  PROJECT_SetFlash(pFlash.get());
  PROJECT_SetCPU(&C);
  return 0;
}

void NEWPROJ_InstallJobs(void) {
  APP_SetJobHandler(JOB_UPDATE_PROJ_SETTINGS, _UpdateJob);
  APP_SetJobHandler(JOB_INIT_PROJ_SETTINGS, _InitJob);
}
