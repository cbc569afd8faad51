/*
 * TARGET - connect and disconnect.
 */
#include "ops/TARGET.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "mcudb/BANK.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE.h"
#include "project/PROJDEV.h"
#include "project/PROJECT.h"
#include "project/SETTINGS.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "project/STEPS.h"
#include "ops/TARGET_Clock.h"
#include "ops/TARGET_Info.h"
#include "ops/TARGET_Steps.h"

namespace {

// Stays -1 until a probe has been opened; _OpenProbeNow sets it from the probe library and
// TARGET_GetProbeSN returns it. Closing the probe does not reset it, so it keeps the number of the
// last probe opened.
int _ProbeSN = -1; // of the probe opened last, for the board records

// Compared with the first init step's action in _ConnectSequence: when the sequence starts with
// this action or with STEPS_ACTION_RESET, the connect does not halt the core itself.
constexpr uint32_t kActionHalt = 5;

// Copied whole by TARGET_SetHooks. Every member is checked for null before it is called, so a
// default-constructed set simply turns each hook off.
TARGET_HOOKS _Hooks;
// Written on the worker thread, and by the voltage monitor's disconnect.
std::atomic<bool> _ProbeOpen{false};
// Set from the probe's product id once the probe is open, and cleared by TARGET_CloseProbe.
std::atomic<bool> _IsGang{false};
// Becomes true only as the last step of a successful _ConnectSequence. TARGET_Connect returns
// early while it is set, and TARGET_Disconnect does nothing while it is clear.
std::atomic<bool> _Connected{false};
// In Hz, since the logs divide it by 1000 for kHz. It is 0 when the device needs no clock or none
// could be found, because _DetermineClock clears it first.
uint32_t _CPUClock;
// These defaults hold until the first TARGET_Connect, whose _TakeTimeouts overwrites every field.
TARGET_TIMEOUTS _Timeouts = {15000, 10000, 5000, 5000, 5000};
// Target power as the connect found it: a disconnect after the project has gone still
// switches it off.
std::atomic<bool> _TargetPower{false};
// Cleared by TARGET_Connect before the sequence runs. Each failing return of _ConnectSequence sets
// it, and TARGET_Connect then reports it and shows it in the status bar.
std::string _Message; // failure text of the connect sequence

// A supply the voltage monitor found outside the window, in mV (-1 none): it disconnected, so
// the operation under way fails on a probe that is gone; its first error names the cause.
std::atomic<int> _VoltageFaultMv{-1};

// The window the voltage monitor watches, in mV.
void _VoltageWindow(int* pMin, int* pMax) {
  PROJECT_PRODUCTION Prod;
  // Without an open project, a readable production section or MonitorVTref set, the fixed window
  // of 1000 to 5500 mV applies.
  bool Check = PROJECT_IsOpen() && PROJECT_GetProduction(&Prod) == 0 && Prod.MonitorVTref != 0;
  *pMin = Check ? (int)Prod.MonitorVTrefMin : 1000;
  *pMax = Check ? (int)Prod.MonitorVTrefMax : 5500;
}

void _ReportVoltage(int Mv) {
  int Min, Max;
  _VoltageWindow(&Min, &Max);
  // %.3d zero-pads the millivolts: 3300 prints as 3.300V and 1050 as 1.050V.
  APP_ErrorOutf("Supply voltage too low or too high: VTarget = %d.%.3dV, allowed %d.%.3dV - %d.%.3dV",
                Mv / 1000, Mv % 1000, Min / 1000, Min % 1000, Max / 1000, Max % 1000);
}

// Reports a supply fault of the monitor that no error has named yet. true when there was one.
bool _ReportVoltageFault(void) {
  // exchange takes the fault and clears it in one step, so a fault is reported once even when the
  // error handler and TARGET_CheckVoltage both try to report it.
  int Mv = _VoltageFaultMv.exchange(-1);
  if (Mv < 0) return false;
  _ReportVoltage(Mv);
  return true;
}

void _ProbeLog(const char* sText) {
  APP_LogOut(sText);
}
// The text of the probe library's most recent error. _ConnectSequence clears it before the core
// select and uses it as the failure message.
std::string _LastProbeError;
void _ProbeErrorOut(const char* sText) {
  _LastProbeError = sText ? sText : "";
  // Any pending supply fault is reported before the probe's own error, so the cause appears ahead
  // of the failure it caused.
  _ReportVoltageFault();
  APP_ErrorOut(sText);
}

void _SetStatus(int Field, const char* sText) {
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStatusField(Field, sText);
}

// The settings the project information shows beside device and banks.
void _FillProjectInfoSettings(ProjectInfoRecord* r, const PROJECT_CPU& Cpu) {
  PROJECT_GENERAL G;
  PROJECT_GetGeneral(&G);
  r->ConnectMode = G.ConnectMode;
  r->USBPort = G.USBPort;
  r->USBSerialNo = G.USBSerialNo;
  UTIL_strcpy(r->acHostName, G.acHostName, sizeof(r->acHostName));
  r->UseATEModuleSelection = G.UseATEModuleSelection != 0;
  std::memcpy(r->aATEModuleSel, G.aATEModuleSel, sizeof(r->aATEModuleSel));
  auto pTIF = std::make_unique<PROJECT_TIF>();
  PROJECT_GetTIF(pTIF.get());
  r->TargetIF = pTIF->TargetIF;
  r->UseAdaptive0 = pTIF->UseAdaptive0 != 0;
  r->UseAdaptive1 = pTIF->UseAdaptive1 != 0;
  r->UseMaxSpeed0 = pTIF->UseMaxSpeed0 != 0;
  r->UseMaxSpeed1 = pTIF->UseMaxSpeed1 != 0;
  r->Speed0 = pTIF->Speed0;
  r->Speed1 = pTIF->Speed1;
  r->MultipleTargets = pTIF->MultipleTargets != 0;
  r->TAP_Number = pTIF->TAP_Number;
  r->IRLen = pTIF->IRLen;
  r->EndianMode = Cpu.EndianMode != 0;
  r->UseAutoSpeed = Cpu.UseAutoSpeed != 0;
  r->CheckCoreID = Cpu.CheckCoreID != 0;
  r->ClockSpeed = Cpu.ClockSpeed;
  r->CoreID = Cpu.CoreID;
  r->RAMAddr = Cpu.RAMAddr;
  r->RAMSize = Cpu.RAMSize;
  // A negative device index leaves the core name, device name and HasClockSpeed at the record's
  // zero values.
  if (Cpu.Device < 0) return;
  MCUDB_GetCoreName(MCUDB_GetCore(Cpu.Device), r->acCoreName, sizeof(r->acCoreName));
  // A device the database names properly, or one with flash, is shown as the MCU; else only its core.
  const char* sManu = MCUDB_GetManufacturer(Cpu.Device);
  // Manufacturers of "Unknown" or "Unspecified" do not count as named, so such a device is shown
  // as an MCU only when the database gives it banks.
  bool Named = sManu && std::strcmp(sManu, "Unknown") != 0 && std::strcmp(sManu, "Unspecified") != 0;
  int NumBanks = MCUDB_GetNumBanks(Cpu.Device);
  if (Named || NumBanks > 0) MCUDB_GetDisplayName(Cpu.Device, r->acDevice, sizeof(r->acDevice));
  for (int i = 0; i < NumBanks; i++) {
    const MCUDB_BANK* pBank = MCUDB_GetBank(Cpu.Device, i);
    // Any one bank whose LoaderKind lies in 4..8 inclusive sets the flag.
    if (pBank && pBank->LoaderKind >= 4 && pBank->LoaderKind <= 8) r->HasClockSpeed = 1;
  }
}

// Loader, external device, organisation and sector selection of one bank.
void _FillProjectInfoBank(ProjectInfoBank* d, const PROJECT_BANK& b, int Bank, int Device) {
  // The project bank's settings go first into the part of the record that BANKREC_Settings yields,
  // and the display fields below are set after it.
  BANKREC_Settings(*d) = b;
  d->HasLayout = b.HasLayout;
  UTIL_strcpy(d->acDeviceName, b.acDeviceName, sizeof(d->acDeviceName));
  FLASH_DEVICE Dev;
  // Only an external bank whose device the flash-device list knows gets the list's display name.
  // Its flash ID is Id8 for an 8-bit organisation and Id16 otherwise.
  if (!b.IsInternal && b.Device >= 0 && FLASHDEV_GetDevice(b.Device, &Dev) == 0) {
    FLASHDEV_GetDisplayName(b.Device, d->acDeviceName, sizeof(d->acDeviceName));
    d->FlashId = b.OrgNumBits == 8 ? Dev.Id8 : Dev.Id16;
  }
  const PROJECT_DEVICE_HOOKS* pHooks = PROJECT_GetDeviceHooks();
  // -1 when there is no hook, so the loop below does not run and NumSelected stays 0.
  int NumSectors = (pHooks && pHooks->pfGetBankNumSectors) ? pHooks->pfGetBankNumSectors(Device, &b) : -1;
  d->NumSectors = NumSectors;
  d->NumSelected = 0;
  for (int n = 0; n < NumSectors; n++)
    d->NumSelected += PROJECT_IsSectorSelected(Bank, (uint32_t)n);
}

} // namespace

