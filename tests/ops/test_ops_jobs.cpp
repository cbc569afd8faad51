/*
 * The flash jobs with the parameter blocks the menu posts, against the simulated AT32F425: a
 * project with its banks from the device database, a simulator folder of the test's own, the
 * data windows the read jobs open recorded by the GUI.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_JobParams.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "flash/FLASH.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "ops/OPS.h"
#include "ops/OPS_Test.h"
#include "ops/TARGET.h"
#include "tests/NullGUI.h"
#include "tests/SimProject.h"
#include "tests/TestFiles.h"

// The emulator under the probe library keeps bookkeeping until the process ends; the leak check
// tells it apart by its library's name only while the library stays mapped.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}

namespace {

void* g_pPinnedLibrary = dlopen(TFORGE_PROGRAM_DIR "libxrelayarm.so", RTLD_NOW);

class WindowGUI : public NullGUI {
public:
  std::mutex Lock;
  std::string Log;
  std::vector<std::string> Titles; // of the data windows opened
  void AppendLog(const char* sLine) override {
    char ac[2048];
    APP_StripEscapes(ac, sizeof(ac), sLine);
    std::lock_guard<std::mutex> g(Lock);
    Log += ac;
  }
  int Answer = -1; // of the questions: -1 the default, else the button
  std::vector<std::string> Questions;
  void ShowMsgBox(MsgBoxRequest* p) override {
    if (p->sButton1) Questions.push_back(p->sText); // boxes with a choice only
    p->Result = Answer < 0 ? p->DefaultResult : Answer;
  }
  APP_DATA_WINDOW* CreateDataWindow(DataImage*, const char* sTitle) override {
    Titles.push_back(sTitle);
    return nullptr;
  }
};

class ProgJobTest : public SimProjectTest<WindowGUI> {
protected:
  ProgJobTest() : SimProjectTest("p", /*MeasureClock=*/true) {}

  void SetUp() override {
    SimProjectTest::SetUp();
    if (HasFatalFailure()) return;
    PROJECT_FLASH F;
    PROJECT_GetFlash(&F);
    F.NumBanks = 1; // the main flash alone
    F.aBank[0].IsInternal = 1;
    F.aBank[0].HasLayout = 1;
    F.aBank[0].AutoDetect = 0;
    F.aBank[0].BaseAddr = 0x08000000;
    F.aBank[0].BankSelMode = 1;
    std::memset(F.aBank[0].abSectorSel, 0, sizeof(F.aBank[0].abSectorSel));
    F.aBank[0].abSectorSel[0] = 0x03; // sectors 0 and 1 of 64
    std::snprintf(F.aBank[0].acLoaderName, sizeof(F.aBank[0].acLoaderName), "Default");
    PROJECT_SetFlash(&F);
    OPS_InstallJobs();
  }
  int RunJob(uint32_t JobId, void* pParams) {
    JobContext c{};
    c.JobId = JobId;
    c.pParams = pParams;
    APP_GetJobTable()[JobId].pfHandler(&c);
    return c.Result;
  }
  bool LogHas(const std::string& s) {
    std::lock_guard<std::mutex> g(Gui.Lock);
    return Gui.Log.find(s) != std::string::npos;
  }
};

} // namespace

