/*
 * The target connection and the init and exit sequences against the simulated probe: a
 * project for the simulated AT32F425 (or a core-only device), a simulator configuration of the
 * test's own, the log in a file of the test and the status fields recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/MAIN.h"
#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE_Test.h"
#include "project/PROJECT.h"
#include "project/STEPS.h"
#include "sys/SYS.h"
#include "ops/TARGET.h"
#include "ops/TARGET_Clock_Test.h"
#include "ops/TARGET_Info.h"
#include "ops/TARGET_Steps.h"
#include "tests/NullGUI.h"
#include "tests/SimProject.h"
#include "tests/TestFiles.h"

namespace {

// Test GUI that keeps the log with escape sequences stripped, the four status fields, the window
// title and a copy of every project information record. The constructor registers this object as
// the project information sink, and the destructor clears it.
class StatusGUI : public NullGUI {
public:
  // Status fields by index. The tests read 0 as the status text, 1 as the connection state, 2 as
  // the core ID and 3 as the speed.
  std::string aField[4];
  std::mutex Lock; // the voltage monitor logs from its own thread
  std::string Log; // every log line, without colour
  // Escapes are stripped into a local buffer before the lock is taken, so the lock is held only
  // for the append.
  void AppendLog(const char* sLine) override {
    char ac[2048];
    APP_StripEscapes(ac, sizeof(ac), sLine);
    std::lock_guard<std::mutex> g(Lock);
    Log += ac;
  }
  // An index outside 0..3 is dropped, so aField is never written out of range.
  void SetStatusField(int Index, const char* sText) override {
    if (Index >= 0 && Index < 4) aField[Index] = sText;
  }
  // Filled by the sink lambda in the constructor, which casts the context back to this object and
  // copies the record. One entry is added per refresh, so tests count refreshes by the size.
  std::vector<ProjectInfoRecord> Infos; // every project information refresh
  std::string Title;
  // Passes this as the sink context. A captureless lambda is needed because the sink is a plain
  // function taking a void* context.
  StatusGUI() {
    TARGET_SetProjectInfoSink(
        [](void* p, const ProjectInfoRecord* pInfo) { static_cast<StatusGUI*>(p)->Infos.push_back(*pInfo); },
        this);
  }
  // Passing nulls means no later refresh is delivered to a destroyed GUI.
  ~StatusGUI() override { TARGET_SetProjectInfoSink(nullptr, nullptr); }
  void SetTitleText(const char* sText) override { Title = sText; }
};

// One sequence step as a test writes it. The action name is resolved by SetSteps, and the two
// values are copied unchanged.
struct Step {
  const char* sAction;
  uint32_t Value0;
  uint32_t Value1;
};

// Fixture on the simulated project with a StatusGUI as Gui. Its helpers read a project section,
// change it and write it back.
class TargetTest : public SimProjectTest<StatusGUI> {
protected:
  // Skips the rest when the base setup failed fatally. Otherwise it zeroes the step variable, so
  // Var steps start from 0 in every test.
  void SetUp() override {
    SimProjectTest::SetUp();
    if (HasFatalFailure()) return;
    TARGET_SetStepVariable(0);
  }
  // Takes a plain function pointer, so edits cannot capture locals. The tests pass per-case values
  // through static variables for this reason.
  void EditCPU(void (*pfEdit)(PROJECT_CPU*)) {
    PROJECT_CPU C;
    PROJECT_GetCPU(&C);
    pfEdit(&C);
    PROJECT_SetCPU(&C);
  }
  // Overwrites the init or exit steps from index 0 and sets the count to the number given, so
  // older steps past that count are no longer run. An action name that STEPS_FindAction does not
  // know fails the test and returns before the project is written.
  void SetSteps(bool Init, const std::vector<Step>& aStep) {
    PROJECT_CPU C;
    PROJECT_GetCPU(&C);
    PROJECT_STEP* p = Init ? C.aInitStep : C.aExitStep;
    for (size_t i = 0; i < aStep.size(); i++) {
      int a = STEPS_FindAction(aStep[i].sAction);
      ASSERT_GE(a, 0) << aStep[i].sAction;
      // The action index and both values, with an empty text field.
      p[i] = PROJECT_STEP{(uint32_t)a, aStep[i].Value0, aStep[i].Value1, ""};
    }
    (Init ? C.NumInitSteps : C.NumExitSteps) = (uint32_t)aStep.size();
    PROJECT_SetCPU(&C);
  }
  // Same read, edit and write pattern for the target interface settings.
  void SetTIF(void (*pfEdit)(PROJECT_TIF*)) {
    PROJECT_TIF T;
    PROJECT_GetTIF(&T);
    pfEdit(&T);
    PROJECT_SetTIF(&T);
  }
  // Returns a copy taken under the lock, because the voltage monitor thread may append while the
  // test reads.
  std::string Log() {
    std::lock_guard<std::mutex> g(Gui.Lock);
    return Gui.Log;
  }
  bool LogHas(const std::string& s) { return Log().find(s) != std::string::npos; }
  // Counts overlapping matches too, because each search resumes one character past the last match
  // start. For example, "aa" in "aaa" counts 2.
  size_t Count(const std::string& s) {
    std::string L = Log();
    size_t n = 0;
    for (size_t p = L.find(s); p != std::string::npos; p = L.find(s, p + 1))
      n++;
    return n;
  }
};

} // namespace

// Default probe: the expected log lines, the status fields and the 8 MHz clock. A second connect
// while connected must return 0 and log nothing. The disconnect must close the probe and empty
// fields 2 and 3.
TEST_F(TargetTest, ConnectsAndDisconnectsOnTheDefaultProbe) {
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_TRUE(TARGET_IsConnected());
  EXPECT_TRUE(XRELAYARM_IsOpen());
  for (const char* s : {"Connecting ...", "Probe/ Programmer S/N: 123456", "VTarget = 3.300V",
                        "Target interface speed: 4000 kHz (Fixed)", "Executing init sequence ...",
                        "Initialized successfully", "CPU clock frequency: 8000 kHz (Measured: 8000 kHz)",
                        "Found 1 JTAG device. Core ID: 0x2BA01477 (", "Connected successfully"}) {
    EXPECT_TRUE(LogHas(s)) << s << "\n" << Log();
  }
  EXPECT_EQ(Gui.aField[0], "Ready");
  EXPECT_EQ(Gui.aField[1], "Connected");
  EXPECT_EQ(Gui.aField[2], "Core Id: 0x2BA01477");
  EXPECT_EQ(Gui.aField[3], "Speed: 4000 kHz");
  EXPECT_EQ(TARGET_GetCPUClock(), 8000000u);

  // Connecting again changes nothing and succeeds.
  size_t Before = Log().size();
  EXPECT_EQ(TARGET_Connect(), 0);
  EXPECT_EQ(Log().size(), Before);

  TARGET_Disconnect();
  EXPECT_FALSE(TARGET_IsConnected());
  EXPECT_FALSE(XRELAYARM_IsOpen());
  EXPECT_TRUE(LogHas("Disconnected")) << Log();
  EXPECT_EQ(Gui.aField[1], "Not connected");
  EXPECT_EQ(Gui.aField[2], "");
  EXPECT_EQ(Gui.aField[3], "");
}

// The main window follows the connection: its project information and its menu state are
// refreshed after every connect, failed or not, and every disconnect.
TEST_F(TargetTest, ConnectAndDisconnectRefreshTheProjectInformationAndTheMenus) {
  // Static so that the captureless lambda in Hooks can reach it. It is reset here because a static
  // keeps its value from an earlier run in the same process.
  static int s_MenuUpdates;
  s_MenuUpdates = 0;
  // Only the fifth hook is set; it counts menu updates.
  static const TARGET_HOOKS Hooks = {nullptr, nullptr, nullptr, nullptr, [] { s_MenuUpdates++; }};
  TARGET_SetHooks(&Hooks);
  // One internal bank at 0x08000000 with the loader "Default". The record must then report that
  // base and a size of 64 KB from the device.
  PROJECT_FLASH F;
  PROJECT_GetFlash(&F);
  F.NumBanks = 1;
  F.aBank[0].IsInternal = 1;
  F.aBank[0].BaseAddr = 0x08000000;
  std::snprintf(F.aBank[0].acLoaderName, sizeof(F.aBank[0].acLoaderName), "Default");
  PROJECT_SetFlash(&F);
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  ASSERT_EQ(Gui.Infos.size(), 1u);
  const ProjectInfoRecord& r = Gui.Infos[0];
  EXPECT_TRUE(r.ProjectOpen);
  EXPECT_STREQ(r.acProjectName, "p");
  EXPECT_NE(std::string(r.acDevice).find("AT32F425C8T7"), std::string::npos) << r.acDevice;
  EXPECT_STRNE(r.acCoreName, "");
  ASSERT_GE(r.NumBanks, 1);
  EXPECT_EQ(r.aBank[0].BaseAddr, 0x08000000u);
  EXPECT_EQ(r.aBank[0].Size, 64u * 1024u);
  EXPECT_EQ(s_MenuUpdates, 1);

  TARGET_Disconnect();
  EXPECT_EQ(Gui.Infos.size(), 2u);
  EXPECT_EQ(s_MenuUpdates, 2);

  // Writes 0x1235 and then verifies 0x1234, so the init sequence fails and the connect returns 1.
  // A third record and a third menu update must still follow.
  SetSteps(true, {{"Write 16bit", 0x20000000, 0x1235}, {"Verify 16bit", 0x20000000, 0x1234}});
  EXPECT_EQ(TARGET_Connect(), 1);
  EXPECT_EQ(Gui.Infos.size(), 3u);
  EXPECT_EQ(s_MenuUpdates, 3);
}

// Without a project there is nothing to stay connected to: the title update after the project
// has closed disconnects, without asking the closed project for anything.
TEST_F(TargetTest, TheTitleWithoutAProjectDisconnectsTheTarget) {
  // Reports a fixed path, unmodified, and whether a project is open. After PROJECT_Close it
  // returns false, which the title update treats as having no project.
  APP_SetTitleSource([](char* sPath, int PathSize, bool* pModified) {
    std::snprintf(sPath, (size_t)PathSize, "%s", "/x/p.tforge");
    *pModified = false;
    return PROJECT_IsOpen();
  });
  // The handler APP_UpdateTitle calls once the title source reports no project.
  APP_SetDisconnectHandler(TARGET_Disconnect);
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  APP_UpdateTitle();
  EXPECT_TRUE(TARGET_IsConnected());
  EXPECT_NE(Gui.Title.find(" - [/x/p.tforge]"), std::string::npos) << Gui.Title;

  // Closing the project must make the next title update disconnect, with no ERROR in the log. The
  // title must then be just the full product name.
  PROJECT_Close();
  APP_UpdateTitle();
  EXPECT_FALSE(TARGET_IsConnected());
  EXPECT_FALSE(XRELAYARM_IsOpen());
  EXPECT_TRUE(LogHas("Disconnected")) << Log();
  EXPECT_FALSE(LogHas("ERROR")) << Log();
  char acName[128];
  APP_GetFullProductName(acName, sizeof(acName));
  EXPECT_EQ(Gui.Title, acName);
}

// Connect mode 1 with serial number 999, which the simulated probe does not have (its number is
// 123456). The connect must return 1, leave the probe closed and put the two-line text in field 0.
TEST_F(TargetTest, AProbeThatIsNotThereFailsAndLeavesNothingOpen) {
  PROJECT_GENERAL G;
  PROJECT_GetGeneral(&G);
  G.ConnectMode = 1;
  G.USBSerialNo = 999;
  PROJECT_SetGeneral(&G);
  EXPECT_EQ(TARGET_Connect(), 1);
  EXPECT_FALSE(TARGET_IsConnected());
  EXPECT_FALSE(XRELAYARM_IsOpen());
  EXPECT_TRUE(LogHas("Probe/ Programmer with SN 999 not found.")) << Log();
  EXPECT_TRUE(LogHas("Could not establish a connection to the X-Relay.")) << Log();
  EXPECT_TRUE(LogHas("Connect failed")) << Log();
  EXPECT_EQ(Gui.aField[0], "Failed to connect.\nCould not establish a connection to the X-Relay.");
}

// Each case compares the found ID with the expected one under the mask. Second row: 0x1BA01477 &
// 0x0FFFFFFF = 0x0BA01477, which equals 0x2BA01477 & 0x0FFFFFFF, so it passes. Third row:
// 0x0BA01477 differs from 0x0BA02477, which only warns and still returns 0. The last row must fail
// with "Invalid core ID" and without the warning.
TEST_F(TargetTest, CoreIdCheck) {
  struct Case {
    const char* sSimId;
    uint32_t Expected, Mask;
    int Result;        // of TARGET_Connect
    const char* sText; // expected in the log, or null
    bool Warns;
  } aCase[] = {
      {"0x2BA01477", 0x2BA01477, 0xFFFFFFFF, 0, nullptr, false},
      {"0x1BA01477", 0x2BA01477, 0x0FFFFFFF, 0, nullptr, false}, // differs outside the mask
      {"0x2BA01477", 0x2BA02477, 0x0FFFFFFF, 0,
       "Unexpected core ID. (Found: 0x2BA01477, Expected: 0x2BA02477, Mask: 0x0FFFFFFF)", true},
      {"0x2BA01476", 0x2BA01477, 0xFFFFFFFF, 1, "Invalid core ID. (0x2BA01476)", false},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sSimId);
    // Rewrites the simulator configuration so that the probe reports this case's core ID.
    Configure(std::string("CoreId = ") + c.sSimId);
    // Static so that the captureless lambda passed to EditCPU can read this case's values.
    static uint32_t s_Expected, s_Mask;
    s_Expected = c.Expected;
    s_Mask = c.Mask;
    EditCPU([](PROJECT_CPU* p) {
      p->CheckCoreID = 1;
      p->CoreID = s_Expected;
      p->CoreIDMask = s_Mask;
    });
    Gui.Log.clear();
    EXPECT_EQ(TARGET_Connect(), c.Result) << Log();
    if (c.sText) {
      EXPECT_TRUE(LogHas(c.sText)) << Log();
    }
    EXPECT_EQ(LogHas("Unexpected core ID."), c.Warns) << Log();
    // A refused ID must give the two-line failure text and close the probe again.
    if (c.Result) {
      EXPECT_TRUE(LogHas("Failed to connect.\nFailed to verify core Id.")) << Log();
      EXPECT_FALSE(XRELAYARM_IsOpen());
    }
    // Each case needs its own connect, since a connect while connected returns at once without
    // logging anything.
    TARGET_Disconnect();
  }
}

// The replaced ID entry reports one device with an all-zero ID data block. Even with the check
// enabled and a full mask, the connect must pass with no core ID message and log an ID of
// 0x00000000.
TEST_F(TargetTest, CoreIdZeroPasses) {
  // The unary + turns the lambda into a function pointer, which can then be cast to void*.
  PROBE_SetEntry("XRELAYARM_GetIdData", reinterpret_cast<void*>(+[](XRELAYARM_ID_DATA* p) {
                   *p = XRELAYARM_ID_DATA{};
                   p->NumDevices = 1;
                   return 0;
                 }));
  EditCPU([](PROJECT_CPU* p) {
    p->CheckCoreID = 1;
    p->CoreID = 0x2BA01477;
    p->CoreIDMask = 0xFFFFFFFF;
  });
  EXPECT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_FALSE(LogHas("core ID")) << Log();
  EXPECT_TRUE(LogHas("Found 1 JTAG device. Core ID: 0x00000000")) << Log();
}

namespace {
// The value the replaced measure entry returns; each case sets it first.
int s_MeasuredHz;
// Ignores both arguments and returns the clock the current case wants measured.
int _FakeMeasure(uint32_t, int) {
  return s_MeasuredHz;
}
} // namespace

// Selected clock 48 MHz. A measured 38 or 53 MHz must warn, while 40 and 52 MHz must not. In every
// case the connect succeeds and the clock in use stays the selected one.
TEST_F(TargetTest, ClockWindowAroundTheSelectedClock) {
  struct Case {
    int MeasuredMHz;
    const char* sWarning;
  } aCase[] = {
      {38, "Measured CPU clock frequency is lower than selected. (Measured: 38000 kHz, Selected: 48000 kHz)"},
      {40, nullptr},
      {52, nullptr},
      {53,
       "Measured CPU clock frequency is higher than selected. (Measured: 53000 kHz, Selected: 48000 kHz)"},
  };
  EditCPU([](PROJECT_CPU* p) { p->ClockSpeed = 48000000; });
  PROBE_SetEntry("XRELAYARM_MeasureCPUSpeed", reinterpret_cast<void*>(_FakeMeasure));
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.MeasuredMHz);
    // Converted to Hz, for example 38 becomes 38000000.
    s_MeasuredHz = c.MeasuredMHz * 1000000;
    Gui.Log.clear();
    EXPECT_EQ(TARGET_Connect(), 0) << Log();
    EXPECT_EQ(LogHas("Measured CPU clock frequency is"), c.sWarning != nullptr) << Log();
    if (c.sWarning) {
      EXPECT_TRUE(LogHas(c.sWarning)) << Log();
    }
    EXPECT_TRUE(
        LogHas("CPU clock frequency: 48000 kHz (Measured: " + std::to_string(c.MeasuredMHz * 1000) + " kHz)"))
        << Log();
    EXPECT_EQ(TARGET_GetCPUClock(), 48000000u);
    TARGET_Disconnect();
  }
}

// The init sequence runs the core from the PLL (HICK / 2 times 12 = 48 MHz) before the clock is
// measured, so the measurement and the check against the selected clock see the new clock.
TEST_F(TargetTest, AnInitSequenceThatSwitchesThePllChangesTheMeasuredClock) {
  // Each case gives a selected clock against the 48 MHz PLL. A selected 48 MHz matches. A selected
  // 8 MHz must warn higher and 72 MHz must warn lower. In auto mode the selected 8 MHz is ignored
  // and the measured 48 MHz is used.
  struct Case {
    uint32_t SelectedHz;
    bool Auto;
    const char* sClockLine;
    const char* sWarning;
  } aCase[] = {
      {48000000, false, "CPU clock frequency: 48000 kHz (Measured: 48000 kHz)", nullptr},
      {8000000, false, "CPU clock frequency: 8000 kHz (Measured: 48000 kHz)",
       "Measured CPU clock frequency is higher than selected. (Measured: 48000 kHz, Selected: 8000 kHz)"},
      {72000000, false, "CPU clock frequency: 72000 kHz (Measured: 48000 kHz)",
       "Measured CPU clock frequency is lower than selected. (Measured: 48000 kHz, Selected: 72000 kHz)"},
      {8000000, true, "CPU clock frequency: 48000 kHz (Auto detected)", nullptr},
  };
  const uint32_t kCtrl = 0x40021000, kCfg = 0x40021004;
  // The value 10 in the field starting at bit 18, 0x00280000. The final step also writes 2 into
  // bits 1..0.
  const uint32_t kMult12 = 10u << 18; // PLL source HICK / 2
  SetSteps(true, {{"Reset", 0, 0},
                  {"Write 32bit", kCfg, kMult12},
                  {"Write 32bit", kCtrl, 0x01000001},   // HICK and PLL on
                  {"Write 32bit", kCfg, kMult12 | 2}}); // system clock from the PLL
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sClockLine);
    // Both lambdas are turned into function pointers with +, so the two sides of the ternary have
    // one type. Two distinct closure types would not combine.
    EditCPU(c.Auto ? +[](PROJECT_CPU* p) { p->UseAutoSpeed = 1; }
                   : +[](PROJECT_CPU* p) { p->UseAutoSpeed = 0; });
    PROJECT_CPU C;
    PROJECT_GetCPU(&C);
    C.ClockSpeed = c.SelectedHz;
    PROJECT_SetCPU(&C);
    Gui.Log.clear();
    ASSERT_EQ(TARGET_Connect(), 0) << Log();
    EXPECT_TRUE(LogHas(c.sClockLine)) << Log();
    EXPECT_EQ(LogHas("Measured CPU clock frequency is"), c.sWarning != nullptr) << Log();
    if (c.sWarning) {
      EXPECT_TRUE(LogHas(c.sWarning)) << Log();
    }
    // Auto mode takes the measured clock; otherwise the selected clock is used even when the
    // measurement differs.
    EXPECT_EQ(TARGET_GetCPUClock(), c.Auto ? 48000000u : c.SelectedHz);
    uint32_t v = 0;
    uint8_t Status = 1;
    ASSERT_GE(XRELAYARM_ReadMemU32(kCfg, 1, &v, &Status), 0);
    // Bits 3..2 of the configuration register must read 2, the value the last step wrote into bits
    // 1..0.
    EXPECT_EQ((v >> 2) & 3u, 2u) << "the PLL runs the core";
    TARGET_Disconnect();
  }
}

// The host's time for a measurement on the simulated chip: its virtual time, which passes while
// the probe reads memory (the core runs along).
TARGET_CLOCK_TIMER VirtualTimer() {
  auto Now = [] { return (double)XRELAYARM_SIM_GetVirtualTimeUs() / 1e6; };
  return {Now, [Now](double Seconds) {
            uint32_t v = 0;
            for (double End = Now() + Seconds; Now() < End;)
              XRELAYARM_ReadMemU32(0x20000000, 1, &v, nullptr);
          }};
}

// A probe that cannot measure the clock (a debug server) is no refusal of the automatic clock:
// the device's clock where the database or its pack gives one (none for the AT32F425), else the
// project's, else the clock measured on the target with its cycle counter, else none; the log
// says which.
TEST_F(TargetTest, AutoClockThatCannotBeMeasuredTakesTheProjectsOrTheTargetsOrNone) {
  // With MeasureClock = 0 the probe cannot measure. With a project clock of 48 MHz, that clock is
  // taken. With 0 and word-aligned RAM, the cycle counter gives 8 MHz. With RAM at 0x20000002 the
  // clock is unknown, and the alignment message must appear in that case only.
  Configure("MeasureClock = 0");
  const TARGET_CLOCK_TIMER Timer = VirtualTimer();
  TARGET_SetClockTimer(&Timer);
  struct Case {
    uint32_t ClockSpeed;
    uint32_t RAMAddr;
    const char* sLine;
    uint32_t Hz;
  } aCase[] = {
      {48000000, 0x20000000,
       "CPU clock frequency: 48000 kHz (the project's, not measured: the probe cannot measure it)", 48000000},
      {0, 0x20000000, "CPU clock frequency: 8000 kHz (measured on the target with its cycle counter)",
       8000000},
      {0, 0x20000002, "CPU clock frequency: unknown (the probe cannot measure it, the device names none", 0},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sLine);
    PROJECT_CPU C;
    PROJECT_GetCPU(&C);
    C.UseAutoSpeed = 1;
    C.ClockSpeed = c.ClockSpeed;
    C.RAMAddr = c.RAMAddr;
    PROJECT_SetCPU(&C);
    Gui.Log.clear();
    EXPECT_EQ(TARGET_Connect(), 0) << Log();
    EXPECT_TRUE(LogHas(c.sLine)) << Log();
    EXPECT_EQ(LogHas("The CPU clock cannot be measured on the target: the work RAM is not word aligned"),
              c.Hz == 0)
        << Log();
    // None of these paths may fall back to the automatic detection message.
    EXPECT_FALSE(LogHas("Auto detection of CPU clock frequency")) << Log();
    EXPECT_EQ(TARGET_GetCPUClock(), c.Hz);
    TARGET_Disconnect();
  }
  // a probe that fails during the measurement fails the connect: the target may not be as it was
  PROJECT_CPU C;
  PROJECT_GetCPU(&C);
  C.RAMAddr = 0x20000000;
  PROJECT_SetCPU(&C);
  // The first GoIntDis call fails, so the measurement on the target fails. The connect must then
  // fail rather than report the clock as unknown.
  ASSERT_EQ(PROBE_FailNthCall("XRELAYARM_GoIntDis", 1), 0);
  Gui.Log.clear();
  EXPECT_NE(TARGET_Connect(), 0) << Log();
  EXPECT_TRUE(LogHas("Failed to measure CPU clock frequency on the target")) << Log();
  EXPECT_TRUE(LogHas("Could not determine CPU clock frequency")) << Log();
  EXPECT_FALSE(LogHas("CPU clock frequency: unknown")) << Log();
  // The entries and the clock timer are reset so later tests start with neither.
  PROBE_ResetEntries();
  TARGET_SetClockTimer(nullptr);
}

// The measurement on the target counts the cycles of the clock the core runs from (here the PLL
// that the init sequence switched on) and leaves the RAM word, the registers and the debug
// registers it used as it found them.
TEST_F(TargetTest, TheClockMeasuredOnTheTargetLeavesTheTargetAsItWas) {
  // Same PLL init sequence. The test snapshots the RAM word, the Cortex-M DEMCR and DWT control
  // registers, and PC, xPSR and PRIMASK. After measuring, it compares them all.
  Configure("MeasureClock = 0");
  const uint32_t kCtrl = 0x40021000, kCfg = 0x40021004, kMult12 = 10u << 18;
  SetSteps(true, {{"Reset", 0, 0},
                  {"Write 32bit", kCfg, kMult12},
                  {"Write 32bit", kCtrl, 0x01000001},
                  {"Write 32bit", kCfg, kMult12 | 2}});
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  const uint32_t kRam = 0x20000100, aWatched[] = {kRam, 0xE000EDFC, 0xE0001000};
  ASSERT_EQ(XRELAYARM_WriteU32(kRam, 0x12345678), 0);
  uint32_t aBefore[3] = {}, aAfter[3] = {}, v = 0;
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(XRELAYARM_ReadMemU32(aWatched[i], 1, &aBefore[i], nullptr), 1);
  const uint32_t aReg[] = {XRELAYARM_CM_REG_PC, XRELAYARM_CM_REG_XPSR, XRELAYARM_CM_REG_PRIMASK};
  uint32_t aRegBefore[3] = {};
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(XRELAYARM_ReadReg(aReg[i], &aRegBefore[i]), 0);

  uint32_t Hz = 0;
  const char* sWhy = "";
  // Returns 1 on success with Hz within 1% of 48 MHz; sWhy carries the reason otherwise.
  ASSERT_EQ(TARGET_MeasureClockOnTarget(kRam, VirtualTimer(), &Hz, &sWhy), 1) << sWhy;
  EXPECT_NEAR((double)Hz, 48e6, 48e6 * 0.01);

  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(XRELAYARM_ReadMemU32(aWatched[i], 1, &aAfter[i], nullptr), 1);
    EXPECT_EQ(aAfter[i], aBefore[i]) << std::hex << aWatched[i];
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(XRELAYARM_ReadReg(aReg[i], &v), 0);
    EXPECT_EQ(v, aRegBefore[i]) << "register " << aReg[i];
  }
  // The measurement leaves a halted core halted.
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  // a core without the counter: its registers fail, say it has none, or do not take the enable
  struct NoCounter {
    const char* sName;
    int (*pfRead)(uint32_t, uint32_t, uint32_t*, uint8_t*);
  } aNoCounter[] = {
      {"registers that fail",
       [](uint32_t, uint32_t, uint32_t*, uint8_t* pStatus) { return *pStatus = 1, -1; }},
      {"NOCYCCNT set", [](uint32_t, uint32_t, uint32_t* pData,
                          uint8_t* pStatus) { return *pData = 1u << 25, *pStatus = 0, 1; }},
      {"read as zero, writes ignored",
       [](uint32_t, uint32_t, uint32_t* pData, uint8_t* pStatus) { return *pData = 0, *pStatus = 0, 1; }},
  };
  for (const NoCounter& c : aNoCounter) {
    SCOPED_TRACE(c.sName);
    ASSERT_EQ(PROBE_SetEntry("XRELAYARM_ReadMemU32", reinterpret_cast<void*>(c.pfRead)), 0);
    EXPECT_EQ(TARGET_MeasureClockOnTarget(kRam, VirtualTimer(), &Hz, &sWhy), 0);
    EXPECT_STREQ(sWhy, "the core has no cycle counter");
    EXPECT_EQ(Hz, 0u);
    PROBE_ResetEntries();
    ASSERT_EQ(XRELAYARM_ReadMemU32(kRam, 1, &v, nullptr), 1);
    EXPECT_EQ(v, aBefore[0]);
  }
  // a probe that fails while the loop runs: the failure is said, and what was changed goes back
  ASSERT_EQ(PROBE_FailNthCall("XRELAYARM_GoIntDis", 2), 0);
  EXPECT_EQ(TARGET_MeasureClockOnTarget(kRam, VirtualTimer(), &Hz, &sWhy), -1);
  PROBE_ResetEntries();
  ASSERT_EQ(XRELAYARM_ReadMemU32(kRam, 1, &v, nullptr), 1);
  EXPECT_EQ(v, aBefore[0]);
  EXPECT_EQ(XRELAYARM_ReadReg(XRELAYARM_CM_REG_PC, &v), 0);
  EXPECT_EQ(v, aRegBefore[0]);
  // a running core is not stopped for it
  ASSERT_EQ(XRELAYARM_WriteU32(0x20000200, 0xE7FEE7FE), 0); // b .
  ASSERT_EQ(XRELAYARM_WriteReg(XRELAYARM_CM_REG_PC, 0x20000200), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  ASSERT_EQ(XRELAYARM_IsHalted(), 0);
  // A running core is refused with 0 and a reason rather than halted.
  EXPECT_EQ(TARGET_MeasureClockOnTarget(kRam, VirtualTimer(), &Hz, &sWhy), 0);
  EXPECT_STREQ(sWhy, "the core is running");
  TARGET_Disconnect();
}

// Adaptive clocking is requested with both speeds at 1000 kHz. The default model logs the refusal
// exactly twice and keeps 1000 kHz fixed. ProductId 10 accepts it, and field 3 then reads
// "Adaptive clocking".
TEST_F(TargetTest, AdaptiveClocking) {
  SetTIF([](PROJECT_TIF* p) {
    p->UseAdaptive0 = p->UseAdaptive1 = 1;
    p->Speed0 = p->Speed1 = 1000;
  });
  // The default probe model has none: it keeps its fixed speed.
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_EQ(Count("The connected probe/ programmer does not support adaptive clocking"), 2u) << Log();
  EXPECT_TRUE(LogHas("Target interface speed: 1000 kHz (Fixed)")) << Log();
  EXPECT_EQ(Gui.aField[3], "Speed: 1000 kHz");
  TARGET_Disconnect();

  Configure("ProductId = 10");
  Gui.Log.clear();
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_TRUE(LogHas("Using adaptive clocking instead of fixed JTAG speed")) << Log();
  EXPECT_FALSE(LogHas("does not support adaptive clocking")) << Log();
  EXPECT_EQ(Gui.aField[3], "Adaptive clocking");
}

// Steps 1 to 3 read CTRL, set bit 16 and write it back. Steps 4 to 7 poll bit 17. AND keeps bit
// 17, and XOR turns a set bit into 0 and a clear bit into 0x20000. BNE returns to step 4 while the
// variable is nonzero. The loop ends with the variable 0 and CTRL bits 16 and 17 set.
TEST_F(TargetTest, InitSequencePollsAStatusBitUntilItIsSet) {
  // Switch the crystal on and wait for its stable bit (CRM_CTRL bit 17) before using it. A
  // probe link of 125 us a round trip reads faster than the crystal's 500 us start-up.
  Configure("RoundTripUs = 125");
  const uint32_t kCtrl = 0x40021000;
  SetSteps(true, {{"Reset", 0, 0},
                  {"Read 32bit", kCtrl, 0},
                  {"Var OR", 0, 0x10000},
                  {"Var Write 32bit", kCtrl, 0},
                  {"Read 32bit", kCtrl, 0}, // step 4
                  {"Var AND", 0, 0x20000},
                  {"Var XOR", 0, 0x20000},
                  {"Var BNE", 4, 0}});
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_GE(Count("Branch operation performed"), 1u) << Log();
  EXPECT_TRUE(LogHas("Executing Var BNE (#4)")) << Log();
  EXPECT_TRUE(LogHas("Executing Var AND (0x00020000)")) << Log();
  EXPECT_EQ(TARGET_GetStepVariable(), 0u);
  uint32_t v = 0;
  uint8_t Status = 1;
  ASSERT_GE(XRELAYARM_ReadMemU32(kCtrl, 1, &v, &Status), 0);
  EXPECT_EQ(v & 0x30000u, 0x30000u);
}

// The verify fails at step 1, so the Report Error step never runs. The connect returns 1 and
// leaves the probe closed.
TEST_F(TargetTest, AVerifyMismatchFailsTheConnectWithTheTwoLineText) {
  SetSteps(
      true,
      {{"Write 16bit", 0x20000000, 0x1235}, {"Verify 16bit", 0x20000000, 0x1234}, {"Report Error", 7, 0}});
  EXPECT_EQ(TARGET_Connect(), 1);
  EXPECT_TRUE(
      LogHas("Verification failed @ addr 0x20000000: Expected: 0x1234, Found: 0x1235\nduring execution of "
             "user connection sequence"))
      << Log();
  EXPECT_FALSE(LogHas("Custom Error")) << "the first failing step ends the sequence\n" << Log();
  EXPECT_TRUE(LogHas("Failed to connect.\nCould not perform custom init sequence.")) << Log();
  EXPECT_FALSE(TARGET_IsConnected());
  EXPECT_FALSE(XRELAYARM_IsOpen());
}

// Var AND 0 leaves the variable 0, so BEQ branches to 200. That is past the third and last step,
// which ends the sequence as a success and skips Report Error.
TEST_F(TargetTest, ABranchBeyondTheLastStepEndsTheSequenceSuccessfully) {
  SetSteps(true, {{"Var AND", 0, 0}, {"Var BEQ", 200, 0}, {"Report Error", 1, 0}});
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_TRUE(LogHas("Branch operation performed")) << Log();
  EXPECT_TRUE(LogHas("Initialized successfully")) << Log();
  EXPECT_FALSE(LogHas("Custom Error")) << Log();
}

// A JTAG DR write whose first value is 0 is logged as 1 bit. A zero delay is run. Report Error 42
// fails the connect with "Custom Error 42".
TEST_F(TargetTest, ReportErrorAndValueLimits) {
  SetSteps(true, {{"Write JTAG DR", 0, 0x5}, {"Delay", 0, 0}, {"Report Error", 42, 0}});
  EXPECT_EQ(TARGET_Connect(), 1);
  EXPECT_TRUE(LogHas("Executing Write JTAG DR (1 Bit, 0x00000005)")) << Log();
  EXPECT_TRUE(LogHas("Executing Delay (0 ms)")) << Log();
  EXPECT_TRUE(LogHas("Custom Error 42")) << Log();
  char ac[64];
  // TARGET_FormatStepValue takes the action index, the value slot and the value, and returns 0
  // with text or -1. These checks pin down its text for a few indexes.
  EXPECT_EQ(TARGET_FormatStepValue(0, 1, 70000, ac, sizeof(ac)), 0); // shown as given; clamped before use
  EXPECT_EQ(TARGET_FormatStepValue(23, 0, 3, ac, sizeof(ac)), 0);
  EXPECT_STREQ(ac, "3 Bit(s)");
  EXPECT_EQ(TARGET_FormatStepValue(4, 0, 3, ac, sizeof(ac)), -1);
  EXPECT_EQ(TARGET_FormatStepValue(21, 0, 15, ac, sizeof(ac)), 0);
  EXPECT_STREQ(ac, "PC(R15)");
  EXPECT_EQ(TARGET_FormatStepValue(22, 0, 14, ac, sizeof(ac)), 0);
  EXPECT_STREQ(ac, "14 (IDCODE)");
}

// The exit sequence is run directly while connected. Its write must land in target RAM, and the
// Comment step does nothing that fails. The disconnect afterwards closes the probe.
TEST_F(TargetTest, ExitSequenceRunsOnTheConnectedTargetBeforeTheDisconnect) {
  SetSteps(false, {{"Write 32bit", 0x20000010, 0xCAFEF00D}, {"Comment", 0, 0}});
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_EQ(TARGET_RunSteps(TARGET_SEQ_EXIT), 0);
  EXPECT_TRUE(LogHas("Executing exit sequence ...")) << Log();
  EXPECT_TRUE(LogHas("De-initialized successfully")) << Log();
  uint32_t v = 0;
  uint8_t Status = 1;
  ASSERT_GE(XRELAYARM_ReadMemU32(0x20000010, 1, &v, &Status), 0);
  EXPECT_EQ(v, 0xCAFEF00Du);
  TARGET_Disconnect();
  EXPECT_FALSE(XRELAYARM_IsOpen());
}

TEST_F(TargetTest, VoltageMonitorDisconnectsWhenTheSupplyLeavesTheWindow) {
  // Only the start and set-limits hooks are set, both to the main voltage monitor functions.
  static const TARGET_HOOKS Hooks = {nullptr, nullptr, MAIN_VMON_Start, MAIN_VMON_SetLimits, nullptr};
  TARGET_SetHooks(&Hooks);
  // Gives the monitor its connection query and the disconnect it calls when the supply is out of
  // range.
  MAIN_VMON_SetTarget(TARGET_IsConnected, TARGET_DisconnectForVoltage);
  PROJECT_PRODUCTION P;
  PROJECT_GetProduction(&P);
  P.MonitorVTref = 1;
  // A window of 3000 to 3600 mV around the simulator's 3.3 V.
  P.MonitorVTrefMin = 3000;
  P.MonitorVTrefMax = 3600;
  PROJECT_SetProduction(&P);
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  EXPECT_TRUE(MAIN_VMON_IsRunning());
  SYS_Sleep(600); // a poll inside the window changes nothing
  EXPECT_TRUE(TARGET_IsConnected());
  char acError[256] = "";
  // Drops the supply to 2.5 V, below the window. The test then waits up to 300 × 10 ms for the
  // monitor's disconnect.
  ASSERT_GE(XRELAYARM_ExecCommand("SetSimVTarget = 2500", acError, sizeof(acError)), 0) << acError;
  for (int i = 0; i < 300 && TARGET_IsConnected(); i++)
    SYS_Sleep(10);
  // The monitor is stopped and waited for (up to 100 × 5 ms), and its target callbacks are cleared
  // before the log is checked.
  MAIN_VMON_Stop();
  for (int i = 0; i < 100 && MAIN_VMON_IsRunning(); i++)
    SYS_Sleep(5);
  MAIN_VMON_SetTarget(nullptr, nullptr);
  EXPECT_FALSE(TARGET_IsConnected());
  EXPECT_FALSE(XRELAYARM_IsOpen());
  EXPECT_TRUE(LogHas("WARNING: Supply voltage too low or too high, disconnecting target! VTarget = 2.500V"))
      << Log();
  EXPECT_TRUE(LogHas("Disconnected")) << Log();

  // The operation under way fails on the probe the monitor closed: its first error is the
  // supply, with the voltage and the window, and it is said once.
  XRELAYARM_INDICATOR_STATE Idle{0, 0, 0, 0, 0};
  XRELAYARM_INDICATORS_SetState(&Idle, 1);
  XRELAYARM_INDICATORS_SetState(&Idle, 1);
  std::string L = Log();
  size_t Supply =
      L.find("ERROR: Supply voltage too low or too high: VTarget = 2.500V, allowed 3.000V - 3.600V");
  size_t NoProbe = L.find("no connection to a probe is open");
  ASSERT_NE(Supply, std::string::npos) << L;
  EXPECT_LT(Supply, NoProbe) << L;
  EXPECT_EQ(L.find("Supply voltage too low or too high: VTarget", NoProbe), std::string::npos) << L;
  // Returns 0 because the supply was already reported and nothing is connected.
  EXPECT_EQ(TARGET_CheckVoltage(), 0) << "reported already, and nothing is connected";
}

// Each case opens only the probe model for the device. CheckStandAloneCore returns null when the
// core is allowed, else the refusal text. ProductId 28 is not a stand-alone model, so it refuses
// nothing.
TEST_F(TargetTest, StandAloneProgrammersRefuseCoresTheyCannotProgramAlone) {
  struct Case {
    int ProductId;
    const char* sDevice;
    const char* sRefusal; // null: allowed
  } aCase[] = {
      {10, "ArteryTek AT32F425C8T7", nullptr},
      {10, "ARM7", nullptr},
      {10, "Microchip PIC32MX795F512L",
       "Selected CPU core is not supported by Stamper ARM in stand-alone mode. Only ARM7/ARM9 and Cortex-M "
       "cores are "
       "supported."},
      {14, "ArteryTek AT32F425C8T7",
       "Selected CPU core is not supported by Stamper RX in stand-alone mode. Only Renesas RX cores are "
       "supported."},
      {15, "ARM9",
       "Selected CPU core is not supported by Stamper PPC in stand-alone mode. Only Power PC cores are "
       "supported."},
      {34, "Cortex-M33", nullptr},
      {34, "Microchip PIC32MX795F512L",
       "Selected CPU core is not supported by Stamper PRO in stand-alone mode. Supported cores are: "
       "ARM7/ARM9, "
       "Cortex-M, RX, PowerPC."},
      {28, "Microchip PIC32MX795F512L", nullptr}, // not a stand-alone model
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(std::to_string(c.ProductId) + " " + c.sDevice);
    Configure("ProductId = " + std::to_string(c.ProductId));
    UseDevice(c.sDevice);
    ASSERT_TRUE(TARGET_OpenProbe(false, false)) << Log();
    const char* s = TARGET_CheckStandAloneCore();
    // Null is mapped to "" on both sides so the strings compare.
    EXPECT_STREQ(s ? s : "", c.sRefusal ? c.sRefusal : "");
    TARGET_CloseProbe();
  }
}

// ProductId 41 is a gang programmer. Module 2 keeps the probe open. Module 9 fails, logs the error
// and closes the probe. After TARGET_CloseProbe the probe no longer counts as a gang programmer.
TEST_F(TargetTest, GangModuleSelection) {
  Configure("ProductId = 41");
  ASSERT_TRUE(TARGET_OpenProbe(false, false)) << Log();
  EXPECT_TRUE(TARGET_IsGangProgrammer());
  EXPECT_EQ(TARGET_SelectGangModule(2), 0) << Log();
  EXPECT_TRUE(XRELAYARM_IsOpen());
  EXPECT_EQ(TARGET_SelectGangModule(9), -1);
  EXPECT_TRUE(LogHas("Failed to select gang programmer module #9.")) << Log();
  EXPECT_FALSE(XRELAYARM_IsOpen());
  TARGET_CloseProbe();
  EXPECT_FALSE(TARGET_IsGangProgrammer());
}

// TARGET_QuickConnect returns null on success, else a text. No target voltage gives the target
// text, and an unknown serial number gives the probe text. The probe is closed between calls.
TEST_F(TargetTest, QuickConnectForTheChainJobs) {
  int Device = MCUDB_FindDevice("AT32F425C8T7");
  EXPECT_EQ(TARGET_QuickConnect(1, Device, 4000), nullptr) << Log();
  TARGET_CloseProbe();
  Configure("VTarget = 0");
  const char* s = TARGET_QuickConnect(1, Device, 4000);
  EXPECT_STREQ(s ? s : "", "Could not connect to target.");
  TARGET_CloseProbe();
  PROJECT_GENERAL G;
  PROJECT_GetGeneral(&G);
  G.ConnectMode = 1;
  G.USBSerialNo = 4711;
  PROJECT_SetGeneral(&G);
  s = TARGET_QuickConnect(1, Device, 4000);
  EXPECT_STREQ(s ? s : "", "Could not connect to probe/ programmer.");
}

namespace {
// Answers every message box with its default result and keeps its title and text. Its Title hides
// the base class's, so Box.Title is the box title, not the window title.
struct BoxGUI : StatusGUI {
  std::string Title, Text;
  void ShowMsgBox(MsgBoxRequest* p) override {
    Title = p->sTitle;
    Text = p->sText;
    p->Result = p->DefaultResult;
  }
};
} // namespace

// Chain of three: a boundary scan device with IR length 5, the core with 4, and a second debug
// port with 4. The core's ID comes from the simulator (0x4BA00477). Detection fills the device
// list, sets the total IR length to 0 and leaves the probe closed.
TEST_F(TargetTest, JtagChainJobsOnAThreeDeviceChain) {
  Configure("JtagDevice = 0x06431041, 5, Boundary scan\nJtagDevice = Core, 4, Cortex-M4\n"
            "JtagDevice = 0x0BA02477, 4, Second debug port");
  BoxGUI Box;
  APP_SetGUI(&Box);
  TARGET_InstallJobs();
  const JobTableEntry* paJob = APP_GetJobTable();
  // Interface 0 at 4000 kHz with IR length 7 beforehand, so the reset to 0 is visible.
  PROJECT_TIF Tif{};
  Tif.TargetIF = 0;
  Tif.Speed0 = 4000;
  Tif.IRLen = 7;
  TARGET_CHAIN_PARAMS Params{MCUDB_FindDevice("AT32F425C8T7"), &Tif};
  JobContext Job{};
  Job.pParams = &Params;
  paJob[JOB_DETECT_JTAG_CHAIN].pfHandler(&Job);
  EXPECT_EQ(Job.Result, 0) << Box.Text;
  ASSERT_EQ(Tif.NumDevices, 3u);
  EXPECT_EQ(Tif.IRLen, 0u);
  EXPECT_EQ(Tif.aDevice[0].ID, 0x06431041u);
  EXPECT_EQ(Tif.aDevice[0].IRLen, 5u);
  EXPECT_STREQ(Tif.aDevice[0].acName, "Boundary scan");
  EXPECT_EQ(Tif.aDevice[1].ID, 0x4BA00477u);
  EXPECT_EQ(Tif.aDevice[2].ID, 0x0BA02477u);
  EXPECT_FALSE(XRELAYARM_IsOpen());

  // The chain matches the detected list, so the success text is shown.
  paJob[JOB_VERIFY_JTAG_CHAIN].pfHandler(&Job);
  EXPECT_EQ(Job.Result, 0);
  EXPECT_EQ(Box.Title, "T-Forge - JTAG scan chain verification");
  EXPECT_EQ(Box.Text, "Configuration verified successfully");

  // Device 2 is index 2, counted from 0. Its expected ID in the message is the configured one, and
  // the found ID comes from the chain.
  Tif.aDevice[2].ID = 0x0BA01477;
  paJob[JOB_VERIFY_JTAG_CHAIN].pfHandler(&Job);
  EXPECT_EQ(Job.Result, -1);
  EXPECT_EQ(Box.Title, "T-Forge - Error");
  EXPECT_EQ(Box.Text,
            "Id of device 2 does not match configuration. (Expected = 0x0BA01477, Found = 0x0BA02477)");

  // A count of 2 against 3 found is reported before any ID.
  Tif.NumDevices = 2;
  paJob[JOB_VERIFY_JTAG_CHAIN].pfHandler(&Job);
  EXPECT_EQ(Box.Text, "Number of devices does not match configuration. (Expected = 2, Found = 3)");
  EXPECT_FALSE(XRELAYARM_IsOpen());
  // Gives Gui back the GUI role, since Box goes out of scope at the end of the test.
  APP_SetGUI(&Gui);
}

namespace {
// Every command passed to the probe, in order.
std::vector<std::string> s_Commands;
// Records the command, then forwards it to the library's own ExecCommand, fetched with dlsym
// rather than through the entry this function replaces. RTLD_NOLOAD returns a handle only for a
// library that is already loaded, and dlclose drops the extra reference again.
int _RecordCommand(const char* sIn, char* sError, int BufferSize) {
  s_Commands.push_back(sIn);
  void* h = dlopen(PROBE_GetLibraryPath(), RTLD_NOW | RTLD_NOLOAD);
  auto pf = reinterpret_cast<decltype(&XRELAYARM_ExecCommand)>(dlsym(h, "XRELAYARM_ExecCommand"));
  int r = pf(sIn, sError, BufferSize);
  dlclose(h);
  return r;
}
} // namespace

TEST_F(TargetTest, CommandsThatPrepareTheProbeAndTakeItDown) {
  // Only the second hook is set; it supplies the hex ID code that becomes SetRXIDCode.
  static const TARGET_HOOKS Hooks = {nullptr, [] { return "00112233445566778899AABBCCDDEEFF"; }, nullptr,
                                     nullptr, nullptr};
  TARGET_SetHooks(&Hooks);
  PROJECT_PRODUCTION P;
  PROJECT_GetProduction(&P);
  P.EnableFixedVTref = 1;
  P.FixedVTref = 3300;
  P.EnableTargetPower = 1;
  P.TargetPowerDelay = 0;
  PROJECT_SetProduction(&P);
  // Loaded before the entry is replaced, so the dlopen with RTLD_NOLOAD in _RecordCommand finds
  // the library.
  ASSERT_EQ(PROBE_Load(), 0);
  s_Commands.clear();
  PROBE_SetEntry("XRELAYARM_ExecCommand", reinterpret_cast<void*>(_RecordCommand));
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  TARGET_Disconnect();
  std::vector<std::string> Expected = {"SetVTrefTmp 3300",
                                       "Device = AT32F425C8T7",
                                       "SupplyPower = 1",
                                       "ExcludeFlashCacheRange 0x0-0xFFFFFFFF",
                                       "SetEnableMemCache  0",
                                       "SetAllowFlashCache 0",
                                       "SetRXIDCode = 00112233445566778899AABBCCDDEEFF",
                                       "DisablePowerSupplyOnClose"};
  // The exact commands and their order over one connect and disconnect.
  EXPECT_EQ(s_Commands, Expected);
}

namespace {
// One data window that is always the active one.
struct DataWindowGUI : StatusGUI {
  // Points at its own member: a non-null address unique to this object, used only as the window
  // handle and never dereferenced here.
  APP_DATA_WINDOW* pWin = reinterpret_cast<APP_DATA_WINDOW*>(&pWin);
  int NumUpdates = 0;
  // Every create and lookup returns the same window, so the image added below is the one the steps
  // patch.
  APP_DATA_WINDOW* CreateDataWindow(DataImage*, const char*) override { return pWin; }
  APP_DATA_WINDOW* GetCurDataWindow() override { return pWin; }
  void UpdateDataWindow(APP_DATA_WINDOW*, DataImage*) override { NumUpdates++; }
};
} // namespace

// Exit steps: the 16-bit read gives 0x40, and OR makes 0x11223340. That value is written at 0x100
// as 32 bits, and 0xA55A at 0x200 as 16 bits. Little-endian gives 40 33 22 11 and 5A A5;
// big-endian gives 11 22 33 40 and A5 5A.
TEST_F(TargetTest, StepsPatchTheOpenDataImageInTheTargetsByteOrder) {
  DataWindowGUI Win;
  APP_SetGUI(&Win);
  DataImage* pImage = DATAIMAGE_Create();
  ASSERT_NE(pImage, nullptr);
  ASSERT_EQ(DATAJOBS_AddImageWindow(pImage, "test", nullptr), 0);
  SetSteps(false, {{"Read 16bit", 0x1FFFF7E0, 0}, // flash size in KB: 64
                   {"Var OR", 0, 0x11223300},
                   {"Var Write File 32bit", 0x100, 0},
                   {"Write File 16bit", 0x200, 0xA55A}});
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  for (uint32_t Endian : {0u, 1u}) {
    SCOPED_TRACE(Endian);
    // Static so that the captureless lambda can read the endianness. Each run rereads the
    // variable, so the OR result is the same both times.
    static uint32_t s_Endian;
    s_Endian = Endian;
    EditCPU([](PROJECT_CPU* p) { p->EndianMode = s_Endian; });
    ASSERT_EQ(TARGET_RunSteps(TARGET_SEQ_EXIT), 0) << Log();
    uint8_t a[6] = {};
    for (uint32_t i = 0; i < 4; i++)
      DATAIMAGE_GetByte(pImage, 0x100 + i, &a[i]);
    for (uint32_t i = 0; i < 2; i++)
      DATAIMAGE_GetByte(pImage, 0x200 + i, &a[4 + i]);
    std::vector<uint8_t> Got(a, a + 6);
    std::vector<uint8_t> Want = Endian ? std::vector<uint8_t>{0x11, 0x22, 0x33, 0x40, 0xA5, 0x5A}
                                       : std::vector<uint8_t>{0x40, 0x33, 0x22, 0x11, 0x5A, 0xA5};
    EXPECT_EQ(Got, Want);
  }
  // Patching the image must refresh the data window at least once.
  EXPECT_GT(Win.NumUpdates, 0);
  DATAJOBS_OnWindowClosed(Win.pWin);
  APP_SetGUI(&Gui);
}

TEST_F(TargetTest, RXIdCodeComesFromTheDataImage) {
  // A device database for this test: the shipped one plus an RX device, written into the test's
  // directory.
  std::string Db = Dir + "/rx.ini";
  // The shipped database (the simulated chip must stay known) and an RX device.
  std::string Text = ReadAll(TFORGE_PROGRAM_DIR "xrelay-devices.ini");
  // Makes each Loader file name absolute by inserting the program directory after the last '|' of
  // the line and any spaces, since the copy lives elsewhere.
  for (size_t p = Text.find("\nLoader"); p != std::string::npos; p = Text.find("\nLoader", p + 1)) {
    // The last '|' before the end of the line that begins after the newline at p.
    size_t Bar = Text.rfind('|', Text.find('\n', p + 1));
    size_t File = Text.find_first_not_of(' ', Bar + 1);
    Text.insert(File, TFORGE_PROGRAM_DIR);
  }
  WriteAll(Db, Text + "\n[Device]\nName = RX651\nManufacturer = Renesas\nCore = 0x0D30FFFF\n");
  // The list is dropped, the simulator pointed at the new file, and the list read again.
  MCUDB_Exit();
  char acError[256] = "";
  ASSERT_GE(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + Db).c_str(), acError, sizeof(acError)), 0)
      << acError;
  ASSERT_EQ(MCUDB_ReadDeviceList(), 0);
  UseDevice("Renesas RX651");
  DataWindowGUI Win;
  APP_SetGUI(&Win);
  DataImage* pImage = DATAIMAGE_Create();
  uint8_t ab[16];
  for (int i = 0; i < 16; i++)
    ab[i] = (uint8_t)i;
  // Bytes 0..15 at 0x00120050. Each 4-byte group is reversed in the ID code: 00 01 02 03 becomes
  // 03020100.
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x00120050, 16, ab), 0);
  ASSERT_EQ(DATAJOBS_AddImageWindow(pImage, "rx", nullptr), 0);
  s_Commands.clear();
  PROBE_SetEntry("XRELAYARM_ExecCommand", reinterpret_cast<void*>(_RecordCommand));
  // The result is ignored because the simulated chip is not RX; only the command sent before the
  // connect is checked.
  TARGET_Connect(); // the simulated chip is no RX: only the commands before the connect count
  EXPECT_NE(std::find(s_Commands.begin(), s_Commands.end(), "SetRXIDCode = 03020100070605040B0A09080F0E0D0C"),
            s_Commands.end())
      << Win.Log;
  DATAJOBS_OnWindowClosed(Win.pWin);
  APP_SetGUI(&Gui);
}

// Defaults of 15000, 10000 and 5000 ms. The overrides are read again by a connect even while
// already connected.
TEST_F(TargetTest, TimeoutsAreTakenAtEveryConnect) {
  ASSERT_EQ(TARGET_Connect(), 0) << Log();
  TARGET_TIMEOUTS t;
  TARGET_GetTimeouts(&t);
  EXPECT_EQ(t.Erase, 15000u);
  EXPECT_EQ(t.Program, 10000u);
  EXPECT_EQ(t.CheckBlank, 5000u);
  PROJECT_PRODUCTION P;
  PROJECT_GetProduction(&P);
  P.OverrideTimeouts = 1;
  P.TimeoutErase = 40000;
  P.TimeoutProgram = 25000;
  PROJECT_SetProduction(&P);
  ASSERT_EQ(TARGET_Connect(), 0); // already connected: the timeouts are still taken afresh
  TARGET_GetTimeouts(&t);
  EXPECT_EQ(t.Erase, 40000u);
  EXPECT_EQ(t.Program, 25000u);
}