namespace {

// The sink is kept as two atomics, so one thread can install it while another refreshes.
std::atomic<void (*)(void*, const ProjectInfoRecord*)> _pfShowProjectInfo{nullptr};
std::atomic<void*> _pProjectInfoUser{nullptr};

} // namespace

void TARGET_SetProjectInfoSink(void (*pfShow)(void* pUser, const ProjectInfoRecord* pInfo), void* pUser) {
  // The function is cleared, the user value stored, and only then the new function stored. A
  // refresh that reads the new function therefore also reads the new user value.
  _pfShowProjectInfo = nullptr;
  _pProjectInfoUser = pUser;
  _pfShowProjectInfo = pfShow;
}

// The project information of the main window: the project, its device and core, the banks.
void TARGET_RefreshProjectInfo(void) {
  // The pointer is read once, so the null check and the call use the same function.
  void (*pfShow)(void*, const ProjectInfoRecord*) = _pfShowProjectInfo;
  if (pfShow == nullptr) return;
  auto pInfo = std::make_unique<ProjectInfoRecord>(); // value-initialised: all zero
  ProjectInfoRecord& r = *pInfo;
  r.ProjectOpen = PROJECT_IsOpen();
  if (r.ProjectOpen) {
    char acPath[512];
    PROJECT_GetPath(acPath, sizeof(acPath));
    // The name is the last path component, with the extension cut only when the project has a file
    // name. For example "/p/board.prj" gives "board", while Dot > 0 keeps a name such as ".cfg"
    // whole.
    const char* sName = PROJECT_HasFileName() ? std::strrchr(acPath, '/') : nullptr;
    std::string Name = sName ? sName + 1 : acPath;
    size_t Dot = PROJECT_HasFileName() ? Name.rfind('.') : std::string::npos;
    if (Dot != std::string::npos && Dot > 0) Name.resize(Dot);
    UTIL_strcpy(r.acProjectName, Name.c_str(), sizeof(r.acProjectName));
    PROJECT_CPU Cpu;
    PROJECT_GetCPU(&Cpu);
    _FillProjectInfoSettings(&r, Cpu);
    PROJECT_FLASH Flash;
    PROJECT_GetFlash(&Flash);
    // Banks beyond TARGET_INFO_MAX_BANKS are not shown.
    r.NumBanks = (int)std::min<uint32_t>(Flash.NumBanks, TARGET_INFO_MAX_BANKS);
    for (int i = 0; i < r.NumBanks; i++) {
      const PROJECT_BANK& b = Flash.aBank[i];
      ProjectInfoBank& d = r.aBank[i];
      uint64_t Size = 0;
      // An internal bank's size comes from the device database by its loader, an external bank's
      // from its flash device and chip count. Either one failing shows a size of 0.
      bool Known = b.IsInternal
                       ? MCUDB_GetBankSize(Cpu.Device, i, b.acLoaderName, false, &Size) == 0
                       : b.Device >= 0 && FLASHDEV_GetSize(b.Device, b.OrgNumChips, false, &Size) == 0;
      d.Size = Known ? Size : 0;
      _FillProjectInfoBank(&d, b, i, Cpu.Device);
    }
  }
  // Called with a closed project too; the record then carries only ProjectOpen false and zeros.
  pfShow(_pProjectInfoUser, &r);
}