TEST_F(ProgJobTest, MenuJobsEraseProgramVerifyAndReadIntoTitledWindows) {
  uint32_t EraseChip = APP_ERASE_CHIP;
  // Not every sector is selected: the question's default answer erases anyway.
  ASSERT_EQ(RunJob(JOB_ERASE, &EraseChip), 0) << Gui.Log;
  EXPECT_TRUE(LogHas("Erase operation completed successfully")) << Gui.Log;

  DataImage* pImage = DATAIMAGE_Create();
  std::vector<uint8_t> Bytes(0x600, 0x5C);
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x08000100, uint32_t(Bytes.size()), Bytes.data()), 0);
  APP_PROGRAM_PARAMS Program{pImage, 1};
  EXPECT_EQ(RunJob(JOB_PROGRAM, &Program), 0) << Gui.Log;
  EXPECT_TRUE(LogHas("Target programmed and verified successfully")) << Gui.Log;
  APP_IMAGE_PARAMS Verify{pImage};
  EXPECT_EQ(RunJob(JOB_VERIFY, &Verify), 0) << Gui.Log;
  EXPECT_TRUE(LogHas("Target verified successfully")) << Gui.Log;

  int Windows = DATAJOBS_GetNumWindows();
  for (uint32_t Kind : {uint32_t(APP_READ_SELECTED_SECTORS), uint32_t(APP_READ_CHIP)}) {
    EXPECT_EQ(RunJob(JOB_READ, &Kind), 0) << Gui.Log;
  }
  EXPECT_EQ(Gui.Titles, (std::vector<std::string>{"Target memory (Selected sectors)",
                                                  "Target memory (Entire flash chip)"}));
  EXPECT_TRUE(LogHas("Target memory read successfully. (2048 bytes, 1 range)")) << Gui.Log;
  EXPECT_TRUE(LogHas("Target memory read successfully. (65536 bytes, 1 range)")) << Gui.Log;
  EXPECT_EQ(DATAJOBS_GetNumWindows(), Windows + 2);
  DATAIMAGE_Delete(pImage);
}

TEST_F(ProgJobTest, BlankCheckJobFailsOnTheFirstByteThatIsNotBlank) {
  uint32_t EraseSectors = APP_ERASE_SELECTED_SECTORS;
  ASSERT_EQ(RunJob(JOB_ERASE, &EraseSectors), 0) << Gui.Log;
  EXPECT_EQ(RunJob(JOB_CHECK_BLANK, nullptr), 0) << Gui.Log;
  EXPECT_TRUE(LogHas("Target is blank")) << Gui.Log;

  DataImage* pImage = DATAIMAGE_Create();
  uint8_t b = 0x11;
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x08000402, 1, &b), 0);
  APP_PROGRAM_PARAMS Program{pImage, 0};
  ASSERT_EQ(RunJob(JOB_PROGRAM, &Program), 0) << Gui.Log;
  EXPECT_EQ(RunJob(JOB_CHECK_BLANK, nullptr), -1);
  EXPECT_TRUE(LogHas("Blank check failed @ addr 0x08000402 (Read: 0x11, Expected: 0xFFFFFFFF)")) << Gui.Log;
  DATAIMAGE_Delete(pImage);
}

