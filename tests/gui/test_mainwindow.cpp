// The main window with the real job engine: start-up, worker requests under load, closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QStatusBar>
#include <QTreeWidget>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/MAIN.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "gui/CustTextView.h"
#include "gui/MainWindow.h"
#include "probe/PROBE_Test.h"
#include "sys/SYS.h"

namespace {

// Counts how many test jobs have run; every job carries its own index, so when the worker runs
// them in order each job sees a count equal to its index before adding one.
std::atomic<int> _NumRun{0};
// Set as soon as any job's index differs from the run count, which means jobs ran out of order.
std::atomic<bool> _OutOfOrder{false};
// Counts the jobs that made a synchronous GUI request, which is every job whose index is a
// multiple of 7.
std::atomic<int> _NumRequests{0};
std::atomic<bool> _LongJobDone{false};
// Set by the close hook only when the project close is asked for after _LongJob has finished,
// which shows that closing waited for the long job.
std::atomic<bool> _ClosedAfterLongJob{false};
// The value the close hook returns: RefusingToCloseTheProjectKeepsTheProgramRunning sets -1 and
// the closing test sets 0.
std::atomic<int> _CloseAnswer{0};
std::atomic<int> _NumCloseCalls{0};

// Job ids that SetUpTestSuite registers with _TestJob and _LongJob.
enum { JOB_TEST = 46, JOB_LONG = 47 };

// Reads the index passed in the job's params and compares it with the run count before adding one.
void _TestJob(JobContext* p) {
  int n = *static_cast<int*>(p->pParams);
  if (n != _NumRun) _OutOfOrder = true;
  _NumRun++;
  if (n % 7 == 0) {
    // A synchronous request: the worker waits for the GUI thread.
    APP_GetGUI()->GetCurDataWindow();
    _NumRequests++;
  }
  // Every 101st job also writes a log line from the worker, so log output runs alongside the GUI
  // requests.
  if (n % 101 == 0) APP_LogOutf("job %d", n);
}

// Sleeps for 300 ms and then flags completion, long enough for a close to be requested while the
// job is still running.
void _LongJob(JobContext*) {
  SYS_Sleep(300);
  _LongJobDone = true;
}

// Pumps GUI events in slices of up to 5 ms until Done holds or Ms milliseconds (20 s by default)
// have passed. It returns a last evaluation of Done, so a condition that turns true right at the
// deadline still counts.
bool WaitFor(const std::function<bool()>& Done, int Ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!Done() && t.elapsed() < Ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return Done();
}

// One MainWindow serves the whole suite and is never deleted. The tests share its state and the
// counters above, so the closing test has to come after the refusal test.
class Window : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Points the program's config and settings directories at a scratch directory under /tmp.
    setenv("XDG_CONFIG_HOME", "/tmp/tforge-mainwindow-test/config", 1);
    setenv("TFORGE_SETTINGS_DIR", "/tmp/tforge-mainwindow-test/settings", 1);
    // Probe entry points are replaced by stubs. The version and compile time they return reappear
    // in the third log line that StartupLogsTheVersionLines checks, and command execution always
    // reports 0.
    PROBE_SetEntry("XRELAYARM_GetDLLVersion", (void*)+[]() { return 10203; });
    PROBE_SetEntry("XRELAYARM_GetCompileDateTime", (void*)+[]() { return "Jan  1 2026 10:00:00"; });
    PROBE_SetEntry("XRELAYARM_ExecCommand", (void*)+[](const char*, char*, int) { return 0; });
    PROBE_SetEntry("XRELAYARM_SetErrorOutHandler", (void*)+[](XRELAYARM_LOG_FUNC*) {});
    MAIN_InstallStartupJobs(); // as the program does before its main window starts
    APP_SetJobHandler(JOB_TEST, _TestJob);
    APP_SetJobHandler(JOB_LONG, _LongJob);
    // The project always counts as open, so every close goes through pfCloseProject. The hook
    // counts each call, records whether the long job had already finished, and answers with
    // _CloseAnswer.
    APP_STARTUP_HOOKS* h = APP_GetStartupHooks();
    h->pfIsProjectOpen = [] { return true; };
    h->pfCloseProject = [](bool) {
      _NumCloseCalls++;
      if (_LongJobDone) _ClosedAfterLongJob = true;
      return _CloseAnswer.load();
    };
    APP_SetHeadless(true); // boxes print and take their default: nobody answers in a test
    // Static storage keeps the program name and the argument array alive after SetUpTestSuite
    // returns.
    static char acName[] = "tforge";
    static char* argv[] = {acName, nullptr};
    pWin = new MainWindow(1, argv, 1);
  }
  static MainWindow* pWin;
};
MainWindow* Window::pWin;