namespace {

void _UpdateMenuBar(void) {
  if (_Hooks.pfUpdateMenuBar) _Hooks.pfUpdateMenuBar();
}

void _EnableGUI(bool On) {
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->EnableGUI(On);
}

// A probe library command; its negative result leaves the library's text in sError.
int _Exec(const char* sCommand, std::string* pError = nullptr) {
  char acError[256] = "";
  int r = XRELAYARM_ExecCommand(sCommand, acError, sizeof(acError));
  // When the library gives no text, the command itself becomes the error, so the caller never gets
  // an empty message.
  if (r < 0 && pError) *pError = acError[0] ? acError : sCommand;
  return r;
}

bool _TargetPowerEnabled(const PROJECT_PRODUCTION& Prod) {
  return Prod.EnableTargetPower != 0;
}

// With ConnectMode 1 the number is the USB serial number, otherwise the USB port index. The hook,
// when set, may then override the kind, number and host.
void _GetConnection(int* pKind, uint32_t* pNumber, std::string* pHost) {
  PROJECT_GENERAL G;
  PROJECT_GetGeneral(&G);
  char acHost[128];
  UTIL_strcpy(acHost, G.acHostName, sizeof(acHost));
  *pKind = (int)G.ConnectMode;
  *pNumber = G.ConnectMode == 1 ? G.USBSerialNo : G.USBPort;
  if (_Hooks.pfGetConnection) _Hooks.pfGetConnection(pKind, pNumber, acHost, sizeof(acHost));
  *pHost = acHost;
}

bool _OpenProbeNow(bool SelectInterface, bool Verbose) {
  char acLog[512] = "";
  if (SETTINGS_GetEnableXRelayLog()) SETTINGS_GetXRelayLogFile(acLog, sizeof(acLog));
  // The log file is set before the open so the open itself is logged; an empty name passes null.
  XRELAYARM_SetLogFile(acLog[0] ? acLog : nullptr);
  int Kind;
  uint32_t Number;
  std::string Host;
  _GetConnection(&Kind, &Number, &Host);
  // Kind 1 selects by serial number and 2 by TCP/IP host. Any other value selects a USB device by
  // index.
  if (Kind == 1) {
    if (Verbose) APP_LogOutf("Connecting via USB to probe/ programmer with SN %d", (int)Number);
    if (XRELAYARM_EMU_SelectByUSBSN(Number) == -1) {
      APP_ErrorOutf(
          "Probe/ Programmer with SN %d not found.\nCheck the project settings and your connected probe/ "
          "programmer.",
          (int)Number);
      return false;
    }
  } else if (Kind == 2) {
    if (Verbose) APP_LogOutf("Connecting via TCP/IP to %s", Host.c_str());
    XRELAYARM_SelectIP(Host.c_str(), 0);
  } else {
    if (Verbose) APP_LogOutf("Connecting via USB to probe/ programmer device %d", (int)Number);
    XRELAYARM_SelectUSB((int)Number);
  }
  // OpenEx returns null on success and error text otherwise. It installs _ProbeLog and
  // _ProbeErrorOut as the library's output handlers.
  if (const char* sError = XRELAYARM_OpenEx(_ProbeLog, _ProbeErrorOut)) {
    APP_ErrorOut(sError);
    return false;
  }
  char acFirmware[321] = "";
  XRELAYARM_GetFirmwareString(acFirmware, sizeof(acFirmware));
  int SN = XRELAYARM_GetSN();
  // Recorded whether or not Verbose is set, so the board records always have it.
  _ProbeSN = SN;
  if (Verbose) {
    APP_LogOutf("Probe/ Programmer firmware: %s", acFirmware);
    APP_LogOutf("Probe/ Programmer S/N: %d", SN);
  }
  if (PROJECT_IsOpen()) {
    PROJECT_CPU Cpu;
    PROJECT_GetCPU(&Cpu);
    if (Cpu.UseScriptFile && Cpu.acScriptFile[0]) {
      std::string Path = Cpu.acScriptFile;
      // A relative script path is resolved against the project's directory: project "/p/x.prj"
      // with "init.scr" gives "/p/init.scr". A project path with no '/' leaves the script path
      // unchanged.
      if (Path[0] != '/') {
        char acProject[512];
        PROJECT_GetPath(acProject, sizeof(acProject));
        std::string Dir = acProject;
        size_t Slash = Dir.rfind('/');
        if (Slash != std::string::npos) Path = Dir.substr(0, Slash + 1) + Path;
      }
      _Exec(("scriptfile = \"" + Path + "\"").c_str());
    }
    // QuickConnect passes false because it selects its own interface.
    if (SelectInterface) {
      PROJECT_TIF Tif;
      PROJECT_GetTIF(&Tif);
      XRELAYARM_TIF_Select((int)Tif.TargetIF);
    }
  }
  // Set only after every step above succeeds, so a failed open leaves it false and the next
  // _OpenProbe tries again.
  _ProbeOpen = true;
  int Product = XRELAYARM_EMU_GetProductId();
  _IsGang = Product == 41 || Product == 42;
  return true;
}

// Opens the probe unless it is open; the GUI is disabled meanwhile.
bool _OpenProbe(bool SelectInterface, bool Verbose) {
  // An open probe is kept as it is; neither the interface nor the script is selected again.
  if (_ProbeOpen) return true;
  _EnableGUI(false);
  bool Open = _OpenProbeNow(SelectInterface, Verbose);
  _EnableGUI(true);
  return Open;
}

// Interface speed with the settings of index i (0 before the init sequence, 1 after it).
void _SetSpeed(const PROJECT_TIF& Tif, int i) {
  // Index 0 takes the *0 settings and any other index the *1 settings.
  bool UseMax = (i ? Tif.UseMaxSpeed1 : Tif.UseMaxSpeed0) != 0;
  bool Adaptive = (i ? Tif.UseAdaptive1 : Tif.UseAdaptive0) != 0;
  uint32_t Speed = i ? Tif.Speed1 : Tif.Speed0;
  if (UseMax) {
    XRELAYARM_SetMaxSpeed();
  } else {
    XRELAYARM_SetSpeed(Speed);
    // The fixed speed is set first and adaptive clocking requested after it, so the fixed speed is
    // what remains if adaptive clocking is not taken up.
    if (Adaptive) XRELAYARM_SetSpeed(XRELAYARM_SPEED_ADAPTIVE);
  }
  int Actual = XRELAYARM_GetSpeed();
  // A speed of -1 means adaptive clocking is in use. Adaptive clocking that was asked for but did
  // not give -1 leads to the "does not support" line below.
  if (Actual == -1) {
    APP_LogOut("Using adaptive clocking instead of fixed JTAG speed");
    return;
  }
  if (Adaptive && !UseMax) APP_LogOut("The connected probe/ programmer does not support adaptive clocking");
  APP_LogOutf("Target interface speed: %d kHz (%s)", Actual, UseMax ? "Auto" : "Fixed");
}

// Whether a flash algorithm of the device is handed the CPU clock: every bank of the database
// runs one that is.
bool _NeedsCPUClock(int Device) {
  // No device, or a device without banks, returns false, so _DetermineClock leaves the clock at 0
  // and logs nothing.
  return Device >= 0 && MCUDB_GetNumBanks(Device) > 0;
}

// The automatic clock where the probe cannot measure one: the clock the device's pack or the
// database gives, else the project's ClockSpeed, else the clock measured on the target with its
// cycle counter; the suffix of the log line says which.
void _ClockNotMeasured(const PROJECT_CPU& Cpu, uint32_t* pClock, char* sSuffix, int SuffixSize) {
  XRELAYARM_DEVICE_INFO Info{};
  // SizeOfStruct must be set before DEVICE_GetInfo fills the structure.
  Info.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
  *pClock = 0;
  if (Cpu.Device >= 0 && XRELAYARM_DEVICE_GetInfo(Cpu.Device, &Info) >= 0 && Info.ClockHz != 0) {
    *pClock = Info.ClockHz;
    UTIL_strcpy(sSuffix,
                Info.sSource && Info.sSource[0] ? " (the device pack's, not measured)"
                                                : " (the device database's, not measured)",
                SuffixSize);
    return;
  }
  if (Cpu.ClockSpeed != 0) {
    *pClock = Cpu.ClockSpeed;
    UTIL_strcpy(sSuffix, " (the project's, not measured: the probe cannot measure it)", SuffixSize);
    return;
  }
  // A target without the counter answers its registers with errors: they are the log's reason,
  // not errors of the connect. A probe that failed on the way is one: the target may not be as
  // it was, and the connect fails.
  static std::string sProbeError;
  sProbeError.clear();
  XRELAYARM_SetErrorOutHandler([](const char* sText) {
    // Only the first error is kept, since later errors usually follow from it.
    if (sProbeError.empty() && sText) sProbeError = sText;
  });
  uint32_t Hz = 0;
  const char* sWhy = "";
  int r = TARGET_MeasureClockOnTarget(Cpu.RAMAddr, TARGET_GetHostTimer(), &Hz, &sWhy);
  // The normal handler is restored on every outcome before the result is examined.
  XRELAYARM_SetErrorOutHandler(_ProbeErrorOut);
  // r is 1 when measured, 0 when the target cannot measure (logged, clock stays 0), and anything
  // else is a probe failure, reported as an error that fails the connect.
  if (r == 1) {
    *pClock = Hz;
    UTIL_strcpy(sSuffix, " (measured on the target with its cycle counter)", SuffixSize);
  } else if (r == 0) {
    APP_LogOutf("The CPU clock cannot be measured on the target: %s", sWhy);
  } else {
    APP_ErrorOutf("Failed to measure CPU clock frequency on the target: %s",
                  sProbeError.empty() ? "the probe failed" : sProbeError.c_str());
  }
}

// CPU clock: measured, or the project's ClockSpeed checked against the measurement.
void _DetermineClock(const PROJECT_CPU& Cpu) {
  _CPUClock = 0;
  // The final clock line is logged only when no error has been added since this point.
  int Errors = APP_GetErrorCount();
  if (!_NeedsCPUClock(Cpu.Device)) return;
  uint32_t Clock = Cpu.ClockSpeed;
  char acSuffix[64] = "";
  // A RAMSize of 0 skips measurement, and the project's ClockSpeed is used unverified.
  if (Cpu.RAMSize != 0) {
    // m is 0 when the probe cannot measure, negative on failure, and the clock in Hz otherwise.
    int m = XRELAYARM_MeasureCPUSpeed(Cpu.RAMAddr, 0);
    if (Cpu.UseAutoSpeed) {
      if (m == 0) {
        // The probe cannot measure (a debug server): the device's own clock, else the project's,
        // else the target's own count.
        _ClockNotMeasured(Cpu, &Clock, acSuffix, (int)sizeof(acSuffix));
        if (Clock == 0) {
          if (APP_GetErrorCount() == Errors)
            APP_LogOut("CPU clock frequency: unknown (the probe cannot measure it, the device names none and "
                       "the target cannot measure it; the flash algorithms are given 0)");
          return;
        }
      } else if (m < 0) {
        APP_ErrorOut("Failed to measure CPU clock frequency");
      } else {
        Clock = (uint32_t)m;
        UTIL_strcpy(acSuffix, " (Auto detected)", sizeof(acSuffix));
      }
    } else if (m > 0 && Clock > 0) {
      // q = 1 + m/Clock, so no warning is given while the measured clock is between 0.8 and 1.1
      // times the selected one. With Clock 48 MHz, m 36 MHz gives q 1.75 and the "lower" warning,
      // while m 50 MHz gives q ≈ 2.04 and no warning.
      float q = ((float)m + (float)Clock) / (float)Clock;
      char ac[160];
      if (q < 1.8f) {
        UTIL_sprintf(
            ac, sizeof(ac),
            "Measured CPU clock frequency is lower than selected. (Measured: %d kHz, Selected: %d kHz)",
            m / 1000, (int)(Clock / 1000));
        APP_WarnOut(ac);
      } else if (q > 2.1f) {
        UTIL_sprintf(
            ac, sizeof(ac),
            "Measured CPU clock frequency is higher than selected. (Measured: %d kHz, Selected: %d kHz)",
            m / 1000, (int)(Clock / 1000));
        APP_WarnOut(ac);
      }
      UTIL_sprintf(acSuffix, sizeof(acSuffix), " (Measured: %d kHz)", m / 1000);
    } else if (m < 0) {
      APP_WarnOut("Failed to measure CPU clock frequency");
      UTIL_strcpy(acSuffix, " (Not verified)", sizeof(acSuffix));
    }
  }
  _CPUClock = Clock;
  if (APP_GetErrorCount() == Errors)
    APP_LogOutf("CPU clock frequency: %d kHz%s", (int)(Clock / 1000), acSuffix);
}

// Core ID check; false on failure (reported).
bool _CheckCoreID(const PROJECT_CPU& Cpu, const PROJECT_TIF& Tif, uint32_t CoreWord) {
  // Only target interfaces 0, 1 and 7 are checked; any other interface passes without an ID check
  // or log line.
  if (Tif.TargetIF != 0 && Tif.TargetIF != 1 && Tif.TargetIF != 7) return true;
  int Family = XRELAYARM_GetDeviceFamily();
  // Family 2 passes without reading the ID or logging it.
  if (Family == 2) return true;
  XRELAYARM_ID_DATA Id;
  std::memset(&Id, 0, sizeof(Id));
  if (XRELAYARM_GetIdData(&Id) < 0) return false;
  uint32_t CoreId = Id.CoreId;
  if (Cpu.CheckCoreID) {
    // A non-zero ID must have bit 0 set and not be all ones: 0x12345677 passes, while 0x12345676
    // and 0xFFFFFFFF are refused.
    if (CoreId != 0 && ((CoreId & 1) == 0 || CoreId == 0xFFFFFFFFu)) {
      APP_ErrorOutf("Invalid core ID. (0x%.8X)", CoreId);
      return false;
    }
    // No ID (a core that does not tell) is no mismatch either.
    if (CoreId != 0 && (CoreId & Cpu.CoreIDMask) != (Cpu.CoreID & Cpu.CoreIDMask)) {
      char ac[160];
      UTIL_sprintf(ac, sizeof(ac), "Unexpected core ID. (Found: 0x%.8X, Expected: 0x%.8X, Mask: 0x%.8X)",
                   CoreId, Cpu.CoreID, Cpu.CoreIDMask);
      APP_WarnOut(ac);
    }
  }
  char acCore[64] = "";
  // Family > 0 takes the core name from the core word; otherwise only ARM9 or ARM7 is told apart,
  // by IsARM9.
  if (Family > 0) {
    XRELAYARM_Core2CoreName(CoreWord, acCore, sizeof(acCore));
  } else {
    UTIL_strcpy(acCore, Id.IsARM9 ? "ARM9" : "ARM7", sizeof(acCore));
  }
  APP_LogOutf("Found %d JTAG device%s. Core ID: 0x%.8X (%s)", (int)Id.NumDevices,
              Id.NumDevices > 1 ? "s" : "", CoreId, acCore);
  return true;
}

// The ID code: the command line's override, else for an RX core the 16 bytes of the open data
// image where the device keeps its ID code, when the image holds all of them.
void _SendIDCode(uint32_t CoreWord) {
  const char* sIDCode = _Hooks.pfGetIDCode ? _Hooks.pfGetIDCode() : "";
  if (sIDCode && sIDCode[0]) {
    _Exec((std::string("SetRXIDCode = ") + sIDCode).c_str());
    return;
  }
  DataImage* pImage = DATAJOBS_GetCurImage();
  if ((CoreWord >> 24) != 13 || pImage == nullptr) return;
  uint32_t Addr = 0xFFFFFFA0u;
  if (CoreWord == 0x0D09FFFFu) Addr = 0xFE7F5D50u;
  if (CoreWord == 0x0D30FFFFu || CoreWord == 0x0D31FFFFu) Addr = 0x00120050u;
  uint8_t ab[16];
  for (uint32_t i = 0; i < 16; i++) {
    // If any one of the 16 bytes is missing from the image, no ID code is sent.
    if (DATAIMAGE_GetByte(pImage, Addr + i, &ab[i]) < 0) return;
  }
  std::string Command = "SetRXIDCode = ";
  for (int w = 0; w < 4; w++) {
    char ac[9];
    // Each 4-byte word is written most significant byte first: bytes 00 11 22 33 at Addr give
    // "33221100".
    UTIL_sprintf(ac, sizeof(ac), "%.2X%.2X%.2X%.2X", ab[4 * w + 3], ab[4 * w + 2], ab[4 * w + 1], ab[4 * w]);
    Command += ac;
  }
  _Exec(Command.c_str());
}

// The connect sequence; false with _Message set on failure.
bool _ConnectSequence(void) {
  PROJECT_CPU Cpu;
  PROJECT_TIF Tif;
  PROJECT_PRODUCTION Prod;
  PROJECT_GetCPU(&Cpu);
  PROJECT_GetTIF(&Tif);
  PROJECT_GetProduction(&Prod);
  // The monitor's limits are handed over before the probe is opened.
  if (_Hooks.pfSetVMonLimits)
    _Hooks.pfSetVMonLimits(Prod.MonitorVTref != 0, (int)Prod.MonitorVTrefMin, (int)Prod.MonitorVTrefMax);
  // The baseline for the final check below, which catches errors reported anywhere in the
  // sequence.
  int ErrorsAtStart = APP_GetErrorCount();
  if (!_OpenProbe(true, true)) {
    _Message = "Failed to connect.\nCould not establish a connection to the X-Relay.";
    return false;
  }
  if (Prod.EnableFixedVTref) {
    char ac[64];
    UTIL_sprintf(ac, sizeof(ac), "SetVTrefTmp %d", (int)Prod.FixedVTref);
    _Exec(ac);
  }
  uint32_t CoreWord = Cpu.Device >= 0 ? MCUDB_GetCore(Cpu.Device) : 0;
  // Cleared so that only an error raised by this core select becomes the message.
  _LastProbeError.clear();
  if (XRELAYARM_CORE_Select(CoreWord) < 0) {
    _Message = _LastProbeError.empty() ? "Failed to connect." : _LastProbeError;
    return false;
  }
  const char* sDevice = Cpu.Device >= 0 ? MCUDB_GetDeviceName(Cpu.Device) : nullptr;
  std::string Error;
  // Without a database device, the project's chip name is sent instead.
  if (_Exec((std::string("Device = ") + (sDevice ? sDevice : Cpu.acChipName)).c_str(), &Error) < 0) {
    _Message = Error;
    return false;
  }
  if (_TargetPowerEnabled(Prod)) {
    _Exec("SupplyPower = 1");
    // The power-on delay passes before any target access below.
    SYS_Sleep((int)Prod.TargetPowerDelay);
  }
  _Exec("ExcludeFlashCacheRange 0x0-0xFFFFFFFF");
  _Exec("SetEnableMemCache  0");
  _Exec("SetAllowFlashCache 0");
  _SendIDCode(CoreWord);
  // The scan chain is configured before the speed is set and before the connect.
  TARGET_ConfigureChain(Tif);
  XRELAYARM_SetEndian(Cpu.EndianMode == 1 ? 1 : 0);
  _SetSpeed(Tif, 0);
  XRELAYARM_HW_STATUS Hw;
  std::memset(&Hw, 0, sizeof(Hw));
  if (XRELAYARM_GetHWStatus(&Hw) >= 0)
    APP_LogOutf("VTarget = %d.%.3dV", Hw.VTarget / 1000, Hw.VTarget % 1000);
  if (XRELAYARM_Connect() < 0) {
    _Message = "Failed to connect.\nCould not establish a connection to target.";
    return false;
  }
  // With no init steps, STEPS_NUM_ACTIONS matches neither reset nor halt, so the core is halted
  // here.
  uint32_t First = Cpu.NumInitSteps ? Cpu.aInitStep[0].Action : (uint32_t)STEPS_NUM_ACTIONS;
  if (First != STEPS_ACTION_RESET && First != kActionHalt) XRELAYARM_Halt();
  if (TARGET_RunSteps(TARGET_SEQ_INIT) < 0) {
    _Message = "Failed to connect.\nCould not perform custom init sequence.";
    return false;
  }
  _SetSpeed(Tif, 1);
  int Errors = APP_GetErrorCount();
  _DetermineClock(Cpu);
  // Any error raised while finding the clock fails the connect, including a failed measurement
  // with auto speed.
  if (APP_GetErrorCount() != Errors) {
    _Message = "Failed to connect.\nCould not determine CPU clock frequency.";
    return false;
  }
  if (!_CheckCoreID(Cpu, Tif, CoreWord)) {
    _Message = "Failed to connect.\nFailed to verify core Id.";
    return false;
  }
  char ac[64];
  uint32_t Id = XRELAYARM_GetId();
  int Speed = XRELAYARM_GetSpeed();
  // Fails on errors reported by the library even where none of the calls above returned a failure.
  if (APP_GetErrorCount() != ErrorsAtStart) {
    // The probe library reported a failure on the way (a probe that went away, ...).
    _Message = "Failed to connect.\nCould not establish a connection to target.";
    return false;
  }
  _SetStatus(APP_STATUS_CONNECTION, "Connected");
  UTIL_sprintf(ac, sizeof(ac), "Core Id: 0x%.8X", Id);
  _SetStatus(APP_STATUS_COREID, ac);
  if (Speed == -1) {
    UTIL_strcpy(ac, "Adaptive clocking", sizeof(ac));
  } else {
    UTIL_sprintf(ac, sizeof(ac), "Speed: %d kHz", Speed);
  }
  _SetStatus(APP_STATUS_SPEED, ac);
  _SetStatus(APP_STATUS_GENERAL, "Ready");
  // Set last, after the status bar is filled, so a failure at any earlier step leaves it false.
  _Connected = true;
  return true;
}

void _ChainBox(bool Failed, const char* sText) {
  char acTitle[128];
  UTIL_sprintf(acTitle, sizeof(acTitle), Failed ? "%s - Error" : "%s - JTAG scan chain verification",
               APP_PRODUCT_NAME);
  APP_ShowMsgBox(acTitle, nullptr, sText, "O.K.", nullptr, 0, nullptr, nullptr,
                 Failed ? APP_ICON_CRITICAL : APP_ICON_INFO, 0, 0);
}

// The chain jobs' start: a bare connection with the dialog's interface and speed, and the scan
// of the chain. 0, or -1 with the failure text in sError.
int _ScanChain(const TARGET_CHAIN_PARAMS& Params, XRELAYARM_ID_DATA* pId, char* sError, int ErrorSize) {
  // Only the dialog's interface and Speed0 are used; the project's init sequence and clock are
  // not.
  const PROJECT_TIF& Tif = *Params.pTIF;
  if (const char* s = TARGET_QuickConnect((int)Tif.TargetIF, Params.Device, Tif.Speed0)) {
    UTIL_strcpy(sError, s, ErrorSize);
    return -1;
  }
  // Zeroed so that a failing GetIdData leaves NumDevices at 0.
  std::memset(pId, 0, sizeof(*pId));
  XRELAYARM_GetIdData(pId);
  return 0;
}

// "Verify JTAG scan chain": the devices found against the configured chain.
void _VerifyChainJob(JobContext* pContext) {
  const TARGET_CHAIN_PARAMS* p = static_cast<const TARGET_CHAIN_PARAMS*>(pContext->pParams);
  const PROJECT_TIF& Tif = *p->pTIF;
  char ac[256] = "";
  XRELAYARM_ID_DATA Id;
  if (_ScanChain(*p, &Id, ac, sizeof(ac)) == 0) {
    if ((uint32_t)Id.NumDevices != Tif.NumDevices) {
      UTIL_sprintf(ac, sizeof(ac),
                   "Number of devices does not match configuration. (Expected = %d, Found = %d)",
                   (int)Tif.NumDevices, (int)Id.NumDevices);
    }
    // ac[0] == 0 in the condition stops the loop at the first mismatch, and skips it entirely when
    // the count already differed.
    for (uint32_t i = 0; ac[0] == 0 && i < Tif.NumDevices && i < (uint32_t)PROJECT_MAX_JTAG_DEVICES; i++) {
      uint32_t Found = XRELAYARM_JTAG_GetDeviceId(i);
      if (Found != Tif.aDevice[i].ID) {
        UTIL_sprintf(ac, sizeof(ac),
                     "Id of device %d does not match configuration. (Expected = 0x%.8X, Found = 0x%.8X)",
                     (int)i, Tif.aDevice[i].ID, Found);
      }
    }
  }
  // The probe is closed on every outcome before the message box appears.
  TARGET_CloseProbe();
  _ChainBox(ac[0] != 0, ac[0] ? ac : "Configuration verified successfully");
  pContext->Result = ac[0] ? -1 : 0;
}

// "Detect JTAG scan chain": fills the dialog's chain with what the probe finds.
void _DetectChainJob(JobContext* pContext) {
  const TARGET_CHAIN_PARAMS* p = static_cast<const TARGET_CHAIN_PARAMS*>(pContext->pParams);
  PROJECT_TIF& Tif = *p->pTIF;
  // Cleared first, so a failed scan leaves the dialog with an empty chain.
  Tif.NumDevices = 0;
  Tif.IRLen = 0;
  Tif.TAP_Number = 0;
  char ac[256] = "";
  XRELAYARM_ID_DATA Id;
  if (_ScanChain(*p, &Id, ac, sizeof(ac)) == 0) {
    int n = Id.NumDevices < 0 ? 0 : Id.NumDevices;
    // More devices than the limit gives an error text, but the first PROJECT_MAX_JTAG_DEVICES are
    // still filled in; Result is then -1.
    if (n > PROJECT_MAX_JTAG_DEVICES) {
      UTIL_sprintf(ac, sizeof(ac), "Too many devices in JTAG chain. Max. supported: %d, found: %d",
                   (int)PROJECT_MAX_JTAG_DEVICES, n);
      n = PROJECT_MAX_JTAG_DEVICES;
    }
    for (int i = 0; i < n; i++) {
      PROJECT_JTAG_DEVICE& d = Tif.aDevice[i];
      int IRLen = XRELAYARM_JTAG_GetDeviceInfo((uint32_t)i, d.acName, sizeof(d.acName));
      // A negative IR length from the library is stored as 0.
      d.IRLen = IRLen < 0 ? 0 : (uint32_t)IRLen;
      d.ID = XRELAYARM_JTAG_GetDeviceId((uint32_t)i);
    }
    Tif.NumDevices = (uint32_t)n;
  }
  TARGET_CloseProbe();
  if (ac[0]) _ChainBox(true, ac);
  pContext->Result = ac[0] ? -1 : 0;
}

void _ConnectJob(JobContext* pContext) {
  // TARGET_Connect returns 1 on failure, which becomes -1 here.
  pContext->Result = TARGET_Connect() ? -1 : 0;
}
void _DisconnectJob(JobContext* pContext) {
  TARGET_Disconnect();
  pContext->Result = 0;
}

} // namespace

