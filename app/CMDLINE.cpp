/*
 * CMDLINE - the option table, the settings and action passes and their handlers.
 */
#include "app/CMDLINE.h"
#include "app/CMDLINE_Test.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_Log.h"
#include "data/DATAFILE.h"
#include "data/DATAJOBS.h"
#include "gui/NewProjectJobs.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "project/PROJJOBS.h"
#include "project/SETTINGS.h"
#include "store/STORE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// The maker's page on the security options of MCUs, named by -unsecurechip.
#define CMDLINE_SECURITY_INFO_URL "https://www.korven.example/mcu-security-options"

namespace {

struct CmdLineState {
  bool DataFileGiven = false;
  bool AutoUpdateProject = false;
  bool HasConnection = false;
  CMDLINE_CONNECTION Connection = {};
  char acDevicesXMLPath[512] = "";
  char acIDCode[CMDLINE_IDCODE_MAX + 1] = "";
  bool HasRange = false;
  uint32_t RangeFirst = 0;
  uint32_t RangeLast = 0;
  bool Json = false; // -json: lists and results as JSON on standard output
  PROJECT_RUN_OVERRIDES Overrides;
};
CmdLineState _State;
CMDLINE_OPERATIONS _Ops;

void _ExecProbeCommand(const char* sCommand) {
  char acError[256] = "";
  XRELAYARM_ExecCommand(sCommand, acError, sizeof(acError));
}

void _Fail(const char* sText) {
  APP_ErrorOut(sText);
  APP_SetExitCode(1);
}

// An option whose operation this build does not carry: never skipped silently.
int _NotAvailable(const char* sOption) {
  char ac[256];
  UTIL_sprintf(ac, sizeof(ac), "Command line option [%s] is not available in this version of %s", sOption,
               APP_PRODUCT_NAME);
  _Fail(ac);
  return -1;
}

bool _IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void _SkipSpaces(const char** ps) {
  while (_IsSpace(**ps))
    (*ps)++;
}

bool _HasExt(const char* sPath, const char* sExt) {
  char acExt[32];
  SYS_PATH_GetExt(acExt, sizeof(acExt), sPath);
  return UTIL_stricmp(acExt, sExt) == 0;
}

// Whether the data file format of a name is read at a start address (binary files, whatever
// extension the format table gives them).
bool _TakesStartAddr(const char* sName) {
  return DATAFILE_NeedsStartAddr(DATAFILE_GetType(sName));
}

} // namespace

// A path of the PC in native form, absolute against the working directory.
void CMDLINE_MakeAbsolute(char* sDest, int DestSize, const char* sPath) {
  char acPath[1024];
  UTIL_strcpy(acPath, sPath, sizeof(acPath));
  SYS_PATH_ToNative(acPath);
  if (SYS_PATH_IsAbsolute(acPath)) {
    UTIL_strcpy(sDest, acPath, DestSize);
    return;
  }
  char acCwd[1024];
  if (getcwd(acCwd, sizeof(acCwd) - 1) == nullptr) acCwd[0] = 0;
  UTIL_strcat(acCwd, "/", sizeof(acCwd));
  SYS_PATH_Resolve(sDest, DestSize, acCwd, acPath);
}

namespace {

int _ParseHex(const char** ps, uint32_t* pValue) {
  int64_t v;
  const char* s = *ps;
  if (UTIL_ParseHex(&s, &v) < 0 || v < 0 || v > 0xFFFFFFFFll) {
    char ac[300];
    UTIL_sprintf(ac, sizeof(ac), "Invalid hexadecimal number [%s]", *ps);
    _Fail(ac);
    return -1;
  }
  *pValue = (uint32_t)v;
  *ps = s;
  return 0;
}

// A comma between two values; "Separator has to be ','" when it is missing.
int _ExpectComma(const char** ps) {
  _SkipSpaces(ps);
  if (**ps != ',') {
    _Fail("Separator has to be ','");
    return -1;
  }
  (*ps)++;
  _SkipSpaces(ps);
  return 0;
}

int _ParseRange(const char* sArg, uint32_t* pFirst, uint32_t* pLast) {
  const char* s = sArg;
  _SkipSpaces(&s);
  if (_ParseHex(&s, pFirst) < 0 || _ExpectComma(&s) < 0 || _ParseHex(&s, pLast) < 0) return -1;
  return 0;
}

/*********************************************************************
 * Handlers
 */
int _OpenPrj(const char* sArg, int, int Mode) {
  if (Mode == CMDLINE_MODE_SETTINGS) {
    APP_SetProjectGiven(true);
    return 0;
  }
  if (_Ops.pfOpenProject == nullptr) return _NotAvailable("-openprj");
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), sArg);
  return _Ops.pfOpenProject(acPath, !_State.DataFileGiven);
}

int _SaveProjectAs(const char* sArg, int, int) {
  if (_Ops.pfSaveProjectAs == nullptr) return _NotAvailable("-saveprjas");
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), sArg);
  return _Ops.pfSaveProjectAs(acPath);
}

int _SaveProject(const char*, int, int) {
  if (_Ops.pfSaveProject == nullptr) return _NotAvailable("-saveprj");
  return _Ops.pfSaveProject();
}

int _OpenData(const char* sArg, int, int Mode) {
  if (Mode == CMDLINE_MODE_SETTINGS) {
    _State.DataFileGiven = true;
    return 0;
  }
  char acName[CMDLINE_STRING_SIZE];
  const char* s = sArg;
  if (CMDLINE_GetString(acName, sizeof(acName), &s) < 0) return -1;
  uint32_t Addr = 0;
  if (_TakesStartAddr(acName) && *s == ',') {
    s++;
    _SkipSpaces(&s);
    if (_ParseHex(&s, &Addr) < 0) return -1;
  }
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), acName);
  if (_HasExt(acPath, ".tforge")) {
    if (_Ops.pfOpenProject == nullptr) return _NotAvailable("-open");
    return _Ops.pfOpenProject(acPath, !_State.DataFileGiven);
  }
  if (_Ops.pfOpenDataFile == nullptr) return _NotAvailable("-open");
  return _Ops.pfOpenDataFile(acPath, Addr, _TakesStartAddr(acPath));
}

// Binary and C files are written for an address range.
bool _IsRangeFile(const char* sName) {
  return DATAFILE_NeedsAddrRange(DATAFILE_GetType(sName));
}

// -save, -saveas and -merge act on the active data window; without any they do nothing.
bool _NoDataWindow(void) {
  return _Ops.pfIsDataWindowOpen && !_Ops.pfIsDataWindowOpen();
}

// The value of an option as one word: blanks around it dropped.
std::string _Word(const char* sArg) {
  std::string s = sArg;
  while (!s.empty() && _IsSpace(s.back()))
    s.pop_back();
  size_t First = 0;
  while (First < s.size() && _IsSpace(s[First]))
    First++;
  return s.substr(First);
}

// -recordstore<STORE>: an SQLite file (relative to the working directory) or a PostgreSQL URI, for
// this run instead of the project's.
int _RecordStore(const char* sArg, int, int) {
  if (_Ops.pfSetRecordStore == nullptr) return _NotAvailable("-recordstore");
  std::string Store = _Word(sArg);
  if (Store.size() >= 2 && Store.front() == '"' && Store.back() == '"')
    Store = Store.substr(1, Store.size() - 2);
  if (Store.empty()) {
    _Fail("-recordstore: no record store named (an SQLite file, or postgresql://...)");
    return -1;
  }
  if (STORE_IsServer(Store.c_str())) return _Ops.pfSetRecordStore(Store.c_str());
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), Store.c_str());
  return _Ops.pfSetRecordStore(acPath);
}

// -exportrecords<FILE>[,<FROM>,<TO>]
int _ExportRecords(const char* sArg, int, int) {
  if (_Ops.pfExportRecords == nullptr) return _NotAvailable("-exportrecords");
  char acName[CMDLINE_STRING_SIZE], acFrom[64] = "", acTo[64] = "";
  const char* s = sArg;
  if (CMDLINE_GetString(acName, sizeof(acName), &s) < 0) return -1;
  if (*s == ',') {
    s++;
    if (CMDLINE_GetString(acFrom, sizeof(acFrom), &s) < 0 || _ExpectComma(&s) < 0 ||
        CMDLINE_GetString(acTo, sizeof(acTo), &s) < 0) {
      return -1;
    }
  }
  if (*s != 0) {
    _Fail("-exportrecords: text after the range (syntax -exportrecords<FILE>[,<FROM>,<TO>])");
    return -1;
  }
  for (char* p : {acFrom, acTo}) { // blanks before a comma belong to no bound
    for (int n = UTIL_strlen(p); n > 0 && _IsSpace(p[n - 1]); n--)
      p[n - 1] = 0;
  }
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), acName);
  if (_Ops.pfExportRecords(acPath, acFrom, acTo) == 0) return 0;
  APP_SetExitCode(1);
  return -1;
}

