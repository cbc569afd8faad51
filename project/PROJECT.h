/*
 * PROJECT - the project: its records in memory, the ".tforge" file they are read from and
 * written to, and the conversions of older files.
 *
 * At most one project exists. PROJECT_New or SETFILE_Open + PROJECT_Load make it; other code
 * reads and changes it only through the get and set operations on whole records (a set that
 * changes a record counts a modification); PROJECT_Write rewrites the whole document before
 * every save; PROJECT_Close forgets it. The device database is reached through the hooks of
 * PROJECT_DEVICE_HOOKS; while a hook is missing the project keeps what its file says.
 * Results: 0 or a count for success, negative for failure, unless an operation says otherwise.
 */
#pragma once

#include <cstdint>

#include "core/APP_Version.h"
#include "mcudb/BANKREC.h"

enum {
  // The program's version as projects store it: V7.92e is 79205.
  PROJECT_APP_VERSION = APP_VERSION_MAJOR * 10000 + APP_VERSION_MINOR * 100 +
                        (APP_VERSION_SUFFIX[0] ? APP_VERSION_SUFFIX[0] - 'a' + 1 : 0),
  PROJECT_FILE_VERSION = 2, // written, and the newest one read
  PROJECT_MAX_BANKS = 16,
  PROJECT_MAX_STEPS = 256,
  PROJECT_MAX_JTAG_DEVICES = 32,
  PROJECT_MAX_SECTORS = 65536,
  PROJECT_PATH_SIZE = 512,
  PROJECT_MAX_SN_LEN = 32, // bytes of a serial number that production writes into the data
};
#define PROJECT_EXTENSION ".tforge"
#define PROJECT_NEW_NAME "new project"
#define PROJECT_NEW_DEVICE "Cortex-M0" // the device of a new project
#define PROJECT_DEFAULT_LOADER "Default"

/*********************************************************************
 * Records (each read and written whole)
 */
struct PROJECT_GENERAL {
  char acCurrentFile[512]; // data file, relative to the project directory when it lies below it
  char acHostName[128];
  uint32_t DataFileSAddr;
  uint32_t ConnectMode; // 0 USB by number, 1 USB by serial number, 2 TCP/IP
  uint32_t USBPort;
  uint32_t USBSerialNo;
  uint32_t GUIMode;
  uint32_t UseATEModuleSelection;
  uint8_t aATEModuleSel[24];
};

struct PROJECT_JTAG_DEVICE {
  char acName[64];
  uint32_t ID;
  uint32_t IRLen;
};
struct PROJECT_TIF {
  uint32_t TargetIF;
  uint32_t UseMaxSpeed0;
  uint32_t UseMaxSpeed1;
  uint32_t UseAdaptive0;
  uint32_t UseAdaptive1;
  uint32_t Speed0; // kHz
  uint32_t Speed1; // kHz
  uint32_t MultipleTargets;
  uint32_t TAP_Number;
  uint32_t IRLen;
  uint32_t NumDevices;
  PROJECT_JTAG_DEVICE aDevice[PROJECT_MAX_JTAG_DEVICES];
};

struct PROJECT_STEP {
  uint32_t Action; // index into STEPS_Actions
  uint32_t Value0;
  uint32_t Value1;
  char acComment[256];
};
struct PROJECT_CPU {
  int32_t Device;       // index in the device database, -1 none (or no database)
  char acChipName[256]; // the device's name as the file names it ("vendor device")
  uint32_t CoreID;
  uint32_t CoreIDMask;
  uint32_t RAMAddr;
  uint32_t RAMSize;
  uint32_t ClockSpeed;
  uint32_t EndianMode; // 1 big-endian
  uint32_t CheckCoreID;
  uint32_t UseAutoSpeed;
  uint32_t UseScriptFile;
  char acScriptFile[512];
  uint32_t NumInitSteps;
  uint32_t NumExitSteps;
  PROJECT_STEP aInitStep[PROJECT_MAX_STEPS];
  PROJECT_STEP aExitStep[PROJECT_MAX_STEPS];
};

static_assert((int)PROJECT_MAX_SECTORS == (int)BANKREC_MAX_SECTORS,
              "a bank selects every sector of a layout");