void TARGET_SetHooks(const TARGET_HOOKS* pHooks) {
  // Null resets every hook to empty.
  if (pHooks) {
    _Hooks = *pHooks;
  } else {
    _Hooks = TARGET_HOOKS{};
  }
}

void TARGET_InstallJobs(void) {
  APP_SetJobHandler(JOB_CONNECT, _ConnectJob);
  APP_SetJobHandler(JOB_DISCONNECT, _DisconnectJob);
  APP_SetJobHandler(JOB_VERIFY_JTAG_CHAIN, _VerifyChainJob);
  APP_SetJobHandler(JOB_DETECT_JTAG_CHAIN, _DetectChainJob);
  // TARGET_Disconnect also serves as the application's general disconnect.
  APP_SetDisconnectHandler(TARGET_Disconnect);
}

bool TARGET_OpenProbe(bool SelectInterface, bool Verbose) {
  return _OpenProbe(SelectInterface, Verbose);
}
int TARGET_GetProbeSN(void) {
  return _ProbeSN;
}

void TARGET_CloseProbe(void) {
  // With the probe closed, only the flags are cleared.
  if (_ProbeOpen) XRELAYARM_Close();
  _ProbeOpen = false;
  _IsGang = false;
}

void TARGET_ConfigureChain(const PROJECT_TIF& Tif) {
  // MultipleTargets 2 passes each configured device to the library, clamped to
  // PROJECT_MAX_JTAG_DEVICES. Both 1 and 2 then set the IR length and TAP number; any other value
  // configures nothing.
  if (Tif.MultipleTargets == 2) {
    XRELAYARM_JTAG_DEVICE_CONF aConf[PROJECT_MAX_JTAG_DEVICES];
    uint32_t n = Tif.NumDevices < (uint32_t)PROJECT_MAX_JTAG_DEVICES ? Tif.NumDevices
                                                                     : (uint32_t)PROJECT_MAX_JTAG_DEVICES;
    for (uint32_t i = 0; i < n; i++) {
      aConf[i] =
          XRELAYARM_JTAG_DEVICE_CONF{20, Tif.aDevice[i].IRLen, 0, Tif.aDevice[i].ID, Tif.aDevice[i].acName};
    }
    XRELAYARM_JTAG_ConfigDevices(n, aConf);
  }
  if (Tif.MultipleTargets == 1 || Tif.MultipleTargets == 2) {
    XRELAYARM_ConfigJTAG((int)Tif.IRLen, (int)Tif.TAP_Number);
  }
}

