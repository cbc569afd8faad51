/*
 * Screenshots of the project settings dialog for a person to look at: every page on the example
 * project (the JTAG chain detected on a simulated three-device chain), an external flash bank,
 * the step dialog and both device selection dialogs. Writes projsettings-*.png into the folder
 * given as first argument; with "dark" as second argument the palette is a dark one.
 * Run by tests/gui/screenshots.sh (under xvfb-run when it is installed).
 */
#include <QApplication>
#include <QComboBox>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include "gui/CustStep.h"
#include "gui/DeviceSelection.h"
#include "gui/FlashBankWidget.h"
#include "gui/JTAGWidget.h"
#include "gui/ProjSettings.h"
#include "project/STEPS.h"
#include "mcudb/MCUDB_Jobs.h"
#include "tests/gui/MainWinScreenshots.h"

using namespace mainwin;

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  QString Dir = StartScreenshots(argc, argv);
  Program P;
  if (!P.Start()) _Fail("the window did not start", P);
  WriteAll(P.Dir + "/sim.ini", "[Probe]\nSerialNumber = 123456\nVTarget = 3300\nDevice = AT32F425C8T7\n"
                               "JtagDevice = 0x06431041, 5, Boundary scan\nJtagDevice = Core, 4, Cortex-M4\n"
                               "JtagDevice = 0x0BA02477, 4, Second debug port\n");
  if (!P.Drop({P.Project}) || !WaitFor([&] { return P.ProjectShown(); })) _Fail("the project did not open", P);
  P.Settle();
  P.pWin->FindAction("&Options/&Project settings...")->trigger();
  ProjSettingsDialog* pDlg = nullptr;
  if (!WaitFor([&] {
        pDlg = P.pWin->findChild<ProjSettingsDialog*>();
        return pDlg && pDlg->IsLoaded() && !pDlg->IsBusy();
      })) {
    _Fail("the dialog did not load", P);
  }
  auto Idle = [&] { WaitFor([&] { return !pDlg->IsBusy(); }); };
  bool Ok = true;
  int n = 0;
  for (int i = 0; i < pDlg->GetTree()->topLevelItemCount(); i++) {
    QString sPage = pDlg->GetTree()->topLevelItem(i)->text(0);
    pDlg->ShowPage(sPage);
    if (sPage == "Target Interface") {
      QComboBox* pIF = pDlg->findChild<QComboBox*>("TargetIF");
      pIF->setCurrentIndex(pIF->findText("JTAG"));
      pDlg->GetJTAGWidget()->GetDetect()->click();
      WaitFor([&] { return pDlg->GetJTAGWidget()->GetTable()->rowCount() == 3; });
    }
    Idle();
    QString sName = sPage.toLower().remove('.').replace(' ', '-');
    Ok = _Save(pDlg, QString("%1/projsettings-%2-%3.png").arg(Dir).arg(++n).arg(sName)) && Ok;
  }
  // An external bank.
  pDlg->ShowPage("Flash");
  for (QPushButton* b : pDlg->findChildren<QPushButton*>())
    if (b->text() == " + ") b->click();
  Idle();
  Ok = _Save(pDlg, Dir + "/projsettings-flash-external.png") && Ok;

  // The step dialog over the first init step.
  PROJECT_STEP Step{STEPS_ACTION_RESET, 0, 20, "Reset and halt target"};
  EditCPUCustStepDlg StepDlg("Edit custom CPU step", Step, pDlg);
  StepDlg.show();
  Ok = _Save(&StepDlg, Dir + "/projsettings-step.png") && Ok;
  StepDlg.hide();

  // The device dialogs over the lists the jobs build.
  MCUDB_DEVICE_LIST_PARAMS List{};
  List.CurIndex = 0;
  MCUDB_GetDeviceList(&List);
  CDeviceSelectionDialog DevDlg(List.paList, List.NumEntries, List.CurPos, pDlg);
  DevDlg.show();
  Ok = _Save(&DevDlg, Dir + "/projsettings-device.png") && Ok;
  DevDlg.hide();
  FLASHDEV_LIST_PARAMS Flash{};
  FLASHDEV_GetList(&Flash);
  FlashDeviceSelectionDialog FlashDlg(Flash.paList, Flash.NumEntries, 0, pDlg);
  FlashDlg.show();
  Ok = _Save(&FlashDlg, Dir + "/projsettings-flash-device.png") && Ok;
  std::fflush(stdout);
  std::_Exit(Ok ? 0 : 1); // the screenshots are all this run is for
}