int _SaveAs(const char* sArg, int, int) {
  if (_NoDataWindow()) return 0;
  if (_Ops.pfSaveDataFileAs == nullptr) return _NotAvailable("-saveas");
  char acName[CMDLINE_STRING_SIZE];
  const char* s = sArg;
  if (CMDLINE_GetString(acName, sizeof(acName), &s) < 0) return -1;
  bool HasRange = false;
  uint32_t First = 0, Last = 0;
  if (_IsRangeFile(acName) && *s == ',') {
    s++;
    _SkipSpaces(&s);
    if (_ParseHex(&s, &First) < 0 || _ExpectComma(&s) < 0 || _ParseHex(&s, &Last) < 0) return -1;
    HasRange = true;
  }
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), acName);
  return _Ops.pfSaveDataFileAs(acPath, HasRange, First, Last);
}

int _Merge(const char* sArg, int, int) {
  if (_NoDataWindow()) return 0;
  if (_Ops.pfMergeDataFile == nullptr) return _NotAvailable("-merge");
  char acName[CMDLINE_STRING_SIZE];
  const char* s = sArg;
  if (CMDLINE_GetString(acName, sizeof(acName), &s) < 0) return -1;
  uint32_t Addr = 0;
  if (_TakesStartAddr(acName) && (_ExpectComma(&s) < 0 || _ParseHex(&s, &Addr) < 0)) return -1;
  char acPath[512];
  CMDLINE_MakeAbsolute(acPath, sizeof(acPath), acName);
  return _Ops.pfMergeDataFile(acPath, Addr, _TakesStartAddr(acPath));
}

int _Relocate(const char* sArg, int, int) {
  if (_Ops.pfRelocate == nullptr) return _NotAvailable("-relocate");
  const char* s = sArg;
  _SkipSpaces(&s);
  bool Negative = *s == '-';
  if (Negative || *s == '+') s++;
  uint32_t Offset = 0;
  if (_ParseHex(&s, &Offset) < 0) return -1;
  _SkipSpaces(&s);
  if (*s) {
    char ac[300];
    UTIL_sprintf(ac, sizeof(ac), "Invalid hexadecimal number [%s]", sArg);
    _Fail(ac);
    return -1;
  }
  return _Ops.pfRelocate((int32_t)(Negative ? 0u - Offset : Offset));
}

int _DelRange(const char* sArg, int, int) {
  uint32_t First = 0, Last = 0;
  int r = CMDLINE_GetAddressRange(sArg, CMDLINE_RANGE_DELETE, &First, &Last);
  if (r != 0) return r < 0 ? -1 : 0;
  if (_Ops.pfDeleteRange == nullptr) return _NotAvailable("-delrange");
  return _Ops.pfDeleteRange(First, Last);
}

int _ReadRange(const char* sArg, int, int) {
  uint32_t First = 0, Last = 0;
  int r = CMDLINE_GetAddressRange(sArg, CMDLINE_RANGE_READ, &First, &Last);
  if (r != 0) return r < 0 ? -1 : 0;
  if (_Ops.pfReadRange == nullptr) return _NotAvailable("-readrange");
  return _Ops.pfReadRange(First, Last);
}

// Options that call one operation without arguments.
#define CMDLINE_SIMPLE_HANDLER(Name, Option, Call, Slot)                                                     \
  int Name(const char*, int, int) {                                                                          \
    if (_Ops.Slot == nullptr) return _NotAvailable(Option);                                                  \
    return _Ops.Call;                                                                                        \
  }
CMDLINE_SIMPLE_HANDLER(_Eliminate, "-eliminate", pfEliminateBlank(), pfEliminateBlank)
CMDLINE_SIMPLE_HANDLER(_Connect, "-connect", pfConnect(), pfConnect)
CMDLINE_SIMPLE_HANDLER(_Disconnect, "-disconnect", pfDisconnect(), pfDisconnect)
CMDLINE_SIMPLE_HANDLER(_EraseSectors, "-erasesectors", pfEraseSectors(), pfEraseSectors)
CMDLINE_SIMPLE_HANDLER(_ProgramVerify, "-programverify", pfProgram(true), pfProgram)
CMDLINE_SIMPLE_HANDLER(_Program, "-program", pfProgram(false), pfProgram)
CMDLINE_SIMPLE_HANDLER(_Auto, "-auto", pfAutoProgram(), pfAutoProgram)
CMDLINE_SIMPLE_HANDLER(_Production, "-production", pfAutoProgram(), pfAutoProgram)
CMDLINE_SIMPLE_HANDLER(_Verify, "-verify", pfVerify(), pfVerify)
CMDLINE_SIMPLE_HANDLER(_ReadChip, "-readchip", pfReadChip(), pfReadChip)
CMDLINE_SIMPLE_HANDLER(_ReadSectors, "-readsectors", pfReadSectors(), pfReadSectors)
CMDLINE_SIMPLE_HANDLER(_Download, "-download", pfDownloadStamper(), pfDownloadStamper)
CMDLINE_SIMPLE_HANDLER(_DownloadSN, "-downloadsn", pfDownloadStamperSN(), pfDownloadStamperSN)

// The programmer's files; the action codes are those of the programmer's file browser.
int _FileAction(const char* sOption, int Action, const char* sArg) {
  if (_Ops.pfStamperFileAction == nullptr) return _NotAvailable(sOption);
  return _Ops.pfStamperFileAction(Action, sArg);
}
int _ListFiles(const char* sArg, int, int) {
  return _FileAction("-listfiles", 1, sArg);
}
int _DownloadFile(const char* sArg, int, int) {
  return _FileAction("-downloadfile", 3, sArg);
}
int _UploadFile(const char* sArg, int, int) {
  return _FileAction("-uploadfile", 4, sArg);
}
int _DeleteFile(const char* sArg, int, int) {
  return _FileAction("-deletefile", 6, sArg);
}
CMDLINE_SIMPLE_HANDLER(_CheckBlank, "-checkblank", pfCheckBlank(), pfCheckBlank)
CMDLINE_SIMPLE_HANDLER(_StartApp, "-startapp", pfStartApp(), pfStartApp)
#undef CMDLINE_SIMPLE_HANDLER

int _EraseChip(const char*, int, int) {
  if (_Ops.pfEraseChip == nullptr) return _NotAvailable("-erasechip");
  if (_Ops.pfAreAllSectorsSelected && !_Ops.pfAreAllSectorsSelected()) {
    int r =
        APP_MsgBox("This operation will also erase not selected sectors.\nDo you really want to erase chip?",
                   "Yes", "No", 0, APP_ICON_QUESTION, 1);
    if (r != 0) return 0;
  }
  return _Ops.pfEraseChip();
}

int _SecureChip(const char*, int, int) {
  if (_Ops.pfSecureChip == nullptr) return _NotAvailable("-securechip");
  int r = APP_MsgBox("This operation will secure the entire chip.\nDo you really want to secure chip?", "Yes",
                     "No", 0, APP_ICON_QUESTION, 1);
  return r == 0 ? _Ops.pfSecureChip() : 0;
}

int _UnsecureChip(const char*, int, int) {
  APP_LogOut("Deprecated function \"-unsecurechip\" skipped, see " CMDLINE_SECURITY_INFO_URL);
  return 0;
}

int _Exit(const char*, int, int Mode) {
  if (Mode == CMDLINE_MODE_SETTINGS) {
    APP_SetAutoExit(true);
    return 0;
  }
  return 1;
}

// The help box is shown even while the command line runs; without any GUI it is printed.
int _Help(const char*, int, int) {
  const int Size = 16384;
  char* sText = static_cast<char*>(SYS_MEM_Alloc(Size, "APP: Command line help buffer"));
  if (sText == nullptr) return 0;
  CMDLINE_GetUsageText(sText, Size);
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) {
    MsgBoxRequest Req{};
    Req.sTitle = "Commandline";
    Req.sText = sText;
    Req.sButton0 = "OK";
    Req.Icon = APP_ICON_INFO;
    pGUI->ShowMsgBox(&Req);
  } else {
    std::printf("Commandline: %s\n", sText);
    std::fflush(stdout);
  }
  SYS_MEM_Free(sText);
  return 0;
}