bool TARGET_IsGangProgrammer(void) {
  return _IsGang;
}
bool TARGET_IsConnected(void) {
  return _Connected;
}
uint32_t TARGET_GetCPUClock(void) {
  return _CPUClock;
}
void TARGET_GetTimeouts(TARGET_TIMEOUTS* p) {
  *p = _Timeouts;
}

// Erase and Program come from the project only with OverrideTimeouts set; the other three always
// come from the settings. It also records whether target power is on, so that a disconnect after
// the project has closed still switches it off.
void _TakeTimeouts(void) {
  PROJECT_PRODUCTION Prod;
  bool HaveProject = PROJECT_GetProduction(&Prod) == 0;
  bool Override = HaveProject && Prod.OverrideTimeouts;
  _TargetPower = HaveProject && _TargetPowerEnabled(Prod);
  _Timeouts.Erase = Override ? Prod.TimeoutErase : 15000;
  _Timeouts.Program = Override ? Prod.TimeoutProgram : 10000;
  _Timeouts.CheckBlank = (uint32_t)SETTINGS_GetTimeoutCheckBlank();
  _Timeouts.CalcCRC = (uint32_t)SETTINGS_GetTimeoutCalcCRC();
  _Timeouts.ReadBack = (uint32_t)SETTINGS_GetTimeoutReadBack();
}

