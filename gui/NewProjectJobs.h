/*
 * NewProjectJobs - the two jobs that only the New Project dialog posts: "Update project
 * settings" completes the dialog's settings for the chosen device (its name, byte order, the
 * banks to program and the interfaces its core can use), and "Initialize project settings"
 * applies the settings to the project that "Create project" has just made.
 *
 * Both run on the worker; the bodies are plain functions so that tests call them directly.
 */
#pragma once

#include <cstdint>

struct JobContext;

enum { NEWPROJ_MAX_BANKS = 16, NEWPROJ_MAX_TIFS = 16, NEWPROJ_NAME_SIZE = 128 };

// What the New Project dialog chooses; filled with the defaults by NEWPROJ_InitSettings.
struct NewProjectSettings {
  char acDeviceName[NEWPROJ_NAME_SIZE];
  char acHostName[NEWPROJ_NAME_SIZE];
  uint32_t ConnectMode;
  uint32_t USBSerialNo;
  uint32_t Endianness;                   // 0 little, 1 big; 2 the device supports both
  uint32_t TargetIF;                     // interface id (1 SWD)
  uint32_t Speed;                        // kHz
  int32_t DeviceIndex;                   // database index, -1 none
  uint32_t aLoaderNo[NEWPROJ_MAX_BANKS]; // per bank: enumeration number of the chosen loader
  uint32_t EnabledBanks;                 // bit i: bank i is programmed
};

struct NEWPROJ_TIF_ENTRY {
  char acName[16]; // "" ends the list
  uint32_t Id;
};

// "Update project settings".
struct NEWPROJ_UPDATE_PARAMS {
  NEWPROJ_TIF_ENTRY* paTIF; // out: the usable interfaces
  int MaxTIFs;              // its room
  int* pNumBanks;           // out: the device's banks (unchanged for a device the library lacks)
  NewProjectSettings* pSettings;
  void (*pfCallback)(void* pRequester);
};

void NEWPROJ_InitSettings(NewProjectSettings* p);
// The job bodies.
void NEWPROJ_UpdateSettings(NEWPROJ_UPDATE_PARAMS* p);
int NEWPROJ_InitProject(const NewProjectSettings* p); // 0, or -1 without an open project
// The handlers of both jobs go into the job table.
void NEWPROJ_InstallJobs(void);

// The interfaces a core word can use, in the order of the interface list; all six for a core
// none of the lists names. Returns the number written (at most MaxEntries).
int NEWPROJ_GetInterfaces(uint32_t Core, NEWPROJ_TIF_ENTRY* paEntry, int MaxEntries);
