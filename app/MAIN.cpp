/*
 * MAIN - the start-up and shut-down jobs of the program and its version lines.
 *
 * They sit on top because they talk to the probe library and the voltage monitor directly;
 * everything else they do goes through the start-up stages that the subsystems filled in.
 */
#include "app/MAIN.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/APP_GUI.h"
#include "app/CMDLINE.h"
#include "core/APP_Log.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "data/DATAJOBS.h"
#include "mcudb/MCUDB.h"
#include "project/PROJDEV.h"
#include "project/PROJJOBS.h"
#include "project/SETTINGS.h"
#include "project/PROJECT.h"
#include "stamper/STAMPER.h"
#include "stamper/STAMPER_Files.h"
#include "store/STORE.h"
#include "ops/PRODUCTION.h"
#include "ops/PRODUCTION_Record.h"
#include "ops/OPS.h"
#include "ops/TARGET.h"

namespace {

void _ExecProbeCommand(const char* sCommand) {
  char acError[256] = "";
  XRELAYARM_ExecCommand(sCommand, acError, sizeof(acError));
}

// The devices file named on the command line replaces the probe library's own; one it cannot
// read is reported with its name and the library's reason. 0, or -1 after the error.
int _UseDeviceDatabase(const char* sPath) {
  char ac[600];
  UTIL_sprintf(ac, sizeof(ac), "XRelayDevicesXMLPath = %s", sPath);
  char acError[512] = "";
  if (XRELAYARM_ExecCommand(ac, acError, sizeof(acError)) >= 0) return 0;
  APP_ErrorOutf("Could not use the device database [%s]\n%s", sPath,
                acError[0] ? acError : "The probe library gave no reason");
  return -1;
}

// Installed as the probe library's error-output handler.
void _ProbeErrorOut(const char* sText) {
  APP_ErrorOut(sText);
}

// An argument as the log shows it: the password of a record store (after -recordstore, or an
// argument of its own) as "****".
std::string _ShownArg(const char* sArg) {
  static const char sOption[] = "-recordstore";
  std::string Shown, Value = sArg;
  if (UTIL_strnicmp(sOption, sArg, (int)sizeof(sOption) - 1) == 0) {
    Shown = Value.substr(0, sizeof(sOption) - 1);
    Value.erase(0, sizeof(sOption) - 1);
  }
  size_t First = 0;
  while (First < Value.size() && (Value[First] == ' ' || Value[First] == '\t' || Value[First] == '"'))
    First++;
  size_t End = Value.size();
  if (First > 0 && Value[First - 1] == '"' && End > First && Value[End - 1] == '"') End--;
  return Shown + Value.substr(0, First) + STORE_GetDisplayName(Value.substr(First, End - First).c_str()) +
         Value.substr(End);
}

/*
 * "Initialize application": settings, log file, recent lists, the command line's settings
 * pass, version lines, device lists, start-up project and the action pass.
 */
void _InitApp(JobContext* pContext) {
  const APP_STARTUP_HOOKS* pHooks = APP_GetStartupHooks();
  APP_INIT_PARAMS* pParams = static_cast<APP_INIT_PARAMS*>(pContext->pParams);
  APP_STARTUP* pStartup = pParams->pStartup;
  int argc = pStartup->argc;
  char** argv = pStartup->argv;
  pStartup->InitFailed = 0;
  bool SettingsFailed = pHooks->pfLoadGlobalSettings && pHooks->pfLoadGlobalSettings() < 0;
  APP_UpdateTitle();
  APP_SetLogFileOn(APP_IsLogEnabled());
  if (pHooks->pfLoadRecentLists) pHooks->pfLoadRecentLists();
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->ReloadRecentMenus();
  if (argc > 1) {
    _ExecProbeCommand("SuppressEmuUSBDialog");
    if (std::strncmp(argv[1], "-DisHD", 6) == 0) _ExecProbeCommand(argv[1] + 1);
  }
  do {
    if (pHooks->pfRunCmdLine && pHooks->pfRunCmdLine(2, argc, argv) < 0) {
      pStartup->InitFailed = 1;
      break;
    }
    APP_LogBegin("Application log started");
    MAIN_LogVersionLines();
    APP_LogEnd(nullptr);
    if (argc > 1) {
      APP_LogBegin("Optional command line parameters found");
      for (int i = 1; i < argc; i++)
        APP_LogOutf("[%d]: %s", i, _ShownArg(argv[i]).c_str());
      APP_LogEnd(nullptr);
    }
    const char* sXMLPath = pHooks->pfGetDevicesXMLPath ? pHooks->pfGetDevicesXMLPath() : "";
    if (sXMLPath && sXMLPath[0] && _UseDeviceDatabase(sXMLPath) < 0) {
      // The library would go on with its own database: a board programmed by the wrong devices.
      APP_SetExitCode(1);
      pStartup->InitFailed = 1;
      break;
    }
    if ((pHooks->pfReadFlashDeviceList && pHooks->pfReadFlashDeviceList() < 0) ||
        (pHooks->pfReadMCUDeviceList && pHooks->pfReadMCUDeviceList() < 0)) {
      // The program ends without having run any option: a script must not take that for success.
      APP_SetExitCode(1);
      pStartup->InitFailed = 1;
      break;
    }
    if (!APP_IsStartModeSet()) {
      if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStartMode(pStartup->ShowCmd);
    }
    _ExecProbeCommand("SetOnlyFreeMCUDBOnDLLUnload = 1");
    XRELAYARM_SetErrorOutHandler(_ProbeErrorOut);
    if (APP_CreateAppLock() < 0) APP_ErrorOut("Failed to create semaphore!");
    // The start-up project.
    if (argc > 1) {
      // With arguments no start-up dialog is shown. A project named on the command line is
      // opened by the action pass; otherwise the default project. (A devices-XML path names
      // an XML file, never a project: it is not handed on as one.)
      if (!APP_IsProjectGiven() && pHooks->pfOpenStartupProject) pHooks->pfOpenStartupProject("");
    } else {
      uint32_t Value = 0, Size = sizeof(Value), Type = 0;
      SYS_REG_KEY* pKey = SYS_REG_OpenKey(SYS_REG_ROOT_CURRENT_USER, APP_REG_KEY);
      if (SYS_REG_ReadValue(pKey, "DontShowAgainStartTForge", &Type, &Value, &Size) != 0 ||
          Type != SYS_REG_DWORD) {
        Value = 0;
      }
      SYS_REG_CloseKey(pKey);
      if (Value == 1) {
        const char* sCurrent = pHooks->pfGetCurrentProject ? pHooks->pfGetCurrentProject() : "";
        if (pHooks->pfOpenStartupProject) pHooks->pfOpenStartupProject(sCurrent ? sCurrent : "");
      } else if (Value == 2) {
        pStartup->ShowNewProjectDialog = 1;
      } else {
        pStartup->ShowWelcomeDialog = 1;
      }
    }
    if (SettingsFailed) {
      char ac[128];
      UTIL_sprintf(ac, sizeof(ac), "Failed to initialize %s", APP_PRODUCT_NAME);
      APP_ErrorBox(ac);
      // A batch run that carried out none of its options must neither report success nor
      // wait for a person: it ends here with exit code 1.
      if (argc > 1 || APP_IsAutoExit()) APP_SetExitCode(1);
      if (APP_IsAutoExit()) pStartup->InitFailed = 1;
      break;
    }
    int r = pHooks->pfRunCmdLine ? pHooks->pfRunCmdLine(1, argc, argv) : 0;
    if (r < 0 && !APP_IsAutoExit()) break;
    if (r < 0) pStartup->InitFailed = 1;
    if (APP_IsAutoExit()) {
      if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->CloseMainWindow();
    }
  } while (0);
  if (pParams->pfCallback) pParams->pfCallback(pContext->pRequester);
}

/*
 * "Exit application": stops the voltage monitor, closes the project and switches the log
 * file off. The result tells the close handling whether the program may end.
 */
void _ExitApp(JobContext* pContext) {
  const APP_STARTUP_HOOKS* pHooks = APP_GetStartupHooks();
  MAIN_VMON_Stop();
  APP_DeleteAppLock();
  SYS_FreeLibraries();
  int r = 0;
  if (pHooks->pfCloseProject && (!pHooks->pfIsProjectOpen || pHooks->pfIsProjectOpen())) {
    r = pHooks->pfCloseProject(APP_IsAutoExit()) < 0 ? -1 : 0;
  }
  pContext->Result = r;
  if (r == 0) PRODUCTION_RecordCloseStore();
  APP_SetLogFileOn(false);
  if (r != 0) {
    // The program keeps running; the application lock is needed again.
    APP_CreateAppLock();
    return;
  }
  if (pHooks->pfFreeDeviceCache) pHooks->pfFreeDeviceCache();
}

// The connection the run uses: the command line's -usb / -ip over the project's settings.
void _GetConnection(int* pKind, uint32_t* pNumber, char* sHost, int HostSize) {
  CMDLINE_PROJECT_CONNECTION Project{*pKind, *pNumber, *pNumber, sHost};
  CMDLINE_CONNECTION Conn{};
  CMDLINE_GetConnection(&Conn, &Project);
  *pKind = Conn.Kind;
  *pNumber = Conn.Number;
  UTIL_strcpy(sHost, Conn.acHost, HostSize);
}

// The menu state is computed by its own job, behind whatever the worker does now.
void _PostUpdateMenuBar(void) {
  APP_CreateJob(JOB_UPDATE_MENU_BAR, "UpdateMenuBar", nullptr, 0, nullptr, nullptr);
}

int _Connect(void) {
  if (TARGET_Connect() == 0) return 0;
  APP_SetExitCode(1);
  return -1;
}

int _Disconnect(void) {
  TARGET_Disconnect();
  return 0;
}

// The flash operations on the command line: a failure has been reported (and has set the exit
// code); a cancel is no failure.
int _Result(int r) {
  return r < 0 ? -1 : 0;
}
int _EraseSectors(void) {
  return _Result(OPS_EraseSectors());
}
int _EraseChip(void) {
  return _Result(OPS_EraseChip());
}
int _CheckBlank(void) {
  return _Result(OPS_BlankCheck());
}
int _Program(bool Verify) {
  DataImage* p = DATAJOBS_GetCurImage();
  return _Result(Verify ? OPS_ProgramVerify(p) : OPS_Program(p));
}
int _Verify(void) {
  return _Result(OPS_Verify(DATAJOBS_GetCurImage()));
}
int _ReadChip(void) {
  return OPS_ReadToWindow(1, 0, 0);
}
int _ReadSectors(void) {
  return OPS_ReadToWindow(0, 0, 0);
}
int _ReadRange(uint32_t First, uint32_t Last) {
  return OPS_ReadToWindow(2, First, Last);
}
// Production: a board that is not right (a cancel included) ends the run with exit code 1.
int _AutoProgram(void) {
  if (PRODUCTION_AutoProgram(DATAJOBS_GetCurImage()) == 0) return 0;
  APP_SetExitCode(1);
  return -1;
}
int _SecureChip(void) {
  return _Result(PRODUCTION_SecureChip());
}
int _StartApp(void) {
  PROJECT_PRODUCTION Prod{};
  if (PROJECT_GetProduction(&Prod) != 0) return -1;
  return _Result(PRODUCTION_StartApplication((int)Prod.StartAppType));
}
int _SetRecordStore(const char* sStore) {
  PRODUCTION_SetRecordStoreOverride(sStore);
  return 0;
}
int _AskReadRange(uint32_t* pFirst, uint32_t* pLast) {
  return CMDLINE_GetAddressRange("", CMDLINE_RANGE_READ, pFirst, pLast);
}

} // namespace

