// The project jobs: closing with and without saving, refusing, saving under another name and
// a save that fails, each in a private settings folder.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/APP.h"
#include "project/PROJJOBS.h"
#include "project/SETFILE.h"
#include "project/SETTINGS.h"
#include "tests/FakeGUI.h"

#include "tests/TestFiles.h"

namespace {

class ProjJobs : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char ac[] = "/tmp/tforge-projjobs-XXXXXX";
    Dir = mkdtemp(ac);
    // Both variables are set before any settings or project call, so every file the tests read or
    // write lies inside the private folder.
    setenv("XDG_CONFIG_HOME", (Dir + "/config").c_str(), 1);
    setenv("TFORGE_SETTINGS_DIR", (Dir + "/settings").c_str(), 1);
    APP_SetCmdLineActive(false);
    APP_SetExitCode(0);
    APP_SetGUI(&Gui);
    PROJJOBS_Install();
    // A new project is created and saved once, so each test starts from an unmodified project
    // backed by a file, and Saved keeps that file's exact text as the reference for "unchanged".
    P = Dir + "/p.tforge";
    ASSERT_EQ(PROJJOBS_Create(P.c_str()), 0);
    ASSERT_EQ(PROJJOBS_Save(false, nullptr), 0);
    Saved = ReadAll(P);
  }
  void TearDown() override {
    // The project is closed and the settings module stopped before the folder is removed.
    PROJJOBS_Close(true);
    APP_SetGUI(nullptr);
    SETTINGS_Exit();
    std::system(("rm -rf '" + Dir + "'").c_str());
  }
  // Reads the whole target interface record, changes only Speed0 and writes it back. A return of 1
  // from PROJECT_SetTIF is required, and the tests then treat the project as modified. The default
  // 12000 is what the checks look for as "  Speed0 = 12000\r\n" in the file.
  void Modify(uint32_t Speed = 12000) {
    auto t = std::make_unique<PROJECT_TIF>();
    PROJECT_GetTIF(t.get());
    t->Speed0 = Speed;
    ASSERT_EQ(PROJECT_SetTIF(t.get()), 1);
  }
  // True when any message box text recorded by the fake GUI contains s as a substring.
  bool Asked(const std::string& s) const {
    for (const std::string& t : Gui.BoxTexts) {
      if (t.find(s) != std::string::npos) return true;
    }
    return false;
  }
  FakeGUI Gui;
  std::string Dir, P, Saved;
};

// Each case modifies the project, sets the fake answer and closes. Cancel and a dismissed box must
// both return -1 and keep the project open and modified. After each case the project is closed and
// the file restored, so no case sees the previous one's save.
TEST_F(ProjJobs, CloseAsksSavesOrKeepsTheProjectOpen) {
  const char* sQuestion = "The T-Forge project has been modified.\nDo you want to save your changes?";
  struct {
    int Answer; // 0 Yes, 1 No, 2 Cancel, -1: the box is closed
    int Result;
    bool Written;
  } aCase[] = {{1, 0, false}, {0, 0, true}, {2, -1, false}, {-1, -1, false}};
  for (const auto& c : aCase) {
    // The first case uses the project opened by SetUp; later cases reopen the file after the close
    // at the end of the previous case.
    if (!PROJECT_IsOpen()) {
      ASSERT_EQ(PROJJOBS_Open(P.c_str(), false), 0);
    }
    Modify();
    Gui.BoxTexts.clear();
    Gui.BoxAnswer = c.Answer;
    // Rejection is turned on only for the dismissed-box case and turned off right after the close,
    // so later boxes are answered normally.
    Gui.RejectBoxes = c.Answer < 0;
    EXPECT_EQ(PROJJOBS_Close(false), c.Result) << c.Answer;
    Gui.RejectBoxes = false;
    EXPECT_TRUE(Asked(sQuestion)) << c.Answer;
    ASSERT_FALSE(Gui.Boxes.empty());
    // The last box must offer Cancel as its second button, the three-way question.
    EXPECT_STREQ(Gui.Boxes.back().sButton2, "Cancel");
    EXPECT_EQ(ReadAll(P).find("  Speed0 = 12000\r\n") != std::string::npos, c.Written) << c.Answer;
    EXPECT_EQ(PROJECT_IsOpen(), c.Result < 0) << "a refused close keeps the project";
    EXPECT_EQ(PROJECT_IsModified(), c.Result < 0) << "with its changes";
    PROJJOBS_Close(true); // the next case opens the file again
    // The file is written back to Saved, so the Written check of the next case cannot pass on an
    // earlier save.
    std::ofstream(P, std::ios::binary) << Saved;
  }
  // The exit of a batch run discards without asking.
  ASSERT_EQ(PROJJOBS_Open(P.c_str(), false), 0);
  Modify(13000);
  Gui.BoxTexts.clear();
  // The startup hook's close with true must return 0, show no box and leave the file exactly as
  // Saved, even though the project holds a change.
  EXPECT_EQ(APP_GetStartupHooks()->pfCloseProject(true), 0);
  EXPECT_TRUE(Gui.BoxTexts.empty());
  EXPECT_EQ(ReadAll(P), Saved);
}