// A bank detected automatically skips the fit check: data that no bank takes must still fail
// programming and verifying, never end with the success line.
TEST_F(ProgJobTest, DataThatNoBankTakesFailsTheOperation) {
  std::vector<uint8_t> Bytes(16, 0x21);
  DataImage* pInBank = DATAIMAGE_Create();
  ASSERT_EQ(DATAIMAGE_AddData(pInBank, 0x08000000, 16, Bytes.data()), 0);
  uint32_t EraseSectors = APP_ERASE_SELECTED_SECTORS;
  ASSERT_EQ(RunJob(JOB_ERASE, &EraseSectors), 0) << Gui.Log;
  APP_PROGRAM_PARAMS ProgramInBank{pInBank, 0};
  ASSERT_EQ(RunJob(JOB_PROGRAM, &ProgramInBank), 0) << Gui.Log;

  PROJECT_FLASH F;
  PROJECT_GetFlash(&F);
  F.NumBanks = 2;
  F.aBank[1] = PROJECT_BANK{};
  std::snprintf(F.aBank[1].acLoaderName, sizeof(F.aBank[1].acLoaderName), "Default");
  F.aBank[1].Device = -1;
  F.aBank[1].BaseAddr = 0x60000000;
  F.aBank[1].AutoDetect = 1;
  F.aBank[1].OrgNumBits = 16;
  F.aBank[1].OrgNumChips = 1;
  PROJECT_SetFlash(&F);

  // Each with 16 bytes outside every bank: new bytes for an erased sector to program, and the
  // bytes programmed above to verify.
  DataImage* pNew = DATAIMAGE_Create();
  ASSERT_EQ(DATAIMAGE_AddData(pNew, 0x08000400, 16, Bytes.data()), 0);
  ASSERT_EQ(DATAIMAGE_AddData(pNew, 0x50000000, 16, Bytes.data()), 0);
  DataImage* pOld = DATAIMAGE_Create();
  ASSERT_EQ(DATAIMAGE_AddData(pOld, 0x08000000, 16, Bytes.data()), 0);
  ASSERT_EQ(DATAIMAGE_AddData(pOld, 0x50000000, 16, Bytes.data()), 0);
  APP_PROGRAM_PARAMS Program{pNew, 0};
  APP_IMAGE_PARAMS Verify{pOld};
  struct Case {
    uint32_t JobId;
    void* pParams;
    const char* sLeftOut;
    const char* sFailed;
    const char* sSuccess;
  };
  for (const Case& c : {
           Case{JOB_PROGRAM, &Program, "16 bytes could not be programmed.", "Failed to program target",
                "Target programmed successfully"},
           Case{JOB_VERIFY, &Verify, "16 bytes could not be verified.", "Failed to verify target",
                "Target verified successfully"},
       }) {
    SCOPED_TRACE(c.sFailed);
    Gui.Log.clear();
    EXPECT_EQ(RunJob(c.JobId, c.pParams), -1) << Gui.Log;
    EXPECT_TRUE(LogHas(c.sLeftOut)) << Gui.Log;
    EXPECT_TRUE(LogHas(c.sFailed)) << Gui.Log;
    EXPECT_FALSE(LogHas(c.sSuccess)) << Gui.Log;
  }
  DATAIMAGE_Delete(pNew);
  DATAIMAGE_Delete(pOld);
  DATAIMAGE_Delete(pInBank);
}

