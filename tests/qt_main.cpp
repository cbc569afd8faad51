// Test entry for widget tests: one QApplication on the offscreen platform around all tests.
#include <QApplication>
#include <gtest/gtest.h>

#include "core/APP.h"
#include "core/APP_Job.h"

int main(int argc, char** argv) {
  // Offscreen unless a platform is chosen (tests/gui/under_wm.sh runs some on an X server).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int Result;
  {
    QApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    Result = RUN_ALL_TESTS();
    // A job that the last test left running (a menu update, say) would go on while exit destroys
    // the libraries' globals beneath it. So the worker ends here, after its pending jobs, while
    // everything still exists; events are handled meanwhile, since a job may wait for this thread.
    if (!APP_IsJobEngineStopped()) {
      APP_StopJobEngine(UINT32_MAX, [](void*) { QCoreApplication::processEvents(); return 0; }, nullptr);
    }
  }
  APP_WaitForQtThreadsToEnd();
  return Result;
}
