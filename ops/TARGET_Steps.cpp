/*
 * TARGET_Steps - the init and exit step sequences on the target.
 */
#include "ops/TARGET_Steps.h"

#include <cstring>
#include <string>

#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "project/STEPS.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Lives for the whole program, so a value read or computed in the init sequence is still there for
// the exit sequence; TARGET_GetStepVariable and TARGET_SetStepVariable read and replace it from
// outside.
uint32_t _Variable;   // the step variable: kept from step to step and from one sequence to the next
// Every failure text returned by this file points into this one buffer, so a caller must use or
// copy it before the next action fails.
char _acFailure[256]; // failure text of the last action

// Names shown for the register parameter of a step when the project's core is Cortex-M, indexed by
// the step's register number.
const char* const _asCortexMRegs[] = {
    "R0",      "R1",      "R2",        "R3",      "R4",          "R5",      "R6",    "R7",
    "R8",      "R9",      "R10",       "R11",     "R12",         "SP(R13)", "R14",   "PC(R15)",
    "XPSR",    "MSP",     "PSP",       "RAZ",     "CFBP",        "APSR",    "EPSR",  "IPSR",
    "PRIMASK", "BASEPRI", "FAULTMASK", "CONTROL", "BASEPRI_MAX", "IAPSR",   "EAPSR", "IEPSR"};
// Names for the register parameter on other cores; _DisableMMU uses the same numbering, writing
// register 8 and reading register 9 as the PC.
const char* const _asArmRegs[] = {
    "R0",      "R1",       "R2",       "R3",      "R4",       "R5",      "R6",      "R7",
    "CPSR",    "R15 (PC)", "R8_USR",   "R9_USR",  "R10_USR",  "R11_USR", "R12_USR", "R13_USR",
    "R14_USR", "SPSR_FIQ", "R8_FIQ",   "R9_FIQ",  "R10_FIQ",  "R11_FIQ", "R12_FIQ", "R13_FIQ",
    "R14_FIQ", "SPSR_SVC", "R13_SVC",  "R14_SVC", "SPSR_ABT", "R13_ABT", "R14_ABT", "SPSR_IRQ",
    "R13_IRQ", "R14_IRQ",  "SPSR_UND", "R13_UND", "R14_UND"};
// Names of the 16 JTAG instruction values a step can shift; TARGET_FormatStepValue shows nothing
// for values from 16 up.
const char* const _asIRCommands[] = {"0",           "1",  "2 (SCAN_N)",  "3",          "4 (RESTART)", "5",
                                     "6",           "7",  "8",           "9",          "10",          "11",
                                     "12 (INTEST)", "13", "14 (IDCODE)", "15 (BYPASS)"};

// Cortex-M when the top byte of the project device's core word is one of four family values; no
// project CPU or no device counts as not Cortex-M.
bool _IsCortexM(void) {
  PROJECT_CPU Cpu;
  if (PROJECT_GetCPU(&Cpu) < 0 || Cpu.Device < 0) return false;
  uint32_t Family = MCUDB_GetCore(Cpu.Device) >> 24;
  return Family == 1 || Family == 3 || Family == 6 || Family == 14;
}

// Holds a step value inside the action's parameter range; TARGET_RunSteps applies it only to
// parameters that have a label.
uint32_t _Clamp(const STEPS_PARAM& P, uint32_t v) {
  if (v < P.Min) return P.Min;
  if (v > P.Max) return P.Max;
  return v;
}

const char* _Fail(const char* sText) {
  UTIL_strcpy(_acFailure, sText, sizeof(_acFailure));
  return _acFailure;
}

// Reads one item of NumBytes at Addr; false on a read failure.
bool _Read(uint32_t Addr, int NumBytes, uint32_t* pValue) {
  // Status starts non-zero so that a read which never sets it counts as failed.
  uint8_t Status = 1;
  int r;
  if (NumBytes == 1) {
    uint8_t v = 0;
    r = XRELAYARM_ReadMemU8(Addr, 1, &v, &Status);
    *pValue = v;
  } else if (NumBytes == 2) {
    uint16_t v = 0;
    r = XRELAYARM_ReadMemU16(Addr, 1, &v, &Status);
    *pValue = v;
  } else {
    uint32_t v = 0;
    r = XRELAYARM_ReadMemU32(Addr, 1, &v, &Status);
    *pValue = v;
  }
  return r >= 0 && Status == 0;
}

