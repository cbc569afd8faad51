/*
 * Screenshots of the main window for a person to look at: a project and a data file open after
 * a connect, the programmer's file browser with its name dialog, and the progress dialog of a
 * programming run, and the result panel after a good and a failed board. Writes mainwindow.png,
 * filebrowser.png, filename.png, resultpanel-pass.png, resultpanel-fail.png, mainwindow-result.png,
 * help.png (the guide's own window) and progress.png into
 * the folder given as first argument; with "dark" as second argument the desktop palette is a
 * dark one from the start.
 * Run by tests/gui/screenshots.sh (under xvfb-run when it is installed).
 */
#include <QApplication>
#include <QPalette>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <thread>

#include "app/MAIN.h"
#include "core/APP_GUI.h"
#include "gui/ResultPanel.h"
#include "gui/StamperFileDialog.h"
#include "tests/gui/MainWinScreenshots.h"

using namespace mainwin;

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  QString Dir = StartScreenshots(argc, argv);
  Program P;
  if (!P.Start()) _Fail("the window did not start", P);
  P.pWin->resize(1100, 750);
  // A data file with two ranges and a gap between them.
  std::string Hex = P.Dir + "/firmware.hex";
  std::string Text;
  Text += HexRecord(4, 0, {0x08, 0x00});
  for (int i = 0; i < 4; i++)
    Text += HexRecord(0, (uint16_t)(i * 16), std::vector<uint8_t>(16, (uint8_t)(0x10 + i)));
  Text += HexRecord(0, 0x0400, {0x55, 0xAA, 0x55, 0xAA});
  Text += HexRecord(1, 0, {});
  WriteAll(Hex, Text);
  if (!P.Drop({P.Project, Hex})) _Fail("the drop was refused", P);
  if (!WaitFor([&] { return P.ProjectShown() && P.pWin->GetDataWindowArea()->GetDocks().size() == 1; })) {
    _Fail("project and data file did not open", P);
  }
  P.Settle(); // the menus follow the open project
  P.pWin->FindAction("&Target/&Connect")->trigger();
  WaitFor([&] { return P.pWin->GetStatusText(APP_STATUS_CONNECTION) == "Connected"; }, 30000);
  P.Settle();
  bool Ok = _Save(P.pWin, Dir + "/mainwindow.png");

  // The file browser on a programmer with a few files and a folder, one file selected.
  const std::string Files = P.Dir + "/sim/123456/files/";
  std::system(("mkdir -p '" + Files + "Line 3'").c_str());
  WriteAll(Files + "Stamper.cfg", std::string(1536, 'c'));
  WriteAll(Files + "Stamper.dat", std::string(3 << 19, 'd'));
  WriteAll(Files + "Serial.txt", "1000");
  WriteAll(Files + "FLASHALGO.PEX", std::string(1000, 'p'));
  P.pWin->FindAction("&File/Show files on Stamper...")->trigger();
  StamperFileDialog* pBrowser = P.pWin->findChild<StamperFileDialog*>();
  if (pBrowser == nullptr ||
      !WaitFor([&] { return pBrowser->GetTable()->rowCount() == 5 && pBrowser->GetNumPending() == 0; })) {
    _Fail("the file browser did not list the files", P);
  }
  pBrowser->GetTable()->selectRow(2);
  Ok = _Save(pBrowser, Dir + "/filebrowser.png") && Ok;
  // Its name dialog, as "Rename" shows it.
  QTimer::singleShot(300, [&] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      Ok = _Save(w, Dir + "/filename.png") && Ok;
      w->close();
    }
  });
  for (QAction* a : pBrowser->findChildren<QAction*>())
    if (a->text() == "Rename") a->trigger();
  pBrowser->close();
  P.Settle();

  // The result panel after a good board and after one whose flash keeps a byte.
  const struct {
    const char* sSim;
    const char* sFile;
  } aBoard[] = {{"", "resultpanel-pass.png"}, {"FaultStuckByteAt = 0x08000004\n", "resultpanel-fail.png"}};
  for (const auto& b : aBoard) {
    WriteAll(P.Dir + "/sim.ini",
             std::string("[Probe]\nSerialNumber = 123456\nVTarget = 3300\nDevice = AT32F425C8T7\n") + b.sSim);
    size_t Boxes = P.pBoxes->aText.size();
    P.pWin->FindAction("&Target/&Production Programming")->trigger();
    if (!WaitFor([&] { return P.pBoxes->aText.size() > Boxes; }, 60000))
      _Fail("the board run did not end", P);
    P.Settle();
    Ok = _Save(P.pWin->GetResultPanel(), Dir + "/" + b.sFile) && Ok;
  }
  Ok = _Save(P.pWin, Dir + "/mainwindow-result.png") && Ok;

  // Help on a desktop without a browser: the guide in the program's own window.
  MainWindow::SetOpenUrlHook([](const QUrl&) { return false; });
  MainWindow::SetProgramDir(TFORGE_PROGRAM_DIR);
  P.pWin->FindAction("&Help/T-Forge &user guide")->trigger();
  QWidget* pGuide = P.pWin->findChild<QWidget*>("GuideDialog");
  if (pGuide == nullptr || !WaitFor([&] { return pGuide->isVisible(); })) _Fail("the guide did not show", P);
  P.Settle();
  Ok = _Save(pGuide, Dir + "/help.png") && Ok;
  pGuide->close();
  MainWindow::SetOpenUrlHook(nullptr);
  MainWindow::SetProgramDir(QString());

  // The progress dialog as a programming run shows it: asked for from another thread.
  std::atomic<ProgressDialogState*> pAsked{nullptr};
  std::thread Worker([&] {
    char acTitle[64];
    APP_GetFullProductName(acTitle, sizeof(acTitle));
    pAsked = P.pWin->CreateProgressDlg(acTitle, "Programming target (65536 bytes, 1 range) ...", 0);
  });
  WaitFor([&] { return pAsked.load() != nullptr; });
  Worker.join();
  ProgressDialogState* pState = pAsked;
  SYS_MUTEX_Lock(pState->pLock, -1);
  std::snprintf(pState->acText2, sizeof(pState->acText2), "Programming sector 24 of 64 (0x08006000)");
  pState->Value = 37;
  SYS_MUTEX_Unlock(pState->pLock);
  pState->pfNotify(pState->pNotifyUser);
  QApplication::processEvents();
  QWidget* pDlg = QApplication::activeModalWidget();
  if (pDlg == nullptr) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->inherits("ProgressDialog") && w->isVisible()) pDlg = w;
    }
  }
  Ok = pDlg && _Save(pDlg, Dir + "/progress.png") && Ok;
  std::fflush(stdout);
  std::_Exit(Ok ? 0 : 1); // the screenshots are all this run is for
}