void MAIN_InstallTargetHooks(void) {
  static const TARGET_HOOKS Hooks = {_GetConnection, CMDLINE_GetIDCode, MAIN_VMON_Start, MAIN_VMON_SetLimits,
                                     _PostUpdateMenuBar};
  TARGET_SetHooks(&Hooks);
  PRODUCTION_SetRecordConnection(_GetConnection);
  TARGET_InstallJobs();
  MAIN_VMON_SetTarget(TARGET_IsConnected, TARGET_DisconnectForVoltage);
  CMDLINE_OPERATIONS* pOps = CMDLINE_GetOperations();
  pOps->pfConnect = _Connect;
  pOps->pfDisconnect = _Disconnect;
  OPS_InstallJobs();
  OPS_SetReadRangeSource(_AskReadRange);
  pOps->pfEraseSectors = _EraseSectors;
  pOps->pfAreAllSectorsSelected = OPS_AreAllSectorsSelected;
  pOps->pfEraseChip = _EraseChip;
  pOps->pfProgram = _Program;
  pOps->pfVerify = _Verify;
  pOps->pfReadChip = _ReadChip;
  pOps->pfReadRange = _ReadRange;
  pOps->pfReadSectors = _ReadSectors;
  pOps->pfGetReadRangeProposal = OPS_GetReadRangeProposal;
  pOps->pfCheckBlank = _CheckBlank;
  PRODUCTION_InstallJobs();
  pOps->pfAutoProgram = _AutoProgram;
  pOps->pfSecureChip = _SecureChip;
  pOps->pfStartApp = _StartApp;
  pOps->pfSetRecordStore = _SetRecordStore;
  pOps->pfExportRecords = PRODUCTION_ExportRecords;
}

