/*
 * BANKREC - what a flash bank's settings look like wherever they are held.
 *
 * The device database's BANK_INFO, the project's PROJECT_BANK and the project information's
 * ProjectInfoBank each embed one BANK_SETTINGS and add their own way of naming the device; a
 * copy from one to the other is an assignment of the embedded record. The defaults of a bank the
 * user inserts are written once, here.
 */
#pragma once

#include <cstdint>

#include "sys/UTIL.h"

enum { BANKREC_MAX_SECTORS = 0x10000 };

struct BANK_SETTINGS {
  char acLoaderName[256]; // "Default": the device's own loader
  char acBankName[32];
  uint32_t BaseAddr;
  uint8_t IsInternal; // one of the MCU device's own banks
  uint8_t Disabled;
  uint8_t AutoDetect; // external flash found by its CFI information
  uint8_t CheckId;
  uint8_t OrgNumBits;
  uint8_t OrgNumChips;
  uint8_t BankSelMode; // 1 the bit set abSectorSel, 0 StartSector ... EndSector
  uint32_t StartSector;
  uint32_t EndSector;
  uint8_t abSectorSel[BANKREC_MAX_SECTORS / 8]; // bit n set: sector n selected
};

// The settings of any record that embeds them.
inline BANK_SETTINGS& BANKREC_Settings(BANK_SETTINGS& b) {
  return b;
}

// The defaults of a bank the user inserts (the fields outside the settings stay as they are).
inline void BANKREC_InitUserDefaults(BANK_SETTINGS* p) {
  UTIL_strcpy(p->acLoaderName, "Default", sizeof(p->acLoaderName));
  p->AutoDetect = 1;
  p->CheckId = 3;
  p->OrgNumBits = 16;
  p->OrgNumChips = 1;
  p->BankSelMode = 1;
  p->EndSector = 0xFFFF;
}