// Write failures are not reported here; only the write-and-verify actions notice them, through the
// read-back.
void _Write(uint32_t Addr, int NumBytes, uint32_t Value) {
  if (NumBytes == 1) {
    XRELAYARM_WriteU8(Addr, (uint8_t)Value);
  } else if (NumBytes == 2) {
    XRELAYARM_WriteU16(Addr, (uint16_t)Value);
  } else {
    XRELAYARM_WriteU32(Addr, Value);
  }
}

// Builds the format first so the hex width follows the item size: NumBytes 2 gives "0x%.4X" for
// the expected and found values.
const char* _Verify(uint32_t Addr, int NumBytes, uint32_t Expected) {
  uint32_t Found;
  if (!_Read(Addr, NumBytes, &Found)) return _Fail("Could not read target memory");
  if (Found == Expected) return nullptr;
  char acFormat[160];
  UTIL_sprintf(
      acFormat, sizeof(acFormat),
      "Verification failed @ addr 0x%%.8X: Expected: 0x%%.%dX, Found: 0x%%.%dX\nduring execution of user "
      "connection sequence",
      NumBytes * 2, NumBytes * 2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format made above has three conversions, matching these three arguments.
  UTIL_sprintf(_acFailure, sizeof(_acFailure), acFormat, Addr, Expected, Found);
#pragma GCC diagnostic pop
  return _acFailure;
}

// Patches the open data image at Addr with NumBytes of Value in the target's byte order.
void _PatchFile(uint32_t Addr, int NumBytes, uint32_t Value) {
  // Without an open data image there is nothing to patch and the action still succeeds.
  DataImage* pImage = DATAJOBS_GetCurImage();
  if (pImage == nullptr) return;
  PROJECT_CPU Cpu;
  // Byte order is little unless the project says big (EndianMode 1); a project that cannot be read
  // counts as little.
  bool BigEndian = PROJECT_GetCPU(&Cpu) == 0 && Cpu.EndianMode == 1;
  if (DATAIMAGE_Lock(pImage) != 0) return;
  for (int i = 0; i < NumBytes; i++) {
    // Value 0x1234, NumBytes 2: little puts 0x34 at Addr and 0x12 at Addr+1, big puts them the
    // other way round.
    int Shift = BigEndian ? 8 * (NumBytes - 1 - i) : 8 * i;
    DATAIMAGE_SetPatch8(pImage, Addr + (uint32_t)i, (uint8_t)(Value >> Shift));
  }
  DATAIMAGE_Unlock(pImage);
  // The current data window is redrawn so the patched bytes show at once.
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) {
    if (APP_DATA_WINDOW* pWin = pGUI->GetCurDataWindow()) pGUI->UpdateDataWindow(pWin, pImage);
  }
}