int _TForgeLog(const char* sArg, int, int) {
  SETTINGS_SetTForgeLogOverride(sArg); // a name of 512 characters or more clears it
  return 0;
}

int _XRelayLog(const char* sArg, int, int) {
  SETTINGS_SetXRelayLogOverride(sArg);
  return 0;
}

// A USB port (0 ... 3) or a probe's serial number, decimal or 0x hexadecimal, and nothing else:
// an empty or mistyped value (a line script's unset $SN) must not pick the probe on port 0.
bool _ParseProbeNumber(const char* sText, uint32_t* pNumber) {
  const char* s = sText;
  _SkipSpaces(&s);
  int Base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    Base = 16;
    s += 2;
  }
  uint64_t v = 0;
  const char* sDigits = s;
  for (; *s && std::isxdigit(static_cast<unsigned char>(*s)); s++) {
    if (Base == 10 && !std::isdigit(static_cast<unsigned char>(*s))) break;
    v = v * (uint64_t)Base + (uint64_t)(std::isdigit(static_cast<unsigned char>(*s))
                                            ? *s - '0'
                                            : std::tolower(static_cast<unsigned char>(*s)) - 'a' + 10);
    if (v > 0xFFFFFFFFull) return false;
  }
  if (s == sDigits) return false;
  _SkipSpaces(&s);
  if (*s) return false;
  *pNumber = (uint32_t)v;
  return true;
}

int _Usb(const char* sArg, int, int) {
  uint32_t Number = 0;
  if (!_ParseProbeNumber(sArg, &Number)) {
    const char* s = sArg;
    _SkipSpaces(&s);
    char ac[CMDLINE_STRING_SIZE + 128];
    if (*s == 0) {
      UTIL_sprintf(ac, sizeof(ac),
                   "-usb: no probe given (syntax -usb<SN>: a serial number, or a USB port 0 ... 3)");
    } else {
      UTIL_sprintf(ac, sizeof(ac), "-usb: \"%s\" is neither a probe serial number nor a USB port (0 ... 3)",
                   s);
    }
    _Fail(ac);
    return -1;
  }
  _State.Connection = CMDLINE_CONNECTION{};
  _State.Connection.Kind = Number > 3 ? 1 : 0;
  _State.Connection.Number = Number;
  _State.HasConnection = true;
  return 0;
}

int _Ip(const char* sArg, int, int) {
  _State.Connection = CMDLINE_CONNECTION{};
  _State.Connection.Kind = 2;
  UTIL_strcpy(_State.Connection.acHost, sArg, sizeof(_State.Connection.acHost));
  _State.HasConnection = true;
  return 0;
}

// -openocd<ARGS>: the probe library starts OpenOCD with ARGS (its interface and target files) and
// connects to its GDB server, for this run instead of the project's connection.
int _OpenOcd(const char* sArg, int, int) {
  const std::string Args = _Word(sArg);
  if (Args.empty()) {
    _Fail("-openocd: no arguments for OpenOCD (syntax -openocd\"-f interface/<PROBE>.cfg -f "
          "target/<CHIP>.cfg\")");
    return -1;
  }
  _State.Connection = CMDLINE_CONNECTION{};
  _State.Connection.Kind = 2;
  const std::string Host = "openocd " + (Args.size() >= 2 && Args.front() == '"' && Args.back() == '"'
                                             ? Args.substr(1, Args.size() - 2)
                                             : Args);
  if (Host.size() >= sizeof(_State.Connection.acHost)) {
    _Fail("-openocd: the arguments for OpenOCD are too long");
    return -1;
  }
  UTIL_strcpy(_State.Connection.acHost, Host.c_str(), sizeof(_State.Connection.acHost));
  _State.HasConnection = true;
  return 0;
}

int _SaveCfg(const char* sArg, int, int) {
  if (_Ops.pfSaveStamperConfig == nullptr) return _NotAvailable("-savecfg");
  return _Ops.pfSaveStamperConfig(sArg);
}

int _SaveDat(const char* sArg, int, int) {
  if (_Ops.pfSaveStamperData == nullptr) return _NotAvailable("-savedat");
  return _Ops.pfSaveStamperData(sArg);
}

int _UpdatePrj(const char*, int, int) {
  _State.AutoUpdateProject = true;
  return 0;
}

int _DevicesXMLPath(const char* sArg, int, int) {
  if (UTIL_strlen(sArg) >= (int)sizeof(_State.acDevicesXMLPath)) {
    char ac[128];
    UTIL_sprintf(ac, sizeof(ac), "Path of -xrelaydevicesxmlpath too long (at most %d characters)",
                 (int)sizeof(_State.acDevicesXMLPath) - 1);
    _Fail(ac);
    return -1;
  }
  UTIL_strcpy(_State.acDevicesXMLPath, sArg, sizeof(_State.acDevicesXMLPath));
  return 0;
}

// Whether Text holds Pattern, in any case ("" is in every text).
bool _ContainsNoCase(const char* sText, const char* sPattern) {
  auto Lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  for (const char* s = sText;; s++) {
    int i = 0;
    while (sPattern[i] && s[i] && Lower(s[i]) == Lower(sPattern[i]))
      i++;
    if (sPattern[i] == 0) return true;
    if (*s == 0) return false;
  }
}

// One device of the database on standard output: name, core, RAM, and each flash bank with its
// size and its loaders (the first is the bank's default).
void _PrintDevice(int Index, const MCUDB_DEVICE_INFO& Info, const char* sName) {
  char acCore[64], acSize[32];
  MCUDB_GetCoreName(Info.Core, acCore, sizeof(acCore));
  std::printf("%s\n  Core: %s\n", sName, acCore);
  if (Info.RAMSize) {
    APP_FormatSize(acSize, sizeof(acSize), Info.RAMSize);
    std::printf("  RAM: 0x%08X, %s\n", Info.RAMAddr, acSize);
  } else {
    std::printf("  RAM: -\n");
  }
  for (int b = 0; b < Info.NumBanks; b++) {
    const MCUDB_BANK& Bank = Info.aBank[b];
    APP_FormatSize(acSize, sizeof(acSize), (uint32_t)MCUDB_LAYOUT_GetSize(Bank.aRegion, 1, true));
    std::printf("  Flash bank \"%s\" @ 0x%08X, %s, loaders:", Bank.sName ? Bank.sName : "", Bank.BaseAddr,
                acSize);
    for (int i = 0;; i++) {
      const char* sLoader = XRELAY_DEVICE_GetLoaderName(Index, Bank.BaseAddr, 0, i);
      if (sLoader == nullptr) break;
      std::printf("%s \"%s\"", i ? "," : "", sLoader);
    }
    std::printf("\n");
  }
  char acNone[600];
  if (MCUDB_FormatNoFlashAlgorithm(Index, acNone, sizeof(acNone)) == 0) std::printf("  %s\n", acNone);
}

// One device as a JSON object: name, vendor, core, RAM, each flash bank with its address, size,
// sectors and loaders, where it came from and whether it can be programmed.
QJsonObject _DeviceObject(int Index, const MCUDB_DEVICE_INFO& Info, const char* sName) {
  char acCore[64];
  MCUDB_GetCoreName(Info.Core, acCore, sizeof(acCore));
  QJsonObject Device;
  Device["name"] = sName;
  Device["vendor"] = Info.sManu ? Info.sManu : "";
  Device["core"] = acCore;
  Device["ram"] = QJsonObject{{"address", (qint64)Info.RAMAddr}, {"size", (qint64)Info.RAMSize}};
  QJsonArray Banks;
  for (int b = 0; b < Info.NumBanks; b++) {
    const MCUDB_BANK& Bank = Info.aBank[b];
    QJsonArray Sectors, Loaders;
    for (int r = 0; r < MCUDB_MAX_REGIONS && Bank.aRegion[r].NumSectors; r++) {
      Sectors.append(QJsonObject{{"count", (qint64)Bank.aRegion[r].NumSectors},
                                 {"size", (qint64)Bank.aRegion[r].SectorSize},
                                 {"offset", (qint64)Bank.aRegion[r].Offset}});
    }
    for (int i = 0;; i++) {
      const char* sLoader = XRELAY_DEVICE_GetLoaderName(Index, Bank.BaseAddr, 0, i);
      if (sLoader == nullptr) break;
      Loaders.append(sLoader);
    }
    Banks.append(QJsonObject{{"name", Bank.sName ? Bank.sName : ""},
                             {"address", (qint64)Bank.BaseAddr},
                             {"size", (qint64)MCUDB_LAYOUT_GetSize(Bank.aRegion, 1, true)},
                             {"sectors", Sectors},
                             {"loaders", Loaders}});
  }
  Device["flashBanks"] = Banks;
  const char* sSource = MCUDB_GetDeviceSource(Index);
  Device["source"] = sSource && sSource[0] ? "pack" : "database";
  if (sSource && sSource[0]) Device["pack"] = sSource;
  Device["hasFlashAlgorithm"] = MCUDB_HasFlashAlgorithm(Index);
  return Device;
}

