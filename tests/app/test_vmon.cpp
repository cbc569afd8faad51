// The target-voltage monitor: the window of allowed voltages and the disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/MAIN.h"
#include "core/APP_Log.h"
#include "probe/PROBE_Test.h"
#include "sys/SYS.h"
#include "tests/app/SharedLogGUI.h"

namespace {

std::atomic<int> _Mv{3300};
std::atomic<int> _NumDisconnects{0};
std::atomic<bool> _Connected{true};

class VoltageMonitor : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    PROBE_SetEntry("XRELAYARM_IsOpen", (void*)+[]() -> char { return 1; });
    PROBE_SetEntry("XRELAYARM_GetHWStatus", (void*)+[](XRELAYARM_HW_STATUS* p) {
      *p = XRELAYARM_HW_STATUS{};
      p->VTarget = (uint16_t)_Mv.load();
      return 0;
    });
    MAIN_VMON_SetTarget([] { return _Connected.load(); }, [](int) { _NumDisconnects++; });
  }
  // Runs the monitor for its first poll (made at once) and a little more.
  int DisconnectsAt(int Mv) {
    _Mv = Mv;
    _NumDisconnects = 0;
    MAIN_VMON_Start();
    EXPECT_TRUE(MAIN_VMON_IsRunning());
    SYS_Sleep(150);
    MAIN_VMON_Stop();
    for (int i = 0; i < 100 && MAIN_VMON_IsRunning(); i++) SYS_Sleep(5);
    EXPECT_FALSE(MAIN_VMON_IsRunning());
    return _NumDisconnects;
  }
};

TEST_F(VoltageMonitor, LimitsAreInclusive) {
  MAIN_VMON_SetLimits(true, 3000, 3600);
  struct Case {
    int Mv;
    int Disconnects;
  } aCase[] = {{3000, 0}, {3600, 0}, {2999, 1}, {3601, 1}, {3300, 0}};
  for (const Case& c : aCase) EXPECT_EQ(DisconnectsAt(c.Mv), c.Disconnects) << c.Mv << " mV";
}

TEST_F(VoltageMonitor, WithoutTheProjectCheckTheWideWindowStillApplies) {
  MAIN_VMON_SetLimits(false, 3000, 3600);
  int Min, Max;
  MAIN_VMON_GetLimits(&Min, &Max);
  EXPECT_EQ(Min, 1000);
  EXPECT_EQ(Max, 5500);
  EXPECT_EQ(DisconnectsAt(999), 1);
  EXPECT_EQ(DisconnectsAt(5501), 1);
  EXPECT_EQ(DisconnectsAt(1800), 0);
}

TEST_F(VoltageMonitor, NothingIsReadWhileNotConnected) {
  MAIN_VMON_SetLimits(true, 3000, 3600);
  _Connected = false;
  EXPECT_EQ(DisconnectsAt(100), 0);
  _Connected = true;
}

// The monitor has no log operation of its own open: its warning stands at the left margin and
// is written at the default level, however deep the worker is inside an operation.
TEST_F(VoltageMonitor, ItsWarningIsWrittenWhateverTheWorkerHasOpen) {
  SharedLogGUI Gui;
  APP_SetGUI(&Gui);
  APP_SetLogLevelSource([] { return 3; });
  MAIN_VMON_SetLimits(true, 3000, 3600);
  APP_LogBegin("Programming target (4 bytes, 1 range) ...");
  APP_LogBegin("Erasing sectors ...");
  EXPECT_EQ(DisconnectsAt(2999), 1);
  EXPECT_EQ(APP_GetLogDepth(), 2);
  APP_LogEnd(nullptr);
  APP_LogEnd(nullptr);
  APP_SetGUI(nullptr);
  APP_SetLogLevelSource(nullptr);
  std::vector<std::string> Lines = Gui.Lines();
  EXPECT_NE(std::find(Lines.begin(), Lines.end(),
                      "WARNING: Supply voltage too low or too high, disconnecting target! VTarget = 2.999V\n"),
            Lines.end());
}

// A status read still under way when the process ends is finished before the process's state
// is destroyed: the exit job waits only 100 ms for the monitor, and a batch run ends right after.
// The stand-in for the probe library's state is made before the monitor starts, as a connect
// makes the library's, and the slow read looks at it after its destruction has begun.
TEST(VoltageMonitorAtExit, AReadUnderWayEndsBeforeTheProgramsStateIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct LibraryState {
          std::atomic<bool> Gone{false};
          ~LibraryState() {
            Gone = true;
            SYS_Sleep(600); // the process is still ending when a late read would look
          }
        };
        static LibraryState State;
        static std::atomic<bool> InRead{false};
        PROBE_SetEntry("XRELAYARM_IsOpen", (void*)+[]() -> char { return 1; });
        PROBE_SetEntry("XRELAYARM_GetHWStatus", (void*)+[](XRELAYARM_HW_STATUS* p) {
          InRead = true;
          SYS_Sleep(300);
          if (State.Gone) _exit(3);
          *p = XRELAYARM_HW_STATUS{};
          p->VTarget = 3300;
          return 0;
        });
        MAIN_VMON_SetTarget([] { return true; }, [](int) {});
        MAIN_VMON_SetLimits(false, 0, 0);
        MAIN_VMON_Start();
        for (int i = 0; i < 5000 && !InRead; i++) // a monitor that never reads ends the child too
          SYS_Sleep(1);
        MAIN_VMON_Stop(); // gives up after 100 ms, in the middle of the read
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