const char* _DisableMMU(void) {
  PROJECT_CPU Cpu;
  // Without project RAM the step does nothing and succeeds.
  if (PROJECT_GetCPU(&Cpu) < 0 || Cpu.RAMSize == 0) return nullptr;
  static const uint32_t aCode[4] = {0xEE111F10, 0xE3C11005, 0xEE011F10, 0xEAFFFFFE};
  uint8_t abCode[16], abRead[16];
  for (int i = 0; i < 4; i++) {
    for (int b = 0; b < 4; b++) {
      // The four code words are laid out in the core's byte order before they go to RAM.
      int Shift = Cpu.EndianMode == 1 ? 8 * (3 - b) : 8 * b;
      abCode[i * 4 + b] = (uint8_t)(aCode[i] >> Shift);
    }
  }
  XRELAYARM_WriteMem(Cpu.RAMAddr, sizeof(abCode), abCode);
  // The code is read back and compared, so a write that did not land is caught before the core
  // runs it.
  if (XRELAYARM_ReadMem(Cpu.RAMAddr, sizeof(abRead), abRead) < 0) {
    UTIL_sprintf(_acFailure, sizeof(_acFailure), "Failed to read memory @ address 0x%.8X when disabling MMU.",
                 Cpu.RAMAddr);
    return _acFailure;
  }
  if (std::memcmp(abCode, abRead, sizeof(abCode)) != 0) {
    UTIL_sprintf(_acFailure, sizeof(_acFailure),
                 "Memory verification failed @ address 0x%.8X when disabling MMU.", Cpu.RAMAddr);
    return _acFailure;
  }
  // The breakpoint on the fourth code word is where the core must stop; the PC check below relies
  // on it.
  XRELAYARM_SetBP(0, Cpu.RAMAddr + 12);
  XRELAYARM_WriteReg(8, 0xD3);
  XRELAYARM_WriteReg(9, Cpu.RAMAddr);
  XRELAYARM_GoIntDis();
  uint64_t Start = SYS_TIME_GetTicks();
  // Waits at most 250 ms, polling every SYS_Sleep(1); an IsHalted error counts as still running,
  // so it ends in the timeout.
  while (XRELAYARM_IsHalted() <= 0) {
    if (SYS_TIME_GetUsSince(Start) >= 250000) return _Fail("Timeout while disabling MMU, core does not stop");
    SYS_Sleep(1);
  }
  uint32_t PC = 0;
  XRELAYARM_ReadReg(9, &PC);
  // A stop anywhere but the breakpoint means the code did not run through.
  if (PC != Cpu.RAMAddr + 12) {
    UTIL_sprintf(_acFailure, sizeof(_acFailure),
                 "PC of target system has unexpected value of 0x%.8X after disabling MMU.", PC);
    return _acFailure;
  }
  return nullptr;
}

void _SetEndianBit(bool Big) {
  uint32_t v = 0;
  XRELAYARM_CP15_ReadReg(2, &v);
  v = Big ? (v | 0x80u) : (v & ~0x80u);
  XRELAYARM_CP15_WriteReg(2, v);
}

void _Command(const char* sFormat, uint32_t Value) {
  char ac[64], acError[256] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Value goes in as an int for the format's %d; the command's error text is not looked at.
  UTIL_sprintf(ac, sizeof(ac), sFormat, (int)Value);
#pragma GCC diagnostic pop
  XRELAYARM_ExecCommand(ac, acError, sizeof(acError));
}

// Runs action Action; null or a failure text. *pNext: the number of the next step.
const char* _Run(uint32_t Action, uint32_t* pNext, uint32_t v0, uint32_t v1) {
  // Actions 7–9, 12–14, 15–17, 18–20, 29–31, 34–36 and 38–40 are groups of three whose item size
  // is 1 << (Action − first), i.e. 1, 2 or 4 bytes.
  switch (Action) {
  case 0:
    SYS_Sleep((int)v1);
    return nullptr;
  case 1:
    return _DisableMMU();
  case 2:
    _Command("SetCheckModeAfterRead = %d", 0);
    return nullptr;
  case 3:
    _Command("SetCheckModeAfterRead = %d", 1);
    return nullptr;
  case 4:
    XRELAYARM_Go();
    return nullptr;
  case 5:
    XRELAYARM_Halt();
    return nullptr;
  case 6:
    // v0 selects the reset type and v1 the reset delay.
    XRELAYARM_SetResetType((int)v0);
    XRELAYARM_SetResetDelay((int)v1);
    XRELAYARM_ResetPullsRESET(1);
    return XRELAYARM_Reset() < 0 ? _Fail("Could not perform target reset") : nullptr;
  case 7:
  case 8:
  case 9: {
    uint32_t v;
    // E.g. Action 8 reads 2 bytes at v0 into the step variable.
    if (!_Read(v0, 1 << (Action - 7), &v)) return _Fail("Could not read target memory");
    _Variable = v;
    return nullptr;
  }
  case 10:
    _Command("SetAllowRemoteRead = %d", v1);
    return nullptr;
  case 11:
    _Command("SetAllowRemoteWrite = %d", v1);
    return nullptr;
  case 12:
  case 13:
  case 14:
    return _Verify(v0, 1 << (Action - 12), v1);
  case 15:
  case 16:
  case 17:
    _Write(v0, 1 << (Action - 15), v1);
    return nullptr;
  case 18:
  case 19:
  case 20:
    _Write(v0, 1 << (Action - 18), v1);
    // The verify reads back what was just written, so a write failure shows as a read or
    // verification failure.
    return _Verify(v0, 1 << (Action - 18), v1);
  case 21:
    XRELAYARM_WriteReg(v0, v1);
    return nullptr;
  case 22:
    XRELAYARM_StoreCmd((uint8_t)v0);
    XRELAYARM_WriteBits();
    return nullptr;
  case 23:
    // v1 is the data and v0 the count handed to StoreData.
    XRELAYARM_StoreData(&v1, (int)v0);
    XRELAYARM_WriteBits();
    return nullptr;
  case 24:
    _Variable &= v1;
    return nullptr;
  case 25:
    _Variable |= v1;
    return nullptr;
  case 26:
    _Variable ^= v1;
    return nullptr;
  case 27:
  case 28:
    // 27 jumps when the variable is zero, 28 when it is not; the jump sets the next step to v0,
    // and a target past the last step ends the sequence.
    if ((Action == 27) == (_Variable == 0)) {
      *pNext = v0;
      APP_LogOut("Branch operation performed");
    }
    return nullptr;
  case 29:
  case 30:
  case 31:
    _Write(v0, 1 << (Action - 29), _Variable);
    return nullptr;
  case 32:
    _SetEndianBit(true);
    return nullptr;
  case 33:
    _SetEndianBit(false);
    return nullptr;
  case 34:
  case 35:
  case 36:
    _PatchFile(v0, 1 << (Action - 34), _Variable);
    return nullptr;
  case 37:
    return nullptr;
  case 38:
  case 39:
  case 40:
    _PatchFile(v0, 1 << (Action - 38), v1);
    return nullptr;
  case 41:
    // v0 is the number shown in the error, which always stops the sequence.
    UTIL_sprintf(_acFailure, sizeof(_acFailure), "Custom Error %u", v0);
    return _acFailure;
  default:
    // Numbers STEPS_GetAction does not know never reach here from TARGET_RunSteps, which refuses
    // them first.
    return nullptr;
  }
}

} // namespace

