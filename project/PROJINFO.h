/*
 * PROJINFO - what the project settings dialog edits: a copy of every project record with the
 * device texts the dialog shows, filled by "Get project dialog information" and, after the user
 * chose another device, by "Update project dialog information" (which also gives the copy the
 * banks of the new device). The dialog hands the copy back through "Save project settings".
 */
#pragma once

#include <cstdint>

#include "project/PROJECT.h"

struct BANK_INFO;
struct BANK_LIST;

struct PROJINFO_PARAMS : PROJECT_RECORDS {
  // Update only: the device chosen in the dialog (-1 keeps the copy's device and banks).
  int32_t NewDevice;
  // Out: the project's name ("" for an unnamed project) and the device's texts.
  char acProjectName[256];
  char acDeviceName[256];
  char acCoreName[64];
  uint32_t DeviceRAMSize; // bytes, 0 when the device does not say
  uint32_t DeviceCore;    // core word, 0 without a device
};

// Installs "Get project dialog information" and "Update project dialog information".
void PROJINFO_InstallJobs(void);
// The job bodies: 0, or -1 without a project (the records then hold the defaults of none).
int PROJINFO_Get(PROJINFO_PARAMS* p);
int PROJINFO_Update(PROJINFO_PARAMS* p);

// A project's bank as the bank queries take it (an internal bank names CpuDevice).
void PROJINFO_ToBankInfo(const PROJECT_BANK& Bank, int CpuDevice, BANK_INFO* pInfo);
// The dialog copy's banks as the bank queries take them (internal banks name CpuDevice).
void PROJINFO_ToBankList(const PROJECT_FLASH& Flash, int CpuDevice, BANK_LIST* pList);
// The bank settings of one bank back into the copy (the external device by its list index).
void PROJINFO_FromBankInfo(const BANK_INFO& Info, PROJECT_BANK* pBank);