namespace {

// The command line names the files relative to the working directory.
int _SaveStamperConfig(const char* sPath) {
  char ac[CMDLINE_STRING_SIZE];
  CMDLINE_MakeAbsolute(ac, sizeof(ac), sPath);
  return STAMPER_SaveConfigFile(ac) == 0 ? 0 : -1;
}

int _SaveStamperData(const char* sPath) {
  char ac[CMDLINE_STRING_SIZE];
  CMDLINE_MakeAbsolute(ac, sizeof(ac), sPath);
  return STAMPER_SaveDataFile(ac) == 0 ? 0 : -1;
}

int _StamperConnect(void) {
  return TARGET_Connect() == 0 ? 0 : -1;
}

// What the programmer's file browser does, for a line's set-up script: the programmer is
// identified first, then the action runs. 0, or -1 (reported).
int _StamperFileAction(int Action, const char* sArg) {
  static const char* const asBegin[] = {"",
                                        "Listing files on programmer ...",
                                        "",
                                        "Downloading files to programmer ...",
                                        "Uploading files from programmer ...",
                                        "",
                                        "Deleting files on programmer ..."};
  auto p = std::make_unique<STAMPER_FILE_REQUEST>();
  std::string First = sArg, Second;
  size_t Comma = First.find(',');
  if (Comma != std::string::npos) {
    Second = First.substr(Comma + 1);
    First.resize(Comma);
  }
  if (Action == STAMPER_ACTION_UPLOAD && Second.empty()) {
    APP_ErrorOut("-uploadfile needs the PC folder: -uploadfile<NAME>,<FOLDER>");
    return -1;
  }
  APP_LogBegin(asBegin[Action]);
  p->Action = STAMPER_ACTION_IDENTIFY;
  int r = STAMPER_ExecFileAction(p.get());
  std::vector<XRELAYARM_FOLDER_ENTRY> aEntry(STAMPER_MAX_FOLDER_ENTRIES + 2);
  char acPC[CMDLINE_STRING_SIZE];
  const char* apName[1] = {First.c_str()};
  if (r == 0) {
    p->Action = Action;
    p->pasNames = apName;
    p->NumNames = 1;
    switch (Action) {
    case STAMPER_ACTION_LIST:
      UTIL_strcpy(p->acPath, sArg, sizeof(p->acPath));
      p->paEntries = aEntry.data();
      p->MaxEntries = int(aEntry.size());
      break;
    case STAMPER_ACTION_DOWNLOAD:
      CMDLINE_MakeAbsolute(acPC, sizeof(acPC), First.c_str());
      apName[0] = acPC;
      UTIL_strcpy(p->acPath, Second.c_str(), sizeof(p->acPath));
      break;
    case STAMPER_ACTION_UPLOAD:
      CMDLINE_MakeAbsolute(p->acPCFolder, sizeof(p->acPCFolder), Second.c_str());
      break;
    default:
      break;
    }
    r = STAMPER_ExecFileAction(p.get());
  }
  if (Action == STAMPER_ACTION_LIST && r < 0 && p->Action == STAMPER_ACTION_LIST)
    APP_ErrorOutf("Failed to parse files in '%s'", sArg);
  for (int i = 0; Action == STAMPER_ACTION_LIST && i < r && i < p->MaxEntries; i++) {
    const XRELAYARM_FOLDER_ENTRY& e = aEntry[size_t(i)];
    if (std::strcmp(e.acName, ".") == 0 || std::strcmp(e.acName, "..") == 0) continue;
    if (e.Attributes & XRELAYARM_FILE_ATTR_FOLDER) {
      APP_LogOutf("%s\\", e.acName);
    } else {
      APP_LogOutf("%s (%u bytes)", e.acName, e.Size);
    }
  }
  APP_LogEnd(nullptr);
  return r < 0 ? -1 : 0;
}

} // namespace

