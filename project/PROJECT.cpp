/*
 * PROJECT - the project records, the key table, reading with the conversions of older files,
 * writing, the new-project defaults and the data-file link.
 */
#include "project/PROJECT.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "mcudb/BANKREC.h"
#include "project/SETFILE.h"
#include "project/STEPS.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// The all-ones 32-bit value. As the Max of a hexadecimal key it admits every uint32_t, because Min
// and Max are int64_t: a file value of 0xFFFFFFFF reads as 4294967295, which is not above Max and
// is kept as it is. It is also CoreIDMask's default.
constexpr uint32_t kAny = 0xFFFFFFFFu;

using ProjectData = PROJECT_RECORDS;

// The one open project. Every member is read and written under Guard through _P. New and Load
// replace it as a whole; the record setters change one record of D at a time.
struct ProjectState {
  bool IsOpen = false;
  bool HasFileName = false;
  char acPath[PROJECT_PATH_SIZE] = "";
  // 0 means unmodified. Each change a setter makes adds one. PROJECT_New starts at 1, and
  // PROJECT_Load starts at 1 only when a conversion changed what the file said.
  int ModCount = 0;
  // The format version of the file that was read, kept as the file gives it. A new project takes
  // the current one.
  int FileVersion = PROJECT_FILE_VERSION;
  // The bank chosen through PROJECT_SetCurBank. New, Load and Close reset it to -1, and nothing
  // here checks it against the number of banks.
  int CurBank = -1;
  // Why the production settings in the records are not the file's (a file without them, or cut
  // short): "" when they are. Production refuses the project until its settings are stored again.
  char acProdFault[256] = "";
  // Per bank: the loader the file named when the open replaced it without anybody choosing; ""
  // for none. Flash operations refuse such a bank until the project is saved.
  char aacReplacedLoader[PROJECT_MAX_BANKS][sizeof(PROJECT_BANK::acLoaderName)] = {};
  // The records themselves. Each record is copied whole, so a setter can compare the old and new
  // bytes.
  ProjectData D = {};
};
// The single project state of the program. Every getter and setter reaches it through Guard.
ProjectState _P;
// Created on the first use of Guard, so no lock exists before any project call is made.
SYS_MUTEX* _pLock;
// call_once makes the first Guard create the mutex exactly once, even when threads race to it.
std::once_flag _LockOnce;
// The device-database hooks. They are copied by value, and a null member means that hook is
// absent: every caller tests the member before calling it.
PROJECT_DEVICE_HOOKS _Dev;
// Called after every change to the project. Each caller runs it only after its Guard has been
// released, so the handler can call the getters without nesting the lock.
void (*_pfNotify)(void);