struct PROJECT_BANK : BANK_SETTINGS {
  char acDeviceName[256]; // external flash device of an external bank
  int32_t Device;         // its index in the flash device list, -1 unknown
  uint8_t HasLayout;      // sectors are known (internal, or an external device that is not detected)
};
struct PROJECT_FLASH {
  uint32_t NumBanks; // 1 ... 16
  PROJECT_BANK aBank[PROJECT_MAX_BANKS];
};

struct PROJECT_PRODUCTION {
  uint32_t EraseType;
  uint32_t StartAppType;
  uint32_t AutoPerformsErase;
  uint32_t AutoPerformsProgram;
  uint32_t AutoPerformsVerify;
  uint32_t AutoPerformsSecure;
  uint32_t AutoPerformsStartApp;
  uint32_t AutoPerformsDisconnect;
  uint32_t EnableTargetPower;
  uint32_t ProgramSN;
  uint32_t TargetPowerDelay; // ms
  uint32_t SNAddr;
  uint32_t SNLen;
  uint32_t SNValue;
  uint32_t SNInc;
  uint32_t OverrideTimeouts;
  uint32_t TimeoutErase; // ms
  uint32_t TimeoutProgram;
  uint32_t TimeoutVerify;
  uint32_t MonitorVTref;
  uint32_t MonitorVTrefMin; // mV
  uint32_t MonitorVTrefMax;
  uint32_t EnableFixedVTref;
  uint32_t FixedVTref;
  char acSerialFile[512];
  char acSNListFile[512];
  // Production programming leaves the sectors alone that already hold their data (compared by
  // CRC before erasing). Written to the file only when set.
  uint32_t SkipUnchangedSectors;
  // Where the records of the boards go: an SQLite file (relative to the project) or a PostgreSQL
  // connection URI ("postgresql://..."); "" keeps no records. With SNFromStore the serial numbers
  // come from that store instead of the serial file. StationName names this station in the
  // records ("" for the host name). Each written to the file only when set.
  char acRecordStore[512];
  uint32_t SNFromStore;
  char acStationName[128];
};

struct PROJECT_PERFORMANCE {
  uint8_t PerfromBlankCheckPriorEraseSelectedSectors;
  uint8_t PerfromBlankCheckPriorEraseChip;
  uint8_t VerifyType; // 1 CRC, 2 read back
  uint8_t DisableSkipBlankDataOnProgram;
};

// The six records of a project, wherever they are held together (the project itself, the
// settings dialog's copy, the job that stores the dialog's settings).
struct PROJECT_RECORDS {
  PROJECT_GENERAL General;
  PROJECT_TIF TIF;
  PROJECT_CPU CPU;
  PROJECT_FLASH Flash;
  PROJECT_PRODUCTION Production;
  PROJECT_PERFORMANCE Performance;
};

/*********************************************************************
 * The device database, as far as the project needs it. A null hook means the database
 * cannot tell: devices and flash devices stay as named, banks are not checked or updated.
 */
struct PROJECT_DEVICE_BANK {
  char acName[32];
  uint32_t BaseAddr;
  char acLoaderName[256]; // the probe library's loader for the bank, "" for the default one
};
struct PROJECT_DEVICE_HOOKS {
  int (*pfFindDevice)(const char* sName); // index (aliases included), or -1 unknown
  int (*pfGetNumDevices)(void);
  int (*pfGetDeviceName)(int Device, char* sDest, int DestSize); // 0, or -1
  // The device's own banks: count (at most MaxBanks), or -1.
  int (*pfGetDeviceBanks)(int Device, PROJECT_DEVICE_BANK* paBank, int MaxBanks);
  uint32_t (*pfGetDeviceRAMSize)(int Device);  // bytes, 0 when the device does not say
  uint32_t (*pfGetDeviceCoreID)(int Device);   // core word; its top byte is the core family
  int (*pfFindFlashDevice)(const char* sName); // external flash device index, or -1 unknown
  // Sectors of a project bank (internal ones of the device Device): count, or -1 when unknown.
  int (*pfGetBankNumSectors)(int Device, const PROJECT_BANK* pBank);
  bool (*pfCanCheckLoaders)(void);
  bool (*pfIsLoaderValid)(int Device, int BankIndex, const PROJECT_BANK* pBank, const char* sLoader);
  int (*pfCheckOverlap)(void); // overlapping banks of the current project (reported): number of problems
  // The selected sectors of all banks of the current project as data-less ranges added to
  // pImage, with the numbers of selected and of all sectors: number of ranges, or -1.
  int (*pfGetSelectedRanges)(struct DataImage* pImage, int* pNumSelected, int* pNumSectors);
  // The device's RAM: 0, or -1 when the device does not say.
  int (*pfGetDeviceRAM)(int Device, uint32_t* pAddr, uint32_t* pSize);
  // Whether the device comes from a pack that gives it no flash algorithm: its project gets no
  // bank to program (null: no device does).
  bool (*pfIsPackDeviceWithoutFlash)(int Device);
};
void PROJECT_SetDeviceHooks(const PROJECT_DEVICE_HOOKS* pHooks); // null: no database
const PROJECT_DEVICE_HOOKS* PROJECT_GetDeviceHooks(void);