void _PrintJson(const QJsonArray& a) {
  std::fputs(QJsonDocument(a).toJson(QJsonDocument::Indented).constData(), stdout);
  std::fflush(stdout);
}

int _ListDevices(const char* sArg, int, int) {
  char acPattern[CMDLINE_STRING_SIZE] = "";
  const char* s = sArg;
  _SkipSpaces(&s);
  if (*s && CMDLINE_GetString(acPattern, sizeof(acPattern), &s) < 0) return -1;
  int NumShown = 0;
  auto pInfo = std::make_unique<MCUDB_DEVICE_INFO>();
  QJsonArray Devices;
  for (int i = 0; i < MCUDB_GetNumDevices(); i++) {
    char acName[300];
    MCUDB_GetDisplayName(i, acName, sizeof(acName));
    if (!acName[0] || !_ContainsNoCase(acName, acPattern) || MCUDB_GetDeviceInfo(i, pInfo.get()) != 0)
      continue;
    if (_State.Json) {
      Devices.append(_DeviceObject(i, *pInfo, acName));
    } else {
      _PrintDevice(i, *pInfo, acName);
    }
    NumShown++;
  }
  if (_State.Json) _PrintJson(Devices);
  std::fflush(stdout);
  if (NumShown == 0) {
    char ac[CMDLINE_STRING_SIZE + 64];
    UTIL_sprintf(ac, sizeof(ac), "No device of the database matches \"%s\"", acPattern);
    _Fail(ac);
    return -1;
  }
  return 0;
}

// -listprobes: the probes the probe library sees, so that a line script can check its station
// before it starts: serial number, USB port, kind and what each is connected to.
int _ListProbes(const char*, int, int) {
  XRELAYARM_PROBE_INFO aInfo[64] = {};
  int n = XRELAYARM_EMU_GetProbeList(aInfo, (int)std::size(aInfo));
  if (n < 0) {
    _Fail("-listprobes: the probe library could not list its probes");
    return -1;
  }
  n = std::min(n, (int)std::size(aInfo));
  QJsonArray Probes;
  for (int i = 0; i < n; i++) {
    const XRELAYARM_PROBE_INFO& p = aInfo[i];
    if (_State.Json) {
      Probes.append(QJsonObject{{"serialNumber", (qint64)p.SerialNo},
                                {"port", p.Port},
                                {"kind", p.acKind},
                                {"target", p.acTarget},
                                {"nickname", p.acNickname}});
    } else {
      std::printf("Probe S/N %u on USB port %d: %s, %s%s%s\n", p.SerialNo, p.Port, p.acKind, p.acTarget,
                  p.acNickname[0] ? ", nickname " : "", p.acNickname);
    }
  }
  if (_State.Json) {
    _PrintJson(Probes);
  } else if (n == 0) {
    std::printf("No probe found\n");
  }
  std::fflush(stdout);
  return 0;
}

// -erasetype<sectors|chip|none>: how production erases in this run, whatever the project says.
int _EraseType(const char* sArg, int, int) {
  const std::string Word = _Word(sArg);
  static const struct {
    const char* sName;
    int Type;
  } aType[] = {{"sectors", 1}, {"chip", 3}, {"none", 0}};
  for (const auto& t : aType) {
    if (UTIL_stricmp(Word.c_str(), t.sName) == 0) {
      _State.Overrides.EraseType = t.Type;
      PROJECT_SetRunOverrides(&_State.Overrides);
      return 0;
    }
  }
  char ac[CMDLINE_STRING_SIZE + 100];
  UTIL_sprintf(ac, sizeof(ac), "-erasetype: \"%s\" is no erase type (sectors, chip or none)", Word.c_str());
  _Fail(ac);
  return -1;
}

// -clock<FREQUENCY>|auto: the CPU clock of this run for the flash algorithms, in Hz, or with kHz
// or MHz after the number ("-clock48MHz"); "auto" measures it.
int _Clock(const char* sArg, int, int) {
  const std::string Word = _Word(sArg);
  int64_t Hz = -1;
  if (UTIL_stricmp(Word.c_str(), "auto") == 0) {
    Hz = 0;
  } else {
    char* pEnd = nullptr;
    double v = std::strtod(Word.c_str(), &pEnd);
    std::string Unit = pEnd ? pEnd : "";
    double Scale = UTIL_stricmp(Unit.c_str(), "MHz") == 0                  ? 1e6
                   : UTIL_stricmp(Unit.c_str(), "kHz") == 0                ? 1e3
                   : UTIL_stricmp(Unit.c_str(), "Hz") == 0 || Unit.empty() ? 1.0
                                                                           : 0.0;
    if (pEnd != Word.c_str() && Scale > 0 && v * Scale >= 1 && v * Scale <= 0xFFFFFFFFu)
      Hz = std::llround(v * Scale);
  }
  if (Hz < 0) {
    char ac[CMDLINE_STRING_SIZE + 100];
    UTIL_sprintf(ac, sizeof(ac), "-clock: \"%s\" is no CPU clock (Hz, kHz or MHz, or auto)", Word.c_str());
    _Fail(ac);
    return -1;
  }
  _State.Overrides.ClockHz = Hz;
  PROJECT_SetRunOverrides(&_State.Overrides);
  return 0;
}

