/*
 * Program entry: the Qt application, the main window and the exit code.
 */
#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "app/MAIN.h"
#include "app/CMDLINE.h"
#include "core/APP_Log.h"
#include "gui/DIALOG.h"
#include "gui/MainWindow.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// A system message box: always on standard error (the layer below already wrote it there),
// and as a box while somebody can see one.
static void _ShowSystemBox(const char* sTitle, const char* sText) {
  if (APP_IsHeadless() || APP_GetGUI() == nullptr) return;
  MsgBoxRequest Req{};
  Req.sTitle = sTitle;
  Req.sText = sText;
  Req.sButton0 = "O.K.";
  Req.Icon = APP_ICON_WARNING;
  APP_GetGUI()->ShowMsgBox(&Req);
}

// The offscreen platform's notes about window hints and the runtime folder are no news to a
// script: they are dropped, everything else goes to standard error as usual.
static void _QtMessage(QtMsgType Type, const QMessageLogContext&, const QString& Text) {
  if (Type == QtWarningMsg && (Text.contains("propagateSizeHints") || Text.startsWith("QStandardPaths:")))
    return;
  std::fprintf(stderr, "%s\n", Text.toLocal8Bit().constData());
}

// --version, and the help asked for with -help, -?, ?, --help or -h: answered on standard output
// before anything else runs, so that asking changes nothing on disk (no settings, log or default
// project are made) and never waits for a box, display or not (the GUI's menu shows the box).
// True when the program is to end here.
static bool _AnswerInfoRequest(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (UTIL_stricmp(argv[i], "--version") != 0) continue;
    char acLine[512];
    for (int n = 0; MAIN_GetVersionLine(n, acLine, sizeof(acLine)); n++)
      std::printf("%s\n", acLine);
    std::fflush(stdout);
    return true;
  }
  for (int i = 1; i < argc; i++) {
    if (!CMDLINE_IsHelpRequest(argv[i])) continue;
    static char acText[16384];
    CMDLINE_GetUsageText(acText, sizeof(acText));
    std::fputs(acText, stdout);
    std::fflush(stdout);
    return true;
  }
  return false;
}

// For builds with the leak checker: the CPU emulator under the simulated probe keeps bookkeeping
// of invalidated code pages until the process ends, which is no leak of the program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}

int main(int argc, char** argv) {
  qInstallMessageHandler(_QtMessage);
  // Without a display nobody can use a window: run on the offscreen platform and end after
  // the command line as if -exit had been given.
  const char* sPlatform = std::getenv("QT_QPA_PLATFORM");
  auto IsSet = [](const char* sName) {
    const char* s = std::getenv(sName);
    return s != nullptr && *s != 0;
  };
  bool HasDisplay = IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
  if (!HasDisplay && !(sPlatform && *sPlatform)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int ShowCmd = 1;
  QApplication* pApp = new QApplication(argc, argv);
  QString Platform = QGuiApplication::platformName();
  if (Platform == "offscreen" || Platform == "minimal") {
    APP_SetHeadless(true);
    APP_SetAutoExit(true);
  }
  if (_AnswerInfoRequest(argc, argv)) {
    delete pApp;
    return 0;
  }
  APP_SetDiagnosticsToStderr(true); // a script keeps errors apart from the log
  SYS_SetAllocFailureHandler(_ShowSystemBox);
  PROBE_SetMessageHandler(_ShowSystemBox);
  MAIN_InstallHooks();
  MainWindow* pWin = new MainWindow(argc, argv, ShowCmd);
  QApplication::setQuitOnLastWindowClosed(false);
  QFont f = QApplication::font();
  f.setPointSize(8);
  QApplication::setFont(f, "QWidget");
  pApp->exec();
  delete pWin;
  delete pApp;
  APP_WaitForQtThreadsToEnd();
  // Without a display and without options nothing happened that a user asked for: say how to.
  if (argc == 1 && APP_IsHeadless()) std::printf("%s\n", CMDLINE_USAGE_HINT);
  return APP_GetExitCode();
}