uint32_t TARGET_GetStepVariable(void) {
  return _Variable;
}
void TARGET_SetStepVariable(uint32_t Value) {
  _Variable = Value;
}

// Fills sDest with one parameter's display text; -1 (sDest empty) when the action is unknown,
// Param is not 0 or 1, or the parameter has no label.
int TARGET_FormatStepValue(uint32_t Action, int Param, uint32_t Value, char* sDest, int DestSize) {
  if (DestSize > 0) sDest[0] = 0;
  const INIT_ACTION* pAction = STEPS_GetAction(Action);
  if (pAction == nullptr || Param < 0 || Param > 1) return -1;
  const STEPS_PARAM& P = pAction->aParam[Param];
  if (P.sLabel == nullptr) return -1;
  switch (P.Display) {
  case STEPS_DISPLAY_HEX: {
    char acFormat[16];
    // HexBytes 2 gives the format "0x%.4X", so 0x1F shows as "0x001F".
    UTIL_sprintf(acFormat, sizeof(acFormat), "0x%%.%dX", 2 * P.HexBytes);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    UTIL_sprintf(sDest, DestSize, acFormat, Value);
#pragma GCC diagnostic pop
    break;
  }
  case STEPS_DISPLAY_DECIMAL: {
    if (P.sUnit == nullptr) {
      UTIL_sprintf(sDest, DestSize, "%d", (int)Value);
      break;
    }
    std::string Unit = P.sUnit;
    // A unit ending in "(s)" loses it for the value 1 only: 1 shows without the "(s)", 2 keeps it.
    if (Value == 1 && Unit.size() >= 3 && Unit.compare(Unit.size() - 3, 3, "(s)") == 0)
      Unit.resize(Unit.size() - 3);
    UTIL_sprintf(sDest, DestSize, "%d %s", (int)Value, Unit.c_str());
    break;
  }
  case STEPS_DISPLAY_INDEX:
    UTIL_sprintf(sDest, DestSize, "#%d", (int)Value);
    break;
  case STEPS_DISPLAY_REGISTER: {
    bool CortexM = _IsCortexM();
    uint32_t n = CortexM ? sizeof(_asCortexMRegs) / sizeof(_asCortexMRegs[0])
                         : sizeof(_asArmRegs) / sizeof(_asArmRegs[0]);
    // An index beyond the table leaves sDest empty, yet the result is still 0.
    if (Value < n) UTIL_strcpy(sDest, CortexM ? _asCortexMRegs[Value] : _asArmRegs[Value], DestSize);
    break;
  }
  case STEPS_DISPLAY_IR_COMMAND:
    if (Value < 16) UTIL_strcpy(sDest, _asIRCommands[Value], DestSize);
    break;
  default:
    break;
  }
  return 0;
}

