/*
 * Screenshots of the start-up, new-project, global-settings and About dialogs for a person to
 * look at: welcome.png (with two recent projects), newproject.png (a device chosen, its banks
 * listed), globalsettings.png (both log files on) and about.png, written into the folder given
 * as first argument; with "dark" as second argument the palette is a dark one.
 * Run by tests/gui/screenshots.sh (under xvfb-run when it is installed).
 */
#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTableWidget>
#include <cstring>

#include "gui/AboutDialog.h"
#include "gui/GlobalSettingsDialog.h"
#include "gui/NewProjectDialog.h"
#include "gui/WelcomeDialog.h"
#include "tests/gui/DarkPalette.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

bool _Save(QWidget* pWidget, const QString& Path) {
  QApplication::processEvents();
  bool Ok = pWidget->grab().save(Path);
  std::printf("%s %s\n", Ok ? "wrote" : "could not write", Path.toLocal8Bit().constData());
  return Ok;
}

int _ChooseC8(QWidget*, const MCU_LIST_ENTRY* pa, int n, int) {
  for (int i = 0; i < n; i++)
    if (std::strcmp(pa[i].acName, "AT32F425C8T7") == 0) return i;
  return -1;
}

} // namespace

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QString Dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
  if (argc > 2 && QString(argv[2]) == "dark") QApplication::setPalette(DarkPalette());
  Program P;
  if (!P.Start()) {
    std::fprintf(stderr, "screenshots: the window did not start\n");
    return 1;
  }
  WaitFor([&] { return P.pBoxes->NumWelcomeCancelled == 1; });
  P.pBoxes->CancelWelcome = false;
  bool Ok = true;

  std::string Other = P.Dir + "/production line 2.tforge";
  const char* apRecent[] = {P.Project.c_str(), Other.c_str()};
  auto* pWelcome = new WelcomeDialog(P.pWin, apRecent, 2);
  pWelcome->show();
  Ok &= _Save(pWelcome, Dir + "/welcome.png");
  pWelcome->hide();
  pWelcome->Release();

  NewProjectDialog::SetDeviceChooser(_ChooseC8);
  auto* pNew = new NewProjectDialog(P.pWin);
  pNew->show();
  for (QPushButton* p : pNew->findChildren<QPushButton*>())
    if (p->text() == "...") p->click();
  auto* pTable = pNew->findChild<QTableWidget*>();
  Ok &= WaitFor([&] { return pTable->isEnabled(); });
  pNew->adjustSize();
  Ok &= _Save(pNew, Dir + "/newproject.png");
  pNew->hide();
  pNew->Release();

  SETTINGS_SetEnableXRelayLog(1);
  SETTINGS_SetEnableTForgeLog(1);
  auto* pGlob = new GlobSettingsDialog(P.pWin);
  pGlob->show();
  Ok &= WaitFor([&] { return pGlob->IsFilled(); });
  Ok &= _Save(pGlob, Dir + "/globalsettings.png");
  pGlob->hide();
  pGlob->Release();

  char acName[64];
  APP_GetFullProductName(acName, sizeof(acName));
  AboutDialog About(P.pWin, acName);
  About.show();
  Ok &= _Save(&About, Dir + "/about.png");
  About.hide();
  WaitFor([] { return APP_GetNumPendingJobs() == 0; });
  std::fflush(stdout);
  std::_Exit(Ok ? 0 : 1);
}
