/*
 * Screenshots as part of the suite: the main window with a project and data, each dialog and
 * each page of the project settings, drawn into PNG files (build folder, tests/gui/shots) for a
 * person to look at. Each window is shown twice in the same state, and its size (the main
 * window's whole geometry) must be the same both times: a window that grows or moves with an
 * identical update drifts over a shift.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>
#include <functional>
#include <thread>

#include "app/MAIN.h"
#include "core/APP_GUI.h"
#include "gui/AboutDialog.h"
#include "gui/CHexEditor.h"
#include "gui/DIALOG.h"
#include "gui/DataWindowArea.h"
#include "gui/GlobalSettingsDialog.h"
#include "gui/MainWindow.h"
#include "gui/NewProjectDialog.h"
#include "gui/ProjSettings.h"
#include "gui/StamperFileDialog.h"
#include "gui/WelcomeDialog.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

Program _P;

QString ShotDir() {
  QString Dir = QString(TFORGE_SHOT_DIR);
  QDir().mkpath(Dir);
  return Dir;
}

// Draws the window into <name>.png and gives its size.
QSize Shot(QWidget* pWin, const QString& sName) {
  QApplication::processEvents();
  EXPECT_TRUE(pWin->grab().save(ShotDir() + "/" + sName + ".png")) << sName.toStdString();
  return pWin->size();
}

// The window's geometry once it has held for a while: a window manager answers a show or a
// resize late, up to after the next step of a test.
QRect Settled(QWidget* pWin) {
  QElapsedTimer Held;
  Held.start();
  QRect Last = pWin->geometry();
  WaitFor(
      [&] {
        if (pWin->geometry() != Last) {
          Last = pWin->geometry();
          Held.restart();
        }
        return Held.elapsed() >= 250;
      },
      3000);
  return Last;
}

// Builds a dialog, shows it, draws it and takes it down; twice, and the two sizes must agree.
void ShowTwice(const QString& sName, const std::function<QWidget*()>& Open,
               const std::function<void(QWidget*)>& Close) {
  QSize aSize[2];
  for (int i = 0; i < 2; i++) {
    QWidget* p = Open();
    ASSERT_NE(p, nullptr) << sName.toStdString();
    p->show();
    Settled(p);
    aSize[i] = Shot(p, sName);
    Close(p);
  }
  EXPECT_EQ(aSize[0], aSize[1]) << sName.toStdString();
}

class Screenshots : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (_P.pWin != nullptr) return;
    _P.pfBeforeWindow = MAIN_InstallStamperHooks;
    ASSERT_TRUE(_P.Start()) << _P.LogText();
    ASSERT_TRUE(WaitFor([] { return _P.pBoxes->NumWelcomeCancelled == 1; }));
    _P.pBoxes->CancelWelcome = false;
    std::string Hex = _P.Dir + "/firmware.hex";
    std::string Text = HexRecord(4, 0, {0x08, 0x00});
    for (int i = 0; i < 4; i++)
      Text += HexRecord(0, (uint16_t)(i * 16), std::vector<uint8_t>(16, (uint8_t)(0x10 + i)));
    Text += HexRecord(0, 0x0400, {0x55, 0xAA, 0x55, 0xAA}) + HexRecord(1, 0, {});
    WriteAll(Hex, Text);
    ASSERT_TRUE(_P.Drop({_P.Project, Hex}));
    ASSERT_TRUE(WaitFor([] { return _P.ProjectShown() && _P.NumDataWindows() == 1; })) << _P.LogText();
    ASSERT_TRUE(_P.Settle());
    _P.pWin->resize(1100, 750);
  }
  static bool Connect(bool On) {
    _P.pWin->FindAction(On ? "&Target/&Connect" : "&Target/&Disconnect")->trigger();
    const char* sState = On ? "Connected" : "Not connected";
    return WaitFor([&] { return _P.pWin->GetStatusText(APP_STATUS_CONNECTION) == sState; }, 30000) &&
           _P.Settle();
  }
};

// The main window after a connect, and after a disconnect and the same connect again.
TEST_F(Screenshots, MainWindow) {
  ASSERT_TRUE(Connect(true));
  Shot(_P.pWin, "mainwindow");
  const QRect Before = _P.pWin->geometry();
  ASSERT_TRUE(Connect(false));
  ASSERT_TRUE(Connect(true));
  EXPECT_EQ(_P.pWin->geometry(), Before);
  ASSERT_TRUE(Connect(false));
}

// Three data windows stacked in the area share its height.
TEST_F(Screenshots, StackedDataWindows) {
  std::string Hex = _P.Dir + "/firmware.hex";
  ASSERT_TRUE(_P.Drop({Hex, Hex}));
  ASSERT_TRUE(WaitFor([] { return _P.NumDataWindows() == 3; })) << _P.LogText();
  ASSERT_TRUE(_P.Settle());
  Shot(_P.pWin, "mainwindow-stacked");
  QList<int> aHeight;
  for (CustDockWidget* p : _P.pWin->GetDataWindowArea()->GetDocks())
    aHeight.append(p->height());
  std::sort(aHeight.begin(), aHeight.end());
  EXPECT_LE(aHeight.last() - aHeight.first(), aHeight.last() / 10)
      << aHeight.first() << " .. " << aHeight.last();
  QList<CustDockWidget*> aDock = _P.pWin->GetDataWindowArea()->GetDocks();
  for (int i = 1; i < aDock.size(); i++)
    aDock[i]->close();
  ASSERT_TRUE(WaitFor([] { return _P.NumDataWindows() == 1; }));
  ASSERT_TRUE(_P.Settle());
}

// A floating dock has no float button; docked again, it has.
TEST_F(Screenshots, FloatingDockHidesItsFloatButton) {
  auto* pDock = _P.pWin->findChild<QDockWidget*>("ProjInfoDock");
  auto* pBar = qobject_cast<CustDockWidgetTitleBar*>(pDock->titleBarWidget());
  ASSERT_NE(pBar, nullptr);
  EXPECT_FALSE(pBar->GetFloatButton()->isHidden());
  pBar->GetFloatButton()->click();
  ASSERT_TRUE(pDock->isFloating());
  Shot(pDock, "dock-floating");
  EXPECT_TRUE(pBar->GetFloatButton()->isHidden());
  EXPECT_FALSE(pBar->GetCloseButton()->isHidden());
  pDock->setFloating(false);
  EXPECT_TRUE(WaitFor([&] { return !pBar->GetFloatButton()->isHidden(); }, 2000));
}

// Each page of the project settings; going through them again gives the same sizes.
TEST_F(Screenshots, ProjectSettingsPages) {
  _P.pWin->FindAction("&Options/&Project settings...")->trigger();
  ProjSettingsDialog* pDlg = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    pDlg = _P.pWin->findChild<ProjSettingsDialog*>();
    return pDlg && pDlg->IsLoaded() && !pDlg->IsBusy();
  }));
  std::vector<QSize> aFirst;
  for (int Pass = 0; Pass < 2; Pass++) {
    for (int i = 0; i < pDlg->GetTree()->topLevelItemCount(); i++) {
      QString sPage = pDlg->GetTree()->topLevelItem(i)->text(0);
      pDlg->ShowPage(sPage);
      WaitFor([&] { return !pDlg->IsBusy(); });
      QSize Size = Shot(pDlg, "projsettings-" + sPage.toLower().remove('.').replace(' ', '-'));
      if (Pass == 0) {
        aFirst.push_back(Size);
      } else {
        EXPECT_EQ(Size, aFirst[(size_t)i]) << sPage.toStdString();
      }
    }
  }
  QPointer<ProjSettingsDialog> Dlg(pDlg);
  pDlg->reject();
  WaitFor([&] { return Dlg.isNull(); });
}

TEST_F(Screenshots, StartUpAndSettingsDialogs) {
  const char* apRecent[] = {_P.Project.c_str()};
  ShowTwice(
      "welcome", [&] { return new WelcomeDialog(_P.pWin, apRecent, 1); },
      [](QWidget* p) {
        p->hide();
        static_cast<WelcomeDialog*>(p)->Release();
      });
  ShowTwice(
      "newproject", [] { return new NewProjectDialog(_P.pWin); },
      [](QWidget* p) {
        p->hide();
        static_cast<NewProjectDialog*>(p)->Release();
      });
  ShowTwice(
      "globalsettings",
      [] {
        auto* p = new GlobSettingsDialog(_P.pWin);
        p->show();
        WaitFor([p] { return p->IsFilled(); });
        return p;
      },
      [](QWidget* p) {
        p->hide();
        static_cast<GlobSettingsDialog*>(p)->Release();
      });
  char acName[64];
  APP_GetFullProductName(acName, sizeof(acName));
  ShowTwice(
      "about", [&] { return new AboutDialog(_P.pWin, acName); }, [](QWidget* p) { delete p; });
  ShowTwice(
      "filebrowser",
      [] {
        auto* p = new StamperFileDialog(_P.pWin);
        p->show();
        WaitFor([p] { return p->GetNumPending() == 0; });
        return p;
      },
      [](QWidget* p) { // the browser deletes itself once its end request has run
        QPointer<QWidget> Browser(p);
        p->close();
        WaitFor([&] { return Browser.isNull(); });
      });
}

// The boxes and dialogs that operations show: a message box, the value dialog, the progress
// dialog (updated twice with the same state).
TEST_F(Screenshots, OperationDialogs) {
  _P.pBoxes->Timer.stop(); // the box is drawn here, not answered
  MsgBoxRequest Req{};
  Req.sTitle = "T-Forge V1.00 Warning";
  Req.sText = "No data file specified!";
  Req.sButton0 = "O.K.";
  Req.Icon = APP_ICON_WARNING;
  ShowTwice(
      "messagebox", [&] { return new CustMsgBox(&Req, _P.pWin); },
      [](QWidget* p) {
        // A short text starts beside the icon, not at the far side of the box.
        QLabel* pIcon = nullptr;
        QLabel* pText = nullptr;
        for (QLabel* l : p->findChildren<QLabel*>())
          (l->pixmap().isNull() ? pText : pIcon) = l;
        EXPECT_TRUE(pIcon && pText);
        if (pIcon && pText) {
          // The picture sits at the left of its label, however wide the label's column is.
          int IconRight = pIcon->x() + (int)pIcon->pixmap().deviceIndependentSize().width();
          int TextLeft = (pText->alignment() & Qt::AlignRight)
                             ? pText->geometry().right() - pText->sizeHint().width()
                             : pText->x();
          EXPECT_LE(TextLeft - IconRight, 2 * p->fontMetrics().height()) << TextLeft << " " << IconRight;
        }
        delete p;
      });
  int64_t Addr = 0x08000000, Size = 0x400;
  EditValueField aField[] = {{0, 0xFFFFFFFF, &Addr, "Start address (hex)", 1},
                             {0, 0x10000, &Size, "Size", 0}};
  ShowTwice(
      "valuedialog", [&] { return new EditValueDialog(" Enter address range", aField, 2, _P.pWin); },
      [](QWidget* p) { delete p; });

  std::atomic<ProgressDialogState*> pAsked{nullptr};
  std::thread Worker([&] { pAsked = _P.pWin->CreateProgressDlg("T-Forge", "Programming target ...", 0); });
  ASSERT_TRUE(WaitFor([&] { return pAsked.load() != nullptr; }));
  Worker.join();
  ProgressDialogState* pState = pAsked;
  ProgressDialog* pDlg = _P.pWin->findChild<ProgressDialog*>();
  ASSERT_NE(pDlg, nullptr);
  // The first update brings the second text line; the two after it change nothing.
  QRect aGeo[3];
  for (int i = 0; i < 3; i++) {
    SYS_MUTEX_Lock(pState->pLock, -1);
    std::snprintf(pState->acText2, sizeof(pState->acText2), "Programming sector 24 of 64 (0x08006000)");
    pState->Value = 37;
    SYS_MUTEX_Unlock(pState->pLock);
    pState->pfNotify(pState->pNotifyUser);
    QApplication::processEvents();
    Shot(pDlg, "progress");
    aGeo[i] = Settled(pDlg);
  }
  EXPECT_EQ(aGeo[1], aGeo[2]);
  _P.pBoxes->Timer.start();
  std::thread Deleter([&] { _P.pWin->DeleteProgressDlg(&pState); });
  ASSERT_TRUE(WaitFor([&] { return _P.pWin->findChildren<ProgressDialog*>().isEmpty(); }));
  Deleter.join();
}

// The data window's periodic-refresh dialog shows its whole title.
TEST_F(Screenshots, PeriodicRefreshDialog) {
  CHexEditor* pWin = _P.pWin->GetDataWindowArea()->GetCurDataWindow();
  ASSERT_NE(pWin, nullptr);
  QAction* pAct = nullptr;
  for (QAction* a : pWin->findChildren<QAction*>())
    if (a->text() == "Periodic &Refresh...") pAct = a;
  ASSERT_NE(pAct, nullptr);
  int Width = 0, TitleWidth = 0;
  QTimer::singleShot(50, [&] {
    auto* p = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (p && p->windowTitle() == "Periodic Refresh") {
      Shot(p, "periodic-refresh");
      Width = p->width();
      TitleWidth = p->fontMetrics().horizontalAdvance(p->windowTitle());
      p->reject();
    }
  });
  pAct->trigger();
  EXPECT_GE(Width, TitleWidth + 150);
  EXPECT_GT(TitleWidth, 0);
}

} // namespace