void MAIN_InstallStamperHooks(void) {
  static const STAMPER_HOOKS Hooks = {OPS_CheckDataFits, _StamperConnect, TARGET_CheckStandAloneCore,
                                      TARGET_IsGangProgrammer, TARGET_SelectGangModule};
  STAMPER_SetHooks(&Hooks);
  STAMPER_InstallJobs();
  CMDLINE_OPERATIONS* pOps = CMDLINE_GetOperations();
  pOps->pfSaveStamperConfig = _SaveStamperConfig;
  pOps->pfSaveStamperData = _SaveStamperData;
  pOps->pfDownloadStamper = [] { return STAMPER_DownloadStamperFiles() == 0 ? 0 : -1; };
  pOps->pfDownloadStamperSN = [] { return STAMPER_DownloadSNFiles() == 0 ? 0 : -1; };
  pOps->pfStamperFileAction = _StamperFileAction;
}

bool MAIN_GetVersionLine(int i, char* sDest, int DestSize) {
  if (i == 0) {
    // __DATE__ is "Mmm dd yyyy" with a blank-padded day.
    static const char acDate[] = __DATE__;
    char acMonth[4] = {acDate[0], acDate[1], acDate[2], 0};
    int Day = (acDate[4] == ' ' ? 0 : acDate[4] - '0') * 10 + (acDate[5] - '0');
    char acName[64];
    APP_GetShortProductName(acName, sizeof(acName));
    UTIL_sprintf(sDest, DestSize, "%s (%s compiled %s %d %s %s)", acName, APP_PRODUCT_NAME, acMonth, Day,
                 acDate + 7, __TIME__);
    return true;
  }
  if (i == 1) {
    char acVersion[32];
    APP_FormatLibraryVersion(acVersion, sizeof(acVersion), XRELAYARM_GetDLLVersion());
    const char* sCompiled = XRELAYARM_GetCompileDateTime();
    UTIL_sprintf(sDest, DestSize, "%s %s (DLL compiled %s)", PROBE_LIBRARY_NAME, acVersion,
                 sCompiled ? sCompiled : "");
    return true;
  }
  return false;
}

void MAIN_LogVersionLines(void) {
  char acLine[512];
  for (int i = 0; MAIN_GetVersionLine(i, acLine, sizeof(acLine)); i++)
    APP_LogOut(acLine);
}

void MAIN_InstallStartupJobs(void) {
  APP_SetJobHandler(JOB_INIT_APP, _InitApp);
  APP_SetJobHandler(JOB_EXIT_APP, _ExitApp);
}

void MAIN_InstallHooks(void) {
  MAIN_InstallStartupJobs();
  SETTINGS_InstallHooks();
  CMDLINE_InstallHooks();
  DATAJOBS_Init();
  PROJJOBS_Install();
  MCUDB_InstallHooks();
  PROJDEV_InstallHooks(); // after the device database's own
  MAIN_InstallTargetHooks();
  MAIN_InstallStamperHooks();
}