// Program and Program & Verify leave the sectors that already hold the data alone when the
// project's SkipUnchangedSectors says so, and program the others: a board programmed in part gets
// the rest, one programmed in full is left as it is. The target holds the data after each run.
TEST_F(ProgJobTest, ProgrammingLeavesUnchangedSectorsAloneWhenTheProjectSaysSo) {
  struct Step {
    const char* sName;
    bool Skip;
    uint8_t Verify;
    uint32_t NumOnTarget;    // bytes of the data programmed before, on an erased target
    const char* sProgrammed; // null: nothing programmed
    const char* sCompared;   // null: nothing compared
  };
  const char* sBoth = "Programming range 0x08000000 - 0x080007FF (  2 Sectors, 2 KB)";
  const char* sSecond = "Programming range 0x08000400 - 0x080007FF (  1 Sector, 1024 Bytes)";
  const Step aStep[] = {
      {"first sector programmed", true, 0, 0x400, sSecond, "1 of 2 sectors already hold the data, skipped"},
      {"first sector programmed, verified", true, 1, 0x400, sSecond,
       "1 of 2 sectors already hold the data, skipped"},
      {"both programmed", true, 1, 0x800, nullptr, "2 of 2 sectors already hold the data, skipped"},
      {"the option off", false, 1, 0, sBoth, nullptr},
  };
  auto SetSkip = [](bool Skip) {
    PROJECT_PRODUCTION P;
    PROJECT_GetProduction(&P);
    P.SkipUnchangedSectors = Skip;
    PROJECT_SetProduction(&P);
  };
  std::vector<uint8_t> Bytes(0x800);
  for (size_t i = 0; i < Bytes.size(); i++)
    Bytes[i] = uint8_t(i * 13 + 5);
  DataImage* pImage = DATAIMAGE_Create();
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x08000000, uint32_t(Bytes.size()), Bytes.data()), 0);
  for (const Step& st : aStep) {
    SCOPED_TRACE(st.sName);
    SetSkip(false);
    uint32_t EraseSectors = APP_ERASE_SELECTED_SECTORS;
    ASSERT_EQ(RunJob(JOB_ERASE, &EraseSectors), 0) << Gui.Log;
    if (st.NumOnTarget) {
      DataImage* pBefore = DATAIMAGE_Create();
      ASSERT_EQ(DATAIMAGE_AddData(pBefore, 0x08000000, st.NumOnTarget, Bytes.data()), 0);
      APP_PROGRAM_PARAMS Before{pBefore, 0};
      EXPECT_EQ(RunJob(JOB_PROGRAM, &Before), 0) << Gui.Log;
      DATAIMAGE_Delete(pBefore);
    }
    SetSkip(st.Skip);
    Gui.Log.clear();
    APP_PROGRAM_PARAMS Program{pImage, st.Verify};
    ASSERT_EQ(RunJob(JOB_PROGRAM, &Program), 0) << Gui.Log;
    size_t Ranges = 0;
    for (size_t p = Gui.Log.find("Programming range"); p != std::string::npos;
         p = Gui.Log.find("Programming range", p + 1))
      Ranges++;
    EXPECT_EQ(Ranges, st.sProgrammed ? 1u : 0u) << Gui.Log;
    if (st.sProgrammed) {
      EXPECT_TRUE(LogHas(st.sProgrammed)) << Gui.Log;
    }
    EXPECT_EQ(st.sCompared != nullptr, LogHas("already hold the data")) << Gui.Log;
    if (st.sCompared) {
      EXPECT_TRUE(LogHas(st.sCompared)) << Gui.Log;
    }
    // The CRC of what was verified is not the data's where sectors were left alone.
    EXPECT_EQ(LogHas("Target programmed and verified successfully (CRC = "), st.Verify && !st.sCompared)
        << Gui.Log;
    APP_IMAGE_PARAMS Verify{pImage};
    EXPECT_EQ(RunJob(JOB_VERIFY, &Verify), 0) << Gui.Log;
  }
  DATAIMAGE_Delete(pImage);
}

// Data beside the selected sectors (0x08000000 - 0x080007FF) is offered a move onto them; the
// user's Yes moves it and programs it there, No leaves it and the target alone.
TEST_F(ProgJobTest, RelocationOfferFollowsTheAnswer) {
  struct Case {
    uint32_t Addr;
    int Answer;
    const char* sOffer;
    const char* sResult;
  };
  for (const Case& c : {
           Case{0x07FFFF00, 0, "Relocating it by 0x100 bytes would fix this problem.",
                "Program relocated for programming by 0x100 bytes"},
           Case{0x08000900, 0, "Relocating it by -0x900 bytes would fix this problem.",
                "Program relocated for programming by -0x900 bytes"},
           Case{0x07FFFF00, 1, "Relocating it by 0x100 bytes would fix this problem.",
                "Programming cannot be done without relocation of selected data."},
       }) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Addr << " " << c.Answer);
    Gui.Log.clear();
    Gui.Questions.clear();
    Gui.Answer = c.Answer;
    uint32_t EraseSectors = APP_ERASE_SELECTED_SECTORS;
    ASSERT_EQ(RunJob(JOB_ERASE, &EraseSectors), 0) << Gui.Log;
    DataImage* pImage = DATAIMAGE_Create();
    std::vector<uint8_t> Bytes(0x100, 0x77);
    ASSERT_EQ(DATAIMAGE_AddData(pImage, c.Addr, 0x100, Bytes.data()), 0);
    APP_PROGRAM_PARAMS Program{pImage, 1};
    EXPECT_EQ(RunJob(JOB_PROGRAM, &Program), c.Answer == 0 ? 0 : -1) << Gui.Log;
    ASSERT_EQ(Gui.Questions.size(), 1u) << Gui.Log;
    EXPECT_NE(Gui.Questions[0].find(c.sOffer), std::string::npos) << Gui.Questions[0];
    EXPECT_TRUE(LogHas(c.sResult)) << Gui.Log;
    uint8_t b = 0;
    uint32_t Programmed = 0;
    ASSERT_GE(XRELAYARM_ReadMemU8(0x08000000, 1, &b, nullptr), 0);
    Programmed = b;
    if (c.Answer == 0) {
      EXPECT_EQ(DATAIMAGE_GetStartAddr(pImage), 0x08000000u);
      EXPECT_EQ(Programmed, 0x77u);
    } else {
      EXPECT_EQ(DATAIMAGE_GetStartAddr(pImage), c.Addr) << "the data stays where it was";
      EXPECT_EQ(Programmed, 0xFFu);
    }
    DATAIMAGE_Delete(pImage);
  }
}

