/*
 * The main window through a shift at the line, as the operator sees it: the program's own jobs
 * against the simulated probe and a copy of the example project (serial numbers from 1). Each
 * board's end shows in the result panel and the status bar, a failed board unmistakably; in
 * simplified mode no key changes the image in the data window, and an image edited in
 * engineering mode is named in the log of the board it goes onto.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <QUrl>
#include <vector>

#include "data/DATAIMAGE.h"
#include "gui/CHexEditor.h"
#include "gui/DataWindowArea.h"
#include "gui/MainWindow.h"
#include "gui/ResultPanel.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

Program _P;

std::string HexPath() {
  return _P.Dir + "/board.hex";
}

void Configure(const std::string& sExtra) {
  WriteAll(_P.Dir + "/sim.ini",
           "[Probe]\nSerialNumber = 123456\nVTarget = 3300\nDevice = AT32F425C8T7\n" + sExtra);
}

class MainWinShift : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (_P.pWin != nullptr) return;
    ASSERT_TRUE(_P.Start()) << _P.LogText();
    ASSERT_TRUE(_P.Settle());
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
    Configure("");
  }
  static CHexEditor* DataWindow() { return _P.pWin->GetDataWindowArea()->GetCurDataWindow(); }
  // F7 on the window; true once the run's summary box was answered and the jobs are done.
  static bool ProduceOne() {
    size_t Boxes = _P.pBoxes->aText.size();
    QApplication::setActiveWindow(_P.pWin);
    QTest::keyClick(_P.pWin, Qt::Key_F7);
    return WaitFor([&] { return _P.pBoxes->aText.size() > Boxes; }, 60000) && _P.Settle();
  }
  static QString LastResult() { return _P.pWin->findChild<QLabel*>("LastResult")->text(); }
};

// Good, bad and good again: each board's verdict, serial number and failing step stay in view
// after the summary box is gone and the status bar says "Ready"; the failed board used no number.
TEST_F(MainWinShift, EachBoardShowsItsResultUntilTheNext) {
  ResultPanel* pPanel = _P.pWin->GetResultPanel();
  ASSERT_NE(pPanel, nullptr);
  pPanel->GetResetButton()->click();
  const struct Case {
    const char* sSim; // what the simulated board does wrong
    QString Headline;
    QColor Colour;
    QString Details; // the start of the details
    QString Status;
    QString Counters;
  } aCase[] = {
      {"", "PASS", QColor(0x1B, 0x7F, 0x32), "Serial number 1", "Last board: PASS, SN 1",
       "Passed 1   Failed 0   Cancelled 0   Yield 100.0 %"},
      {"FaultStuckByteAt = 0x08000004\n", "FAIL", QColor(0xC6, 0x28, 0x28), "Serial number 2\nFailed at: ",
       "Last board: FAIL, SN 2, step ", "Passed 1   Failed 1   Cancelled 0   Yield 50.0 %"},
      {"", "PASS", QColor(0x1B, 0x7F, 0x32), "Serial number 2", "Last board: PASS, SN 2",
       "Passed 2   Failed 1   Cancelled 0   Yield 66.7 %"},
  };
  int n = 0;
  for (const Case& c : aCase) {
    SCOPED_TRACE("board " + std::to_string(++n));
    Configure(c.sSim);
    ASSERT_TRUE(ProduceOne()) << _P.LogText();
    EXPECT_EQ(pPanel->GetHeadline(), c.Headline) << _P.LogText();
    EXPECT_EQ(pPanel->GetColour(), c.Colour);
    EXPECT_TRUE(pPanel->GetDetails().startsWith(c.Details)) << pPanel->GetDetails().toStdString();
    EXPECT_TRUE(LastResult().startsWith(c.Status)) << LastResult().toStdString();
    EXPECT_EQ(pPanel->GetCounters(), c.Counters);
  }
  // The failed board's error text was in the panel; the next board took it away.
  EXPECT_FALSE(pPanel->GetDetails().contains("Failed at"));
}

// Two stray keys on the data window: in simplified mode the image stays as it was (and F7 puts
// the file's data on the board); in engineering mode they edit it, the title marks it and the
// board's log names the edited image.
TEST_F(MainWinShift, SimplifiedModeKeysLeaveTheImage) {
  const std::string Simplified = _P.Dir + "/simplified.tforge";
  std::string Text = ReadAll(_P.Project);
  size_t At = Text.find("GUIMode = 0");
  ASSERT_NE(At, std::string::npos);
  WriteAll(Simplified, Text.replace(At, 11, "GUIMode = 1"));
  const struct Case {
    std::string Project;
    bool Changes;
  } aCase[] = {{Simplified, false}, {_P.Project, true}};
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Project);
    _P.pBoxes->Button = "No"; // should the open project be asked to be saved: it is a copy
    ASSERT_TRUE(_P.Drop({c.Project}));
    ASSERT_TRUE(WaitFor([&] { return _P.pWin->windowTitle().contains(QString::fromStdString(c.Project)); }))
        << _P.pWin->windowTitle().toStdString() << "\n"
        << (_P.pBoxes->aText.empty() ? std::string() : _P.pBoxes->aText.back().toStdString());
    ASSERT_TRUE(_P.Settle());
    _P.pBoxes->Button = "O.K.";
    // A board first: its serial number goes into the image, which is no edit of the user's.
    ASSERT_TRUE(ProduceOne()) << _P.LogText();
    CHexEditor* pWin = DataWindow();
    ASSERT_NE(pWin, nullptr);
    DataImage* pImage = pWin->GetImage();
    uint8_t Before = 0;
    ASSERT_GE(DATAIMAGE_GetByte(pImage, 0x08000000, &Before), 0);
    pWin->SetCursor(0x08000000);
    pWin->focusProxy()->setFocus();
    QTest::keyClick(pWin->focusProxy(), Qt::Key_A, Qt::NoModifier);
    if (pWin->GetItemEditor()->isVisible()) {
      QTest::keyClick(pWin->GetItemEditor(), Qt::Key_B, Qt::NoModifier);
      QTest::keyClick(pWin->GetItemEditor(), Qt::Key_Return, Qt::NoModifier);
    }
    uint8_t After = 0;
    ASSERT_GE(DATAIMAGE_GetByte(pImage, 0x08000000, &After), 0);
    EXPECT_EQ(After != Before, c.Changes) << std::hex << (int)Before << " -> " << (int)After;
    if (c.Changes) {
      EXPECT_TRUE(pWin->GetTitle().endsWith(" (*)")) << pWin->GetTitle().toStdString();
    }
    auto NumNamed = [] { // the log view keeps its last lines only: counted, not cut at an offset
      std::string s = _P.LogText();
      int n = 0;
      for (size_t At = s.find("was edited in the data window"); At != std::string::npos;
           At = s.find("was edited in the data window", At + 1))
        n++;
      return n;
    };
    int Named = NumNamed();
    ASSERT_TRUE(ProduceOne()) << _P.LogText();
    EXPECT_EQ(NumNamed() > Named, c.Changes) << _P.LogText();
  }
}

// F1 from the keyboard alone opens the guide, as the Help menu's command does.
TEST_F(MainWinShift, F1OpensTheGuide) {
  static std::vector<QUrl> aOpened;
  MainWindow::SetOpenUrlHook([](const QUrl& Url) {
    aOpened.push_back(Url);
    return true;
  });
  MainWindow::SetProgramDir(TFORGE_PROGRAM_DIR);
  _P.pWin->activateWindow();
  QApplication::setActiveWindow(_P.pWin);
  ASSERT_TRUE(WaitFor([] { return _P.pWin->isActiveWindow(); }));
  QTest::keyClick(_P.pWin, Qt::Key_F1);
  QApplication::processEvents();
  ASSERT_EQ(aOpened.size(), 1u);
  EXPECT_TRUE(aOpened[0].toLocalFile().endsWith("Doc/Manuals/UserGuide/index.html"))
      << aOpened[0].toString().toStdString();
  MainWindow::SetProgramDir(QString());
  MainWindow::SetOpenUrlHook(nullptr);
}

// Closes the next file dialog the program shows, choosing sPath.
void AnswerFileDialog(const QString& Path) {
  QTimer::singleShot(50, [Path] {
    auto* pDlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (pDlg == nullptr) return AnswerFileDialog(Path);
    pDlg->findChild<QLineEdit*>("fileNameEdit")->setText(Path);
    QMetaObject::invokeMethod(pDlg, "accept", Qt::QueuedConnection);
  });
}

// A copy of the example project whose boards go into the record store records.db beside it.
std::string RecordedProject() {
  const std::string Recorded = _P.Dir + "/recorded.tforge";
  std::string Text = ReadAll(_P.Project);
  size_t At = Text.find("[PRODUCTION]");
  if (At == std::string::npos) return "<no production section>";
  At = Text.find('\n', At) + 1; // the section's first line, whatever the line ends of the file
  WriteAll(Recorded, Text.insert(At, "  RecordStore = \"records.db\"\n  StationName = \"Line 3\"\n"));
  return Recorded;
}

// Opens the project as the operator does, by dropping it on the window.
bool OpenProject(const std::string& Project) {
  _P.pBoxes->Button = "No"; // should the open project be asked to be saved: it is a copy
  bool Opened = _P.Drop({Project}) &&
                WaitFor([&] { return _P.pWin->windowTitle().contains(QString::fromStdString(Project)); }) &&
                _P.Settle();
  _P.pBoxes->Button = "O.K.";
  return Opened;
}

// Each board whose record the store took is a line of the log, with its serial number, its
// result and the store.
TEST_F(MainWinShift, EachRecordWrittenIsALogLine) {
  ASSERT_TRUE(OpenProject(RecordedProject())) << _P.pWin->windowTitle().toStdString();
  const struct Case {
    const char* sSim;
    const char* sResult;
  } aCase[] = {{"", "passed"}, {"FaultStuckByteAt = 0x08000004\n", "failed"}};
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sResult);
    Configure(c.sSim);
    ASSERT_TRUE(ProduceOne()) << _P.LogText();
    const QString Details = _P.pWin->GetResultPanel()->GetDetails();
    QRegularExpressionMatch m = QRegularExpression("Serial number (\\d+)").match(Details);
    ASSERT_TRUE(m.hasMatch()) << Details.toStdString();
    const std::string Line = "Record of the board with serial number " + m.captured(1).toStdString() + " (" +
                             c.sResult + ") written to the record store [" + _P.Dir + "/records.db]";
    EXPECT_NE(_P.LogText().find(Line), std::string::npos) << Line << "\n" << _P.LogText();
  }
}

// File > Export records writes the record store's boards as the command line's -exportrecords
// does; a project without a store gets a box that says so, and no file.
TEST_F(MainWinShift, ExportRecordsFromTheFileMenu) {
  const std::string Recorded = RecordedProject();
  const struct Case {
    std::string Project;
    bool Exports;
  } aCase[] = {{Recorded, true}, {_P.Project, false}};
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Project);
    ASSERT_TRUE(OpenProject(c.Project)) << _P.pWin->windowTitle().toStdString();
    ASSERT_TRUE(ProduceOne()) << _P.LogText();
    const std::string Csv = _P.Dir + "/shift.csv";
    std::remove(Csv.c_str());
    size_t Boxes = _P.pBoxes->aText.size();
    QAction* pExport = _P.pWin->FindAction("&File/E&xport records...");
    ASSERT_NE(pExport, nullptr);
    ASSERT_TRUE(pExport->isEnabled());
    AnswerFileDialog(QString::fromStdString(Csv));
    pExport->trigger();
    ASSERT_TRUE(_P.Settle());
    std::string Out = ReadAll(Csv);
    if (c.Exports) {
      EXPECT_EQ(Out.rfind("time_utc,station,operation,", 0), 0u) << Out;
      EXPECT_NE(Out.find("Line 3"), std::string::npos) << Out;
      EXPECT_NE(Out.find("passed"), std::string::npos) << Out;
      for (size_t i = Boxes; i < _P.pBoxes->aText.size(); i++) // at most the summary of the export
        EXPECT_FALSE(_P.pBoxes->aText[i].contains("Could not")) << _P.pBoxes->aText[i].toStdString();
    } else {
      EXPECT_EQ(Out, "");
      ASSERT_TRUE(WaitFor([&] { return _P.pBoxes->aText.size() > Boxes; }));
      EXPECT_TRUE(_P.pBoxes->aText.back().contains("no record store named"))
          << _P.pBoxes->aText.back().toStdString();
    }
  }
}

} // namespace