// With -json, each flash operation and production cycle ends with one line of JSON on standard
// output: what it was, its result, failing step and error, bytes, duration and rate, and what it
// knows of the board (serial number and address, probe, device, data CRC).
void _PrintResult(const APP_OPERATION_RESULT* p) {
  if (!_State.Json) return;
  QJsonObject o;
  o["operation"] = p->sOperation;
  o["result"] = p->sResult;
  o["bytes"] = (qint64)p->NumBytes;
  o["durationMs"] = (qint64)p->Ms;
  o["rateKBps"] = p->Ms ? (double)(int64_t)(p->NumBytes * 10000 / 1024 / p->Ms) / 10 : 0.0;
  for (int i = 0; i < p->NumFacts; i++) {
    const APP_RESULT_FACT& f = p->paFact[i];
    o[f.sKey] = f.IsNumber ? QJsonValue((qint64)f.Number) : QJsonValue(f.sText);
  }
  if (std::strcmp(p->sResult, "failed") == 0) {
    o["error"] = p->sError;
  } else {
    o.remove("failingStep");
  }
  if (!o.contains("device")) {
    PROJECT_CPU Cpu{};
    if (PROJECT_IsOpen() && PROJECT_GetCPU(&Cpu) == 0) o["device"] = Cpu.acChipName;
  }
  if (!o.contains("probe")) {
    int SN = XRELAYARM_IsOpen() ? XRELAYARM_GetSN() : -1;
    if (SN < 0 && _State.HasConnection && _State.Connection.Kind == 1) SN = (int)_State.Connection.Number;
    if (SN >= 0) o["probe"] = SN;
  }
  std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int _Quiet(const char*, int, int) {
  APP_SetTerminalMode(_State.Json ? APP_TERMINAL_DATA : APP_TERMINAL_QUIET);
  return 0;
}
int _Verbose(const char*, int, int) {
  APP_SetVerbose(true);
  return 0;
}
int _Json(const char*, int, int) {
  _State.Json = true;
  APP_SetTerminalMode(APP_TERMINAL_DATA);
  return 0;
}

// A device name in lower case without blanks: "-device ArteryTek AT32F425C8T7" reaches the handler
// joined, without the blank.
std::string _NameKey(const char* sName) {
  std::string Key;
  for (const char* s = sName; *s; s++) {
    if (!_IsSpace(*s)) Key += (char)std::tolower(static_cast<unsigned char>(*s));
  }
  return Key;
}

// The device a -device value names: the database's name or alias, the same without regard to
// blanks, or else the one device whose name holds the value. -1 after the error: none, or the
// candidates when several hold it.
int _FindDevice(const char* sName) {
  int Index = MCUDB_FindDevice(sName);
  if (Index >= 0) return Index;
  const std::string Key = _NameKey(sName);
  std::vector<int> aHolding;
  for (int i = 0; i < MCUDB_GetNumDevices(); i++) {
    char acName[300];
    MCUDB_GetDisplayName(i, acName, sizeof(acName));
    const std::string Name = _NameKey(acName);
    if (Name == Key) return i;
    if (!Key.empty() && Name.find(Key) != std::string::npos) aHolding.push_back(i);
  }
  char ac[CMDLINE_STRING_SIZE + 1200];
  if (aHolding.size() == 1) {
    char acName[300];
    MCUDB_GetDisplayName(aHolding[0], acName, sizeof(acName));
    APP_LogOutf("-device: \"%s\" is the device \"%s\"", sName, acName);
    return aHolding[0];
  }
  if (aHolding.empty()) {
    UTIL_sprintf(ac, sizeof(ac), "-device: unknown device \"%s\" (-listdevices shows the devices)", sName);
  } else {
    std::string List;
    const size_t Shown = std::min<size_t>(aHolding.size(), 10);
    for (size_t i = 0; i < Shown; i++) {
      char acName[300];
      MCUDB_GetDisplayName(aHolding[i], acName, sizeof(acName));
      List += std::string(i ? ", " : "") + "\"" + acName + "\"";
    }
    if (aHolding.size() > Shown) List += " and " + std::to_string(aHolding.size() - Shown) + " more";
    UTIL_sprintf(ac, sizeof(ac), "-device: \"%s\" names %d devices: %s", sName, (int)aHolding.size(),
                 List.c_str());
  }
  _Fail(ac);
  return -1;
}

// The project's chip as the New Project dialog sets it (core, byte order, work RAM, banks with
// their default loaders and the banks to program); the connection and the interface stay.
int _Device(const char* sArg, int, int) {
  char acName[CMDLINE_STRING_SIZE];
  const char* s = sArg;
  if (CMDLINE_GetString(acName, sizeof(acName), &s) < 0) return -1;
  char ac[CMDLINE_STRING_SIZE + 128];
  int Index = _FindDevice(acName);
  if (Index < 0) return -1;
  if (!PROJECT_IsOpen()) {
    _Fail("-device: no project is open");
    return -1;
  }
  auto pSettings = std::make_unique<NewProjectSettings>();
  NewProjectSettings& S = *pSettings;
  NEWPROJ_InitSettings(&S);
  PROJECT_GENERAL G{};
  PROJECT_GetGeneral(&G);
  UTIL_strcpy(S.acHostName, G.acHostName, sizeof(S.acHostName));
  S.ConnectMode = G.ConnectMode;
  S.USBSerialNo = G.USBSerialNo;
  PROJECT_TIF T{};
  PROJECT_GetTIF(&T);
  S.TargetIF = T.TargetIF;
  S.Speed = T.Speed0;
  S.DeviceIndex = Index;
  NEWPROJ_TIF_ENTRY aTIF[NEWPROJ_MAX_TIFS];
  int NumBanks = 0;
  NEWPROJ_UPDATE_PARAMS U{aTIF, NEWPROJ_MAX_TIFS, &NumBanks, &S, nullptr};
  NEWPROJ_UpdateSettings(&U);
  // An interface the core cannot use becomes the first one it can.
  bool Usable = false;
  for (const NEWPROJ_TIF_ENTRY& t : aTIF)
    Usable = Usable || (t.acName[0] && t.Id == S.TargetIF);
  if (!Usable && aTIF[0].acName[0]) S.TargetIF = aTIF[0].Id;
  if (NEWPROJ_InitProject(&S) < 0) {
    _Fail("-device: the project could not take the device");
    return -1;
  }
  UTIL_sprintf(ac, sizeof(ac), "Device set to \"%s\"", S.acDeviceName);
  APP_LogOut(ac);
  char acNone[600];
  if (MCUDB_FormatNoFlashAlgorithm(Index, acNone, sizeof(acNone)) == 0) {
    // Set all the same (a project may be made before its pack is complete), but not silently.
    APP_WarnOut(std::string(acNone).append(": the project cannot program its flash").c_str());
  }
  return 0;
}

int _SetIDCode(const char* sArg, int, int) {
  if (UTIL_strlen(sArg) > CMDLINE_IDCODE_MAX) {
    // A wrong code would only show up as a failed authentication much later.
    APP_ErrorOutf("Set RXIDcode: \"%s\" is not a valid RX IDCode (too long).", sArg);
    APP_SetExitCode(1);
    return -1;
  }
  UTIL_strcpy(_State.acIDCode, sArg, sizeof(_State.acIDCode));
  return 0;
}

int _StartMode(int Mode) {
  APP_SetStartMode(Mode);
  APP_SetStartModeSet(true);
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStartMode(Mode);
  return 0;
}
int _Min(const char*, int, int) {
  return _StartMode(2);
}
int _Hide(const char*, int, int) {
  return _StartMode(0);
}

int _Save(const char*, int, int) {
  if (_NoDataWindow()) return 0;
  if (_Ops.pfSaveDataFile == nullptr) return _NotAvailable("-save");
  return _Ops.pfSaveDataFile();
}

int _SaveCurrentDataFile(void) {
  return DATAJOBS_SaveFile(nullptr, 0, 0, false);
}
int _SaveDataFileAs(const char* sPath, bool HasRange, uint32_t First, uint32_t Last) {
  return DATAJOBS_SaveFile(sPath, First, Last, HasRange);
}

bool _IsDataWindowOpen(void) {
  return DATAJOBS_GetNumWindows() > 0;
}

int _RunCmdLine(int Mode, int argc, char** argv) {
  return CMDLINE_Parse(argc, argv, Mode);
}

constexpr uint32_t ACT = CMDLINE_FLAG_ACTION, SET = CMDLINE_FLAG_SETTINGS, VAL = CMDLINE_FLAG_VALUE,
                   RANGE = CMDLINE_FLAG_RANGE;

#define H(Text) "\t\t " Text
#define HS(Text, Syntax) "\t\t " Text "\n\t\t   Syntax:\t " Syntax
#define L(Text) "  \t " Text
#define LS(Text, Syntax) "  \t " Text "\n\t\t   Syntax:\t " Syntax

} // namespace