TEST_F(ProjJobs, AutoSaveSavesOnClose) {
  // The shell printf turns the escaped \r\n into CR LF. The file exists before SETTINGS_Init reads
  // it, so AutoSaveProject = 1 is in force when the close runs.
  std::system(("mkdir -p '" + Dir + "/settings' && printf '[PROJECT]\\r\\nAutoSaveProject = 1\\r\\n' > '" +
               Dir + "/settings/TForgeSettings.ini'")
                  .c_str());
  ASSERT_EQ(SETTINGS_Init(SETTINGS_FILE_NAME), 0);
  Modify();
  Gui.BoxTexts.clear();
  EXPECT_EQ(PROJJOBS_Close(false), 0);
  EXPECT_TRUE(Gui.BoxTexts.empty()) << "nothing is asked";
  EXPECT_NE(ReadAll(P).find("  Speed0 = 12000\r\n"), std::string::npos);
}

// The data file link is written absolute when the data file is not below the project: Q in
// Dir/other stores Dir/data/app.hex in full. Saving back as P in Dir stores data/app.hex.
TEST_F(ProjJobs, SaveAsElsewhereKeepsTheDataFileLink) {
  std::system(("mkdir -p '" + Dir + "/data' '" + Dir + "/other'").c_str());
  ASSERT_EQ(PROJECT_SetDataFile((Dir + "/data/app.hex").c_str(), 0x100), 1);
  std::string Q = Dir + "/other/q.tforge";
  ASSERT_EQ(PROJJOBS_Save(true, Q.c_str()), 0);
  EXPECT_FALSE(PROJECT_IsModified());
  char ac[600];
  PROJECT_GetPath(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac), Q);
  PROJECT_GetDataFile(ac, sizeof(ac), nullptr);
  EXPECT_EQ(std::string(ac), Dir + "/data/app.hex") << "the same file, seen from the new directory";
  EXPECT_NE(ReadAll(Q).find("CurrentFile = \"" + Dir + "/data/app.hex\""), std::string::npos);
  ASSERT_EQ(PROJJOBS_Save(true, P.c_str()), 0);
  EXPECT_NE(ReadAll(P).find("CurrentFile = \"data/app.hex\""), std::string::npos)
      << "relative below the project";
}

