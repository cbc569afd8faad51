// The job "Show CFI info" against the simulated board with NOR flash beside the AT32F425: the
// first external bank detected automatically is queried and its layout shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "flash/FLASH.h"
#include "project/PROJECT.h"
#include "ops/PRODUCTION.h"
#include "ops/OPS.h"
#include "tests/SimProject.h"

namespace {

// Stands in for the user: each message box's text is recorded rather than shown, so the CFI layout
// the job reports can be compared word for word.
struct BoxGUI : LogGUI {
  std::vector<std::string> Boxes;
  void ShowMsgBox(MsgBoxRequest* p) override {
    Boxes.push_back(p->sText ? p->sText : "");
    // Taking the default answer means the job never waits for a user.
    p->Result = p->DefaultResult;
  }
};

class CfiInfo : public SimProjectTest<BoxGUI> {
protected:
  void SetUp() override {
    SimProjectTest::SetUp();
    // If the simulated project failed to come up, the jobs are not installed and the test stops.
    if (HasFatalFailure()) return;
    OPS_InstallJobs();
    PRODUCTION_InstallJobs();
  }
  // The project's one bank: at 0x60000000, external, Chips x Bits, detected automatically.
  void Banks(int Bits, int Chips) {
    PROJECT_FLASH F;
    // The current flash settings are read first, so only the bank count and bank 0 change.
    PROJECT_GetFlash(&F);
    F.NumBanks = 1;
    PROJECT_BANK& b = F.aBank[0];
    // Clearing the bank stops fields from the previous case leaking into this one.
    b = PROJECT_BANK{};
    std::snprintf(b.acLoaderName, sizeof(b.acLoaderName), "Default");
    b.Device = -1;
    b.BaseAddr = 0x60000000;
    b.AutoDetect = 1;
    b.OrgNumBits = uint8_t(Bits);
    b.OrgNumChips = uint8_t(Chips);
    PROJECT_SetFlash(&F);
  }
};

TEST_F(CfiInfo, ShowsTheLayoutTheQueryFound) {
  struct Case {
    const char* sBoard;
    int Bits, Chips;
    const char* sBox;
  } aCase[] = {
      {"NorFlash = Am29LV160DB", 16, 1,
       "Found CFI compliant flash device!\r\n\r\nSize: 2048 KB\r\n\r\n1 sector with 16 KB\r\n2 sectors with "
       "8 KB\r\n"
       "1 sector with 32 KB\r\n31 sectors with 64 KB\r\n"},
      {"NorFlash = Am29LV160DT\nNorFlashQueryAfterUnlock = 1", 16, 1,
       "Found CFI compliant flash device!\r\n\r\nSize: 2048 KB\r\n\r\n31 sectors with 64 KB\r\n1 sector with "
       "32 KB\r\n"
       "2 sectors with 8 KB\r\n1 sector with 16 KB\r\n"},
      {"NorFlash = 28F320J3, 28F320J3", 16, 2,
       "Found CFI compliant flash device!\r\n\r\nSize: 8192 KB\r\n\r\n32 sectors with 256 KB\r\n"},
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sBoard);
    // Each case drops the previous board's connection before its own board is configured.
    TARGET_Disconnect();
    TARGET_CloseProbe();
    Configure(c.sBoard);
    Banks(c.Bits, c.Chips);
    // Clearing the recorded boxes and log means the checks below see only this case.
    Gui.Boxes.clear();
    Gui.Log.clear();
    JobContext Job{};
    // The job's handler is called straight from the job table, so its result is read from Job.
    APP_GetJobTable()[JOB_SHOW_CFI_INFO].pfHandler(&Job);
    EXPECT_EQ(Job.Result, 0) << Gui.Log;
    EXPECT_TRUE(Gui.Has("Successfully read CFI info for flash bank 0")) << Gui.Log;
    // Exactly one box is expected, holding the whole layout; with two chips side by side it
    // reports their combined size.
    EXPECT_EQ(Gui.Boxes, std::vector<std::string>{c.sBox});
  }
}

} // namespace
