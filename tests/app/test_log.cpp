// Log operations, levels, the summary and error boxes, formatting and the log file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/TestVersion.h"
#include "core/APP.h"
#include "core/APP_Log.h"
#include "sys/SYS.h"
#include "tests/FakeGUI.h"
#include "tests/app/SharedLogGUI.h"

namespace {

// Log level handed out by the source installed in SetUp. Each test may change it between calls,
// and the next log call reads the new value. SetUp resets it to 3.
int _Level = 3;
// Counts calls of the disconnect handler installed in SetUp. It is reset before each test.
int _NumDisconnects = 0;

// Fixture that routes all log output and boxes into the FakeGUI. It puts the command-line mode and
// the exit code back to their defaults, because some tests below change both.
class Log : public ::testing::Test {
protected:
  void SetUp() override {
    _Level = 3;
    _NumDisconnects = 0;
    // The lambda captures nothing and reads the global on every call, so assigning _Level later in
    // a test takes effect at once.
    APP_SetLogLevelSource([] { return _Level; });
    APP_SetDisconnectHandler([] { _NumDisconnects++; });
    APP_SetGUI(&Gui);
    APP_SetCmdLineActive(false);
    APP_SetExitCode(0);
  }
  void TearDown() override {
    // Detaches the FakeGUI, which dies with the fixture, before the log code could write to it
    // again. The loop then ends any operation a failed assertion left open, so the next test
    // starts at depth 0.
    APP_SetGUI(nullptr);
    while (APP_GetLogDepth() > 0) APP_LogEnd(nullptr);
  }
  // Records every box and every written line, in order, for the tests to inspect.
  FakeGUI Gui;
};

// Errors inside one operation are gathered and shown together when the operation ends. The
// trailing line feed of the first error is not doubled when the two texts are joined.
TEST_F(Log, TwoErrorsGiveOneErrorBoxWithBothAndThenADisconnect) {
  APP_LogBegin("Programming target (4 bytes, 1 range) ...");
  APP_ErrorOut("Failed to erase sector 3\n");
  APP_ErrorOut("Failed to program target");
  APP_LogEnd(nullptr);
  ASSERT_EQ(Gui.Boxes.size(), 1u);
  EXPECT_STREQ(Gui.Boxes[0].sText, "Failed to erase sector 3\nFailed to program target");
  EXPECT_EQ(std::string(Gui.Boxes[0].sTitle), ShortProductName() + " Error");
  EXPECT_STREQ(Gui.Boxes[0].sButton0, "O.K.");
  EXPECT_EQ(Gui.Boxes[0].Icon, APP_ICON_WARNING);
  // One disconnect per failed operation, not one per error.
  EXPECT_EQ(_NumDisconnects, 1);
  // The operation line, then one red line per error at depth 1.
  ASSERT_EQ(Gui.Lines.size(), 3u);
  EXPECT_EQ(Gui.Lines[1], " - \x1b[1;31mERROR: Failed to erase sector 3\x1b[0m\n"); // final line feed removed
  EXPECT_EQ(APP_GetLogDepth(), 0);
}

TEST_F(Log, SuccessShowsTheTimedSummaryInAnInformationBox) {
  APP_LogBegin("Erasing chip ...");
  APP_LogOut("Erasing bank 0");
  APP_LogCompleted("Erase operation completed successfully");
  APP_LogEnd(nullptr);
  ASSERT_EQ(Gui.Boxes.size(), 1u);
  // Elapsed time in seconds with three decimals, for example "Completed after 0.004 sec".
  std::regex Summary("Erase operation completed successfully - Completed after [0-9]+\\.[0-9]{3} sec");
  EXPECT_TRUE(std::regex_match(Gui.Boxes[0].sText, Summary)) << Gui.Boxes[0].sText;
  // An information box has the button "OK", while the error box above has "O.K.".
  EXPECT_STREQ(Gui.Boxes[0].sButton0, "OK");
  EXPECT_EQ(Gui.Boxes[0].Icon, APP_ICON_INFO);
  EXPECT_EQ(_NumDisconnects, 0);
  ASSERT_EQ(Gui.Lines.size(), 3u);
  EXPECT_EQ(Gui.Lines[0], "Erasing chip ...\n");
  EXPECT_EQ(Gui.Lines[1], " - Erasing bank 0\n");
  EXPECT_TRUE(std::regex_match(Gui.Lines[2], std::regex(" - Erase operation completed successfully - Completed.*\n")));
}

TEST_F(Log, LevelsFilterLinesByDepth) {
  struct Case {
    int Level;
    std::vector<std::string> Expected;
  } aCase[] = {
      // Level 0: errors alone (and warnings and the operation's final line), not even the
      // operation's own line.
      {0, {" - \x1b[1;31mERROR: bad\x1b[0m\n"}},
      // Level 1: plain detail lines inside an operation are not written, errors are.
      {1, {"Op\n", " - \x1b[1;31mERROR: bad\x1b[0m\n"}},
      // Level 3: at depth 1 plain lines and results, at depth 2 results only.
      {3, {"Op\n", " - detail\n", " - Step\n", "  - result 2\n", " - \x1b[1;31mERROR: bad\x1b[0m\n"}},
      {9, {"Op\n", " - detail\n", " - Step\n", "  - detail 2\n", "  - result 2\n", " - \x1b[1;31mERROR: bad\x1b[0m\n"}},
  };
  // Each pass logs the same tree: "Op" at depth 0, its detail and "Step" at depth 1, and "detail
  // 2" and the result at depth 2. Indentation grows by one space per open operation.
  for (const Case& c : aCase) {
    Gui.Lines.clear();
    _Level = c.Level;
    APP_LogBegin("Op");
    APP_LogOut("detail");
    APP_LogBegin("Step");
    APP_LogOut("detail 2");
    APP_LogResult("result 2");
    APP_LogEnd(nullptr);
    // Logged after "Step" has ended, so it sits at depth 1 and is indented like "detail".
    APP_ErrorOut("bad");
    APP_LogEnd(nullptr);
    EXPECT_EQ(Gui.Lines, c.Expected) << "level " << c.Level;
  }
  // Values outside 0..9 are clamped: -1 reads as 0 and 12 as 9.
  _Level = -1;
  EXPECT_EQ(APP_GetLogLevel(), 0);
  _Level = 12;
  EXPECT_EQ(APP_GetLogLevel(), 9);
}

// With level 1 a depth-2 line would normally be dropped, but a warning is still written, in
// yellow, with the two-space indent of depth 2.
TEST_F(Log, WarningsAreWrittenAtEveryLevelAndNotCollected) {
  _Level = 1;
  APP_LogBegin("Op");
  APP_LogBegin("Inner");
  APP_WarnOut("Low voltage\n");
  APP_LogEnd(nullptr);
  APP_LogEnd(nullptr);
  ASSERT_FALSE(Gui.Lines.empty());
  EXPECT_EQ(Gui.Lines.back(), "  - \x1b[2;33mWARNING: Low voltage\x1b[0m\n");
  ASSERT_EQ(Gui.Boxes.size(), 1u); // the warning box; no summary box
  EXPECT_EQ(std::string(Gui.Boxes[0].sTitle), ShortProductName() + " Warning");
  // A warning does not add to the error count, so the operation ends without an error box or
  // disconnect.
  EXPECT_EQ(APP_GetErrorCount(), 0);
}

TEST_F(Log, WhileTheCommandLineRunsBoxesBecomeLogLinesAndErrorsSetTheExitCode) {
  APP_SetCmdLineActive(true);
  // If a box were shown, the FakeGUI would answer 1, so the 0 returned below proves the box was
  // never shown.
  Gui.BoxAnswer = 1;
  EXPECT_EQ(APP_MsgBox("Save changes?", "Yes", "No", 0, APP_ICON_QUESTION, 1), 0); // the default answer
  // On the command line this becomes the line "<product> Error: ..." and sets the exit code to 1.
  APP_ErrorBox("Could not open file");
  APP_SetCmdLineActive(false);
  EXPECT_TRUE(Gui.Boxes.empty());
  ASSERT_EQ(Gui.Lines.size(), 2u);
  EXPECT_EQ(Gui.Lines[0], ShortProductName() + ": Save changes?\n");
  EXPECT_EQ(Gui.Lines[1], ShortProductName() + " Error: Could not open file\n");
  EXPECT_EQ(APP_GetExitCode(), 1);
}

TEST_F(Log, MessageBoxResultsAndEscape) {
  Gui.BoxAnswer = 1;
  // With the command line off, the box is shown and its answer, 1, is returned.
  EXPECT_EQ(APP_MsgBox("Overwrite?", "Yes", "No", 0, APP_ICON_QUESTION, 7), 1);
  int Check = 1;
  // Title and suffix reach the box joined by one space. The check state pointed to is passed
  // through to the FakeGUI.
  APP_ShowMsgBox("Title", "Suffix", "Text", "A", nullptr, 0, "Don't ask again", &Check, 0, 0, 0);
  EXPECT_STREQ(Gui.Boxes.back().sTitle, "Title Suffix");
  EXPECT_EQ(Gui.Boxes.back().CheckState, 1);
}

// Log operations nest per thread: lines of one thread are indented by its own open operations
// only, and an operation's error box holds its own errors only, whatever other threads log.
TEST_F(Log, ThreadsLoggingAtOnceKeepTheirOwnNestingAndErrors) {
  // Gathers lines and box texts from all threads. Lines() and BoxTexts() are read only after every
  // thread has joined.
  SharedLogGUI Shared;
  APP_SetGUI(&Shared);
  // Static so that the capture-free handler can reach it. Atomic because the failed operations of
  // every thread call the handler concurrently.
  static std::atomic<int> NumDisconnects;
  NumDisconnects = 0;
  APP_SetDisconnectHandler([] { NumDisconnects++; });
  // 4 threads times 2000 rounds gives 8000 failed operations. That means 8000 disconnects and 2000
  // error boxes per thread tag.
  const int NumThreads = 4, NumRounds = 2000;
  std::atomic<int> NumLeftOpen{0}, NumReady{0};
  std::vector<std::thread> aThread;
  for (int t = 0; t < NumThreads; t++) {
    aThread.emplace_back([t, &NumLeftOpen, &NumReady] {
      std::string Tag = "T" + std::to_string(t) + " ";
      // Each thread spins until all of them have started, so their logging overlaps as much as
      // possible.
      NumReady++;
      while (NumReady < NumThreads) std::this_thread::yield(); // start together
      for (int r = 0; r < NumRounds; r++) {
        APP_LogBegin((Tag + "op").c_str());
        APP_LogOut((Tag + "detail").c_str());
        APP_LogBegin((Tag + "step").c_str());
        APP_LogResult((Tag + "result").c_str());
        APP_ErrorOut((Tag + "bad").c_str());
        APP_LogEnd(nullptr);
        APP_LogEnd(nullptr);
      }
      // After its last round, each thread checks its own depth, which must be back to 0.
      if (APP_GetLogDepth() != 0) NumLeftOpen++;
    });
  }
  for (std::thread& th : aThread) th.join();
  // Restored before Shared goes out of scope at the end of the test.
  APP_SetGUI(&Gui);
  EXPECT_EQ(NumLeftOpen, 0);
  // Each thread's lines, in its order; a line that names no thread counts as corrupt.
  std::map<std::string, std::vector<std::string>> Lines;
  for (const std::string& s : Shared.Lines()) {
    // The tag is the three characters from the first 'T'. For example, " - T2 detail\n" gives "T2
    // ". A line with no 'T' goes under "?".
    size_t i = s.find('T');
    Lines[i == std::string::npos ? "?" : s.substr(i, 3)].push_back(s);
  }
  for (int t = 0; t < NumThreads; t++) {
    std::string Tag = "T" + std::to_string(t) + " ";
    // The five lines of one round. The error is at depth 2 because it is logged inside "step".
    std::vector<std::string> Round = {Tag + "op\n", " - " + Tag + "detail\n", " - " + Tag + "step\n",
                                      "  - " + Tag + "result\n", "  - \x1b[1;31mERROR: " + Tag + "bad\x1b[0m\n"};
    const std::vector<std::string>& Got = Lines[Tag];
    EXPECT_EQ(Got.size(), Round.size() * NumRounds) << Tag;
    // Line i must match entry i % 5 of the round. Checking stops at the first mismatch so that one
    // fault does not report thousands of failures.
    for (size_t i = 0; i < Got.size(); i++) {
      if (Got[i] != Round[i % Round.size()]) {
        ADD_FAILURE() << Tag << "line " << i << ": \"" << Got[i] << "\" instead of \"" << Round[i % Round.size()] << "\"";
        break;
      }
    }
  }
  EXPECT_EQ(Lines.count("?"), 0u);
  // One error box per operation, holding that operation's error alone.
  std::map<std::string, int> NumBoxes;
  for (const std::string& s : Shared.BoxTexts()) {
    // A box text must be exactly one "Tn bad". A box that also holds another thread's error, or a
    // second error, fails here.
    if (!std::regex_match(s, std::regex("T[0-9] bad"))) {
      ADD_FAILURE() << "error box \"" << s.substr(0, 40) << "...\"";
      break;
    }
    NumBoxes[s]++;
  }
  // Each tag must account for exactly 2000 boxes.
  for (int t = 0; t < NumThreads; t++) EXPECT_EQ(NumBoxes["T" + std::to_string(t) + " bad"], NumRounds) << t;
  EXPECT_EQ(NumDisconnects, NumThreads * NumRounds);
}

TEST(Format, Sizes) {
  struct Case {
    uint32_t Bytes;
    const char* sText;
  } aCase[] = {{0, ""},          {1536, "1536 Bytes"},        {2048, "2 KB"},
               {0x100000, "1024 KB"}, {0xA00000, "10 MB"},    {0xA00400, "10241 KB"}};
  for (const Case& c : aCase) {
    char ac[32];
    APP_FormatSize(ac, sizeof(ac), c.Bytes);
    EXPECT_STREQ(ac, c.sText) << c.Bytes;
  }
}

TEST(Format, LibraryVersions) {
  struct Case {
    int Version;
    const char* sText;
  } aCase[] = {{79205, "V7.92e"}, {79200, "V7.92"}, {80126, "V8.01z"}, {79230, "V7.92z04"}, {10001, "V1.00a"}};
  for (const Case& c : aCase) {
    char ac[32];
    APP_FormatLibraryVersion(ac, sizeof(ac), c.Version);
    EXPECT_STREQ(ac, c.sText) << c.Version;
  }
}

TEST(Format, FileErrors) {
  char ac[600];
  SYS_FILE_Open("/tmp/tforge-no-such-file-here", 0x01);
  // The message comes from the error left by the SYS_FILE_Open just before it, so each format call
  // must directly follow its failing open.
  EXPECT_EQ(APP_FormatFileError("/tmp/tforge-no-such-file-here", "open", ac, sizeof(ac)), 0);
  EXPECT_STREQ(ac, "Could not open file [/tmp/tforge-no-such-file-here]\nFile not found!");
  SYS_FILE_Open("/tmp/tforge-no-such-dir/x.hex", 0x01);
  APP_FormatFileError("/tmp/tforge-no-such-dir/x.hex", "open", ac, sizeof(ac));
  EXPECT_STREQ(ac, "Could not open file [/tmp/tforge-no-such-dir/x.hex]\nPath not found!");
  std::string Long = "/tmp/" + std::string(300, 'x');
  SYS_FILE_Open(Long.c_str(), 0x01);
  // The name passed, "n", is only quoted. The reason is the syntax error left by opening the
  // 300-character path.
  APP_FormatFileError("n", "create", ac, sizeof(ac));
  EXPECT_STREQ(ac, "Could not create file [n]\nThe filename syntax is incorrect!");
  SYS_SetLastError(SYS_ERR_OTHER);
  // For this error code no reason line follows; the message just ends with "!".
  APP_FormatFileError("n", "write", ac, sizeof(ac));
  EXPECT_STREQ(ac, "Could not write file [n]!");
}

TEST_F(Log, LogFileMirrorsTheLogWithoutEscapes) {
  char acDir[] = "/tmp/tforge-log-XXXXXX";
  // mkdtemp fills in the XXXXXX of acDir in place, which is why the name is a writable array and
  // not a literal.
  std::string Dir = mkdtemp(acDir);
  std::string Path = Dir + "/run.log";
  APP_SetLogFileOverride(Path.c_str());
  APP_SetLogFileOn(true);
  ASSERT_TRUE(APP_IsLogFileOn());
  // While the log file is on, a writer is installed on the GUI; switching the file off removes it
  // again.
  EXPECT_NE(Gui.pfWriter, nullptr);
  APP_LogOut("first");
  APP_LogBegin("Op");
  APP_ErrorOut("bad");
  APP_LogEnd(nullptr);
  APP_SetLogFileOn(false);
  EXPECT_EQ(Gui.pfWriter, nullptr);
  // Written after the file was switched off, so it must not appear in the text read below.
  APP_LogOut("after");
  std::ifstream f(Path);
  std::string Text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file holds the same lines as the GUI, but the error has no color escapes.
  EXPECT_EQ(Text, "first\nOp\n - ERROR: bad\n") << "the platform's line ends";
  APP_SetLogFileOverride("");
  std::system(("rm -rf " + Dir).c_str());
}

// A restart keeps the earlier logs as numbered files (the last five), and a log switched off and on
// again within one run goes on where it was.
TEST_F(Log, EarlierLogsAreKeptAndTheRunsOwnLogGoesOn) {
  char acDir[] = "/tmp/tforge-log-XXXXXX";
  std::string Dir = mkdtemp(acDir);
  std::string Path = Dir + "/run.log";
  auto Write = [](const std::string& p, const std::string& Text) { std::ofstream(p) << Text; };
  auto Read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // Sets up a previous run.log and the older run.log.1 to run.log.5 before logging starts.
  Write(Path, "the last run\n");
  for (int i = 1; i <= 5; i++)
    Write(Path + "." + std::to_string(i), "run -" + std::to_string(i) + "\n");
  APP_SetLogFileOverride(Path.c_str());
  APP_SetLogFileOn(true);
  APP_LogOut("board 1");
  APP_SetLogFileOn(false);
  // Switching the file back on within the same run appends to run.log instead of rotating it
  // again.
  APP_SetLogFileOn(true);
  APP_LogOut("board 2");
  APP_SetLogFileOn(false);
  EXPECT_EQ(Read(Path), "board 1\nboard 2\n");
  // Opening the log shifts each file up by one: run.log becomes .1, .1 becomes .2, and .4 becomes
  // .5. The old .5 is dropped.
  EXPECT_EQ(Read(Path + ".1"), "the last run\n");
  EXPECT_EQ(Read(Path + ".2"), "run -1\n");
  EXPECT_EQ(Read(Path + ".5"), "run -4\n");
  EXPECT_FALSE(std::ifstream(Path + ".6").good()) << "five earlier logs are kept, no more";
  APP_SetLogFileOverride("");
  std::system(("rm -rf " + Dir).c_str());
}

TEST_F(Log, LogFileLinesCarryTheirTimeWhenTheSettingsAskForIt) {
  char acDir[] = "/tmp/tforge-log-XXXXXX";
  std::string Dir = mkdtemp(acDir);
  std::string Path = Dir + "/run.log";
  // Only the third entry is set. It answers true, and the test expects every file line to start
  // with a time such as 09:14:03.250.
  static const APP_LOG_SETTINGS WithTimes = {nullptr, nullptr, [] { return true; }};
  APP_SetLogSettings(&WithTimes);
  APP_SetLogFileOverride(Path.c_str());
  APP_SetLogFileOn(true);
  APP_LogOut("first");
  APP_SetLogFileOn(false);
  // Cleared before the checks so that later tests log without times.
  APP_SetLogSettings(nullptr);
  APP_SetLogFileOverride("");
  std::ifstream f(Path);
  std::string Text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(Text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} first\n"))) << Text;
  std::system(("rm -rf " + Dir).c_str());
}

TEST_F(Log, TheFinalLineOfAnOperationThatMovedBytesTellsTheAmountAndTheRate) {
  struct {
    uint64_t NumBytes;
    uint32_t Ms;
    const char* sText;
  } aCase[] = {
      {65536, 1455, "65536 bytes at 43.9 KB/s"},
      {2048, 1000, "2048 bytes at 2.0 KB/s"},
      {1024, 0, "1024 bytes at 1000.0 KB/s"}, // faster than the clock: a millisecond
      {0x100000000ull, 1000, "4294967296 bytes at 4194304.0 KB/s"},
  };
  for (const auto& c : aCase) {
    char ac[64];
    APP_FormatAmount(ac, sizeof(ac), c.NumBytes, c.Ms);
    EXPECT_STREQ(ac, c.sText);
  }
  APP_LogBegin("Reading target memory ...");
  // Attaches the byte count to the open operation. Its final line then adds ", 4096 bytes at ...
  // KB/s" after the time.
  APP_LogSetAmount(4096);
  APP_LogCompleted("Target memory read successfully.");
  APP_LogEnd(nullptr);
  EXPECT_TRUE(std::regex_match(Gui.Lines.back(), std::regex(" - Target memory read successfully\\. - Completed after "
                                                             "[0-9]+\\.[0-9]{3} sec, 4096 bytes at [0-9]+\\.[0-9] KB/s\n")))
      << Gui.Lines.back();
  // The amount belongs to its operation: the next one that moves none does not claim it.
  APP_LogBegin("Starting application ...");
  APP_LogCompleted("Target application started");
  APP_LogEnd(nullptr);
  EXPECT_TRUE(std::regex_match(Gui.Lines.back(), std::regex(" - Target application started - Completed after "
                                                             "[0-9]+\\.[0-9]{3} sec\n")))
      << Gui.Lines.back();
}

// While the command line runs without a window, errors go to standard error once: the error box
// that sums them up is no second copy there; a box of its own is an error line too.
TEST_F(Log, OnTheTerminalErrorsGoToStandardErrorOnce) {
  // Without a GUI, and with the command line active, output goes to the terminal. Operation lines
  // go to standard output and errors to standard error, without color escapes.
  APP_SetGUI(nullptr);
  APP_SetCmdLineActive(true);
  APP_SetDiagnosticsToStderr(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  APP_LogBegin("Programming target (4 bytes, 1 range) ...");
  APP_ErrorOut("Failed to program target");
  APP_LogEnd(nullptr);
  // On the terminal an error box becomes the line "<product> Error: ..." on standard error and
  // sets the exit code to 1.
  APP_ErrorBox("Failed to initialize T-Forge");
  // An error deeper than the log level shows is still on standard error, once.
  _Level = 1;
  APP_LogBegin("Erasing chip ...");
  APP_LogBegin("Erasing bank 0 ...");
  APP_ErrorOut("Timeout while erasing");
  APP_LogEnd(nullptr);
  APP_LogEnd(nullptr);
  std::string Err = ::testing::internal::GetCapturedStderr();
  std::string Out = ::testing::internal::GetCapturedStdout();
  APP_SetDiagnosticsToStderr(false);
  APP_SetCmdLineActive(false);
  // At level 1 the inner operation line "Erasing bank 0 ..." is not written, and no operation
  // writes a final line here.
  EXPECT_EQ(Out, "Programming target (4 bytes, 1 range) ...\nErasing chip ...\n");
  EXPECT_EQ(Err, " - ERROR: Failed to program target\n" + ShortProductName() +
                     " Error: Failed to initialize T-Forge\n  - ERROR: Timeout while erasing\n");
  EXPECT_EQ(APP_GetExitCode(), 1);
}

TEST_F(Log, AnUnwritableLogFileIsReportedOnceInAWarningBox) {
  // A path whose directory does not exist, so opening the log file fails.
  APP_SetLogFileOverride("/tmp/tforge-no-such-dir/x/run.log");
  APP_SetLogFileOn(true);
  EXPECT_FALSE(APP_IsLogFileOn());
  ASSERT_EQ(Gui.Boxes.size(), 1u);
  // The failure is reported with the same text APP_FormatFileError produces for a missing path.
  EXPECT_STREQ(Gui.Boxes[0].sText, "Could not open file [/tmp/tforge-no-such-dir/x/run.log]\nPath not found!");
  APP_SetLogFileOverride("");
}

} // namespace