const CMDLINE_OPTION CMDLINE_OptionTable[CMDLINE_NUM_OPTIONS] = {
    {"-openprj", ACT | SET | VAL, _OpenPrj, HS("Opens an existing project", "-openprj<FILENAME>")},
    {"-saveprjas", ACT | VAL, _SaveProjectAs,
     LS("Saves current project in a different file", "-saveprjas<FILENAME>")},
    {"-saveprj", ACT, _SaveProject, HS("Saves current project", "-saveprj")},
    {"-open", ACT | SET | VAL, _OpenData, HS("Opens a data file", "-open<FILENAME>[,<SADDR>]")},
    {"-saveas", ACT | VAL, _SaveAs,
     HS("Saves current data file in a different file", "-saveas<FILENAME>[,<SADDR>,<EADDR>]")},
    {"-merge", ACT | VAL, _Merge,
     HS("Merges a given data file with the one currently opened in T-Forge",
        "-merge<FILENAME> or -merge<FILENAME>.bin,<ADDR>")},
    {"-relocate", ACT | VAL, _Relocate, HS("Relocates data by given offset", "-relocate<OFFSET>")},
    {"-delrange", ACT | VAL, _DelRange, LS("Deletes data range", "-delrange<SADDR>,<EADDR>")},
    {"-eliminate", ACT, _Eliminate, L("Eliminates blank areas in data file")},
    {"-connect", ACT, _Connect, H("Connects to target")},
    {"-disconnect", ACT, _Disconnect, L("Disconnects from target")},
    {"-erasesectors", ACT, _EraseSectors, L("Erases selected sectors")},
    {"-erasechip", ACT, _EraseChip, L("Erases entire flash chip")},
    {"-programverify", ACT, _ProgramVerify, L("Programs and verifies target")},
    {"-program", ACT, _Program, H("Programs target")},
    {"-auto", ACT, _Auto, H("Erases, programs and verifies target")},
    {"-verify", ACT, _Verify, H("Verifies target program")},
    {"-readchip", ACT, _ReadChip, H("Reads the entire flash chip")},
    {"-readrange", ACT | VAL, _ReadRange,
     LS("Reads specified range of target memory", "-readrange<SADDR>,<EADDR>")},
    {"-exit", ACT | SET, _Exit, H("Terminates application automatically")},
    {"-help", SET, _Help, H("Displays this box")},
    {"-?", SET, _Help, H("Displays this box")},
    {"?", SET, _Help, H("Displays this box")},
    {"-tforgelog", SET | VAL, _TForgeLog, HS("Sets a temporary T-Forge log file", "-tforgelog<FILENAME>")},
    {"-xrelaylog", SET | VAL, _XRelayLog, HS("Sets a temporary X-Relay log file", "-xrelaylog<FILENAME>")},
    {"-usb", SET | VAL, _Usb, HS("Overrides connection settings to USB S/N", "-usb<SN>")},
    {"-ip", SET | VAL, _Ip, HS("Overrides connection settings to IP", "-ip<HOST>:<PORT> or -ip<HOST>")},
    {"-savecfg", ACT | VAL, _SaveCfg, HS("Saves emulator configuration file", "-savecfg<FILENAME>")},
    {"-savedat", ACT | VAL, _SaveDat, HS("Saves emulator data file", "-savedat<FILENAME>")},
    {"-downloadsn", ACT, _DownloadSN, L("Downloads the project's serial-number files to the programmer")},
    {"-downloadfile", ACT | VAL, _DownloadFile,
     LS("Downloads a file or folder of the PC into a folder of the programmer",
        "-downloadfile<FILENAME>[,<FOLDER>]")},
    {"-download", ACT, _Download, L("Downloads configuration to emulator")},
    {"-listfiles", ACT | VAL, _ListFiles, LS("Lists a folder of the programmer", "-listfiles[<FOLDER>]")},
    {"-uploadfile", ACT | VAL, _UploadFile,
     LS("Uploads a file or folder of the programmer into a folder of the PC", "-uploadfile<NAME>,<FOLDER>")},
    {"-deletefile", ACT | VAL, _DeleteFile, LS("Deletes a file on the programmer", "-deletefile<NAME>")},
    {"-updateprj", ACT | SET, _UpdatePrj,
     L("Automatically update the project in case of device information have been changed in recent "
       "versions")},
    {"-securechip", ACT, _SecureChip, L("Secures target device")},
    {"-unsecurechip", ACT, _UnsecureChip, L("deprecated function, see " CMDLINE_SECURITY_INFO_URL)},
    {"-checkblank", ACT, _CheckBlank, L("Blank checks target")},
    {"-production", ACT, _Production, H("Erases, programs and verifies target")},
    {"-readsectors", ACT, _ReadSectors, L("Reads selected sectors")},
    {"-startapp", ACT, _StartApp, H("Starts target application")},
    {"-xrelaydevicesxmlpath", SET | VAL, _DevicesXMLPath,
     HS("Sets the path to the XRelayDevices.xml file", "-xrelaydevicesxmlpath<PATH>")},
    {"-setrxidcode", SET | VAL, _SetIDCode,
     HS("Sets the RXIDCode to be used by the DLL.",
        "-setrxidcode<IDCodeString> (32 Characters, 16 IDCode bytes)")},
    {"-setcpuidcode", SET | VAL, _SetIDCode,
     HS("Sets the CPU ID code to be used by the DLL (e.g. during authentication process).",
        "-setcpuidcode<IDCodeString>")},
    {"-min", SET, _Min, H("Starts T-Forge minimized")},
    {"-hide", SET, _Hide, H("Starts T-Forge hidden")},
    {"-save", ACT | RANGE, _Save, HS("Saves current data file", "-save[<SADDR>,<EADDR>]")},
    {"-listdevices", ACT | VAL, _ListDevices,
     HS("Lists the devices of the database (those whose name holds the pattern, in any case) with their "
        "core, RAM, flash banks and loaders",
        "-listdevices[<PATTERN>]")},
    {"-device", ACT | VAL, _Device,
     HS("Sets the project's device: core, work RAM, flash banks and loaders from the database",
        "-device<NAME>")},
    {"-recordstore", SET | VAL, _RecordStore,
     HS("Keeps the board records (and serial numbers from the store) of this run in an SQLite file or on a "
        "PostgreSQL server instead of the project's record store",
        "-recordstore<FILE> or -recordstore<postgresql://USER@HOST/DATABASE>")},
    {"-exportrecords", ACT | VAL, _ExportRecords,
     HS("Writes the board records as CSV: all, or those of a serial-number range or of a range of UTC times",
        "-exportrecords<FILE>[,<FROM>,<TO>] (FROM, TO: serial numbers, or UTC times YYYY-MM-DD[THH:MM:SS])")},
    {"-listprobes", ACT, _ListProbes,
     L("Lists the probes that the probe library sees: serial number, USB port, kind and what each is "
       "connected "
       "to")},
    {"-q", SET, _Quiet, H("Quiet: what fails and the final line of each operation, nothing else")},
    {"-v", SET, _Verbose, H("Verbose: every line of the log, whatever the log level says")},
    {"-erasetype", SET | VAL, _EraseType,
     HS("Sets how production erases in this run, whatever the project says",
        "-erasetype<sectors|chip|none>")},
    {"-clock", SET | VAL, _Clock,
     HS("Sets the CPU clock of this run for the flash algorithms: a frequency, or auto to measure it",
        "-clock<HZ>, -clock<N>kHz, -clock<N>MHz or -clockauto")},
    {"-openocd", SET | VAL, _OpenOcd,
     HS("Starts OpenOCD with these arguments and programs through it, instead of the project's connection",
        "-openocd\"-f interface/<PROBE>.cfg -f target/<CHIP>.cfg\"")},
    {"-json", SET, _Json,
     H("Lists (-listdevices, -listprobes) and the result of each operation as JSON on standard output; "
       "nothing else goes there")},
};

#undef H
#undef HS
#undef L
#undef LS

namespace {

enum { HELP_ENTRY = 20 };

// The table entry and the length of the text it matched; "--help" and "-h", a Linux user's
// first tries, stand for -help.
const CMDLINE_OPTION* _Find(const char* sArg, int* pLen) {
  if (sArg == nullptr) return nullptr;
  int ArgLen = UTIL_strlen(sArg);
  // The longest option text that begins the argument: the table lists a longer option before a
  // shorter one that begins it ("-openprj" before "-open"), and "-openocd", which came later,
  // is not taken for "-open" with the value "ocd".
  const CMDLINE_OPTION* pFound = nullptr;
  int FoundLen = 0;
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable) {
    int n = UTIL_strlen(o.sOption);
    if (ArgLen >= n && n > FoundLen && UTIL_strnicmp(o.sOption, sArg, n) == 0) {
      pFound = &o;
      FoundLen = n;
    }
  }
  if (pFound) {
    if (pLen) *pLen = FoundLen;
    return pFound;
  }
  if (UTIL_stricmp(sArg, "--help") == 0 || UTIL_stricmp(sArg, "-h") == 0) {
    if (pLen) *pLen = ArgLen;
    return &CMDLINE_OptionTable[HELP_ENTRY];
  }
  return nullptr;
}

// One element of the command line: its text, and the option that its first argument names with
// the length of that option's text (null for a bare argument). The option is found once, from the
// first argument alone: a value given as an argument of its own is never matched again, so
// "-open" "prj/fw.hex" opens the data file prj/fw.hex and is not taken for -openprj.
struct Element {
  char* sText;
  const CMDLINE_OPTION* pOption;
  int OptionLen;
};

void _FreeList(Element* paList) {
  if (paList == nullptr) return;
  for (Element* p = paList; p->sText; p++)
    SYS_MEM_Free(p->sText);
  SYS_MEM_Free(paList);
}