TEST_F(Window, StartupLogsTheVersionLines) {
  CustTextView* v = pWin->GetLogView();
  // The startup lines are written asynchronously, so the test waits until at least three lines
  // exist.
  ASSERT_TRUE(WaitFor([&] { return v->GetNumLines() >= 3; }));
  EXPECT_EQ(v->GetLineText(0), "Application log started");
  char acShort[64], acFull[64];
  APP_GetShortProductName(acShort, sizeof(acShort));
  APP_GetFullProductName(acFull, sizeof(acFull));
  // rfind with position 0 only matches at the start of the line, so this is a prefix check: the
  // compile stamp that follows varies from build to build.
  EXPECT_EQ(v->GetLineText(1).rfind(" - " + std::string(acShort) + " (T-Forge compiled ", 0), 0u)
      << v->GetLineText(1);
  EXPECT_EQ(v->GetLineText(2), " - libxrelayarm.so V1.02c (DLL compiled Jan  1 2026 10:00:00)");
  // The title may be set after the log lines appear, so it is awaited as well.
  EXPECT_TRUE(WaitFor([&] { return pWin->windowTitle() == acFull; }));
}

TEST_F(Window, ManyPostsMixedWithSynchronousRequestsNeverDeadlock) {
  const int N = 20000;
  // 20000 jobs are posted from the GUI thread. Events are processed only at i = 0, 5000, 10000 and
  // 15000, so most of the worker's synchronous requests queue up while posting goes on.
  for (int i = 0; i < N; i++) {
    ASSERT_EQ(APP_CreateJob(JOB_TEST, "Test", &i, sizeof(i), nullptr, nullptr), 0);
    // The GUI thread keeps posting while the worker waits for it: a post must never block.
    if (i % 5000 == 0) QApplication::processEvents();
  }
  // Done when the last completion routine has freed its context too.
  ASSERT_TRUE(WaitFor([] { return _NumRun == N && APP_GetNumPendingJobs() == 0; }, 60000)) << _NumRun;
  EXPECT_FALSE(_OutOfOrder);
  // Indices 0 to 19999 hold 2858 multiples of 7 (0, 7, …, 19999 rounded down), and (20000 + 6) / 7
  // = 2858.
  EXPECT_EQ(_NumRequests, (N + 6) / 7);
  // No job context or params block tagged with the job name "Test" may outlive its job.
  EXPECT_EQ(SYS_MEM_CountBlocks("APP: <Test> Job context"), 0);
  EXPECT_EQ(SYS_MEM_CountBlocks("APP: <Test> Job params"), 0);
}

TEST_F(Window, RefusingToCloseTheProjectKeepsTheProgramRunning) {
  // -1 makes the close hook refuse: close() returns, the job engine keeps running and the exit
  // state stays APP_EXIT_NONE.
  _CloseAnswer = -1;
  int Before = _NumCloseCalls;
  pWin->close();
  EXPECT_EQ(_NumCloseCalls, Before + 1);
  EXPECT_FALSE(APP_IsJobEngineStopped());
  EXPECT_EQ(APP_GetExitState(), APP_EXIT_NONE);
  // The new job gets the current run count as its index, so it keeps _OutOfOrder false for the
  // earlier check.
  int i = _NumRun;
  ASSERT_EQ(APP_CreateJob(JOB_TEST, "Test", &i, sizeof(i), nullptr, nullptr), 0); // jobs still run
  EXPECT_TRUE(WaitFor([&] { return _NumRun == i + 1; }));
}