TEST_F(ProjJobs, FailedSaveKeepsFileAndChanges) {
  Modify();
  for (int i = 0; i < 40; i++) {
    auto c = std::make_unique<PROJECT_CPU>();
    PROJECT_GetCPU(c.get());
    c->NumInitSteps = 200;
    ASSERT_GE(PROJECT_SetCPU(c.get()), 0);
  }
  // Writes past RLIMIT_FSIZE raise SIGXFSZ, which terminates the process by default. Ignoring it
  // makes the write fail with an error instead.
  rlimit Old;
  getrlimit(RLIMIT_FSIZE, &Old);
  rlimit Small = Old;
  // This relies on the project written after the changes above being more than 100 bytes larger
  // than Saved.
  Small.rlim_cur = (rlim_t)Saved.size() + 100; // room for the old file, not for the new one
  auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &Small);
  int r = PROJJOBS_Save(false, nullptr);
  // The limit and the handler are restored straight after the save, so the checks and the retry
  // below can write.
  setrlimit(RLIMIT_FSIZE, &Old);
  std::signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(r, -1);
  // The failed save must leave the old file untouched and the project still modified.
  EXPECT_EQ(ReadAll(P), Saved);
  EXPECT_TRUE(PROJECT_IsModified()) << "nothing is lost: the changes wait for the next save";
  EXPECT_TRUE(Asked("Failed to save project file"));
  // With the limit lifted, the same unsaved changes reach the file.
  EXPECT_EQ(PROJJOBS_Save(false, nullptr), 0);
  EXPECT_NE(ReadAll(P).find("  NumInitSteps = 200\r\n"), std::string::npos);
}

// In command-line mode there is no dialog to ask for a name. A save or open without a name must
// fail with -1, log a line and set exit code 1.
TEST_F(ProjJobs, NoFileNameWhereNobodyCanChooseOne) {
  ASSERT_EQ(PROJJOBS_Create(""), 0) << "an unnamed project";
  APP_SetCmdLineActive(true);
  Gui.Lines.clear();
  EXPECT_EQ(PROJJOBS_Save(false, nullptr), -1);
  EXPECT_EQ(PROJJOBS_Open("", false), -1);
  APP_SetCmdLineActive(false);
  bool Save = false, Open = false;
  for (const std::string& l : Gui.Lines) {
    Save |= l.find("Unable to save project file. No filename specified.") != std::string::npos;
    Open |= l.find("Unable to open project file. No filename specified.") != std::string::npos;
  }
  EXPECT_TRUE(Save);
  EXPECT_TRUE(Open);
  EXPECT_EQ(APP_GetExitCode(), 1) << "a script fails";
  // The exit code is reset so the forced failure does not carry beyond this test.
  APP_SetExitCode(0);
}

} // namespace

// Saving an unchanged project writes it only when its file lacks what the project holds: a file
// without its production settings is mended by a save (production refuses it until then).
TEST_F(ProjJobs, SaveWritesAnUnchangedProjectOnlyWhenItsFileLacksSomething) {
  // The cut cases assume [PERFORMANCE] follows [PRODUCTION]. Prefix up to Prod plus the rest from
  // Perf drops exactly the PRODUCTION section.
  const size_t Prod = Saved.find("[PRODUCTION]"), Perf = Saved.find("[PERFORMANCE]");
  ASSERT_NE(Prod, std::string::npos);
  ASSERT_NE(Perf, std::string::npos);
  struct Case {
    const char* sName;
    std::string Text;
    bool Mended;
  } const aCase[] = {
      {"complete", Saved, false},
      {"without its last line end", Saved.substr(0, Saved.size() - 2), false},
      {"no PRODUCTION section", Saved.substr(0, Prod) + Saved.substr(Perf), true},
      {"cut before PERFORMANCE", Saved.substr(0, Perf), true},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    WriteAll(P, c.Text);
    ASSERT_EQ(PROJJOBS_Open(P.c_str(), false), 0);
    EXPECT_FALSE(PROJECT_IsModified());
    // Opening never counts as a modification, yet the production check fails exactly for the
    // damaged files.
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_PRODUCTION) != 0, c.Mended);
    ASSERT_EQ(PROJJOBS_Save(false, nullptr), 0);
    const std::string After = ReadAll(P);
    // A missing final line end does not count as lacking something; the save must leave the file
    // byte for byte as written.
    if (!c.Mended) {
      EXPECT_EQ(After, c.Text) << "nothing to save";
      continue;
    }
    EXPECT_NE(After.find("[PRODUCTION]\r\n"), std::string::npos) << After;
    EXPECT_NE(After.find("[PERFORMANCE]\r\n"), std::string::npos) << After;
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_PRODUCTION), 0);
  }
}