// "-0x100", "+20", "-1F": a sign, a decimal digit and hexadecimal digits after it; a value (of
// -relocate, say), never an option. ("-fade" is a mistyped option, not a number.)
bool _IsSignedNumber(const char* s) {
  if (*s != '-' && *s != '+') return false;
  s++;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  if (*s == 0) return false;
  for (; *s; s++) {
    if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Whether an argument stands on its own: one that begins with '-' (a mistyped option too) or
// that the table knows is never taken as the value of the option before it; a signed number is.
bool _StandsAlone(const char* sArg) {
  if (_IsSignedNumber(sArg)) return false;
  return sArg[0] == '-' || _Find(sArg, nullptr) != nullptr;
}

// An option that takes a value and every following argument that does not stand alone form one
// element, joined without a separator (so "-open" and a file name given as two arguments are
// one element); any other argument is an element by itself. Null when out of memory.
Element* _PreParse(int argc, char** argv) {
  Element* paList =
      static_cast<Element*>(SYS_MEM_Alloc(sizeof(Element) * (size_t)(argc + 1), "CLI Parser: PreParsedArgs"));
  if (paList == nullptr) return nullptr;
  std::memset(paList, 0, sizeof(Element) * (size_t)(argc + 1));
  int NumElements = 0;
  for (int i = 0; i < argc;) {
    int j = i + 1;
    size_t Len = std::strlen(argv[i]);
    int OptionLen = 0;
    const CMDLINE_OPTION* pOption = i > 0 ? _Find(argv[i], &OptionLen) : nullptr;
    if (pOption && (pOption->Flags & (CMDLINE_FLAG_VALUE | CMDLINE_FLAG_RANGE))) {
      // OpenOCD's arguments begin with '-' ("-f interface/..."): given apart from -openocd, they
      // are its value all the same, unless they are an option of this program.
      if (pOption->pfHandler == _OpenOcd && std::strlen(argv[i]) == (size_t)OptionLen && j < argc &&
          _Find(argv[j], nullptr) == nullptr)
        Len += std::strlen(argv[j++]);
      while (j < argc && !_StandsAlone(argv[j]))
        Len += std::strlen(argv[j++]);
    }
    char* s = static_cast<char*>(SYS_MEM_Alloc(Len + 1, "CLI Parser: Buffer"));
    if (s == nullptr) {
      _FreeList(paList);
      return nullptr;
    }
    size_t Used = 0;
    for (int k = i; k < j; k++) {
      size_t n = std::strlen(argv[k]);
      std::memcpy(s + Used, argv[k], n);
      Used += n;
    }
    s[Used] = 0;
    paList[NumElements++] = Element{s, pOption, OptionLen};
    i = j;
  }
  return paList;
}

// "<SADDR>,<EADDR>" and nothing else, without a message.
bool _IsAddressRange(const char* s) {
  int64_t v;
  if (UTIL_ParseHex(&s, &v) < 0) return false;
  _SkipSpaces(&s);
  if (*s++ != ',' || UTIL_ParseHex(&s, &v) < 0) return false;
  _SkipSpaces(&s);
  return *s == 0;
}

// Whether the text after an option is what its syntax allows.
bool _IsRestAllowed(const CMDLINE_OPTION* pOption, const char* sRest) {
  if (pOption->Flags & CMDLINE_FLAG_VALUE) return true;
  const char* s = sRest;
  _SkipSpaces(&s);
  if (*s == 0) return true;
  return (pOption->Flags & CMDLINE_FLAG_RANGE) && _IsAddressRange(s);
}

enum { ELEMENT_OPTION, ELEMENT_PROJECT, ELEMENT_DATA, ELEMENT_SKIP, ELEMENT_INCORRECT };

// What element i of the list is: an option (with the length of its text), a bare project
// file, a bare data file that exists (as a file manager hands files over), the "-DisHD..."
// that went to the probe library before the passes, or incorrect.
int _Classify(const Element* paList, int i, const CMDLINE_OPTION** ppOption, int* pLen) {
  const char* sElement = paList[i].sText;
  if (i == 1 && std::strncmp(sElement, "-DisHD", 6) == 0) return ELEMENT_SKIP;
  *ppOption = paList[i].pOption;
  *pLen = paList[i].OptionLen;
  if (*ppOption) return _IsRestAllowed(*ppOption, sElement + *pLen) ? ELEMENT_OPTION : ELEMENT_INCORRECT;
  if (_HasExt(sElement, ".tforge")) return ELEMENT_PROJECT;
  if (DATAFILE_CanRead(DATAFILE_GetType(sElement)) && SYS_FILE_IsFile(sElement)) return ELEMENT_DATA;
  return ELEMENT_INCORRECT;
}

// The edit distance of two texts without regard to case, two neighbours swapped counting as one
// edit ("-exti" is one edit from -exit).
int _Distance(const std::string& a, const std::string& b) {
  auto Lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++)
    d[i][0] = (int)i;
  for (size_t j = 0; j <= b.size(); j++)
    d[0][j] = (int)j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      int Cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + Cost});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The option a mistyped element most likely meant ("-progrm": -program), or null when none is
// close: at most two edits, and fewer than a third of the option's text. An option that takes a
// value is compared with as much of the element as its own text is long.
const char* _Suggest(const char* sElement) {
  if (sElement[0] != '-') return nullptr;
  const char* sBest = nullptr;
  int Best = 3;
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable) {
    std::string Option = o.sOption;
    if (Option.size() < 3) continue;
    std::string Text = sElement;
    int d = _Distance(Text, Option);
    if (o.Flags & CMDLINE_FLAG_VALUE) {
      // The value may begin right behind the option, one character more or less.
      for (size_t n = Option.size() - 1; n <= Option.size() + 1 && n < Text.size(); n++)
        d = std::min(d, _Distance(Text.substr(0, n), Option));
    }
    if (d > 0 && d < Best && d * 3 < (int)Option.size()) {
      Best = d;
      sBest = o.sOption;
    }
  }
  return sBest;
}

// Every element must be correct before any of them is carried out: a mistyped option further
// on must not let the ones before it erase a chip. In the settings pass the temporary log file
// of the same command line is switched on first, so that the refusal reaches it too. -1 after
// the error, else 0.
int _CheckList(const Element* paList, int Mode) {
  int Incorrect = 0;
  for (int i = 1; paList[i].sText && Incorrect == 0; i++) {
    const CMDLINE_OPTION* pOption = nullptr;
    int Len = 0;
    if (_Classify(paList, i, &pOption, &Len) == ELEMENT_INCORRECT) Incorrect = i;
  }
  if (Incorrect == 0) return 0;
  for (int i = 1; Mode == CMDLINE_MODE_SETTINGS && paList[i].sText; i++) {
    const CMDLINE_OPTION* pOption = nullptr;
    int Len = 0;
    if (_Classify(paList, i, &pOption, &Len) == ELEMENT_OPTION && pOption->pfHandler == _TForgeLog)
      _TForgeLog(paList[i].sText + Len, Len, Mode);
  }
  char ac[1100];
  UTIL_sprintf(ac, sizeof(ac), "CMDLINE: Incorrect command line option [%s] detected!",
               paList[Incorrect].sText);
  _Fail(ac);
  if (const char* sLike = _Suggest(paList[Incorrect].sText)) APP_ErrorOutf("Did you mean %s?", sLike);
  return -1;
}

void _EndPass(void) {
  char ac[64];
  UTIL_sprintf(ac, sizeof(ac), "SetMSGBoxTimeout = %i", -1);
  _ExecProbeCommand(ac);
  APP_SetCmdLineActive(false);
}

} // namespace

/*********************************************************************
 * The passes
 */
const CMDLINE_OPTION* CMDLINE_FindOption(const char* sArg) {
  return _Find(sArg, nullptr);
}

int CMDLINE_Parse(int argc, char** argv, int Mode) {
  APP_SetCmdLineActive(true);
  _ExecProbeCommand("SetMSGBoxTimeout = 0");
  Element* paList = _PreParse(argc, argv);
  if (paList == nullptr) {
    APP_SetExitCode(1);
    APP_SetCmdLineActive(false);
    return -1;
  }
  // Nothing is carried out unless every element is correct.
  int Result = _CheckList(paList, Mode);
  bool Ended = Result < 0; // the pass stopped where the flags are to stay as they are
  for (int i = 1; !Ended && paList[i].sText; i++) {
    const CMDLINE_OPTION* pOption = nullptr;
    int Len = 0;
    int Kind = _Classify(paList, i, &pOption, &Len);
    if (Kind == ELEMENT_SKIP) continue;
    int r;
    if (Kind == ELEMENT_OPTION) {
      if ((pOption->Flags & (uint32_t)Mode) == 0) continue;
      r = pOption->pfHandler(paList[i].sText + Len, Len, Mode);
    } else if (Kind == ELEMENT_DATA) {
      std::string Quoted = "\"" + std::string(paList[i].sText) + "\""; // commas belong to the name
      r = _OpenData(Quoted.c_str(), 0, Mode);
    } else {
      // A bare project file (the check let nothing else through) opens the project as -openprj
      // does, and the options after it run on it: tforge board.tforge -open fw.hex -auto.
      r = _OpenPrj(paList[i].sText, 0, Mode);
    }
    if (r < 0 || APP_GetExitCode()) {
      Result = -1;
      Ended = true;
    } else if (r == 1) {
      Result = 1;
      Ended = true;
    }
  }
  if (Result < 0) {
    // A failed handler must not let the process report success.
    APP_SetExitCode(1);
    APP_SetCmdLineActive(false);
  }
  if (!Ended) _EndPass();
  _FreeList(paList);
  return Result;
}