// A flash that never gets ready: every erase ends by the project's overridden erase timeout with
// the runner's text, and the operation fails (the algorithm's own bound is a minute).
TEST_F(ProgJobTest, AFlashThatNeverGetsReadyFailsByTheOverriddenTimeout) {
  // Data in sector 0 first, so that erasing the selected sectors finds something to erase.
  DataImage* pImage = DATAIMAGE_Create();
  std::vector<uint8_t> Bytes(16, 0x42);
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x08000000, 16, Bytes.data()), 0);
  APP_PROGRAM_PARAMS Program{pImage, 0};
  ASSERT_EQ(RunJob(JOB_PROGRAM, &Program), 0) << Gui.Log;
  DATAIMAGE_Delete(pImage);
  TARGET_Disconnect();
  TARGET_CloseProbe();
  Configure("FaultFlashNeverReady = 1");
  PROJECT_PRODUCTION P;
  PROJECT_GetProduction(&P);
  P.OverrideTimeouts = 1;
  P.TimeoutErase = 300;
  PROJECT_SetProduction(&P);
  struct Case {
    uint32_t Kind;
    const char* sTimeout;
    const char* sFailed;
  };
  for (Case c :
       {Case{APP_ERASE_SELECTED_SECTORS, "Timeout while erasing sectors, core does not stop.",
             "Failed to erase sectors"},
        Case{APP_ERASE_CHIP, "Timeout while erasing chip, core does not stop.", "Failed to erase chip"}}) {
    SCOPED_TRACE(c.sFailed);
    Gui.Log.clear();
    EXPECT_EQ(RunJob(JOB_ERASE, &c.Kind), -1) << Gui.Log;
    EXPECT_TRUE(LogHas(c.sTimeout)) << Gui.Log;
    EXPECT_TRUE(LogHas(c.sFailed)) << Gui.Log;
    EXPECT_FALSE(LogHas("Erase operation completed successfully")) << Gui.Log;
  }
}

namespace {
const char* g_sRestoreText; // what the module's failing restore says, or null
int FailingRestore(FlashModuleHandle* pHandle, FlashBank* pBank) {
  FLASH_RestoreBank(pHandle, pBank);
  if (g_sRestoreText) APP_ErrorOut(g_sRestoreText);
  return -1;
}
} // namespace