namespace {
// The flash algorithms run from the work RAM (and the clock is measured there): a work RAM that
// lies in a bank the project programs would have them downloaded into the flash they erase.
// 0, or -1 (reported). Banks of unknown size are left out.
int _CheckWorkRAM() {
  PROJECT_CPU Cpu;
  if (PROJECT_GetCPU(&Cpu) < 0 || Cpu.RAMSize == 0) return 0;
  auto pList = std::make_unique<BANK_LIST>();
  if (PROJDEV_GetBankList(pList.get()) < 0) return 0;
  // Computed in 64 bits and clamped: RAMAddr 0xFFFF0000 with size 0x20000 would end at
  // 0x1_0000_FFFF and becomes 0xFFFFFFFF.
  uint64_t RAMLast = std::min<uint64_t>(uint64_t(Cpu.RAMAddr) + Cpu.RAMSize - 1, 0xFFFFFFFFu);
  for (int i = 0; i < pList->NumBanks; i++) {
    const BANK_INFO& b = pList->aBank[i];
    uint32_t First = 0, Last = 0;
    // Disabled banks, banks of size 0 and banks whose range cannot be found are skipped.
    if (b.Disabled || BANK_GetSize(pList.get(), i) == 0 || BANK_GetRange(pList.get(), i, &First, &Last) < 0)
      continue;
    // An inclusive overlap test: RAM 0x20000000-0x20007FFF and bank 0x08000000-0x0807FFFF do not
    // overlap, while RAM that starts at a bank's Last address does.
    if (Cpu.RAMAddr <= Last && First <= RAMLast) {
      APP_ErrorOutf(
          "The work RAM 0x%X - 0x%X overlaps flash bank \"%s\" 0x%X - 0x%X, which the project programs.\n"
          "The flash algorithm would be downloaded into the flash it erases: set the work RAM "
          "(RAMAddr, RAMSize) to RAM of the target.",
          Cpu.RAMAddr, uint32_t(RAMLast), b.acBankName, First, Last);
      return -1;
    }
  }
  return 0;
}
} // namespace