/*********************************************************************
 * The project's life
 */
// Starts a project with the new-project defaults on the open document (named sPath or "").
int PROJECT_New(const char* sPath);
// The flash record of a newly chosen device: its own banks, or one user bank when it has none.
void PROJECT_InitDeviceBanks(PROJECT_FLASH* pFlash, int Device);
// Reads the open document into the records with every conversion of older files. AutoUpdate
// (-updateprj) takes the outdated-bank update without asking. 0, or -1: the file is refused
// (newer format, or a conversion the user declined); the records are unchanged then.
int PROJECT_Load(bool AutoUpdate);
void PROJECT_Write(void);                // empties the document and writes every key
void PROJECT_Close(void);                // forgets the records (the caller closes the document)
void PROJECT_SetPath(const char* sPath); // after a save under another name: has a file name now
void PROJECT_SetUnmodified(void);
// Called after every change of the modification count (the title and menus follow it).
void PROJECT_SetChangeNotifier(void (*pfNotify)(void));

/*********************************************************************
 * Records: a get copies (all zero, NumBanks 1, and "No project file opened." when none is
 * open: -1); a set stores and counts a modification only when the normalised record differs
 * (1 changed, 0 the same, -1 no project). Setting the CPU record applies the RAM size rule.
 */
int PROJECT_GetGeneral(PROJECT_GENERAL* p);
int PROJECT_SetGeneral(const PROJECT_GENERAL* p);
int PROJECT_GetTIF(PROJECT_TIF* p);
int PROJECT_SetTIF(const PROJECT_TIF* p);
int PROJECT_GetCPU(PROJECT_CPU* p);
int PROJECT_SetCPU(const PROJECT_CPU* p);
int PROJECT_GetFlash(PROJECT_FLASH* p);
int PROJECT_SetFlash(const PROJECT_FLASH* p);
int PROJECT_GetProduction(PROJECT_PRODUCTION* p);
int PROJECT_SetProduction(const PROJECT_PRODUCTION* p);
// Choices of one command-line run instead of the project's (-erasetype, -clock): applied to what
// PROJECT_GetProduction and PROJECT_GetCPU hand out while the command line runs, never written to
// the file and never seen by a dialog. -1 in a field: the project's own.
struct PROJECT_RUN_OVERRIDES {
  int EraseType = -1;   // 0 no erase, 1 the selected sectors, 3 the chip
  int64_t ClockHz = -1; // 0 automatic (measured), else a fixed CPU clock in Hz
};
void PROJECT_SetRunOverrides(const PROJECT_RUN_OVERRIDES* p);
// The next serial number as production advanced it (SNValue): shown by the project, but no change
// of its settings, so the project is not marked modified (the serial number file keeps the
// number). 0, or -1 without an open project.
int PROJECT_SetNextSerialNumber(uint32_t Value);
// Where the number the next board gets is kept besides SNValue (the serial number file, which wins):
// the production code reads it for the settings dialog's "Next SN" and sets it when the user
// changes that field. Each 0, or -1 (pfGet: nothing kept there; pfSet: reported).
struct PROJECT_SERIAL_HOOKS {
  int (*pfGetNext)(uint32_t* pValue);
  int (*pfSetNext)(uint32_t Value);
};
void PROJECT_SetSerialHooks(const PROJECT_SERIAL_HOOKS* pHooks);
const PROJECT_SERIAL_HOOKS* PROJECT_GetSerialHooks(void);
int PROJECT_GetPerformance(PROJECT_PERFORMANCE* p);
int PROJECT_SetPerformance(const PROJECT_PERFORMANCE* p);
// All six at once: a get as the get of the GENERAL record; a set stores each (-1 no project,
// else 0).
int PROJECT_GetRecords(PROJECT_RECORDS* p);
int PROJECT_SetRecords(const PROJECT_RECORDS* p);