// A bank that is not given back after its step fails the operation, with the module's text, or
// with a line of its own when the module gave none.
TEST_F(ProgJobTest, ARestoreThatFailsFailsTheOperation) {
  DataImage* pImage = DATAIMAGE_Create();
  std::vector<uint8_t> Bytes(16, 0x42);
  ASSERT_EQ(DATAIMAGE_AddData(pImage, 0x08000000, 16, Bytes.data()), 0);
  struct Case {
    const char* sModuleText;
    const char* sError;
  };
  for (Case c : {Case{"Host-sided Restore() failed", "Host-sided Restore() failed"},
                 Case{nullptr, "Failed to restore the target after flash bank 0 @ 0x08000000"}}) {
    SCOPED_TRACE(c.sError);
    g_sRestoreText = c.sModuleText;
    OPS_TEST_FUNCS Funcs{};
    Funcs.pfRestoreBank = FailingRestore;
    OPS_SetTestFuncs(&Funcs);
    Gui.Log.clear();
    APP_PROGRAM_PARAMS Program{pImage, 1};
    EXPECT_EQ(RunJob(JOB_PROGRAM, &Program), -1) << Gui.Log;
    OPS_SetTestFuncs(nullptr);
    EXPECT_TRUE(LogHas(c.sError)) << Gui.Log;
    EXPECT_FALSE(LogHas("Target programmed")) << Gui.Log;
  }
  // After a failed prepare the bank has nothing to give back: its failure is the one told.
  OPS_TEST_FUNCS Funcs{};
  Funcs.pfPrepareBank = [](FlashModuleHandle*, FlashBank*, uint32_t) {
    APP_ErrorOut("Failed to prepare the bank");
    return -1;
  };
  OPS_SetTestFuncs(&Funcs);
  Gui.Log.clear();
  APP_PROGRAM_PARAMS Program{pImage, 1};
  EXPECT_EQ(RunJob(JOB_PROGRAM, &Program), -1) << Gui.Log;
  OPS_SetTestFuncs(nullptr);
  EXPECT_TRUE(LogHas("Failed to prepare the bank")) << Gui.Log;
  EXPECT_FALSE(LogHas("Failed to restore the target")) << Gui.Log;
  DATAIMAGE_Delete(pImage);
}

// What cannot make a good board is refused before the probe is even opened: an image without a
// byte (a build step that left an empty file), a verify type no one knows.
TEST_F(ProgJobTest, InputsThatCannotBeRightAreRefusedBeforeConnecting) {
  DataImage* pEmpty = DATAIMAGE_Create();
  DataImage* pData = DATAIMAGE_Create();
  ASSERT_EQ(DATAIMAGE_AddData(pData, 0x08000000, 4, "\x01\x02\x03\x04"), 0);
  struct Case {
    const char* sName;
    uint32_t JobId;
    DataImage* pImage;
    uint8_t Verify;
    uint8_t VerifyType;
    const char* sError;
  } aCase[] = {
      {"program", JOB_PROGRAM, pEmpty, 0, 1, "Could not program target, the data holds no bytes"},
      {"program and verify", JOB_PROGRAM, pEmpty, 1, 1,
       "Could not program and verify target, the data holds no bytes"},
      {"verify", JOB_VERIFY, pEmpty, 0, 1, "Could not verify target, the data holds no bytes"},
      {"verify type", JOB_PROGRAM, pData, 1, 7,
       "Invalid verify type selected (VerifyType = 7 in project file ["},
      {"verify type of verify", JOB_VERIFY, pData, 0, 0,
       "Invalid verify type selected (VerifyType = 0 in project file ["},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    PROJECT_PERFORMANCE Perf;
    PROJECT_GetPerformance(&Perf);
    Perf.VerifyType = c.VerifyType;
    PROJECT_SetPerformance(&Perf);
    {
      std::lock_guard<std::mutex> g(Gui.Lock);
      Gui.Log.clear();
    }
    APP_PROGRAM_PARAMS Program{c.pImage, c.Verify};
    APP_IMAGE_PARAMS Verify{c.pImage};
    EXPECT_EQ(RunJob(c.JobId, c.JobId == JOB_PROGRAM ? (void*)&Program : (void*)&Verify), -1) << Gui.Log;
    EXPECT_TRUE(LogHas(c.sError)) << Gui.Log;
    EXPECT_FALSE(LogHas("Connecting ...")) << Gui.Log;
    EXPECT_FALSE(XRELAYARM_IsOpen());
  }
  DATAIMAGE_Delete(pEmpty);
  DATAIMAGE_Delete(pData);
}