// Returns 0 when connected and 1 on failure. The timeouts are taken again even when already
// connected.
int TARGET_Connect(void) {
  _TakeTimeouts();
  if (_Connected) {
    _UpdateMenuBar();
    return 0;
  }
  APP_LogBegin("Connecting ...");
  // An init sequence with a step nobody can run, and a work RAM inside a bank to program, are
  // refused before the probe is touched.
  if (PROJECT_CheckSettings(PROJECT_CHECK_INIT_STEPS) != 0 || _CheckWorkRAM() < 0) {
    APP_ErrorOut("Connect failed");
    APP_LogEnd(nullptr);
    return 1;
  }
  // The sequence runs with bank 0 current; the previous bank is restored on both outcomes.
  int PrevBank = PROJECT_GetCurBank();
  PROJECT_SetCurBank(0);
  _Message.clear();
  bool Ok = _ConnectSequence();
  if (!Ok) {
    PROJECT_PRODUCTION Prod;
    PROJECT_GetProduction(&Prod);
    // When the project enabled target power, the probe is told to switch it off when it closes.
    if (_TargetPowerEnabled(Prod)) _Exec("DisablePowerSupplyOnClose");
    TARGET_CloseProbe();
    APP_ErrorOut(_Message.c_str());
    _SetStatus(APP_STATUS_GENERAL, _Message.c_str());
  }
  PROJECT_SetCurBank(PrevBank);
  // Refreshed on both outcomes, so the main window matches the project settings in use.
  TARGET_RefreshProjectInfo();
  if (!Ok) {
    APP_ErrorOut("Connect failed");
    APP_LogEnd(nullptr);
  } else {
    // A fault left from an earlier session is dropped before the monitor starts again.
    _VoltageFaultMv = -1;
    APP_LogEnd("Connected successfully");
    if (_Hooks.pfStartVMon) _Hooks.pfStartVMon();
  }
  _UpdateMenuBar();
  return Ok ? 0 : 1;
}