TEST_F(Window, ClosingWhileALongJobRunsWaitsForItAndTheExitJob) {
  // With 0 the close hook agrees. The long job is queued first, so close() returns only after the
  // long job and the exit job have both run.
  _CloseAnswer = 0;
  ASSERT_EQ(APP_CreateJob(JOB_LONG, "Long", nullptr, 0, nullptr, nullptr), 0);
  pWin->close(); // the exit job queues behind the long one; events are processed meanwhile
  EXPECT_TRUE(_LongJobDone);
  EXPECT_TRUE(_ClosedAfterLongJob);
  EXPECT_EQ(APP_GetExitState(), APP_EXIT_CONFIRMED);
  EXPECT_TRUE(APP_IsJobEngineStopped());
}

} // namespace

// What the connection hands over from the worker arrives in the status bar and the project tree.
TEST_F(Window, StatusFieldsAndProjectInformationFromTheWorker) {
  // Each request pairs a status field with its text. The last one uses field number 7, which is
  // none of the four named fields, and its text is not checked.
  struct Request {
    int Field;
    const char* sText;
  } aReq[] = {{APP_STATUS_CONNECTION, "Connected"}, {APP_STATUS_COREID, "Core Id: 0x2BA01477"},
              {APP_STATUS_SPEED, "Speed: 4000 kHz"}, {APP_STATUS_GENERAL, "Ready"}, {7, "ignored"}};
  ProjectInfoRecord r{};
  r.ProjectOpen = true;
  std::snprintf(r.acProjectName, sizeof(r.acProjectName), "board");
  std::snprintf(r.acDevice, sizeof(r.acDevice), "ArteryTek AT32F425C8T7");
  std::snprintf(r.acCoreName, sizeof(r.acCoreName), "Cortex-M4");
  r.NumBanks = 1;
  r.aBank[0].BaseAddr = 0x08000000;
  r.aBank[0].Size = 64 * 1024;
  r.aBank[0].IsInternal = 1;
  // The calls are made on a second thread. After join the widgets may not show the texts yet, so
  // the checks below wait, pumping events.
  std::thread Worker([&] { // the requests come from another thread, as from the worker
    for (const Request& q : aReq) pWin->SetStatusField(q.Field, q.sText);
    pWin->UpdateProjectInfo(&r);
  });
  Worker.join();
  QStatusBar* pBar = pWin->statusBar();
  // Only the labels that are direct children of the status bar, in child order: general,
  // connection, core id, speed.
  QList<QLabel*> aLabel = pBar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_GE(aLabel.size(), 4);
  QTreeWidget* pTree = pWin->findChild<QTreeWidget*>("ProjInfoTree");
  ASSERT_NE(pTree, nullptr);
  ASSERT_TRUE(WaitFor([&] { return aLabel[3]->text() == "Speed: 4000 kHz" && pTree->topLevelItemCount() > 0; }));
  EXPECT_EQ(aLabel[0]->text(), "Ready");
  EXPECT_EQ(aLabel[1]->text(), "Connected");
  EXPECT_EQ(aLabel[2]->text(), "Core Id: 0x2BA01477");
  auto Value = [&](const char* sSetting) {
    QList<QTreeWidgetItem*> a = pTree->findItems(sSetting, Qt::MatchExactly | Qt::MatchRecursive, 0);
    if (a.isEmpty()) return QString("<none>");
    QWidget* pCell = pTree->itemWidget(a[0], 1); // the value's label beside the row's "..." button
    QLabel* pLabel = pCell ? pCell->findChild<QLabel*>() : nullptr;
    return pLabel ? pLabel->text() : a[0]->text(1);
  };
  EXPECT_EQ(Value("Project name"), "board");
  EXPECT_EQ(Value("MCU"), "ArteryTek AT32F425C8T7");
  EXPECT_EQ(Value("Core"), "Cortex-M4");
  // The base address is shown without leading zeros, so 0x08000000 appears as "0x8000000".
  EXPECT_EQ(Value("Base address"), "0x8000000");
  EXPECT_NE(Value("Flash size"), "<none>");
  EXPECT_EQ(pTree->findItems("Flash bank 0", Qt::MatchExactly, 0).size(), 1);

  r.ProjectOpen = false; // a closed project empties the tree
  pWin->UpdateProjectInfo(&r);
  EXPECT_TRUE(WaitFor([&] { return pTree->topLevelItemCount() == 0; }));
  // With the project closed the tree is also disabled.
  EXPECT_FALSE(pTree->isEnabled());
}
