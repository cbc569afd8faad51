/*
 * The main window through a shift at the line: the program's own jobs against the simulated probe
 * and a copy of the example project. The layout stays as it is however often the same board is
 * programmed, the project tree opens each row's settings page, a saved data window loses its mark,
 * the placeholder shows while no data window is docked, the status bar tells the connection from
 * start-up, the progress dialog opens over the window, and Help opens the guide installed with
 * the program.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDockWidget>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <thread>

#include "core/APP_GUI.h"
#include "data/DATAIMAGE.h"
#include "gui/CHexEditor.h"
#include "gui/DIALOG.h"
#include "gui/DataWindowArea.h"
#include "gui/GuideDialog.h"
#include "gui/MainWindow.h"
#include "gui/ProjSettings.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

Program _P;
QString _aStartupStatus[4]; // the status bar as the start-up left it

std::string HexPath() {
  return _P.Dir + "/board.hex";
}

QTreeWidget* Tree() {
  return _P.pWin->findChild<QTreeWidget*>("ProjInfoTree");
}
QDockWidget* ProjDock() {
  return _P.pWin->findChild<QDockWidget*>("ProjInfoDock");
}

// The row of a setting below its group (the group row itself for an empty setting).
QTreeWidgetItem* Row(const QString& sGroup, const QString& sSetting) {
  for (int g = 0; g < Tree()->topLevelItemCount(); g++) {
    QTreeWidgetItem* pGroup = Tree()->topLevelItem(g);
    if (pGroup->text(0) != sGroup) continue;
    if (sSetting.isEmpty()) return pGroup;
    for (int i = 0; i < pGroup->childCount(); i++)
      if (pGroup->child(i)->text(0) == sSetting) return pGroup->child(i);
  }
  return nullptr;
}

QPushButton* DotsButton(QTreeWidgetItem* pRow) {
  QWidget* w = Tree()->itemWidget(pRow, 1);
  return w ? w->findChild<QPushButton*>() : nullptr;
}

// The settings dialog that a row opened: its page, after which it is closed again.
QString PageOpened() {
  ProjSettingsDialog* p = nullptr;
  if (!WaitFor([&] { return (p = _P.pWin->findChild<ProjSettingsDialog*>()) != nullptr && p->isVisible(); }))
    return "<no dialog>";
  WaitFor([p] { return !p->IsBusy(); });
  QString Page = p->CurrentPage();
  QPointer<ProjSettingsDialog> Dlg(p);
  p->reject();
  WaitFor([&] { return Dlg.isNull(); });
  return Page;
}

class MainWinLayout : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (_P.pWin != nullptr) return;
    ASSERT_TRUE(_P.Start()) << _P.LogText();
    ASSERT_TRUE(_P.Settle());
    for (int i = 0; i < 4; i++)
      _aStartupStatus[i] = _P.pWin->GetStatusText(i);
    // A few bytes of firmware in the AT32F425's flash.
    WriteAll(HexPath(), HexRecord(4, 0, {0x08, 0x00}) +
                            HexRecord(0, 0x0000, {0x00, 0x10, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08}) +
                            HexRecord(1, 0, {}));
    ASSERT_TRUE(_P.Drop({_P.Project, HexPath()}));
    ASSERT_TRUE(WaitFor([] { return _P.NumDataWindows() == 1 && _P.ProjectShown(); })) << _P.LogText();
    ASSERT_TRUE(_P.Settle());
  }
  void SetUp() override {
    ASSERT_NE(_P.pWin, nullptr);
    _P.pBoxes->aText.clear();
    _P.pBoxes->Button = "O.K.";
  }
  static CHexEditor* DataWindow() { return _P.pWin->GetDataWindowArea()->GetCurDataWindow(); }
};

// Before any job of the user: the connection is told, and the start-up's own status is gone.
TEST_F(MainWinLayout, StatusBarTellsTheConnectionFromStartUp) {
  EXPECT_EQ(_aStartupStatus[APP_STATUS_CONNECTION], "Not connected");
  EXPECT_EQ(_aStartupStatus[APP_STATUS_GENERAL], "Ready");
}

// Every row knows the page of the settings dialog that edits it; its "..." button shows only
// while the row is selected, and the button and a double click open that page.
TEST_F(MainWinLayout, TreeRowsOpenTheirSettingsPage) {
  ASSERT_NE(Tree(), nullptr);
  const struct {
    const char* sGroup;
    const char* sSetting;
    const char* sPage;
  } aCase[] = {
      {"General", "Project name", "General"},
      {"General", "Host connection", "General"},
      {"TIF", "Type", "Target Interface"},
      {"TIF", "Speed", "Target Interface"},
      {"TIF", "Init. speed", "Target Interface"},
      {"Target", "MCU", "MCU"},
      {"Target", "Endian", "MCU"},
      {"Target", "Use target RAM", "MCU"},
      {"Target", "Check core ID", "MCU"},
  };
  QTreeWidgetItem* pBankGroup = Tree()->topLevelItem(Tree()->topLevelItemCount() - 1);
  ASSERT_NE(pBankGroup, nullptr);
  ASSERT_GT(pBankGroup->childCount(), 0);
  std::vector<std::tuple<QTreeWidgetItem*, QString, QString>> aRow;
  for (const auto& c : aCase) {
    QTreeWidgetItem* p = Row(c.sGroup, c.sSetting);
    ASSERT_NE(p, nullptr) << c.sGroup << "/" << c.sSetting;
    aRow.emplace_back(p, QString(c.sGroup) + "/" + c.sSetting, c.sPage);
  }
  aRow.emplace_back(pBankGroup->child(0), pBankGroup->text(0) + "/" + pBankGroup->child(0)->text(0), "Flash");
  for (auto& [pRow, sName, sPage] : aRow) {
    SCOPED_TRACE(sName.toStdString());
    Tree()->setCurrentItem(pRow);
    QApplication::processEvents();
    QPushButton* pDots = DotsButton(pRow);
    ASSERT_NE(pDots, nullptr);
    EXPECT_EQ(pDots->text(), "...");
    EXPECT_TRUE(pDots->isVisible());
    for (auto& [pOther, sOther, sIgnored] : aRow) { // one button at a time
      if (pOther != pRow && DotsButton(pOther)) {
        EXPECT_FALSE(DotsButton(pOther)->isVisible()) << sOther.toStdString();
      }
    }
    pDots->click();
    EXPECT_EQ(PageOpened(), sPage);
    Q_EMIT Tree()->itemDoubleClicked(pRow, 0);
    EXPECT_EQ(PageOpened(), sPage);
  }
}

// Ctrl+S folds the edits into the file: the title loses " (*)" and no byte shows as edited.
TEST_F(MainWinLayout, SavingClearsTheEditMark) {
  CHexEditor* pWin = DataWindow();
  ASSERT_NE(pWin, nullptr);
  pWin->GoTo(0x08000000);
  ASSERT_EQ(pWin->WriteItem(0x08000002, 0x5A), 0);
  ASSERT_TRUE(pWin->GetTitle().endsWith(" (*)")) << pWin->GetTitle().toStdString();
  ASSERT_TRUE(pWin->IsShownAsEdited(0x08000002));
  ASSERT_TRUE(_P.Settle());
  _P.pWin->activateWindow();
  QApplication::setActiveWindow(_P.pWin);
  ASSERT_TRUE(WaitFor([] { return _P.pWin->isActiveWindow(); }));
  QTest::keyClick(_P.pWin, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(_P.Settle());
  EXPECT_TRUE(WaitFor([&] { return !pWin->GetTitle().endsWith(" (*)"); })) << pWin->GetTitle().toStdString();
  EXPECT_FALSE(pWin->IsShownAsEdited(0x08000002));
  EXPECT_NE(ReadAll(HexPath()).find("5A"), std::string::npos);
  EXPECT_FALSE(_P.pWin->FindAction("&File/&Save data file")->isEnabled());
}

// The progress dialog of a target operation opens over the middle of the window, whole on screen.
TEST_F(MainWinLayout, ProgressDialogOpensOverTheWindow) {
  QScreen* pScreen = _P.pWin->screen();
  ASSERT_NE(pScreen, nullptr);
  const QRect Avail = pScreen->availableGeometry();
  const QRect Before = _P.pWin->geometry();
  _P.pWin->resize(Avail.width() * 3 / 4, Avail.height() * 3 / 4);
  // In the middle of the screen, then at its top-left corner.
  for (bool Centred : {true, false}) {
    QRect Frame = _P.pWin->frameGeometry();
    Frame.moveCenter(Avail.center());
    _P.pWin->move(Centred ? Frame.topLeft() : Avail.topLeft());
    QApplication::processEvents();
    std::atomic<ProgressDialogState*> pAsked{nullptr};
    std::thread Worker([&] { pAsked = _P.pWin->CreateProgressDlg("T-Forge", "Programming target ...", 0); });
    ASSERT_TRUE(WaitFor([&] { return pAsked.load() != nullptr; }));
    Worker.join();
    ProgressDialogState* pState = pAsked;
    ProgressDialog* pDlg = nullptr;
    for (ProgressDialog* p : _P.pWin->findChildren<ProgressDialog*>())
      if (p->GetState() == pState) pDlg = p;
    ASSERT_NE(pDlg, nullptr);
    // Under a window manager the frames arrive a moment after the windows.
    auto Placed = [&] {
      QPoint Off = pDlg->frameGeometry().center() - _P.pWin->frameGeometry().center();
      return Avail.contains(pDlg->frameGeometry()) && Off.manhattanLength() <= 4;
    };
    WaitFor(Placed, 2000);
    QRect Dlg = pDlg->frameGeometry();
    EXPECT_TRUE(Avail.contains(Dlg)) << Dlg.x() << "," << Dlg.y();
    QPoint Off = Dlg.center() - _P.pWin->frameGeometry().center();
    EXPECT_LE(Off.manhattanLength(), 4) << Off.x() << "," << Off.y() << (Centred ? " centred" : " top-left");
    std::thread Deleter([&] { _P.pWin->DeleteProgressDlg(&pState); });
    ASSERT_TRUE(WaitFor([&] { return _P.pWin->findChildren<ProgressDialog*>().isEmpty(); }));
    Deleter.join();
  }
  _P.pWin->setGeometry(Before);
}

// Wherever the window was left and however large, each start shows it whole on the screen
// (under a window manager, frame and all); a failed connect's message of several lines, or a
// long one, leaves the window as it is.
TEST_F(MainWinLayout, WindowStaysOnTheScreen) {
  QScreen* pScreen = _P.pWin->screen();
  ASSERT_NE(pScreen, nullptr);
  const QRect Avail = pScreen->availableGeometry();
  const QRect Before = _P.pWin->geometry();
  const int W = Avail.width(), H = Avail.height();
  const QPoint aPos[] = {{Avail.left() + 10, Avail.top() + 10}, {-W / 2, -H / 2}, {W - 50, H - 20},
                         {-5000, 300}, {2 * W, 2 * H}};
  const QSize aSize[] = {{W / 2, H / 2}, {W + 300, H + 200}, {3 * W, 100}, {400, 3 * H}};
  int n = 0;
  for (const QPoint& Pos : aPos) {
    for (const QSize& Size : aSize) {
      _P.pWin->SetStartMode(0);
      ASSERT_TRUE(WaitFor([] { return !_P.pWin->isVisible(); }));
      _P.pWin->setGeometry(QRect(Pos, Size));
      _P.pWin->SetStartMode(1);
      WaitFor([&] { return _P.pWin->isVisible() && Avail.contains(_P.pWin->frameGeometry()); }, 2000);
      const QRect Frame = _P.pWin->frameGeometry();
      EXPECT_TRUE(Avail.contains(Frame)) << "start " << n << " from " << Pos.x() << "," << Pos.y() << " "
                                         << Size.width() << "x" << Size.height() << ": " << Frame.x() << ","
                                         << Frame.y() << " " << Frame.width() << "x" << Frame.height();
      n++;
    }
  }
  _P.pWin->setGeometry(Before);
  ASSERT_TRUE(_P.Settle());
  const QSize Size = _P.pWin->size();
  const int BarHeight = _P.pWin->statusBar()->height();
  for (const std::string& Message :
       {std::string("Could not connect to target.\nNo response from the core.\nCheck the cable."),
        "Could not connect: " + std::string(1500, 'x')}) {
    _P.pWin->SetStatusField(APP_STATUS_GENERAL, Message.c_str());
    ASSERT_TRUE(WaitFor([] { return _P.pWin->GetStatusText(APP_STATUS_GENERAL).startsWith("Could not connect"); }));
    QApplication::processEvents();
    EXPECT_EQ(_P.pWin->size(), Size) << Message;
    EXPECT_EQ(_P.pWin->statusBar()->height(), BarHeight) << Message;
    EXPECT_FALSE(_P.pWin->GetStatusText(APP_STATUS_GENERAL).contains('\n'));
  }
  _P.pWin->SetStatusField(APP_STATUS_GENERAL, "Ready");
  ASSERT_TRUE(WaitFor([] { return _P.pWin->GetStatusText(APP_STATUS_GENERAL) == "Ready"; }));
}

// Help hands the desktop the guide installed beside the program; without it, the box says where
// it was looked for.
TEST_F(MainWinLayout, HelpOpensTheInstalledGuide) {
  static std::vector<QUrl> aOpened;
  MainWindow::SetOpenUrlHook([](const QUrl& Url) {
    aOpened.push_back(Url);
    return true;
  });
  QAction* pHelp = _P.pWin->FindAction("&Help/T-Forge &user guide");
  ASSERT_NE(pHelp, nullptr);
  MainWindow::SetProgramDir(TFORGE_PROGRAM_DIR);
  pHelp->trigger();
  const QString Guide = QString(TFORGE_PROGRAM_DIR) + "Doc/Manuals/UserGuide/index.html";
  ASSERT_EQ(aOpened.size(), 1u);
  EXPECT_EQ(aOpened[0], QUrl::fromLocalFile(QFileInfo(Guide).absoluteFilePath()));
  const std::string Html = ReadAll(Guide.toStdString());
  EXPECT_NE(Html.find("<title>T-Forge user guide</title>"), std::string::npos);
  EXPECT_TRUE(_P.pBoxes->aText.empty());
  // A program directory without the guide.
  MainWindow::SetProgramDir(QString::fromStdString(_P.Dir + "/"));
  pHelp->trigger();
  EXPECT_EQ(aOpened.size(), 1u);
  ASSERT_EQ(_P.pBoxes->aText.size(), 1u);
  EXPECT_TRUE(_P.pBoxes->aText[0].contains("Could not locate T-Forge user guide"))
      << _P.pBoxes->aText[0].toStdString();
  MainWindow::SetProgramDir(QString());
  MainWindow::SetOpenUrlHook(nullptr);
}

// Without a browser that could take it, Help shows the guide in a window of its own, whose links
// lead to the guide's sections; Escape closes it.
TEST_F(MainWinLayout, HelpWithoutABrowserShowsTheGuideItself) {
  static int NumAsked = 0;
  MainWindow::SetOpenUrlHook([](const QUrl&) {
    NumAsked++;
    return false;
  });
  MainWindow::SetProgramDir(TFORGE_PROGRAM_DIR);
  _P.pWin->FindAction("&Help/T-Forge &user guide")->trigger();
  EXPECT_EQ(NumAsked, 1);
  GuideDialog* pGuide = _P.pWin->findChild<GuideDialog*>("GuideDialog");
  ASSERT_NE(pGuide, nullptr);
  ASSERT_TRUE(WaitFor([pGuide] { return pGuide->isVisible(); }));
  EXPECT_EQ(pGuide->windowTitle(), "T-Forge user guide");
  EXPECT_TRUE(_P.pBoxes->aText.empty()) << "no error box";
  QTextBrowser* pBrowser = pGuide->GetBrowser();
  EXPECT_TRUE(pBrowser->toPlainText().contains("The main window"));
  // The table of contents' last entry, followed from the keyboard: the page scrolls down to its
  // section.
  QScrollBar* pBar = pBrowser->verticalScrollBar();
  ASSERT_EQ(pBar->value(), 0);
  pBrowser->setFocus();
  for (int i = 0; i < 20 && pBrowser->textCursor().selectedText() != "Troubleshooting"; i++)
    QTest::keyClick(pBrowser, Qt::Key_Tab);
  ASSERT_EQ(pBrowser->textCursor().selectedText(), "Troubleshooting");
  QTest::keyClick(pBrowser, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_GT(pBar->value(), 0);
  EXPECT_EQ(pBrowser->source().fragment(), "trouble");
  // Escape closes it; Help shows it again, one window only.
  QTest::keyClick(pGuide, Qt::Key_Escape);
  EXPECT_FALSE(pGuide->isVisible());
  _P.pWin->FindAction("&Help/T-Forge &user guide")->trigger();
  EXPECT_TRUE(pGuide->isVisible());
  EXPECT_EQ(_P.pWin->findChildren<GuideDialog*>().size(), 1);
  pGuide->close();
  MainWindow::SetProgramDir(QString());
  MainWindow::SetOpenUrlHook(nullptr);
}

// A shift at the line: the same board programmed a hundred times with F7 leaves the window and
// the project information where they were.
TEST_F(MainWinLayout, ProductionRunsKeepTheLayout) {
  _P.pWin->activateWindow();
  QApplication::setActiveWindow(_P.pWin);
  ASSERT_TRUE(WaitFor([] { return _P.pWin->isActiveWindow(); }));
  ASSERT_TRUE(_P.Settle());
  auto RunOnce = [](int n) {
    size_t Boxes = _P.pBoxes->aText.size();
    QApplication::setActiveWindow(_P.pWin); // the summary box of the run before had the focus
    QTest::keyClick(_P.pWin, Qt::Key_F7);
    bool Done = WaitFor([&] { return _P.pBoxes->aText.size() > Boxes; }, 60000) && _P.Settle();
    EXPECT_TRUE(Done) << "run " << n << "\n" << _P.LogText();
    return Done;
  };
  ASSERT_TRUE(RunOnce(0));
  ASSERT_TRUE(_P.pBoxes->aText.back().contains("Completed after")) << _P.pBoxes->aText.back().toStdString();
  const QRect Win = _P.pWin->geometry(), Dock = ProjDock()->geometry(),
              Area = _P.pWin->GetDataWindowArea()->geometry();
  for (int n = 1; n < 100; n++) {
    ASSERT_TRUE(RunOnce(n));
    ASSERT_EQ(_P.pWin->geometry(), Win) << "after run " << n;
    ASSERT_EQ(ProjDock()->geometry(), Dock) << "after run " << n;
    ASSERT_EQ(_P.pWin->GetDataWindowArea()->geometry(), Area) << "after run " << n;
  }
  EXPECT_TRUE(_P.pBoxes->aText.back().contains("Completed after")) << _P.pBoxes->aText.back().toStdString();
}

// With no data window docked the area shows where files can be dropped.
TEST_F(MainWinLayout, PlaceholderShowsWithoutDockedDataWindow) {
  DataWindowArea* pArea = _P.pWin->GetDataWindowArea();
  auto DarkPixels = [pArea] {
    QImage Img = pArea->grab().toImage();
    int n = 0;
    for (int y = 0; y < Img.height(); y++)
      for (int x = 0; x < Img.width(); x++)
        if (qGray(Img.pixel(x, y)) < 64) n++;
    return n;
  };
  for (CustDockWidget* p : pArea->GetDocks())
    p->close();
  ASSERT_TRUE(WaitFor([] { return _P.NumDataWindows() == 0; }));
  ASSERT_TRUE(_P.Settle());
  EXPECT_GT(DarkPixels(), 100);
}

} // namespace