/*********************************************************************
 * Settings an operation relies on. A file may hold values that no reading can make right: an
 * enumeration or length outside its range (kept as the file says), a step without a known
 * action, production settings the file lost. The project still opens (the load warns), and
 * every operation that would rely on them refuses it before it touches the target.
 */
enum {
  PROJECT_CHECK_INIT_STEPS = 1, // every connect runs them
  PROJECT_CHECK_VERIFY = 2,     // VerifyType: program and verify, verify
  PROJECT_CHECK_PRODUCTION = 4, // the production settings (VerifyType too) and whether the file had them
  PROJECT_CHECK_EXIT_STEPS = 8, // production runs them
  PROJECT_CHECK_ALL = 15,
};
// 0, or the number of faults found, each reported as an error that names the project file and
// the setting. No project open: 0 (the operations say so themselves).
int PROJECT_CheckSettings(int What);
// Whether the file lacks what the project holds although nothing was changed since it was
// opened: a production fault of the file, or a loader replaced on opening. A save mends both,
// so -saveprj saves such a project.
bool PROJECT_HasFileFault(void);
// When the file named a loader for bank Bank that the device database does not have, and the
// open replaced it without anybody choosing (batch mode): true with the file's loader name.
// The flash operations on the bank refuse it until the project is saved or its banks are set.
bool PROJECT_GetReplacedLoader(int Bank, char* sDest, int DestSize);

/*********************************************************************
 * Convenience reads
 */
bool PROJECT_IsOpen(void);
void PROJECT_GetPath(char* sDest, int DestSize); // the path, or "new project"
bool PROJECT_HasFileName(void);
bool PROJECT_IsModified(void);
int PROJECT_GetModCount(void);
int PROJECT_GetFileVersion(void); // of the file last loaded (1 when it named none)
int PROJECT_GetNumBanks(void);
uint32_t PROJECT_GetBankBaseAddr(int Bank);
void PROJECT_GetBankLoader(int Bank, char* sDest, int DestSize);
int PROJECT_GetCurBank(void); // the bank "Select flash device" set, -1 for all
void PROJECT_SetCurBank(int Bank);
bool PROJECT_IsSectorSelected(int Bank, uint32_t Sector);

// RAM size rule: at most the device's RAM (1 MB when it gives none or more), else rounded down
// to one of the steps 1, 2, 4, 6, 8, 12, ... 768, 1024 KB.
uint32_t PROJECT_RoundRAMSize(uint32_t RAMSize, uint32_t DeviceRAMSize);
// "V%d.%.2d%s" of a version number (major * 10000 + minor * 100 + revision).
void PROJECT_FormatVersion(char* sDest, int DestSize, int Version);

/*********************************************************************
 * The data file of the project
 */
// Stores the data file and its start address (the path relative to the project directory
// when it lies below it); counts a modification when either differs. 0, 1 changed, -1.
int PROJECT_SetDataFile(const char* sPath, uint32_t StartAddr);
// The data file as an absolute native path (empty when none) and its start address.
int PROJECT_GetDataFile(char* sPath, int PathSize, uint32_t* pStartAddr);
// "<project>_Serial.txt" and "<project>_SNList.txt" beside the project ("new project" unsaved).
void PROJECT_GetSerialFileName(char* sDest, int DestSize);
void PROJECT_GetSNListFileName(char* sDest, int DestSize);