int TARGET_RunSteps(int Sequence) {
  bool Init = Sequence == TARGET_SEQ_INIT;
  APP_LogBegin(Init ? "Executing init sequence ..." : "Executing exit sequence ...");
  PROJECT_CPU Cpu;
  // When the project CPU cannot be read, both sequences run empty and report success.
  if (PROJECT_GetCPU(&Cpu) < 0) Cpu.NumInitSteps = Cpu.NumExitSteps = 0;
  const PROJECT_STEP* paStep = Init ? Cpu.aInitStep : Cpu.aExitStep;
  uint32_t NumSteps = Init ? Cpu.NumInitSteps : Cpu.NumExitSteps;
  // The step count is capped to the array size, so a damaged count cannot read past it.
  if (NumSteps > PROJECT_MAX_STEPS) NumSteps = PROJECT_MAX_STEPS;
  // The error count before the sequence, to notice errors an action reported itself.
  int Errors = APP_GetErrorCount();
  uint32_t i = 0;
  while (i < NumSteps) {
    const PROJECT_STEP& Step = paStep[i];
    const INIT_ACTION* pAction = STEPS_GetAction(Step.Action);
    if (pAction == nullptr) {
      // Skipping it would run a sequence other than the one written (the operations refuse such
      // a project before they connect; this holds for any other way in).
      APP_ErrorOutf("%s step %u has no known action", Init ? "Init" : "Exit", i);
      APP_LogEnd(nullptr);
      return -1;
    }
    // Parameters without a label pass unclamped and are not shown.
    uint32_t v0 = pAction->aParam[0].sLabel ? _Clamp(pAction->aParam[0], Step.Value0) : Step.Value0;
    uint32_t v1 = pAction->aParam[1].sLabel ? _Clamp(pAction->aParam[1], Step.Value1) : Step.Value1;
    char ac0[64], ac1[64], acLine[400];
    bool Has0 = TARGET_FormatStepValue(Step.Action, 0, v0, ac0, sizeof(ac0)) == 0;
    bool Has1 = TARGET_FormatStepValue(Step.Action, 1, v1, ac1, sizeof(ac1)) == 0;
    if (Step.Action == STEPS_ACTION_COMMENT) {
      UTIL_sprintf(acLine, sizeof(acLine), "//\r\n     // %s\r\n     //", Step.acComment);
    } else if (Has0 && Has1) {
      UTIL_sprintf(acLine, sizeof(acLine), "Executing %s (%s, %s)", pAction->sName, ac0, ac1);
    } else if (Has0 || Has1) {
      UTIL_sprintf(acLine, sizeof(acLine), "Executing %s (%s)", pAction->sName, Has0 ? ac0 : ac1);
    } else {
      UTIL_sprintf(acLine, sizeof(acLine), "Executing %s ()", pAction->sName);
    }
    // The step line goes to the status bar as well as the log.
    if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStatusField(APP_STATUS_GENERAL, acLine);
    APP_LogBegin(acLine);
    // Defaults to the next step; only the branch actions change it.
    uint32_t Next = i + 1;
    const char* sFailure = _Run(Step.Action, &Next, v0, v1);
    APP_LogEnd(nullptr);
    i = Next;
    // An action that reported an error itself without returning a text still ends the sequence;
    // the second LogEnd closes the sequence's LogBegin.
    if (APP_GetErrorCount() != Errors && sFailure == nullptr) {
      APP_LogEnd(nullptr);
      return -1;
    }
    // A failure text is reported once here, and the sequence stops at the failing step.
    if (sFailure) {
      APP_ErrorOut(sFailure);
      APP_LogEnd(nullptr);
      return -1;
    }
  }
  APP_LogEnd(Init ? "Initialized successfully" : "De-initialized successfully");
  return 0;
}