int TARGET_CheckVoltage(void) {
  // A fault found by the monitor is reported first and fails the check even after the disconnect
  // it caused.
  if (_ReportVoltageFault()) return -1;
  if (!_Connected || !XRELAYARM_IsOpen()) return 0;
  XRELAYARM_HW_STATUS Hw;
  std::memset(&Hw, 0, sizeof(Hw));
  // A probe that cannot measure the supply (a debug server behind it) leaves it to the user.
  XRELAYARM_SetErrorOutHandler(nullptr);
  int r = XRELAYARM_GetHWStatus(&Hw);
  XRELAYARM_SetErrorOutHandler(_ProbeErrorOut);
  if (r < 0) return 0;
  int Min, Max;
  _VoltageWindow(&Min, &Max);
  // Both ends of the window are allowed.
  if (Hw.VTarget >= Min && Hw.VTarget <= Max) return 0;
  _ReportVoltage(Hw.VTarget);
  return -1;
}

void TARGET_DisconnectForVoltage(int Mv) {
  // Stored before the disconnect so the next error report names the supply as the cause.
  _VoltageFaultMv = Mv;
  TARGET_Disconnect();
}

void TARGET_Disconnect(void) {
  // A probe opened without a full connect, as by QuickConnect, is not closed here.
  if (!_Connected) return;
  APP_LogBegin("Disconnecting ...");
  // Uses the power flag from the last _TakeTimeouts, not the current project.
  if (_TargetPower) _Exec("DisablePowerSupplyOnClose");
  // Errors raised while closing are not reported.
  XRELAYARM_SetErrorOutHandler(nullptr);
  TARGET_CloseProbe();
  XRELAYARM_SetErrorOutHandler(_ProbeErrorOut);
  _Connected = false;
  _SetStatus(APP_STATUS_CONNECTION, "Not connected");
  _SetStatus(APP_STATUS_COREID, "");
  _SetStatus(APP_STATUS_SPEED, "");
  TARGET_RefreshProjectInfo();
  APP_LogEnd("Disconnected");
  _UpdateMenuBar();
}

// Returns null on success, or fixed text naming the stage that failed. It never sets _Connected.
const char* TARGET_QuickConnect(int Interface, int Device, uint32_t SpeedKHz) {
  if (!_OpenProbe(false, true)) return "Could not connect to probe/ programmer.";
  XRELAYARM_TIF_Select(Interface);
  XRELAYARM_CORE_Select(Device >= 0 ? MCUDB_GetCore(Device) : 0);
  const char* sName = Device >= 0 ? MCUDB_GetDeviceName(Device) : nullptr;
  if (sName && sName[0]) _Exec((std::string("Device = ") + sName).c_str());
  XRELAYARM_SetSpeed(SpeedKHz);
  if (XRELAYARM_Connect() != 0) return "Could not connect to target.";
  return nullptr;
}

int TARGET_SelectGangModule(int Module) {
  // The module is chosen while the probe is closed, and the probe is then reopened quietly with
  // the project's interface.
  TARGET_CloseProbe();
  char ac[64];
  UTIL_sprintf(ac, sizeof(ac), "SelectModule = %u", (unsigned)Module);
  if (_Exec(ac) < 0) {
    APP_ErrorOutf("Failed to select gang programmer module #%d.", Module);
    return -1;
  }
  if (!_OpenProbe(true, false)) {
    APP_ErrorOutf("Failed to connect to gang programmer module #%d.", Module);
    return -1;
  }
  return 0;
}

int TARGET_GetCoreClass(uint32_t CoreWord) {
  // The top byte of the core word decides the class, and any unlisted byte gives 0. For example
  // 0x0D09FFFF has top byte 13 and gives class 3.
  switch (CoreWord >> 24) {
  case 1:
  case 3:
  case 6:
  case 14:
    return 1;
  case 13:
    return 3;
  case 16:
    return 4;
  case 2:
    return 2;
  case 8:
  case 15:
    return 6;
  case 11:
    return 8;
  case 12:
    return 5;
  case 17:
    return 7;
  case 19:
    return 9;
  case 20:
    return 11;
  case 21:
    return 10;
  default:
    return 0;
  }
}

const char* TARGET_CheckStandAloneCore(void) {
  static const struct {
    const char* sModel;
    unsigned AllowedClasses; // bit per core class
    const char* sRefusal;
  } aModel[] = {
      {"X-Relay ARM / Stamper ARM ", 0x3,
       "Selected CPU core is not supported by Stamper ARM in stand-alone mode. Only ARM7/ARM9 and Cortex-M "
       "cores are "
       "supported."},
      {"X-Relay RX / Stamper RX ", 0x8,
       "Selected CPU core is not supported by Stamper RX in stand-alone mode. Only Renesas RX cores are "
       "supported."},
      {"X-Relay PPC / Stamper PPC ", 0x10,
       "Selected CPU core is not supported by Stamper PPC in stand-alone mode. Only Power PC cores are "
       "supported."},
      {"X-Relay PRO / Stamper PRO ", 0x1B,
       "Selected CPU core is not supported by Stamper PRO in stand-alone mode. Supported cores are: "
       "ARM7/ARM9, "
       "Cortex-M, RX, PowerPC."},
  };
  char acFirmware[321] = "";
  XRELAYARM_GetFirmwareString(acFirmware, sizeof(acFirmware));
  PROJECT_CPU Cpu;
  // Without a project CPU or device, 0xFF000000 is used, which gives class 0.
  uint32_t CoreWord = PROJECT_GetCPU(&Cpu) == 0 && Cpu.Device >= 0 ? MCUDB_GetCore(Cpu.Device) : 0xFF000000u;
  int Class = TARGET_GetCoreClass(CoreWord);
  for (const auto& m : aModel) {
    // The firmware string is matched on each model's prefix, and the first model that matches
    // decides; firmware that matches none is not refused.
    if (std::strncmp(acFirmware, m.sModel, std::strlen(m.sModel)) != 0) continue;
    // For example, PRO's 0x1B sets bits 0, 1, 3 and 4, so class 3 is allowed and class 2 is
    // refused. RX's 0x8 lacks bit 0, so a project with no device is refused on RX.
    return (m.AllowedClasses >> Class) & 1 ? nullptr : m.sRefusal;
  }
  return nullptr;
}