// Holds the project lock for its own scope. Code here releases one Guard before it calls another
// function that takes its own, as PROJECT_CheckSettings does with PROJECT_GetPath.
class Guard {
public:
  Guard() {
    std::call_once(_LockOnce, [] { _pLock = SYS_MUTEX_Create(nullptr); });
    SYS_MUTEX_Lock(_pLock, -1);
  }
  ~Guard() { SYS_MUTEX_Unlock(_pLock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// With no notifier set, a change goes unannounced.
void _Notify() {
  if (_pfNotify) _pfNotify();
}

/*********************************************************************
 * The key table: everything but the banks, in the order in which the file is written.
 */
enum Form : uint8_t { FORM_INT, FORM_HEX, FORM_STRING, FORM_SPECIAL };
// How a key is read and written when the plain numeric or string path is not enough. SP_NONE keys
// take the plain path: clamped on reading, written by their form.
enum Special : uint8_t {
  SP_NONE,
  SP_ATE_MODULES,
  SP_JTAG_DEVICES,
  SP_INIT_STEPS,
  SP_EXIT_STEPS,
  SP_SPEED,
  SP_IF_SET, // a number written only when it is not 0, a text only when it is not empty
  // A setting that selects among a few meanings: a value outside its range is kept as the file
  // says (clamping would pick another meaning without a word), and the operations that use it
  // refuse the project (PROJECT_CheckSettings).
  SP_KEPT,
};

// One row per key. The key is read and written in the table's order. Min and Max are 64-bit so
// that a negative decimal value and the full unsigned 32-bit range can both be compared.
struct KeyDef {
  const char* sSection; // null: before the first section
  const char* sKey;
  Form KeyForm;
  int64_t Min;
  int64_t Max;
  uint32_t Default;
  // Byte offset of the field inside ProjectData. It is 0 for the special keys, whose data is
  // handled by their own reader and writer.
  size_t Offset; // into ProjectData
  uint8_t Size;  // of the field: 4 or 1, or the string buffer's size / 2 (see _Field)
  Special Kind;
};

// The banks embed their settings record as a base, which makes the project's records a type
// without standard layout; the keys reach only into the flat records beside the banks, and a base
// without virtual inheritance lies where offsetof says with both compilers we build with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// NOLINTBEGIN(bugprone-macro-parentheses): Rec.Field names a member, no expression
#define U32(Rec, Field) offsetof(ProjectData, Rec.Field), 4
// Each macro expands to two initializers, the offset and the size, filling Offset and Size of
// KeyDef at once.
#define U8(Rec, Field) offsetof(ProjectData, Rec.Field), 1
// String keys carry size 0 here. The buffer size comes from _StringSize, looked up by the same
// offset.
#define STR(Rec, Field) offsetof(ProjectData, Rec.Field), 0
// For the special keys, whose fields _ReadKeys and PROJECT_Write reach directly.
#define NOFIELD 0, 0
// NOLINTEND(bugprone-macro-parentheses)

const KeyDef _aKey[] = {
    {"GENERAL", "CurrentFile", FORM_STRING, 0, 0, 0, STR(General, acCurrentFile), SP_NONE},
    {"GENERAL", "HostName", FORM_STRING, 0, 0, 0, STR(General, acHostName), SP_NONE},
    {"GENERAL", "DataFileSAddr", FORM_HEX, 0, kAny, 0, U32(General, DataFileSAddr), SP_NONE},
    {"GENERAL", "ConnectMode", FORM_INT, 0, 2, 0, U32(General, ConnectMode), SP_NONE},
    {"GENERAL", "USBPort", FORM_INT, 0, 3, 0, U32(General, USBPort), SP_NONE},
    {"GENERAL", "USBSerialNo", FORM_HEX, 0, kAny, 0, U32(General, USBSerialNo), SP_NONE},
    {"GENERAL", "GUIMode", FORM_INT, 0, 1, 0, U32(General, GUIMode), SP_NONE},
    {"GENERAL", "UseATEModuleSelection", FORM_INT, 0, 1, 0, U32(General, UseATEModuleSelection), SP_NONE},
    {"GENERAL", "aATEModuleSel", FORM_SPECIAL, 0, 0, 0, NOFIELD, SP_ATE_MODULES},
    {"GENERAL", "TargetIF", FORM_INT, 0, 17, 0, U32(TIF, TargetIF), SP_NONE},
    {"JTAG", "MultipleTargets", FORM_INT, 0, 2, 0, U32(TIF, MultipleTargets), SP_NONE},
    {"JTAG", "UseMaxSpeed0", FORM_INT, 0, 1, 0, U32(TIF, UseMaxSpeed0), SP_NONE},
    {"JTAG", "UseMaxSpeed1", FORM_INT, 0, 1, 0, U32(TIF, UseMaxSpeed1), SP_NONE},
    {"JTAG", "UseAdaptive0", FORM_INT, 0, 1, 0, U32(TIF, UseAdaptive0), SP_NONE},
    {"JTAG", "UseAdaptive1", FORM_INT, 0, 1, 0, U32(TIF, UseAdaptive1), SP_NONE},
    {"JTAG", "Speed0", FORM_INT, 1, 100000, 4000, U32(TIF, Speed0), SP_SPEED},
    {"JTAG", "Speed1", FORM_INT, 1, 100000, 4000, U32(TIF, Speed1), SP_SPEED},
    {"JTAG", "TAP_Number", FORM_INT, 0, 32, 0, U32(TIF, TAP_Number), SP_NONE},
    {"JTAG", "IRLen", FORM_INT, 0, 255, 0, U32(TIF, IRLen), SP_NONE},
    {"JTAG", "NumDevices", FORM_INT, 0, PROJECT_MAX_JTAG_DEVICES, 0, U32(TIF, NumDevices), SP_NONE},
    {"JTAG", "Device%d", FORM_SPECIAL, 0, 0, 0, NOFIELD, SP_JTAG_DEVICES},
    {"CPU", "InitStep%d", FORM_SPECIAL, 0, 0, 0, NOFIELD, SP_INIT_STEPS},
    {"CPU", "ExitStep%d", FORM_SPECIAL, 0, 0, 0, NOFIELD, SP_EXIT_STEPS},
    {"CPU", "UseScriptFile", FORM_INT, 0, 1, 0, U32(CPU, UseScriptFile), SP_NONE},
    {"CPU", "ScriptFile", FORM_STRING, 0, 0, 0, STR(CPU, acScriptFile), SP_NONE},
    {"CPU", "RAMAddr", FORM_HEX, 0, kAny, 0, U32(CPU, RAMAddr), SP_NONE},
    {"CPU", "RAMSize", FORM_HEX, 0x400, kAny, 0x8000, U32(CPU, RAMSize), SP_NONE},
    {"CPU", "CheckCoreID", FORM_INT, 0, 1, 0, U32(CPU, CheckCoreID), SP_NONE},
    {"CPU", "CoreID", FORM_HEX, 0, kAny, 0, U32(CPU, CoreID), SP_NONE},
    {"CPU", "CoreIDMask", FORM_HEX, 0, kAny, kAny, U32(CPU, CoreIDMask), SP_NONE},
    {"CPU", "UseAutoSpeed", FORM_HEX, 0, 1, 1, U32(CPU, UseAutoSpeed), SP_NONE},
    {"CPU", "ClockSpeed", FORM_HEX, 0, kAny, 0, U32(CPU, ClockSpeed), SP_NONE},
    {"CPU", "EndianMode", FORM_INT, 0, 1, 0, U32(CPU, EndianMode), SP_NONE},
    {"CPU", "ChipName", FORM_STRING, 0, 0, 0, STR(CPU, acChipName), SP_NONE},
    // The FLASH sections come here (see _WriteBanks).
    {"PRODUCTION", "EraseType", FORM_INT, 1, 4, 1, U32(Production, EraseType), SP_KEPT},
    {"PRODUCTION", "VerifyType", FORM_INT, 1, 2, 1, U8(Performance, VerifyType), SP_KEPT},
    {"PRODUCTION", "StartAppType", FORM_INT, 0, 1, 0, U32(Production, StartAppType), SP_KEPT},
    {"PRODUCTION", "AutoPerformsErase", FORM_INT, 0, 1, 1, U32(Production, AutoPerformsErase), SP_NONE},
    {"PRODUCTION", "AutoPerformsProgram", FORM_INT, 0, 1, 1, U32(Production, AutoPerformsProgram), SP_NONE},
    {"PRODUCTION", "AutoPerformsVerify", FORM_INT, 0, 1, 1, U32(Production, AutoPerformsVerify), SP_NONE},
    {"PRODUCTION", "AutoPerformsSecure", FORM_INT, 0, 1, 0, U32(Production, AutoPerformsSecure), SP_NONE},
    {"PRODUCTION", "AutoPerformsStartApp", FORM_INT, 0, 1, 0, U32(Production, AutoPerformsStartApp), SP_NONE},
    {"PRODUCTION", "AutoPerformsDisconnect", FORM_INT, 0, 1, 0, U32(Production, AutoPerformsDisconnect),
     SP_NONE},
    {"PRODUCTION", "EnableTargetPower", FORM_INT, 0, 7, 1, U32(Production, EnableTargetPower), SP_NONE},
    {"PRODUCTION", "ProgramSN", FORM_INT, 0, 1, 0, U32(Production, ProgramSN), SP_NONE},
    {"PRODUCTION", "TargetPowerDelay", FORM_HEX, 0, 10000, 20, U32(Production, TargetPowerDelay), SP_NONE},
    {"PRODUCTION", "SNAddr", FORM_HEX, 0, kAny, 0, U32(Production, SNAddr), SP_NONE},
    {"PRODUCTION", "SNLen", FORM_HEX, 1, PROJECT_MAX_SN_LEN, 8, U32(Production, SNLen), SP_KEPT},
    {"PRODUCTION", "SNValue", FORM_HEX, 0, kAny, 1, U32(Production, SNValue), SP_NONE},
    {"PRODUCTION", "SNInc", FORM_HEX, 0, kAny, 1, U32(Production, SNInc), SP_NONE},
    {"PRODUCTION", "OverrideTimeouts", FORM_INT, 0, 1, 0, U32(Production, OverrideTimeouts), SP_NONE},
    {"PRODUCTION", "TimeoutErase", FORM_HEX, 0, kAny, 15000, U32(Production, TimeoutErase), SP_NONE},
    {"PRODUCTION", "TimeoutProgram", FORM_HEX, 0, kAny, 10000, U32(Production, TimeoutProgram), SP_NONE},
    {"PRODUCTION", "TimeoutVerify", FORM_HEX, 0, kAny, 10000, U32(Production, TimeoutVerify), SP_NONE},
    {"PRODUCTION", "MonitorVTref", FORM_INT, 0, 1, 0, U32(Production, MonitorVTref), SP_NONE},
    {"PRODUCTION", "MonitorVTrefMin", FORM_HEX, 0, kAny, 1000, U32(Production, MonitorVTrefMin), SP_NONE},
    {"PRODUCTION", "MonitorVTrefMax", FORM_HEX, 0, kAny, 5500, U32(Production, MonitorVTrefMax), SP_NONE},
    {"PRODUCTION", "EnableFixedVTref", FORM_INT, 0, 1, 0, U32(Production, EnableFixedVTref), SP_NONE},
    {"PRODUCTION", "FixedVTref", FORM_HEX, 0, kAny, 3300, U32(Production, FixedVTref), SP_NONE},
    {"PRODUCTION", "SerialFile", FORM_STRING, 0, 0, 0, STR(Production, acSerialFile), SP_NONE},
    {"PRODUCTION", "SNListFile", FORM_STRING, 0, 0, 0, STR(Production, acSNListFile), SP_NONE},
    {"PRODUCTION", "SkipUnchangedSectors", FORM_INT, 0, 1, 0, U32(Production, SkipUnchangedSectors),
     SP_IF_SET},
    {"PRODUCTION", "RecordStore", FORM_STRING, 0, 0, 0, STR(Production, acRecordStore), SP_IF_SET},
    {"PRODUCTION", "SNFromStore", FORM_INT, 0, 1, 0, U32(Production, SNFromStore), SP_IF_SET},
    {"PRODUCTION", "StationName", FORM_STRING, 0, 0, 0, STR(Production, acStationName), SP_IF_SET},
    {"PERFORMANCE", "PerfromBlankCheckPriorEraseSelectedSectors", FORM_HEX, 0, 1, 1,
     U8(Performance, PerfromBlankCheckPriorEraseSelectedSectors), SP_NONE},
    {"PERFORMANCE", "PerfromBlankCheckPriorEraseChip", FORM_HEX, 0, 1, 1,
     U8(Performance, PerfromBlankCheckPriorEraseChip), SP_NONE},
    {"PERFORMANCE", "DisableSkipBlankDataOnProgram", FORM_HEX, 0, 1, 0,
     U8(Performance, DisableSkipBlankDataOnProgram), SP_NONE},
};
#undef U32
#undef U8
#undef STR
#undef NOFIELD

// Sizes of the string fields, found by their offsets.
int _StringSize(size_t Offset) {
  // One row for each FORM_STRING key of _aKey. A string key added to the table needs a row here
  // too, or its buffer size is looked up as 0.
  struct {
    size_t Offset;
    int Size;
  } const aString[] = {
      {offsetof(ProjectData, General.acCurrentFile), sizeof(PROJECT_GENERAL::acCurrentFile)},
      {offsetof(ProjectData, General.acHostName), sizeof(PROJECT_GENERAL::acHostName)},
      {offsetof(ProjectData, CPU.acScriptFile), sizeof(PROJECT_CPU::acScriptFile)},
      {offsetof(ProjectData, CPU.acChipName), sizeof(PROJECT_CPU::acChipName)},
      {offsetof(ProjectData, Production.acSerialFile), sizeof(PROJECT_PRODUCTION::acSerialFile)},
      {offsetof(ProjectData, Production.acSNListFile), sizeof(PROJECT_PRODUCTION::acSNListFile)},
      {offsetof(ProjectData, Production.acRecordStore), sizeof(PROJECT_PRODUCTION::acRecordStore)},
      {offsetof(ProjectData, Production.acStationName), sizeof(PROJECT_PRODUCTION::acStationName)},
  };
  // A linear search by offset. Two different fields never share an offset, so the match is unique.
  for (const auto& s : aString) {
    if (s.Offset == Offset) return s.Size;
  }
  // 0 for an offset that has no row in the table.
  return 0;
}
#pragma GCC diagnostic pop

// Reads a one-byte or a four-byte field. memcpy reads the four bytes without any alignment or
// aliasing demand on the offset. A byte field is returned zero-extended: a stored 0xFF reads as
// 255.
uint32_t _GetField(const ProjectData& D, const KeyDef& k) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&D) + k.Offset;
  if (k.Size == 1) return *p;
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A byte field keeps only the low 8 bits, so 300 would be stored as 44. This is why the SP_KEPT
// case in _ReadKeys turns such values into 0xFF first.
void _SetField(ProjectData* pD, const KeyDef& k, uint32_t v) {
  uint8_t* p = reinterpret_cast<uint8_t*>(pD) + k.Offset;
  if (k.Size == 1) {
    *p = (uint8_t)v;
  } else {
    std::memcpy(p, &v, sizeof(v));
  }
}

// Points into the record itself, so _ReadString writes the text in place.
char* _StringField(ProjectData* pD, const KeyDef& k) {
  return reinterpret_cast<char*>(pD) + k.Offset;
}

/*********************************************************************
 * Reading values
 */
// The value of a key as the file gives it: decimal keys are signed (a minus sign gives a
// negative number). false when the key is missing or unreadable.
bool _ReadSigned(const char* sSection, const char* sKey, Form KeyForm, int64_t* pValue) {
  // SETFILE_ReadU32 gives the raw 32 bits. For FORM_INT, a value above 0x7FFFFFFF is taken as its
  // signed form, so "-5" read as 0xFFFFFFFB becomes -5; a FORM_HEX key keeps 4294967291.
  uint32_t v;
  if (SETFILE_ReadU32(sSection, sKey, &v) != 0) return false;
  *pValue = (KeyForm == FORM_INT && v > 0x7FFFFFFF) ? (int64_t)(int32_t)v : (int64_t)v;
  return true;
}

// A numeric key: its value clamped to the range (the log says so), or Default when missing or
// unreadable.
uint32_t _ReadNumber(const char* sSection, const char* sKey, Form KeyForm, int64_t Min, int64_t Max,
                     uint32_t Default, bool* pPresent = nullptr) {
  int64_t s;
  // Present tells a missing or unreadable key apart from one that really holds the default value.
  // Load uses this for the PERFORMANCE keys.
  bool Present = _ReadSigned(sSection, sKey, KeyForm, &s);
  if (pPresent) *pPresent = Present;
  if (!Present) return Default;
  // Clamping example: ConnectMode has the range 0 ... 2. A file value of 7 is logged and read as
  // 2, and -1 is read as 0.
  if (s < Min || s > Max) {
    int64_t Read = s < Min ? Min : Max;
    APP_LogOutf("Project setting %s%s%s = %lld is out of its range %lld ... %lld and is read as %lld",
                sSection ? sSection : "", sSection ? "/" : "", sKey, (long long)s, (long long)Min,
                (long long)Max, (long long)Read);
    s = Read;
  }
  // After clamping, a value lies within Min ... Max. With Min >= 0 the cast cannot turn a negative
  // value into a large one.
  return (uint32_t)s;
}

void _ReadString(const char* sSection, const char* sKey, char* sDest, int DestSize) {
  // A missing or unreadable key leaves an empty text rather than whatever the buffer held before.
  if (SETFILE_ReadString(sSection, sKey, sDest, DestSize) != 0) sDest[0] = 0;
}

// The path of the document being read, for the messages about its contents.
const char* _LoadPath(void) {
  // With no document path known, messages name PROJECT_NEW_NAME instead.
  const char* s = SETFILE_GetPath();
  return s ? s : PROJECT_NEW_NAME;
}

// A step whose action is missing or unknown keeps its place with the action
// STEPS_ACTION_UNKNOWN: running it as something else (a delay, as files of old did) would run a
// sequence its author did not write, so every operation that runs the sequence refuses it.
void _ReadSteps(ProjectData* pD, bool Init) {
  const char* sPrefix = Init ? "InitStep" : "ExitStep";
  // The step count is clamped to 0 ... PROJECT_MAX_STEPS before it is stored, so the loop below
  // never indexes past the step array.
  uint32_t n = _ReadNumber("CPU", Init ? "NumInitSteps" : "NumExitSteps", FORM_INT, 0, PROJECT_MAX_STEPS, 0);
  PROJECT_STEP* paStep = Init ? pD->CPU.aInitStep : pD->CPU.aExitStep;
  (Init ? pD->CPU.NumInitSteps : pD->CPU.NumExitSteps) = n;
  // Reset variants of older files: the reset type they stand for.
  static const struct {
    const char* sName;
    uint32_t Type;
  } aLegacyReset[] = {
      {"Reset WP", 4}, {"Reset DBGRQ", 5}, {"Reset BP@0", 1}, {"Reset ADI", 2}, {"Reset SOFT", 6},
  };
  // Each step is reset to its defaults first, so a step whose keys are missing holds zeros rather
  // than data left from the table defaults.
  for (uint32_t i = 0; i < n; i++) {
    PROJECT_STEP& s = paStep[i];
    s = PROJECT_STEP{};
    char acKey[64], acName[256];
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Action", sPrefix, i);
    // HasName separates a missing action key from an unknown name, so the warning below can say
    // which of the two it is.
    bool HasName = SETFILE_ReadString("CPU", acKey, acName, sizeof(acName)) == 0;
    if (!HasName) acName[0] = 0;
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Value0", sPrefix, i);
    s.Value0 = _ReadNumber("CPU", acKey, FORM_HEX, 0, kAny, 0);
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Value1", sPrefix, i);
    s.Value1 = _ReadNumber("CPU", acKey, FORM_HEX, 0, kAny, 0);
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Comment", sPrefix, i);
    _ReadString("CPU", acKey, s.acComment, sizeof(s.acComment));
    // A negative result means the name is not a known action. Only then are the older reset names
    // tried.
    int Action = STEPS_FindAction(acName);
    for (const auto& r : aLegacyReset) {
      // This applies only to init steps with an unknown name. The matched type replaces the Value0
      // read just above: "Reset ADI" becomes STEPS_ACTION_RESET with Value0 = 2.
      if (Init && Action < 0 && UTIL_stricmp(acName, r.sName) == 0) {
        Action = STEPS_ACTION_RESET;
        s.Value0 = r.Type;
        APP_LogOutf("Project setting CPU/%s%u_Action \"%s\" is read as \"Reset\" with type %u", sPrefix, i,
                    r.sName, r.Type);
      }
    }
    // The step is warned about but kept. The count stays as the file gave it, so later steps keep
    // their indices and the check before running refuses the sequence.
    if (Action < 0) {
      char ac[700];
      if (HasName) {
        UTIL_sprintf(ac, sizeof(ac), "Project file [%s]: %s%u_Action \"%s\" is no known step action",
                     _LoadPath(), sPrefix, i, acName);
      } else {
        UTIL_sprintf(ac, sizeof(ac), "Project file [%s]: %s%u_Action is missing (%s = %u)", _LoadPath(),
                     sPrefix, i, Init ? "NumInitSteps" : "NumExitSteps", n);
      }
      APP_WarnOut(ac);
      s.Action = STEPS_ACTION_UNKNOWN;
      continue;
    }
    s.Action = (uint32_t)Action;
  }
}

// NumDevices is read earlier in _aKey and clamped to PROJECT_MAX_JTAG_DEVICES there, so this loop
// stays inside aDevice. Its row must stay before the Device%d row.
void _ReadJTAGDevices(ProjectData* pD) {
  for (uint32_t i = 0; i < pD->TIF.NumDevices; i++) {
    PROJECT_JTAG_DEVICE& d = pD->TIF.aDevice[i];
    char acKey[64];
    UTIL_sprintf(acKey, sizeof(acKey), "Device%u_Name", i);
    _ReadString("JTAG", acKey, d.acName, sizeof(d.acName));
    UTIL_sprintf(acKey, sizeof(acKey), "Device%u_ID", i);
    d.ID = _ReadNumber("JTAG", acKey, FORM_HEX, 0, kAny, 0);
    UTIL_sprintf(acKey, sizeof(acKey), "Device%u_IRLen", i);
    d.IRLen = _ReadNumber("JTAG", acKey, FORM_HEX, 0, kAny, 0);
  }
}

// Reads every key of the table; *pHasVerifyType tells whether the file names a VerifyType.
void _ReadKeys(ProjectData* pD, bool* pHasVerifyType) {
  // The order of the table matters for reading too. TargetIF comes before the speeds whose default
  // depends on it, and NumDevices comes before the devices it counts.
  for (const KeyDef& k : _aKey) {
    switch (k.Kind) {
    case SP_ATE_MODULES:
      // A missing or unreadable byte list clears the whole selection, not only the part the read
      // failed on.
      if (SETFILE_ReadBytes(k.sSection, k.sKey, pD->General.aATEModuleSel,
                            sizeof(pD->General.aATEModuleSel)) != 0) {
        std::memset(pD->General.aATEModuleSel, 0, sizeof(pD->General.aATEModuleSel));
      }
      continue;
    case SP_JTAG_DEVICES:
      _ReadJTAGDevices(pD);
      continue;
    case SP_INIT_STEPS:
    case SP_EXIT_STEPS:
      _ReadSteps(pD, k.Kind == SP_INIT_STEPS);
      continue;
    case SP_SPEED: {
      // The default speed depends on the TargetIF value read earlier in this loop. Only the range
      // check is shared with the other keys.
      uint32_t Default = pD->TIF.TargetIF == 3 ? 1000 : k.Default;
      _SetField(pD, k, _ReadNumber(k.sSection, k.sKey, k.KeyForm, k.Min, k.Max, Default));
      continue;
    }
    case SP_KEPT: {
      int64_t v = k.Default;
      // A kept setting is not clamped: a missing key leaves Default, and any value present stays
      // as the file says, for PROJECT_CheckSettings to refuse.
      bool Present = _ReadSigned(k.sSection, k.sKey, k.KeyForm, &v);
      if (std::strcmp(k.sKey, "VerifyType") == 0) *pHasVerifyType = Present;
      // A byte field keeps an invalid value invalid (300 must not wrap to a valid 44).
      if (k.Size == 1 && (v < 0 || v > 0xFF)) v = 0xFF;
      // A four-byte field stores the value as it is, so -3 is kept as 0xFFFFFFFD and reported as
      // -3 through the int32_t casts in _CheckRecords.
      _SetField(pD, k, (uint32_t)v);
      continue;
    }
    default:
      break;
    }
    // Reached by SP_NONE and SP_IF_SET keys. A string is read in place, and every other key is
    // clamped to its range.
    if (k.KeyForm == FORM_STRING) {
      _ReadString(k.sSection, k.sKey, _StringField(pD, k), _StringSize(k.Offset));
      continue;
    }
    _SetField(pD, k, _ReadNumber(k.sSection, k.sKey, k.KeyForm, k.Min, k.Max, k.Default));
  }
}

/*********************************************************************
 * Conversions of older files
 */
// A core word's family as a device name, for files that name the core instead of the device.
const char* _CoreName(uint32_t CoreID) {
  // The top byte of the core word picks the name. A value with any other top byte gets the last
  // name, so an old file with Core = 0 still names a device.
  switch (CoreID >> 24) {
  case 1:
    return "Cortex-M1";
  case 3:
    return "Cortex-M3";
  case 6:
    return "Cortex-M0";
  case 9:
    return "ARM9";
  case 14:
    return "Cortex-M4";
  default:
    return "ARM7";
  }
}

// Former vendor names at the start of ChipName. true when the name changed. A device database
// that still lists the device under its former vendor keeps the name as it is: renaming it
// would turn a known device into an unknown one.
bool _RenameVendor(char* sName, int NameSize, int (*pfFindDevice)(const char* sName)) {
  // Pairs of former and current vendor names. The first pair whose former name starts ChipName is
  // applied, and the search stops there.
  static const char* const aRename[][2] = {
      {"Actel", "Microsemi"},    {"Freescale", "NXP"},    {"Energy Micro", "Silicon Labs"},
      {"Ember", "Silicon Labs"}, {"Atmel", "Microchip"},  {"Spansion", "Infineon"},
      {"Fujitsu", "Infineon"},   {"Cypress", "Infineon"}, {"Quintic", "NXP"},
      {"Luminary", "TI"},
  };
  for (const auto& r : aRename) {
    int n = UTIL_strlen(r[0]);
    // Only the whole vendor word: "Atmelx" is no vendor.
    if (UTIL_strnicmp(r[0], sName, n) != 0 || sName[n] != ' ') continue;
    // The new name is the current vendor, a space, and the rest after the old vendor and its
    // space.
    char acNew[512];
    UTIL_sprintf(acNew, sizeof(acNew), "%s %s", r[1], sName + n + 1);
    // The old name stays only when the database lookup exists, does not know the new name and
    // knows the old one. When it knows neither, the name is renamed anyway.
    if (pfFindDevice && pfFindDevice(acNew) < 0 && pfFindDevice(sName) >= 0) return false;
    APP_LogOutf("Project changed: Vendor name has been updated from \"%s\" to \"%s\"", r[0], r[1]);
    // The rename is cut to NameSize if the longer vendor name overflows the buffer.
    UTIL_strcpy(sName, acNew, NameSize);
    return true;
  }
  return false;
}

// With one bank the section is "FLASH", with more it is "FLASH0", "FLASH1" and so on: NumBanks = 3
// and Bank = 1 give "FLASH1". Reading and writing both use this, so the file's NumBanks decides
// which naming is read.
const char* _BankSection(char* sDest, int DestSize, uint32_t NumBanks, uint32_t Bank) {
  if (NumBanks <= 1) {
    UTIL_strcpy(sDest, "FLASH", DestSize);
  } else {
    UTIL_sprintf(sDest, DestSize, "FLASH%u", Bank);
  }
  return sDest;
}

int _NumSectors(int CpuDevice, const PROJECT_BANK& b) {
  // Without the hook, or on its failure, the count falls back to PROJECT_MAX_SECTORS. A count
  // above the array is cut to it, so the selection bitmap is never indexed past its end.
  int n = _Dev.pfGetBankNumSectors ? _Dev.pfGetBankNumSectors(CpuDevice, &b) : -1;
  return (n < 0 || n > PROJECT_MAX_SECTORS) ? PROJECT_MAX_SECTORS : n;
}

void _SelectAll(PROJECT_BANK* b) {
  // All bits set means every sector is selected. Bits past the bank's sectors are cleared later in
  // _ReadBankSection.
  std::memset(b->abSectorSel, 0xFF, sizeof(b->abSectorSel));
}

// A bank the user inserts, and the one bank of a device without banks.
void _InitUserBank(PROJECT_BANK* b) {
  *b = PROJECT_BANK{};
  // The bank starts from a zeroed record with the user-bank defaults of BANKREC applied on top.
  BANKREC_InitUserDefaults(b);
  // -1 means no flash device has been chosen for the bank.
  b->Device = -1;
  _SelectAll(b);
}

// One of the device's own banks as the database describes it.
void _InitInternalBank(PROJECT_BANK* b, const PROJECT_DEVICE_BANK* pDevBank) {
  // The internal bank starts from the user-bank defaults; only the fields below differ.
  _InitUserBank(b);
  b->IsInternal = 1;
  b->HasLayout = 1;
  b->AutoDetect = 0;
  b->OrgNumBits = 32;
  b->Device = -1;
  // Without a database bank (the file has more internal banks than the database), the bank keeps
  // its defaults until _ReadBankSection fills it from the file.
  if (pDevBank) {
    UTIL_strcpy(b->acBankName, pDevBank->acName, sizeof(b->acBankName));
    b->BaseAddr = pDevBank->BaseAddr;
    // An empty loader name from the database keeps the loader of the defaults.
    if (pDevBank->acLoaderName[0])
      UTIL_strcpy(b->acLoaderName, pDevBank->acLoaderName, sizeof(b->acLoaderName));
  }
}

// The keys of one FLASH section are read over the defaults the caller set up. A missing key keeps
// its default, so an internal bank keeps the database's name, base address and loader.
void _ReadBankSection(PROJECT_BANK* b, const char* sSection, bool External, int CpuDevice) {
  char acName[sizeof(b->acBankName)];
  if (SETFILE_ReadString(sSection, "BankName", acName, sizeof(acName)) == 0) {
    UTIL_strcpy(b->acBankName, acName, sizeof(b->acBankName));
  }
  // The current BaseAddr is the default, which is the database's address for an internal bank and
  // 0 for a user bank.
  b->BaseAddr = _ReadNumber(sSection, "BaseAddr", FORM_HEX, 0, kAny, b->BaseAddr);
  if (External) {
    // These keys exist only for external banks; internal banks take their organisation from the
    // database.
    b->OrgNumBits = (uint8_t)_ReadNumber(sSection, "OrgNumBits", FORM_INT, 8, 32, 16);
    b->OrgNumChips = (uint8_t)_ReadNumber(sSection, "OrgNumChips", FORM_INT, 1, 4, 1);
    b->AutoDetect = (uint8_t)_ReadNumber(sSection, "AutoDetect", FORM_INT, 0, 1, 0);
    b->acDeviceName[0] = 0;
    b->Device = -1;
    // A flash device is looked up only for a bank that is not auto-detected.
    if (!b->AutoDetect) {
      _ReadString(sSection, "DeviceName", b->acDeviceName, sizeof(b->acDeviceName));
      b->CheckId = (uint8_t)_ReadNumber(sSection, "CheckId", FORM_INT, 0, 3, 3);
      if (_Dev.pfFindFlashDevice) b->Device = _Dev.pfFindFlashDevice(b->acDeviceName);
      // A flash device that is unknown (or not named at all) is detected instead.
      if (b->acDeviceName[0] == 0 || (_Dev.pfFindFlashDevice && b->Device < 0)) b->AutoDetect = 1;
    }
    // Only a bank with a named flash device has a sector layout. An auto-detected bank reads no
    // sector selection.
    b->HasLayout = b->AutoDetect ? 0 : 1;
  }
  char acLoader[sizeof(b->acLoaderName)];
  // An empty LoaderName counts as no loader, so the bank keeps its default one.
  if (SETFILE_ReadString(sSection, "LoaderName", acLoader, sizeof(acLoader)) == 0 && acLoader[0]) {
    UTIL_strcpy(b->acLoaderName, acLoader, sizeof(b->acLoaderName));
  }
  // Sectors are chosen either by the bitmap or by a start and end sector.
  if (b->HasLayout) {
    b->BankSelMode = (uint8_t)_ReadNumber(sSection, "BankSelMode", FORM_INT, 0, 1, 1);
    if (b->BankSelMode) {
      // The sector count is taken with the loader already read, since the layout can depend on it.
      int n = _NumSectors(CpuDevice, *b);
      // The range form is tried first, then the older bit form. With neither present every sector
      // is selected.
      if (SETFILE_ReadRanges(sSection, "aRangeSel", b->abSectorSel, n) != 0 &&
          SETFILE_ReadBits(sSection, "aSectorSel", b->abSectorSel, n) != 0) {
        _SelectAll(b);
      }
      // Bits beyond the bank's sectors are cleared: with n = 8, bits 8 up to PROJECT_MAX_SECTORS -
      // 1 become 0.
      if (n < PROJECT_MAX_SECTORS) UTIL_ClrBits(b->abSectorSel, n, PROJECT_MAX_SECTORS - n);
    } else {
      // In start and end mode the default 0 ... 0xFFFF covers the whole bank.
      b->StartSector = _ReadNumber(sSection, "StartSector", FORM_INT, 0, 0xFFFF, 0);
      b->EndSector = _ReadNumber(sSection, "EndSector", FORM_INT, 0, 0xFFFF, 0xFFFF);
    }
  }
  // A disabled bank keeps its selection; only this flag is read.
  b->Disabled = (uint8_t)_ReadNumber(sSection, "Disabled", FORM_INT, 0, 1, 0);
}

// A case-insensitive search for sPart anywhere in s. An empty s never matches.
bool _ContainsNoCase(const char* s, const char* sPart) {
  int n = UTIL_strlen(sPart);
  for (; *s; s++) {
    if (UTIL_strnicmp(sPart, s, n) == 0) return true;
  }
  return false;
}

// Documentation pointer shown below the questions and errors about a project file.
#define PROJECT_DOC_LINE "\nSee the chapter \"Project files\" of the T-Forge user guide for details."

// Asks whether to update banks that disagree with the device database. true: update.
bool _AskAutoUpdate(const char* sDevice) {
  // The device name is set into the question's text.
  char ac[1024];
  UTIL_sprintf(
      ac, sizeof(ac),
      "This project contains outdated flash bank information.\nThis is due to an update of the flash "
      "information for \"%s\" inside the X-Relay DLL.\nT-Forge cannot function properly unless that "
      "information is updated\nto the current version of the X-Relay DLL." PROJECT_DOC_LINE
      "\n\nWould you like T-Forge to automatically update your project?",
      sDevice);
  // A result of 0 from the first box is taken as consent to update.
  if (APP_ShowMsgBox("Project auto-update", nullptr, ac, "Update project", "Do not update project", 1,
                     nullptr, nullptr, APP_ICON_QUESTION, 1, 0) == 0) {
    return true;
  }
  // Only a result of 1 from the second box updates. Any other answer returns false, and the load
  // stops.
  return APP_ShowMsgBox("Project auto-update", nullptr,
                        "T-Forge cannot open the project file without adjusting it to the information of the "
                        "X-Relay DLL.\n\nAre you sure you do not want T-Forge to update your project?",
                        "Close project", "Update and open project", 0, nullptr, nullptr, APP_ICON_QUESTION, 0,
                        0) == 1;
}

// What a load collects before it commits. It is copied into _P only when the load succeeds, so an
// aborted load leaves the open project as it was.
struct LoadState {
  bool Modified = false;
  bool BanksUpdated = false;
  char aacReplacedLoader[PROJECT_MAX_BANKS][sizeof(PROJECT_BANK::acLoaderName)] = {};
};

// The FLASH sections: internal banks (the device's own) first, then the external ones.
// false when the user refuses the update of outdated banks.
bool _ReadBanks(ProjectData* pD, int FileVersion, bool AutoUpdate, LoadState* pState) {
  PROJECT_FLASH& F = pD->Flash;
  int Device = pD->CPU.Device;
  // The banks the database gives for the device, paired with the file's internal banks by their
  // order.
  PROJECT_DEVICE_BANK aDevBank[PROJECT_MAX_BANKS] = {};
  // -1 means there is no device or no bank hook. The comparison with the database is then skipped.
  int NumDevBanks = -1;
  if (Device >= 0 && _Dev.pfGetDeviceBanks)
    NumDevBanks = _Dev.pfGetDeviceBanks(Device, aDevBank, PROJECT_MAX_BANKS);
  if (NumDevBanks > PROJECT_MAX_BANKS) NumDevBanks = PROJECT_MAX_BANKS;
  // The count is clamped to 1 ... PROJECT_MAX_BANKS. This also decides the section naming of
  // _BankSection.
  uint32_t NumBanks = _ReadNumber("FLASH", "NumBanks", FORM_INT, 1, PROJECT_MAX_BANKS, 1);
  // Internal and external banks are collected apart, because the records list all internal banks
  // first.
  auto paInternal = std::make_unique<PROJECT_BANK[]>(PROJECT_MAX_BANKS);
  auto paExternal = std::make_unique<PROJECT_BANK[]>(PROJECT_MAX_BANKS);
  int NumInternal = 0, NumExternal = 0;
  for (uint32_t i = 0; i < NumBanks; i++) {
    char acSection[16];
    _BankSection(acSection, sizeof(acSection), NumBanks, i);
    // The key is only warned about; the bank is read like any other.
    if (_ReadNumber(acSection, "UseCustomRAMCode", FORM_INT, 0, 1, 0)) {
      APP_WarnOut(
          "Custom RAMCode based flash bank detected. Support for custom RAMCodes has been removed since "
          "T-Forge V7.54.");
    }
    uint32_t AutoDetect = _ReadNumber(acSection, "AutoDetect", FORM_INT, 0, 1, 0);
    char acDevice[256];
    _ReadString(acSection, "DeviceName", acDevice, sizeof(acDevice));
    // A bank that names a flash device or is auto-detected is external; any other bank is
    // internal.
    bool External = acDevice[0] || AutoDetect;
    // Older files name the first internal bank by a pseudo flash device.
    if (FileVersion < 2 && i == 0 &&
        (_ContainsNoCase(acDevice, "INTERNAL") || _ContainsNoCase(acDevice, "SPIFI"))) {
      External = false;
    }
    PROJECT_BANK* b;
    // An external bank starts from the user-bank defaults with detection off, which
    // _ReadBankSection then reads from the file.
    if (External) {
      b = &paExternal[NumExternal++];
      _InitUserBank(b);
      b->AutoDetect = 0;
    } else {
      b = &paInternal[NumInternal];
      // The i-th internal bank takes the i-th database bank as defaults. Beyond the database's
      // count it gets none.
      _InitInternalBank(b, NumInternal < NumDevBanks ? &aDevBank[NumInternal] : nullptr);
      NumInternal++;
    }
    // The CPU device is passed on for the sector count of the bank's layout.
    _ReadBankSection(b, acSection, External, Device);
  }
  // Only a known database bank list is compared. The first differing base address wins.
  if (NumDevBanks >= 0) {
    int Diff = -1;
    for (int i = 0; i < NumInternal && i < NumDevBanks; i++) {
      if (paInternal[i].BaseAddr != aDevBank[i].BaseAddr) {
        Diff = i;
        break;
      }
    }
    // Example: the project has 2 internal banks and the database 3, and both agree on the first
    // two addresses. Diff stays -1, the counts differ, so the message names the counts.
    if (Diff >= 0 || NumInternal != NumDevBanks) {
      char ac[256];
      if (Diff >= 0) {
        UTIL_sprintf(ac, sizeof(ac),
                     "Internal bank (Index %d) information in project (BaseAddr = 0x%X) is different from "
                     "information in DLL (BaseAddr = 0x%X).",
                     Diff, paInternal[Diff].BaseAddr, aDevBank[Diff].BaseAddr);
      } else {
        // The banks both sides know agree: only the count tells what differs.
        UTIL_sprintf(ac, sizeof(ac),
                     "Number of internal banks in project (%d) is different from information in DLL (%d).",
                     NumInternal, NumDevBanks);
      }
      APP_WarnOut(ac);
      // With AutoUpdate set, no question is asked.
      if (!AutoUpdate && !_AskAutoUpdate(pD->CPU.acChipName)) return false;
      // The internal banks are rebuilt from the database alone, so their selection and loader from
      // the file are replaced with defaults.
      for (int i = 0; i < NumDevBanks; i++)
        _InitInternalBank(&paInternal[i], &aDevBank[i]);
      NumInternal = NumDevBanks;
      pState->BanksUpdated = true;
      pState->Modified = true;
    }
  }
  // The records are rebuilt with internal banks first, then external ones, up to
  // PROJECT_MAX_BANKS.
  F = PROJECT_FLASH{};
  for (int i = 0; i < NumInternal && (int)F.NumBanks < PROJECT_MAX_BANKS; i++)
    F.aBank[F.NumBanks++] = paInternal[i];
  for (int i = 0; i < NumExternal && (int)F.NumBanks < PROJECT_MAX_BANKS; i++)
    F.aBank[F.NumBanks++] = paExternal[i];
  // A project always holds at least one bank.
  if (F.NumBanks == 0) {
    _InitUserBank(&F.aBank[0]);
    F.NumBanks = 1;
  }
  return true;
}

// A work RAM that lies outside the device's RAM takes the device's (the update of -updateprj):
// an algorithm downloaded there would not run.
void _UpdateWorkRAM(ProjectData* pD, LoadState* pState) {
  PROJECT_CPU& C = pD->CPU;
  uint32_t Addr = 0, Size = 0;
  // Without a device, the hook or its answer, the work RAM stays as the file says.
  if (C.Device < 0 || _Dev.pfGetDeviceRAM == nullptr || _Dev.pfGetDeviceRAM(C.Device, &Addr, &Size) != 0)
    return;
  // The bounds are computed in 64 bits so an area ending at 4 GiB cannot wrap. Example: 0x20000000
  // with size 0x8000 ends at 0x20008000, beyond a device RAM of 0x20000000 with size 0x4000, so it
  // is replaced.
  if (C.RAMAddr >= Addr && uint64_t(C.RAMAddr) + C.RAMSize <= uint64_t(Addr) + Size) return;
  APP_LogOutf(
      "Project: the work RAM 0x%08X-0x%08X lies outside the RAM of %s (0x%08X-0x%08X); it is updated to the "
      "device's RAM",
      C.RAMAddr, (uint32_t)(uint64_t(C.RAMAddr) + C.RAMSize - 1), C.acChipName, Addr,
      (uint32_t)(uint64_t(Addr) + Size - 1));
  C.RAMAddr = Addr;
  C.RAMSize = Size;
  pState->Modified = true;
}

// Internal banks whose loader the probe library rejects. false when the user closes the project.
bool _CheckLoaders(ProjectData* pD, LoadState* pState) {
  // Without the hook, or without a device, the loaders are not checked at all.
  if (_Dev.pfCanCheckLoaders == nullptr || pD->CPU.Device < 0) return true;
  if (!_Dev.pfCanCheckLoaders()) {
    APP_ErrorOut(
        "Project error: Failed to check and verify flash bank loader information. Please make sure to use "
        "the right X-Relay DLL version.");
    return true;
  }
  // Without the validity hook the loaders are kept.
  if (_Dev.pfIsLoaderValid == nullptr) return true;
  PROJECT_DEVICE_BANK aDevBank[PROJECT_MAX_BANKS] = {};
  // The database loaders are used only to propose a replacement when the default loader is
  // rejected as well.
  int NumDevBanks =
      _Dev.pfGetDeviceBanks ? _Dev.pfGetDeviceBanks(pD->CPU.Device, aDevBank, PROJECT_MAX_BANKS) : 0;
  int Internal = 0;
  for (uint32_t i = 0; i < pD->Flash.NumBanks; i++) {
    PROJECT_BANK& b = pD->Flash.aBank[i];
    if (!b.IsInternal) continue;
    // Internal banks are numbered among themselves in their order in the records, which _ReadBanks
    // puts first, so DevIndex matches the database's bank index.
    int DevIndex = Internal++;
    if (_Dev.pfIsLoaderValid(pD->CPU.Device, DevIndex, &b, b.acLoaderName)) continue;
    // The replacement is PROJECT_DEFAULT_LOADER, unless that is rejected too and the database
    // names a loader for the bank. Then that loader is used and shown in the question.
    char acNew[256] = PROJECT_DEFAULT_LOADER;
    char acProposal[300] = "";
    if (!_Dev.pfIsLoaderValid(pD->CPU.Device, DevIndex, &b, PROJECT_DEFAULT_LOADER) &&
        DevIndex < NumDevBanks && aDevBank[DevIndex].acLoaderName[0]) {
      UTIL_strcpy(acNew, aDevBank[DevIndex].acLoaderName, sizeof(acNew));
      UTIL_sprintf(acProposal, sizeof(acProposal), "\n\"%s\"", acNew);
    }
    char ac[1024];
    UTIL_sprintf(
        ac, sizeof(ac),
        "The project file specifies an invalid loader for flash bank no. %u:\n'%s' @ 0x%X, specified "
        "loader '%s'.\n\nChange the specified loader to the default%s",
        i, b.acBankName, b.BaseAddr, b.acLoaderName, acProposal);
    // Any answer but 0 closes the project, and the load is abandoned with nothing committed.
    if (APP_ShowMsgBox("Project change required", nullptr, ac, "Use default loader and continue",
                       "Close project", 0, nullptr, nullptr, APP_ICON_QUESTION, 1, 0) != 0) {
      return false;
    }
    // Nobody chose the other loader when the answer was the box's default: the operations on the
    // bank refuse it until the project is saved with it.
    if (APP_IsCmdLineActive() || APP_GetGUI() == nullptr)
      UTIL_strcpy(pState->aacReplacedLoader[i], b.acLoaderName, sizeof(pState->aacReplacedLoader[i]));
    // The bank takes the replacement whatever was recorded above, so a later save writes it.
    UTIL_strcpy(b.acLoaderName, acNew, sizeof(b.acLoaderName));
    APP_LogOutf("Updated specified flash loader for flash bank no. %u ('%s') to '%s'.", i, b.acBankName,
                acNew);
    pState->Modified = true;
  }
  return true;
}

/*********************************************************************
 * Writing
 */
void _WriteSteps(const ProjectData& D, bool Init) {
  // Steps are written in the same key form _ReadSteps reads, with the count first.
  const char* sPrefix = Init ? "InitStep" : "ExitStep";
  uint32_t n = Init ? D.CPU.NumInitSteps : D.CPU.NumExitSteps;
  const PROJECT_STEP* paStep = Init ? D.CPU.aInitStep : D.CPU.aExitStep;
  SETFILE_WriteInt("CPU", Init ? "NumInitSteps" : "NumExitSteps", (int)n);
  for (uint32_t i = 0; i < n; i++) {
    // A null action, for a step kept as unknown, is written with an empty name.
    const INIT_ACTION* pAction = STEPS_GetAction(paStep[i].Action);
    char acKey[64];
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Action", sPrefix, i);
    // A step without a known action stays one: an empty name is refused again on the next read.
    SETFILE_WriteString("CPU", acKey, pAction ? pAction->sName : "");
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Value0", sPrefix, i);
    SETFILE_WriteHex("CPU", acKey, paStep[i].Value0);
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Value1", sPrefix, i);
    SETFILE_WriteHex("CPU", acKey, paStep[i].Value1);
    UTIL_sprintf(acKey, sizeof(acKey), "%s%u_Comment", sPrefix, i);
    SETFILE_WriteString("CPU", acKey, paStep[i].acComment);
  }
}

// Called from PROJECT_Write right after ChipName, so the FLASH sections sit between CPU and
// PRODUCTION.
void _WriteBanks(const ProjectData& D) {
  const PROJECT_FLASH& F = D.Flash;
  SETFILE_WriteInt("FLASH", "NumBanks", (int)F.NumBanks);
  for (uint32_t i = 0; i < F.NumBanks; i++) {
    const PROJECT_BANK& b = F.aBank[i];
    char s[16];
    _BankSection(s, sizeof(s), F.NumBanks, i);
    // An empty bank name is left out; reading then keeps the database's name or the default.
    if (b.acBankName[0]) SETFILE_WriteString(s, "BankName", b.acBankName);
    SETFILE_WriteHex(s, "BaseAddr", b.BaseAddr);
    // Only external banks carry organisation and device keys; an internal bank takes them from the
    // database on reading.
    if (!b.IsInternal) {
      SETFILE_WriteInt(s, "OrgNumBits", b.OrgNumBits);
      SETFILE_WriteInt(s, "OrgNumChips", b.OrgNumChips);
      if (b.AutoDetect) {
        SETFILE_WriteInt(s, "AutoDetect", 1);
      } else {
        SETFILE_WriteString(s, "DeviceName", b.acDeviceName);
        SETFILE_WriteInt(s, "CheckId", b.CheckId);
      }
    }
    if (b.HasLayout) {
      SETFILE_WriteInt(s, "BankSelMode", b.BankSelMode);
      if (b.BankSelMode) {
        // The ranges are written over the same sector count that _ReadBankSection reads them with.
        SETFILE_WriteRanges(s, "aRangeSel", b.abSectorSel, _NumSectors(D.CPU.Device, b));
      } else {
        SETFILE_WriteInt(s, "StartSector", (int)b.StartSector);
        SETFILE_WriteInt(s, "EndSector", (int)b.EndSector);
      }
    }
    // An empty loader, or one equal to PROJECT_DEFAULT_LOADER in any case, is not written.
    if (b.acLoaderName[0] && UTIL_stricmp(b.acLoaderName, PROJECT_DEFAULT_LOADER) != 0) {
      SETFILE_WriteString(s, "LoaderName", b.acLoaderName);
    }
    // Disabled is written only when set; a missing key reads as 0.
    if (b.Disabled) SETFILE_WriteInt(s, "Disabled", 1);
  }
}

/*********************************************************************
 * Records
 */
void _NormString(char* s, size_t Size) {
  // The last byte is forced to 0 and everything after the text is zeroed, so memcmp in _Set
  // compares only the text. Example: "ab\0xyz" of size 6 becomes "ab" followed by four zeros.
  s[Size - 1] = 0;
  size_t n = std::strlen(s);
  std::memset(s + n, 0, Size - n);
}

void _Normalise(PROJECT_GENERAL* p) {
  _NormString(p->acCurrentFile, sizeof(p->acCurrentFile));
  _NormString(p->acHostName, sizeof(p->acHostName));
}
// Devices past NumDevices are zeroed, so a removed device leaves no bytes behind that would count
// as a change.
void _Normalise(PROJECT_TIF* p) {
  if (p->NumDevices > PROJECT_MAX_JTAG_DEVICES) p->NumDevices = PROJECT_MAX_JTAG_DEVICES;
  for (uint32_t i = 0; i < PROJECT_MAX_JTAG_DEVICES; i++) {
    if (i >= p->NumDevices) p->aDevice[i] = PROJECT_JTAG_DEVICE{};
    _NormString(p->aDevice[i].acName, sizeof(p->aDevice[i].acName));
  }
}
// Steps past the count are zeroed for the same reason as the JTAG devices.
void _NormaliseSteps(PROJECT_STEP* paStep, uint32_t* pNum) {
  if (*pNum > PROJECT_MAX_STEPS) *pNum = PROJECT_MAX_STEPS;
  for (uint32_t i = 0; i < PROJECT_MAX_STEPS; i++) {
    if (i >= *pNum) paStep[i] = PROJECT_STEP{};
    _NormString(paStep[i].acComment, sizeof(paStep[i].acComment));
  }
}
void _Normalise(PROJECT_CPU* p) {
  _NormString(p->acChipName, sizeof(p->acChipName));
  _NormString(p->acScriptFile, sizeof(p->acScriptFile));
  _NormaliseSteps(p->aInitStep, &p->NumInitSteps);
  _NormaliseSteps(p->aExitStep, &p->NumExitSteps);
}
// The bank count is kept within 1 ... PROJECT_MAX_BANKS, and unused banks are zeroed.
void _Normalise(PROJECT_FLASH* p) {
  if (p->NumBanks < 1) p->NumBanks = 1;
  if (p->NumBanks > PROJECT_MAX_BANKS) p->NumBanks = PROJECT_MAX_BANKS;
  for (uint32_t i = 0; i < PROJECT_MAX_BANKS; i++) {
    PROJECT_BANK& b = p->aBank[i];
    if (i >= p->NumBanks) {
      b = PROJECT_BANK{};
      continue;
    }
    _NormString(b.acLoaderName, sizeof(b.acLoaderName));
    _NormString(b.acBankName, sizeof(b.acBankName));
    _NormString(b.acDeviceName, sizeof(b.acDeviceName));
  }
}
void _Normalise(PROJECT_PRODUCTION* p) {
  _NormString(p->acSerialFile, sizeof(p->acSerialFile));
  _NormString(p->acSNListFile, sizeof(p->acSNListFile));
}
void _Normalise(PROJECT_PERFORMANCE*) {}

// 0 means the size is unknown, which PROJECT_RoundRAMSize turns into its own upper limit.
uint32_t _DeviceRAMSize(int Device) {
  return (Device >= 0 && _Dev.pfGetDeviceRAMSize) ? _Dev.pfGetDeviceRAMSize(Device) : 0;
}

// A null pointer returns -1 with no message. A closed project returns -1 with an error and a
// zeroed record.
template <typename T> int _Get(const T& Current, T* p) {
  if (p == nullptr) return -1;
  Guard g;
  if (!_P.IsOpen) {
    APP_ErrorOut("No project file opened.");
    *p = T{};
    return -1;
  }
  *p = Current;
  return 0;
}

// Returns -1 on a null pointer or a closed project, 0 when nothing changed, and 1 after a change.
// Normalising runs outside the lock, on a heap copy.
template <typename T> int _Set(T* pCurrent, const T* p) {
  if (p == nullptr) return -1;
  auto pNew = std::make_unique<T>(*p);
  _Normalise(pNew.get());
  if constexpr (std::is_same_v<T, PROJECT_CPU>) {
    // A work RAM size is stored only in its rounded form (see PROJECT_RoundRAMSize).
    pNew->RAMSize = PROJECT_RoundRAMSize(pNew->RAMSize, _DeviceRAMSize(pNew->Device));
  }
  {
    Guard g;
    if (!_P.IsOpen) {
      APP_ErrorOut("No project file opened.");
      return -1;
    }
    // A record is copied whole, padding included, from the one it was read from: equal bytes are
    // an unchanged record, and a difference in padding alone only counts as a change.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    if (std::memcmp(pCurrent, pNew.get(), sizeof(T)) == 0) return 0;
    *pCurrent = *pNew;
    // Equal records leave ModCount as it is, so setting a record just read marks nothing as
    // modified.
    _P.ModCount++;
    // Banks set anew are chosen: a loader the open replaced is no longer the file's.
    if constexpr (std::is_same_v<T, PROJECT_FLASH>)
      std::memset(_P.aacReplacedLoader, 0, sizeof(_P.aacReplacedLoader));
  }
  // The notifier runs only after an actual change, and after the lock is released.
  _Notify();
  return 1;
}

// Every record in its normalised form, as the set operations would store it.
void _NormaliseAll(ProjectData* pD) {
  // New and Load apply the same normalising as the setters. A record read and set back unchanged
  // therefore compares equal and does not count as a change.
  _Normalise(&pD->General);
  _Normalise(&pD->TIF);
  _Normalise(&pD->CPU);
  pD->CPU.RAMSize = PROJECT_RoundRAMSize(pD->CPU.RAMSize, _DeviceRAMSize(pD->CPU.Device));
  _Normalise(&pD->Flash);
  _Normalise(&pD->Production);
}

/*********************************************************************
 * Settings that cannot be right
 */
// Whether the last line of a file, which has no line end, is whole as far as its text can tell:
// a section with its bracket, a key with a value, a text with its closing quote, a hexadecimal
// number with the eight digits the program writes. A decimal number cut short cannot be told.
bool _IsWholeLine(const char* s) {
  // Leading blanks are skipped, and a section line is whole once it has its closing bracket.
  while (*s == ' ' || *s == '\t')
    s++;
  if (*s == '[') return std::strchr(s, ']') != nullptr;
  const char* pEq = std::strchr(s, '=');
  // A line without '=', or one starting with it, cannot be a whole key.
  if (pEq == nullptr || pEq == s) return false;
  const char* v = pEq + 1;
  while (*v == ' ' || *v == '\t')
    v++;
  int n = UTIL_strlen(v);
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t'))
    n--;
  if (n == 0) return false;
  // Examples: "Key=\"abc" is cut, "Key=0x0001" is cut (6 characters), "Key=0x00010000" is whole
  // (10 characters), and "Key=12" counts as whole.
  if (v[0] == '"') return n >= 2 && v[n - 1] == '"';
  if (n >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) return n >= 10;
  return true;
}

// What production would run with defaults the file did not mean: a file without its production
// settings, one cut short (judged by the sections and keys the writer writes that are missing,
// and by a last line that ends inside its value), and serial numbers without their address or
// length. "" when none.
void _FindProductionFault(const ProjectData& D, int FileVersion, char* sDest, int DestSize) {
  // The checks run in order and the first that applies is the fault, so a cut line hides a missing
  // section.
  uint32_t v;
  const char* s = "";
  char acLast[512];
  // 0 from SETFILE_GetUnendedLine means the last line has no line end, and its text is in acLast.
  bool Unended = SETFILE_GetUnendedLine(acLast, sizeof(acLast)) == 0;
  // PERFORMANCE is the section written last, its keys in this order.
  static const char* const asPerfKey[] = {"DisableSkipBlankDataOnProgram", "PerfromBlankCheckPriorEraseChip",
                                          "PerfromBlankCheckPriorEraseSelectedSectors"};
  const char* sMissingPerfKey = nullptr;
  // The first missing PERFORMANCE key, in the order of asPerfKey, is named in the message.
  for (const char* sKey : asPerfKey) {
    if (sMissingPerfKey == nullptr && !SETFILE_HasKey("PERFORMANCE", sKey)) sMissingPerfKey = sKey;
  }
  char acReason[200];
  // A last line that ends inside its value shows the file was cut.
  if (Unended && !_IsWholeLine(acLast)) {
    s = "it ends inside a line, it was cut short";
  } else if (!SETFILE_HasSection("PRODUCTION")) {
    s = "it has no PRODUCTION section";
  } else if (FileVersion >= 2 && !SETFILE_HasSection("PERFORMANCE")) {
    s = "it ends before its PERFORMANCE section, it was cut short";
  } else if (FileVersion >= 2 && Unended && sMissingPerfKey) {
    // A file without its last line end that lacks a key of the last section lost its end.
    UTIL_sprintf(acReason, sizeof(acReason), "it ends before PERFORMANCE/%s, it was cut short",
                 sMissingPerfKey);
    s = acReason;
  } else if (D.Production.ProgramSN && SETFILE_ReadU32("PRODUCTION", "SNAddr", &v) != 0) {
    s = "ProgramSN is set but SNAddr is missing";
  } else if (D.Production.ProgramSN && SETFILE_ReadU32("PRODUCTION", "SNLen", &v) != 0) {
    s = "ProgramSN is set but SNLen is missing";
  }
  // An empty fault string means production may use the settings.
  UTIL_strcpy(sDest, s, DestSize);
}

// A kept setting outside its range: "<sWhat> (<Key> = <value> in project file [<path>]; <range>
// are valid)". Decimal settings are shown signed, as the file writes them.
int _ReportRange(void (*pfReport)(const char*), const char* sWhat, const char* sKey, int64_t Value,
                 const char* sPath) {
  // The key is found by name in _aKey, and its range decides. An unknown key, or a value in range,
  // reports nothing.
  for (const KeyDef& k : _aKey) {
    if (std::strcmp(k.sKey, sKey) != 0) continue;
    // Example: EraseType 7 against 1 ... 4 is reported as "... (EraseType = 7 in project file
    // [...]; 1 ... 4 are valid)".
    if (Value >= k.Min && Value <= k.Max) return 0;
    char ac[800];
    UTIL_sprintf(ac, sizeof(ac), "%s (%s = %lld in project file [%s]; %lld ... %lld are valid)", sWhat, sKey,
                 (long long)Value, sPath, (long long)k.Min, (long long)k.Max);
    pfReport(ac);
    return 1;
  }
  return 0;
}

// Each step whose action STEPS_GetAction does not know is reported once. The return value is the
// number reported.
int _ReportSteps(void (*pfReport)(const char*), const PROJECT_CPU& C, bool Init, const char* sPath) {
  int NumReported = 0;
  uint32_t n = Init ? C.NumInitSteps : C.NumExitSteps;
  const PROJECT_STEP* paStep = Init ? C.aInitStep : C.aExitStep;
  // i < PROJECT_MAX_STEPS keeps the loop inside the array even for a count above it.
  for (uint32_t i = 0; i < n && i < PROJECT_MAX_STEPS; i++) {
    if (STEPS_GetAction(paStep[i].Action)) continue;
    char ac[800];
    UTIL_sprintf(ac, sizeof(ac),
                 "Invalid %s step %u of %u in project file [%s]: its action is missing or unknown",
                 Init ? "init" : "exit", i, n, sPath);
    pfReport(ac);
    NumReported++;
  }
  return NumReported;
}

// The faults of the records that What covers, each reported through pfReport: their number.
int _CheckRecords(const ProjectData& D, const char* sProdFault, const char* sPath, int What,
                  void (*pfReport)(const char*)) {
  // Faults are counted in this order: init steps, verify type, production settings, exit steps.
  int n = 0;
  if (What & PROJECT_CHECK_INIT_STEPS) n += _ReportSteps(pfReport, D.CPU, true, sPath);
  // VerifyType is checked for verify as well as for production.
  if (What & (PROJECT_CHECK_VERIFY | PROJECT_CHECK_PRODUCTION)) {
    n +=
        _ReportRange(pfReport, "Invalid verify type selected", "VerifyType", D.Performance.VerifyType, sPath);
  }
  if (What & PROJECT_CHECK_PRODUCTION) {
    // The stored fault from the file comes first, with a message naming the file.
    if (sProdFault[0]) {
      char ac[1024];
      UTIL_sprintf(
          ac, sizeof(ac),
          "Project file [%s] is incomplete: %s. Production programming needs the production settings "
          "of the project: check them and save the project.",
          sPath, sProdFault);
      pfReport(ac);
      n++;
    }
    // The int32_t cast shows a value that came from a negative decimal as negative: 0xFFFFFFFF is
    // checked and shown as -1.
    n += _ReportRange(pfReport, "Invalid erase type selected", "EraseType", (int32_t)D.Production.EraseType,
                      sPath);
    n += _ReportRange(pfReport, "Invalid start application type selected", "StartAppType",
                      (int32_t)D.Production.StartAppType, sPath);
    // SNLen is hexadecimal in the file; a length written as -5 reads as 0xFFFFFFFB.
    if (D.Production.ProgramSN) {
      n += _ReportRange(pfReport, "Invalid serial number length selected", "SNLen",
                        (int32_t)D.Production.SNLen, sPath);
    }
  }
  if (What & PROJECT_CHECK_EXIT_STEPS) n += _ReportSteps(pfReport, D.CPU, false, sPath);
  return n;
}

// The defaults of a missing key for every key of the table.
void _TableDefaults(ProjectData* pD) {
  *pD = ProjectData{};
  // Only numeric keys take table defaults; strings stay empty, and the special keys stay zeroed.
  for (const KeyDef& k : _aKey) {
    if (k.KeyForm == FORM_INT || k.KeyForm == FORM_HEX) _SetField(pD, k, k.Default);
  }
  // No device is known until Load or New looks one up.
  pD->CPU.Device = -1;
  pD->Flash.NumBanks = 1;
  // The single default bank has user-bank defaults until the banks are read.
  _InitUserBank(&pD->Flash.aBank[0]);
}

} // namespace

/*********************************************************************
 * Hooks
 */
void PROJECT_SetDeviceHooks(const PROJECT_DEVICE_HOOKS* pHooks) {
  // A null pointer clears every hook, so each caller takes its fallback.
  _Dev = pHooks ? *pHooks : PROJECT_DEVICE_HOOKS{};
}
const PROJECT_DEVICE_HOOKS* PROJECT_GetDeviceHooks(void) {
  // The hooks are returned by address, so the caller reads the current set.
  return &_Dev;
}
void PROJECT_SetChangeNotifier(void (*pfNotify)(void)) {
  _pfNotify = pfNotify;
}

/*********************************************************************
 * Life
 */
namespace {
// 0 when there is no device or no hook.
int _NumDeviceBanks(int Device) {
  PROJECT_DEVICE_BANK aDevBank[PROJECT_MAX_BANKS] = {};
  return (Device >= 0 && _Dev.pfGetDeviceBanks) ? _Dev.pfGetDeviceBanks(Device, aDevBank, PROJECT_MAX_BANKS)
                                                : 0;
}
} // namespace

// Fills pFlash from the database banks of Device. When the database gives none, it holds the
// single user bank.
void PROJECT_InitDeviceBanks(PROJECT_FLASH* pFlash, int Device) {
  PROJECT_DEVICE_BANK aDevBank[PROJECT_MAX_BANKS] = {};
  int n =
      (Device >= 0 && _Dev.pfGetDeviceBanks) ? _Dev.pfGetDeviceBanks(Device, aDevBank, PROJECT_MAX_BANKS) : 0;
  *pFlash = PROJECT_FLASH{};
  // A device without banks gets the one bank of _InitUserBank.
  if (n <= 0) {
    _InitUserBank(&pFlash->aBank[0]);
    pFlash->NumBanks = 1;
    // The project holds one bank at least; for a pack device without a flash algorithm it is
    // switched off: external flash at 0 is nothing the pack said, and the operations say why
    // they refuse the device.
    if (Device >= 0 && _Dev.pfIsPackDeviceWithoutFlash && _Dev.pfIsPackDeviceWithoutFlash(Device))
      pFlash->aBank[0].Disabled = 1;
    return;
  }
  // The count is capped at PROJECT_MAX_BANKS before the banks are filled.
  pFlash->NumBanks = (uint32_t)(n > PROJECT_MAX_BANKS ? PROJECT_MAX_BANKS : n);
  for (uint32_t i = 0; i < pFlash->NumBanks; i++)
    _InitInternalBank(&pFlash->aBank[i], &aDevBank[i]);
}

// Builds a new project from the table defaults plus the values below, then commits it under the
// lock. Any path is kept but nothing is read from it.
int PROJECT_New(const char* sPath) {
  auto pD = std::make_unique<ProjectData>();
  _TableDefaults(pD.get());
  pD->TIF.TargetIF = 1;
  pD->TIF.Speed0 = pD->TIF.Speed1 = 4000;
  PROJECT_CPU& C = pD->CPU;
  UTIL_strcpy(C.acChipName, PROJECT_NEW_DEVICE, sizeof(C.acChipName));
  if (_Dev.pfFindDevice) {
    // If PROJECT_NEW_DEVICE is not in the database but the database has devices, device 0 is
    // taken. ChipName then shows its display name.
    C.Device = _Dev.pfFindDevice(PROJECT_NEW_DEVICE);
    if (C.Device < 0 && _Dev.pfGetNumDevices && _Dev.pfGetNumDevices() > 0) C.Device = 0;
    if (C.Device >= 0 && _Dev.pfGetDeviceName)
      _Dev.pfGetDeviceName(C.Device, C.acChipName, sizeof(C.acChipName));
  }
  C.RAMAddr = 0;
  C.RAMSize = 0x8000;
  C.CoreIDMask = 0xFFFFFFFF;
  C.NumInitSteps = 1;
  C.aInitStep[0].Action = STEPS_ACTION_RESET;
  UTIL_strcpy(C.aInitStep[0].acComment, "Reset and halt target", sizeof(C.aInitStep[0].acComment));
  // Without database banks the single default bank of _TableDefaults stays.
  if (_NumDeviceBanks(C.Device) > 0) PROJECT_InitDeviceBanks(&pD->Flash, C.Device);
  PROJECT_PRODUCTION& P = pD->Production;
  P.EraseType = 1;
  P.AutoPerformsErase = P.AutoPerformsProgram = P.AutoPerformsVerify = 1;
  P.TargetPowerDelay = 20;
  P.SNAddr = 0;
  P.SNLen = 4;
  P.SNValue = P.SNInc = 1;
  P.TimeoutErase = 15000;
  P.TimeoutProgram = P.TimeoutVerify = 10000;
  P.MonitorVTrefMin = 1000;
  P.MonitorVTrefMax = 5500;
  P.FixedVTref = 3300;
  pD->Performance = PROJECT_PERFORMANCE{1, 1, 1, 0};
  _NormaliseAll(pD.get());
  {
    Guard g;
    _P.D = *pD;
    _P.IsOpen = true;
    UTIL_strcpy(_P.acPath, sPath ? sPath : "", sizeof(_P.acPath));
    _P.HasFileName = _P.acPath[0] != 0;
    // A new project counts as modified, so it is saved before it is closed.
    _P.ModCount = 1;
    _P.acProdFault[0] = 0;
    std::memset(_P.aacReplacedLoader, 0, sizeof(_P.aacReplacedLoader));
    _P.FileVersion = PROJECT_FILE_VERSION;
    _P.CurBank = -1;
  }
  _Notify();
  return 0;
}

int PROJECT_Load(bool AutoUpdate) {
  // Load reads the document SETFILE already has open; it opens no file itself.
  if (SETFILE_IsOpen() != 1) {
    APP_ErrorOut("No project file opened.");
    return -1;
  }
  auto pD = std::make_unique<ProjectData>();
  _TableDefaults(pD.get());
  // A file without version keys reads as this program's version and as file format 1, the oldest
  // one.
  int AppVersion = (int)_ReadNumber(nullptr, "AppVersion", FORM_HEX, 0, kAny, PROJECT_APP_VERSION);
  int FileVersion = (int)_ReadNumber(nullptr, "FileVersion", FORM_HEX, 0, kAny, 1);
  char acThis[32], acFile[32];
  PROJECT_FormatVersion(acThis, sizeof(acThis), PROJECT_APP_VERSION);
  PROJECT_FormatVersion(acFile, sizeof(acFile), AppVersion);
  // A newer format is refused before any key is read.
  if (FileVersion > PROJECT_FILE_VERSION) {
    char ac[1024];
    UTIL_sprintf(
        ac, sizeof(ac),
        "The T-Forge project you are trying to open is from a version of T-Forge (%s) which is newer than "
        "this one (%s).\nThe project file cannot be opened due to changes in the project file "
        "format.\n\nT-Forge %s or newer must be used to open this project." PROJECT_DOC_LINE,
        acFile, acThis, acFile);
    APP_ErrorOut(ac);
    APP_LogOutf("Project file format version is %d, %s supports max. file format version %d.", FileVersion,
                "T-Forge", PROJECT_FILE_VERSION);
    return -1;
  }
  // A newer program version with a known format only warns.
  if (AppVersion > PROJECT_APP_VERSION) {
    char ac[512];
    UTIL_sprintf(
        ac, sizeof(ac),
        "The T-Forge project was saved with a version of T-Forge (%s) which is newer than this version of "
        "T-Forge (%s).",
        acFile, acThis);
    APP_WarnOut(ac);
  }
  bool HasVerifyType = false;
  _ReadKeys(pD.get(), &HasVerifyType);
  // Files from before ConnectMode tell a TCP/IP connection by ConnectIP: without it they would
  // program whatever probe answers on USB.
  int64_t Mode;
  // ConnectMode is tested for presence itself: a file that names it keeps it, even when ConnectIP
  // is set.
  if (!_ReadSigned("GENERAL", "ConnectMode", FORM_INT, &Mode) &&
      _ReadNumber("GENERAL", "ConnectIP", FORM_INT, 0, 1, 0) == 1) {
    pD->General.ConnectMode = 2;
    APP_LogOut("Project setting GENERAL/ConnectIP = 1 is read as ConnectMode = 2 (TCP/IP)");
  }
  LoadState State;
  PROJECT_PRODUCTION& P = pD->Production;
  PROJECT_PERFORMANCE& Perf = pD->Performance;
  bool HasBlankSel = false, HasBlankChip = false;
  // The two blank-check keys are read only for their presence; their values were read by
  // _ReadKeys.
  _ReadNumber("PERFORMANCE", "PerfromBlankCheckPriorEraseSelectedSectors", FORM_HEX, 0, 1, 0, &HasBlankSel);
  _ReadNumber("PERFORMANCE", "PerfromBlankCheckPriorEraseChip", FORM_HEX, 0, 1, 0, &HasBlankChip);
  // A file lacking either key gets blank checks derived from EraseType, and EraseType 2 or 4 is
  // lowered by one: 4 becomes 3.
  if (!HasBlankSel || !HasBlankChip) {
    Perf.PerfromBlankCheckPriorEraseChip = 1;
    Perf.PerfromBlankCheckPriorEraseSelectedSectors = P.EraseType == 1 ? 0 : 1;
    if (P.EraseType == 2 || P.EraseType == 4) {
      APP_LogOutf("Project setting PRODUCTION/EraseType = %u is read as %u", P.EraseType, P.EraseType - 1);
      P.EraseType--;
    }
  }
  // Files from before VerifyType know verification only by the AutoPerforms keys. A file that
  // names VerifyType keeps it: recomputing it would change the project on every save. Verify by
  // CRC stays on in every file unless AutoPerformsVerifyCRC switches it off explicitly, so that a
  // production cycle never leaves a board unverified by a key that merely lost its value.
  uint32_t VerifyCRC = _ReadNumber("PRODUCTION", "AutoPerformsVerifyCRC", FORM_INT, 0, 1, 1);
  // Without VerifyType: AutoPerformsVerify = 1 gives VerifyType 2, any other value gives 1.
  if (!HasVerifyType) Perf.VerifyType = P.AutoPerformsVerify == 1 ? 2 : 1;
  // AutoPerformsVerify is forced back to 1 unless AutoPerformsVerifyCRC is 0 in the file.
  if (P.AutoPerformsVerify != 1 && VerifyCRC) {
    if (HasVerifyType)
      APP_LogOut("Project: verify stays on (AutoPerformsVerify = 0 switches it off only with "
                 "AutoPerformsVerifyCRC = 0)");
    P.AutoPerformsVerify = 1;
  }
  PROJECT_CPU& C = pD->CPU;
  // ChipName is read again here only to learn whether the file has it; the value is the same.
  bool HasChipName = SETFILE_ReadString("CPU", "ChipName", C.acChipName, sizeof(C.acChipName)) == 0;
  if (FileVersion < 2 && !HasChipName) {
    uint32_t HasInternalFlash = _ReadNumber("CPU", "HasInternalFlash", FORM_INT, 0, 1, 1);
    uint32_t Core = _ReadNumber("CPU", "Core", FORM_HEX, 0, kAny, 0);
    (void)HasInternalFlash; // the banks decide what is internal
    UTIL_strcpy(C.acChipName, _CoreName(Core), sizeof(C.acChipName));
  }
  // A renamed vendor marks the project modified, so the new name gets saved.
  if (_RenameVendor(C.acChipName, sizeof(C.acChipName), _Dev.pfFindDevice)) State.Modified = true;
  // An unknown device is reported but the load goes on with -1, so that the project can be mended.
  C.Device = -1;
  if (_Dev.pfFindDevice) {
    C.Device = _Dev.pfFindDevice(C.acChipName);
    if (C.Device < 0) {
      char ac[400];
      UTIL_sprintf(ac, sizeof(ac), "Project error: Unknown device specified (%s).", C.acChipName);
      APP_ErrorOut(ac);
    }
  }
  // The order is needed: the banks need the device, the work RAM check needs the device, and the
  // loader check needs the banks read.
  if (!_ReadBanks(pD.get(), FileVersion, AutoUpdate, &State)) return -1;
  if (AutoUpdate) _UpdateWorkRAM(pD.get(), &State);
  if (!_CheckLoaders(pD.get(), &State)) return -1;
  // Normalised last, after all the conversions that changed the records.
  _NormaliseAll(pD.get());
  // The project opens all the same, so that it can be mended; what production would refuse is
  // said now (the steps were named while they were read).
  char acProdFault[sizeof(_P.acProdFault)];
  // The fault is kept with the project, so production keeps refusing it until it is saved.
  _FindProductionFault(*pD, FileVersion, acProdFault, sizeof(acProdFault));
  _CheckRecords(*pD, acProdFault, _LoadPath(), PROJECT_CHECK_PRODUCTION, APP_WarnOut);
  {
    // Everything the load found is committed at once under the lock.
    Guard g;
    UTIL_strcpy(_P.acProdFault, acProdFault, sizeof(_P.acProdFault));
    std::memcpy(_P.aacReplacedLoader, State.aacReplacedLoader, sizeof(_P.aacReplacedLoader));
    _P.D = *pD;
    _P.IsOpen = true;
    const char* sPath = SETFILE_GetPath();
    UTIL_strcpy(_P.acPath, sPath ? sPath : "", sizeof(_P.acPath));
    _P.HasFileName = _P.acPath[0] != 0;
    // Only conversions make a loaded project modified.
    _P.ModCount = State.Modified ? 1 : 0;
    _P.FileVersion = FileVersion;
    _P.CurBank = -1;
  }
  _Notify();
  // The note and the overlap check come after the commit, since the overlap hook reads the open
  // project.
  if (State.BanksUpdated) {
    APP_MsgBox(
        "Please check the flash settings inside the project settings.\nOptions -> Project settings... (Alt + "
        "F7) -> Flash",
        "OK", nullptr, 0, APP_ICON_INFO, 0);
    // The overlap hook works on the banks just committed.
    if (_Dev.pfCheckOverlap) _Dev.pfCheckOverlap();
  }
  return 0;
}

void PROJECT_Write(void) {
  auto pD = std::make_unique<ProjectData>();
  {
    // The records are copied under the lock and written from the copy, so the lock is not held
    // during the write.
    Guard g;
    if (!_P.IsOpen) return;
    *pD = _P.D;
    // The document holds the production settings and the loaders now, as the records have them.
    _P.acProdFault[0] = 0;
    // Writing clears both file faults, because the document now holds the records' own settings
    // and loaders.
    std::memset(_P.aacReplacedLoader, 0, sizeof(_P.aacReplacedLoader));
  }
  // The document is rebuilt from nothing, so keys the records do not hold are dropped.
  SETFILE_Clear();
  SETFILE_WriteInt(nullptr, "AppVersion", PROJECT_APP_VERSION);
  SETFILE_WriteInt(nullptr, "FileVersion", PROJECT_FILE_VERSION);
  // Keys are written in _aKey's order, the order reading expects.
  for (const KeyDef& k : _aKey) {
    switch (k.Kind) {
    case SP_ATE_MODULES:
      SETFILE_WriteBytes(k.sSection, k.sKey, pD->General.aATEModuleSel, sizeof(pD->General.aATEModuleSel));
      break;
    case SP_JTAG_DEVICES:
      for (uint32_t i = 0; i < pD->TIF.NumDevices; i++) {
        char acKey[64];
        UTIL_sprintf(acKey, sizeof(acKey), "Device%u_Name", i);
        SETFILE_WriteString("JTAG", acKey, pD->TIF.aDevice[i].acName);
        UTIL_sprintf(acKey, sizeof(acKey), "Device%u_ID", i);
        SETFILE_WriteHex("JTAG", acKey, pD->TIF.aDevice[i].ID);
        UTIL_sprintf(acKey, sizeof(acKey), "Device%u_IRLen", i);
        SETFILE_WriteHex("JTAG", acKey, pD->TIF.aDevice[i].IRLen);
      }
      break;
    case SP_INIT_STEPS:
    case SP_EXIT_STEPS:
      _WriteSteps(*pD, k.Kind == SP_INIT_STEPS);
      break;
    // SP_IF_SET keys are left out at 0 or empty. Reading a missing key then gives the same value
    // back.
    case SP_IF_SET:
      if (k.KeyForm == FORM_STRING) {
        if (_StringField(pD.get(), k)[0]) SETFILE_WriteString(k.sSection, k.sKey, _StringField(pD.get(), k));
      } else if (_GetField(*pD, k)) {
        SETFILE_WriteInt(k.sSection, k.sKey, (int)_GetField(*pD, k));
      }
      break;
    default:
      if (k.KeyForm == FORM_STRING) {
        SETFILE_WriteString(k.sSection, k.sKey, _StringField(pD.get(), k));
      } else if (k.KeyForm == FORM_HEX) {
        SETFILE_WriteHex(k.sSection, k.sKey, _GetField(*pD, k));
      } else {
        SETFILE_WriteInt(k.sSection, k.sKey, (int)_GetField(*pD, k));
      }
      break;
    }
    // The FLASH sections follow ChipName in the file.
    if (std::strcmp(k.sKey, "ChipName") == 0) _WriteBanks(*pD);
  }
}

// Only IsOpen and the path are reset. The records stay in _P.D but are refused by every getter,
// and the fault checks test IsOpen first.
void PROJECT_Close(void) {
  {
    Guard g;
    _P.IsOpen = false;
    _P.HasFileName = false;
    _P.acPath[0] = 0;
    _P.ModCount = 0;
    _P.CurBank = -1;
  }
  _Notify();
}

// Changes the path only. The records and the modification count are not touched.
void PROJECT_SetPath(const char* sPath) {
  {
    Guard g;
    UTIL_strcpy(_P.acPath, sPath ? sPath : "", sizeof(_P.acPath));
    _P.HasFileName = _P.acPath[0] != 0;
  }
  _Notify();
}

// The notifier runs only when the project was modified before.
void PROJECT_SetUnmodified(void) {
  bool Changed;
  {
    Guard g;
    Changed = _P.ModCount != 0;
    _P.ModCount = 0;
  }
  if (Changed) _Notify();
}

/*********************************************************************
 * Records
 */
int PROJECT_GetGeneral(PROJECT_GENERAL* p) {
  // The record getters and setters all go through _Get and _Set; CPU, flash and production add
  // their own steps.
  return _Get(_P.D.General, p);
}
int PROJECT_SetGeneral(const PROJECT_GENERAL* p) {
  return _Set(&_P.D.General, p);
}
int PROJECT_GetTIF(PROJECT_TIF* p) {
  return _Get(_P.D.TIF, p);
}
int PROJECT_SetTIF(const PROJECT_TIF* p) {
  return _Set(&_P.D.TIF, p);
}
namespace {
// Values given for the current run. A negative field means no override, and overrides apply only
// while the command line is active.
PROJECT_RUN_OVERRIDES _RunOverrides;
} // namespace

// A null pointer clears all overrides.
void PROJECT_SetRunOverrides(const PROJECT_RUN_OVERRIDES* p) {
  _RunOverrides = p ? *p : PROJECT_RUN_OVERRIDES{};
}

// Kept here only so it can be handed out; nothing in this file calls these hooks.
PROJECT_SERIAL_HOOKS _SerialHooks;
void PROJECT_SetSerialHooks(const PROJECT_SERIAL_HOOKS* pHooks) {
  _SerialHooks = pHooks ? *pHooks : PROJECT_SERIAL_HOOKS{};
}
const PROJECT_SERIAL_HOOKS* PROJECT_GetSerialHooks(void) {
  return &_SerialHooks;
}

// Changes SNValue without raising ModCount: the project is notified but does not count as
// modified.
int PROJECT_SetNextSerialNumber(uint32_t Value) {
  {
    Guard g;
    if (!_P.IsOpen) return -1;
    if (_P.D.Production.SNValue == Value) return 0;
    _P.D.Production.SNValue = Value;
  }
  _Notify();
  return 0;
}

int PROJECT_GetCPU(PROJECT_CPU* p) {
  int r = _Get(_P.D.CPU, p);
  // ClockHz 0 means auto speed. A positive value sets the clock with auto speed off: 12000000
  // gives UseAutoSpeed 0 and ClockSpeed 12000000.
  if (r == 0 && p && _RunOverrides.ClockHz >= 0 && APP_IsCmdLineActive()) {
    p->UseAutoSpeed = _RunOverrides.ClockHz == 0;
    if (_RunOverrides.ClockHz) p->ClockSpeed = (uint32_t)_RunOverrides.ClockHz;
  }
  return r;
}
int PROJECT_SetCPU(const PROJECT_CPU* p) {
  // The stored clock fields replace the overridden ones before the set, so the override never
  // reaches the file.
  if (p && _RunOverrides.ClockHz >= 0 && APP_IsCmdLineActive()) {
    // What came from PROJECT_GetCPU carries the run's clock: the file keeps its own.
    PROJECT_CPU Kept = *p;
    Kept.UseAutoSpeed = _P.D.CPU.UseAutoSpeed;
    Kept.ClockSpeed = _P.D.CPU.ClockSpeed;
    return _Set(&_P.D.CPU, &Kept);
  }
  return _Set(&_P.D.CPU, p);
}
int PROJECT_GetFlash(PROJECT_FLASH* p) {
  int r = _Get(_P.D.Flash, p);
  // Even on failure the caller sees one bank in the zeroed record.
  if (r < 0 && p) p->NumBanks = 1;
  return r;
}
int PROJECT_SetFlash(const PROJECT_FLASH* p) {
  return _Set(&_P.D.Flash, p);
}
int PROJECT_GetProduction(PROJECT_PRODUCTION* p) {
  int r = _Get(_P.D.Production, p);
  // EraseType 0 turns automatic erase off. A positive value turns it on with that erase type.
  if (r == 0 && p && _RunOverrides.EraseType >= 0 && APP_IsCmdLineActive()) {
    p->AutoPerformsErase = _RunOverrides.EraseType != 0;
    if (_RunOverrides.EraseType) p->EraseType = (uint32_t)_RunOverrides.EraseType;
  }
  return r;
}
int PROJECT_SetProduction(const PROJECT_PRODUCTION* p) {
  // As with the CPU, the run's erase override is swapped for the stored values before the set.
  if (p && _RunOverrides.EraseType >= 0 && APP_IsCmdLineActive()) {
    // What came from PROJECT_GetProduction carries the run's erase type: the file keeps its own.
    PROJECT_PRODUCTION Kept = *p;
    Kept.AutoPerformsErase = _P.D.Production.AutoPerformsErase;
    Kept.EraseType = _P.D.Production.EraseType;
    return _Set(&_P.D.Production, &Kept);
  }
  return _Set(&_P.D.Production, p);
}
int PROJECT_GetPerformance(PROJECT_PERFORMANCE* p) {
  return _Get(_P.D.Performance, p);
}
int PROJECT_SetPerformance(const PROJECT_PERFORMANCE* p) {
  return _Set(&_P.D.Performance, p);
}
int PROJECT_GetRecords(PROJECT_RECORDS* p) {
  // Only the first getter's result decides. When the project is closed, every getter fails alike.
  int r = PROJECT_GetGeneral(&p->General);
  PROJECT_GetTIF(&p->TIF);
  PROJECT_GetCPU(&p->CPU);
  PROJECT_GetFlash(&p->Flash);
  PROJECT_GetProduction(&p->Production);
  PROJECT_GetPerformance(&p->Performance);
  return r < 0 ? -1 : 0;
}
int PROJECT_SetRecords(const PROJECT_RECORDS* p) {
  // Each record is set and notified on its own. The result reflects the first set only.
  int r = PROJECT_SetGeneral(&p->General);
  PROJECT_SetTIF(&p->TIF);
  PROJECT_SetCPU(&p->CPU);
  PROJECT_SetFlash(&p->Flash);
  PROJECT_SetProduction(&p->Production);
  PROJECT_SetPerformance(&p->Performance);
  return r < 0 ? -1 : 0;
}

/*********************************************************************
 * Convenience reads
 */
bool PROJECT_IsOpen(void) {
  Guard g;
  return _P.IsOpen;
}

// Returns the number of faults reported. A closed project has none.
int PROJECT_CheckSettings(int What) {
  auto pD = std::make_unique<ProjectData>();
  char acFault[sizeof(_P.acProdFault)], acPath[PROJECT_PATH_SIZE];
  {
    Guard g;
    // The records and the fault are copied under the lock; the check runs without it.
    if (!_P.IsOpen) return 0;
    *pD = _P.D;
    UTIL_strcpy(acFault, _P.acProdFault, sizeof(acFault));
  }
  // Called after the Guard above is released, since it takes the lock itself.
  PROJECT_GetPath(acPath, sizeof(acPath));
  return _CheckRecords(*pD, acFault, acPath, What, APP_ErrorOut);
}

// True when production settings are at fault or any bank's loader was replaced on opening. Both
// are cleared by PROJECT_Write.
bool PROJECT_HasFileFault(void) {
  Guard g;
  if (!_P.IsOpen) return false;
  bool Replaced = false;
  for (const auto& s : _P.aacReplacedLoader)
    Replaced = Replaced || s[0] != 0;
  return _P.acProdFault[0] != 0 || Replaced;
}

// Bank is an index into the records. An empty entry means the file's loader was kept.
bool PROJECT_GetReplacedLoader(int Bank, char* sDest, int DestSize) {
  Guard g;
  if (!_P.IsOpen || Bank < 0 || Bank >= PROJECT_MAX_BANKS || _P.aacReplacedLoader[Bank][0] == 0) return false;
  UTIL_strcpy(sDest, _P.aacReplacedLoader[Bank], DestSize);
  return true;
}

// PROJECT_NEW_NAME stands in for a closed project or one without a path.
void PROJECT_GetPath(char* sDest, int DestSize) {
  Guard g;
  UTIL_strcpy(sDest, (_P.IsOpen && _P.acPath[0]) ? _P.acPath : PROJECT_NEW_NAME, DestSize);
}

bool PROJECT_HasFileName(void) {
  Guard g;
  return _P.IsOpen && _P.HasFileName;
}

bool PROJECT_IsModified(void) {
  Guard g;
  return _P.IsOpen && _P.ModCount != 0;
}

// Unlike PROJECT_IsModified, this ignores IsOpen; Close has reset the count to 0.
int PROJECT_GetModCount(void) {
  Guard g;
  return _P.ModCount;
}

int PROJECT_GetFileVersion(void) {
  Guard g;
  return _P.FileVersion;
}

// 0 when no project is open.
int PROJECT_GetNumBanks(void) {
  Guard g;
  return _P.IsOpen ? (int)_P.D.Flash.NumBanks : 0;
}

// 0 for a closed project or an index out of range.
uint32_t PROJECT_GetBankBaseAddr(int Bank) {
  Guard g;
  if (!_P.IsOpen || Bank < 0 || Bank >= (int)_P.D.Flash.NumBanks) return 0;
  return _P.D.Flash.aBank[Bank].BaseAddr;
}

void PROJECT_GetBankLoader(int Bank, char* sDest, int DestSize) {
  Guard g;
  if (!_P.IsOpen || Bank < 0 || Bank >= (int)_P.D.Flash.NumBanks) {
    UTIL_strcpy(sDest, "", DestSize);
    return;
  }
  UTIL_strcpy(sDest, _P.D.Flash.aBank[Bank].acLoaderName, DestSize);
}

int PROJECT_GetCurBank(void) {
  Guard g;
  return _P.CurBank;
}

// The bank is stored without any range check.
void PROJECT_SetCurBank(int Bank) {
  Guard g;
  _P.CurBank = Bank;
}

bool PROJECT_IsSectorSelected(int Bank, uint32_t Sector) {
  Guard g;
  if (!_P.IsOpen || Bank < 0 || Bank >= (int)_P.D.Flash.NumBanks) return false;
  const PROJECT_BANK& b = _P.D.Flash.aBank[Bank];
  // A bank without layout counts every sector as selected.
  if (!b.HasLayout) return true;
  // Start and end mode compares inclusively, so sector 5 is selected for the range 5 ... 5.
  if (b.BankSelMode == 0) return b.StartSector <= Sector && Sector <= b.EndSector;
  return Sector < PROJECT_MAX_SECTORS && UTIL_TestBit(b.abSectorSel, (int)Sector);
}

// The size is capped at the device's RAM (1 MiB when unknown), then rounded down to a step size.
// Example: 0x5000 bytes with a 64 KiB device gives 16 KiB.
uint32_t PROJECT_RoundRAMSize(uint32_t RAMSize, uint32_t DeviceRAMSize) {
  const uint32_t kMaxRAM = 1024 * 1024;
  uint32_t Limit = (DeviceRAMSize == 0 || DeviceRAMSize > kMaxRAM) ? kMaxRAM : DeviceRAMSize;
  if (RAMSize > Limit) RAMSize = Limit;
  // The device size rounded down to whole KiB is accepted as it is. A device of 20480 bytes keeps
  // 20480, though that is no step.
  uint32_t DeviceRounded = DeviceRAMSize / 1024 * 1024;
  if (DeviceRounded < 1024) DeviceRounded = 1024;
  if (RAMSize == DeviceRounded) return RAMSize;
  static const uint16_t aStepKB[] = {1024, 768, 512, 384, 256, 192, 128, 96, 64, 48,
                                     32,   24,  16,  12,  8,   6,   4,   2,  1};
  for (uint16_t KB : aStepKB) {
    if ((uint32_t)KB * 1024 <= RAMSize) return (uint32_t)KB * 1024;
  }
  // Sizes under 1 KiB, including 0, become 1024.
  return 1024;
}

void PROJECT_FormatVersion(char* sDest, int DestSize, int Version) {
  APP_FormatLibraryVersion(sDest, DestSize, Version);
}

/*********************************************************************
 * Data file
 */
namespace {

// The project's directory with trailing '/', or "" for a project without a file name.
void _ProjectDir(char* sDest, int DestSize) {
  // Callers hold the lock. The directory exists only for a project with a file name.
  sDest[0] = 0;
  if (_P.HasFileName) SYS_PATH_GetDir(sDest, DestSize, _P.acPath);
}

// The text file next to the project: directory, name as SYS_PATH_GetName gives it, suffix and
// ".txt". Without a file name it is PROJECT_NEW_NAME with the suffix and ".txt".
void _WithExtension(char* sDest, int DestSize, const char* sSuffix) {
  Guard g;
  char acDir[PROJECT_PATH_SIZE] = "", acName[PROJECT_PATH_SIZE] = PROJECT_NEW_NAME;
  if (_P.IsOpen && _P.HasFileName) {
    SYS_PATH_GetDir(acDir, sizeof(acDir), _P.acPath);
    SYS_PATH_GetName(acName, sizeof(acName), _P.acPath);
  }
  UTIL_sprintf(sDest, DestSize, "%s%s%s.txt", acDir, acName, sSuffix);
}

} // namespace

int PROJECT_SetDataFile(const char* sPath, uint32_t StartAddr) {
  if (sPath == nullptr) return -1;
  // The length is checked on the whole path before the project directory is stripped, so a long
  // path inside the directory is refused too.
  if (std::strlen(sPath) >= sizeof(PROJECT_GENERAL::acCurrentFile)) {
    APP_ErrorOut("Too large file name.");
    return -1;
  }
  bool Changed = false;
  {
    Guard g;
    if (!_P.IsOpen) {
      APP_ErrorOut("No project file opened.");
      return -1;
    }
    char acDir[PROJECT_PATH_SIZE];
    _ProjectDir(acDir, sizeof(acDir));
    size_t n = std::strlen(acDir);
    // A path inside the project directory is stored relative: with the directory "/w/",
    // "/w/fw.hex" is stored as "fw.hex".
    const char* sStored = (n && std::strncmp(sPath, acDir, n) == 0) ? sPath + n : sPath;
    PROJECT_GENERAL& G = _P.D.General;
    if (G.DataFileSAddr != StartAddr) {
      G.DataFileSAddr = StartAddr;
      Changed = true;
    }
    if (std::strcmp(G.acCurrentFile, sStored) != 0) {
      // The buffer is zeroed before the copy, so the record's bytes past the text stay zero.
      std::memset(G.acCurrentFile, 0, sizeof(G.acCurrentFile));
      UTIL_strcpy(G.acCurrentFile, sStored, sizeof(G.acCurrentFile));
      Changed = true;
    }
    if (Changed) _P.ModCount++;
  }
  if (Changed) _Notify();
  // Returns 1 after a change and 0 when the same file and address were set again.
  return Changed ? 1 : 0;
}

// sPath is emptied before the open check, so a caller always gets a text.
int PROJECT_GetDataFile(char* sPath, int PathSize, uint32_t* pStartAddr) {
  Guard g;
  sPath[0] = 0;
  if (!_P.IsOpen) return -1;
  if (pStartAddr) *pStartAddr = _P.D.General.DataFileSAddr;
  if (_P.D.General.acCurrentFile[0] == 0) return 0;
  char acFile[PROJECT_PATH_SIZE];
  UTIL_strcpy(acFile, _P.D.General.acCurrentFile, sizeof(acFile));
  SYS_PATH_ToNative(acFile);
  char acDir[PROJECT_PATH_SIZE];
  _ProjectDir(acDir, sizeof(acDir));
  // A stored absolute path, or a project without a directory, is returned as stored. A relative
  // one is resolved against the project's directory.
  if (SYS_PATH_IsAbsolute(acFile) || acDir[0] == 0) {
    UTIL_strcpy(sPath, acFile, PathSize);
  } else {
    SYS_PATH_Resolve(sPath, PathSize, acDir, acFile);
  }
  return 0;
}

// The serial and serial-list files share the project's name, with their suffixes and ".txt".
void PROJECT_GetSerialFileName(char* sDest, int DestSize) {
  _WithExtension(sDest, DestSize, "_Serial");
}
void PROJECT_GetSNListFileName(char* sDest, int DestSize) {
  _WithExtension(sDest, DestSize, "_SNList");
}