int CMDLINE_GetString(char* sDest, int DestSize, const char** ps) {
  if (sDest == nullptr || DestSize <= 0) return 0;
  sDest[0] = 0;
  const char* s = (ps && *ps) ? *ps : "";
  _SkipSpaces(&s);
  bool Quoted = *s == '"';
  if (Quoted) s++;
  int n = 0;
  while (*s && *s != '\r' && *s != '\n') {
    if (*s == '"') {
      s++;
      break;
    }
    if (*s == ',' && !Quoted) break;
    if (n + 1 > DestSize - (n + 1)) {
      _Fail("CMDLINE_GetString: String to long");
      return -1;
    }
    sDest[n++] = *s++;
  }
  sDest[n] = 0;
  _SkipSpaces(&s);
  if (ps) *ps = s;
  if (n == 0) {
    _Fail("CMDLINE_GetString:  Missing string");
    return -1;
  }
  return 0;
}

const char* const CMDLINE_USAGE_HINT =
    "Usage: tforge [<PROJECT>.tforge] [<OPTION>]...   (tforge --help lists the options)";

bool CMDLINE_IsHelpRequest(const char* sArg) {
  int Len = 0;
  const CMDLINE_OPTION* p = _Find(sArg, &Len);
  if (p == nullptr || p->pfHandler != _Help) return false;
  const char* s = sArg + Len;
  _SkipSpaces(&s);
  return *s == 0;
}

int CMDLINE_GetUsageText(char* sDest, int DestSize) {
  UTIL_strcpy(sDest, "Usage: tforge [<PROJECT>.tforge] [<OPTION>]...\r\n\r\n", DestSize);
  int n = UTIL_strlen(sDest);
  CMDLINE_GetHelpText(sDest + n, DestSize - n);
  UTIL_strcat(sDest,
              "--help, -h\t\t Displays this text\r\n"
              "--version\t\t Prints the version lines\r\n",
              DestSize);
  UTIL_strcat(sDest,
              "\r\nExamples:\r\n"
              "  tforge -openprj board.tforge -open firmware.hex -auto -exit\r\n"
              "  tforge -openprj board.tforge -open firmware.bin,0x08000000 -programverify -exit\r\n"
              "  tforge -openprj board.tforge -readrange0x20000000,0x200003FF -saveas ram.hex -exit\r\n",
              DestSize);
  return UTIL_strlen(sDest);
}

int CMDLINE_GetHelpText(char* sDest, int DestSize) {
  UTIL_strcpy(sDest, "Valid command line options:\r\n\r\n", DestSize);
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable) {
    UTIL_strcat(sDest, o.sOption, DestSize);
    UTIL_strcat(sDest, o.sHelp, DestSize);
    UTIL_strcat(sDest, "\r\n", DestSize);
  }
  return UTIL_strlen(sDest);
}

/*********************************************************************
 * Settings of the passes
 */
int CMDLINE_GetConnection(CMDLINE_CONNECTION* pConn, const CMDLINE_PROJECT_CONNECTION* pProject) {
  if (pConn == nullptr) return 0;
  if (_State.HasConnection) {
    *pConn = _State.Connection;
    return 0;
  }
  *pConn = CMDLINE_CONNECTION{};
  if (pProject == nullptr) return 0;
  pConn->Kind = (uint8_t)pProject->ConnectMode;
  if (pConn->Kind == 0) pConn->Number = pProject->USBPort;
  if (pConn->Kind == 1) pConn->Number = pProject->USBSerialNo;
  if (pConn->Kind == 2)
    UTIL_strcpy(pConn->acHost, pProject->sHostName ? pProject->sHostName : "", sizeof(pConn->acHost));
  return 0;
}

bool CMDLINE_HasConnectionOverride(void) {
  return _State.HasConnection;
}
bool CMDLINE_IsDataFileGiven(void) {
  return _State.DataFileGiven;
}
bool CMDLINE_IsAutoUpdateProject(void) {
  return _State.AutoUpdateProject;
}
const char* CMDLINE_GetDevicesXMLPath(void) {
  return _State.acDevicesXMLPath;
}
const char* CMDLINE_GetIDCode(void) {
  return _State.acIDCode;
}
void CMDLINE_ResetForTest(void) {
  _State = CmdLineState{};
  PROJECT_SetRunOverrides(nullptr);
}
CMDLINE_OPERATIONS* CMDLINE_GetOperations(void) {
  return &_Ops;
}

/*********************************************************************
 * The address range
 */
int CMDLINE_GetAddressRange(const char* sArg, int Purpose, uint32_t* pFirst, uint32_t* pLast) {
  const char* s = sArg ? sArg : "";
  _SkipSpaces(&s);
  uint32_t First = 0, Last = 0;
  if (*s || APP_IsCmdLineActive()) {
    // A script names its range; nobody could answer the dialog.
    if (_ParseRange(s, &First, &Last) < 0) return -1;
  } else {
    // The menu commands come without text: ask, proposing the last range entered.
    if (_State.HasRange) {
      First = _State.RangeFirst;
      Last = _State.RangeLast;
    } else if (!(Purpose == CMDLINE_RANGE_READ && _Ops.pfGetReadRangeProposal &&
                 _Ops.pfGetReadRangeProposal(&First, &Last))) {
      First = Last = 0;
    }
    int64_t v0 = First, v1 = Last;
    EditValueField aField[2] = {{0, 0xFFFFFFFFll, &v0, "Start address (hex)", 1},
                                {0, 0xFFFFFFFFll, &v1, "End address (hex)", 1}};
    APP_GUI_REQUESTS* pGUI = APP_GetGUI();
    const char* sTitle = Purpose == CMDLINE_RANGE_DELETE ? " Enter address range" : "Enter address range";
    if (pGUI == nullptr || pGUI->ShowEditValueDialog(sTitle, aField, 2) != 0) return 1;
    if (v0 > v1) {
      // Swapping would guess; using the old range would act on addresses nobody entered.
      char ac[128];
      DATAFILE_FormatInvalidRange(ac, sizeof(ac), (uint32_t)v0, (uint32_t)v1);
      APP_ErrorBox(ac);
      return -1;
    }
    First = (uint32_t)v0;
    Last = (uint32_t)v1;
  }
  _State.HasRange = true;
  _State.RangeFirst = First;
  _State.RangeLast = Last;
  *pFirst = First;
  *pLast = Last;
  return 0;
}

bool CMDLINE_GetRememberedRange(uint32_t* pFirst, uint32_t* pLast) {
  if (!_State.HasRange) return false;
  *pFirst = _State.RangeFirst;
  *pLast = _State.RangeLast;
  return true;
}

namespace {
int _SaveProject(void) {
  return PROJJOBS_Save(false, nullptr);
}
int _SaveProjectAs(const char* sPath) {
  return PROJJOBS_Save(true, sPath);
}
} // namespace

void CMDLINE_InstallHooks(void) {
  APP_SetOperationEndHook(_PrintResult);
  APP_STARTUP_HOOKS* pHooks = APP_GetStartupHooks();
  pHooks->pfRunCmdLine = _RunCmdLine;
  pHooks->pfGetDevicesXMLPath = CMDLINE_GetDevicesXMLPath;
  _Ops.pfIsDataWindowOpen = _IsDataWindowOpen;
  _Ops.pfOpenDataFile = DATAJOBS_OpenFile;
  _Ops.pfSaveDataFileAs = _SaveDataFileAs;
  _Ops.pfSaveDataFile = _SaveCurrentDataFile;
  _Ops.pfMergeDataFile = DATAJOBS_MergeFile;
  _Ops.pfRelocate = DATAJOBS_Relocate;
  _Ops.pfDeleteRange = DATAJOBS_DeleteRange;
  _Ops.pfEliminateBlank = DATAJOBS_Eliminate;
  _Ops.pfOpenProject = PROJJOBS_Open;
  _Ops.pfSaveProject = _SaveProject;
  _Ops.pfSaveProjectAs = _SaveProjectAs;
  static const PROJJOBS_CMDLINE_HOOKS ProjectHooks = {CMDLINE_IsDataFileGiven, CMDLINE_IsAutoUpdateProject,
                                                      CMDLINE_MakeAbsolute};
  PROJJOBS_SetCmdLineHooks(&ProjectHooks);
}
