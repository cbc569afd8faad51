/*
 * The programmer's file browser against the simulated programmer, opened from the main window:
 * files dropped from the PC arrive on the programmer, are renamed, listed, moved, transferred
 * back and deleted; names and limits are refused with the program's texts; a probe lost in the
 * middle of a transfer ends it with the error and leaves the browser working. Every request
 * runs as a job, so the test waits for the worker and the queued updates after each step.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/MAIN.h"
#include "gui/StamperFileDialog.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

Program _P;

// The name dialog's answer, and what it was asked.
QString _NameAnswer;
QStringList _aAsked;
QString _AskName(QWidget*, const QString& sTitle, const QString& sLabel, const QString& sDefault) {
  _aAsked.append(sTitle + " | " + sLabel + " | " + sDefault);
  return _NameAnswer;
}
QString _PCFolder;
QString _ChooseFolder(QWidget*, const QString&, const QString&) {
  return _PCFolder;
}

bool Exists(const std::string& s) {
  struct stat st;
  return stat(s.c_str(), &st) == 0;
}

class FileBrowser : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    StamperFileDialog::SetNameAsker(_AskName);
    StamperFileDialog::SetFolderChooser(_ChooseFolder);
    if (_P.pWin != nullptr) return;
    ASSERT_TRUE(_P.Start());
    // The browser connects with the project's interface.
    ASSERT_TRUE(_P.Drop({_P.Project}));
    ASSERT_TRUE(WaitFor([] { return _P.ProjectShown(); })) << _P.LogText();
  }
  void TearDown() override {
    for (StamperFileDialog* p : _P.pWin->findChildren<StamperFileDialog*>())
      if (p->isVisible()) p->close();
    EXPECT_TRUE(WaitFor([] { return _P.pWin->findChildren<StamperFileDialog*>().isEmpty(); }));
    _P.pBoxes->Button = "O.K.";
    _P.pBoxes->aText.clear();
    _aAsked.clear();
  }
  // The browser of the main window, identified and listed; null when it did not stay open.
  StamperFileDialog* Open() {
    _P.pWin->FindAction("&File/Show files on Stamper...")->trigger();
    StamperFileDialog* d = _P.pWin->findChild<StamperFileDialog*>();
    if (d == nullptr || !Idle(d)) return nullptr;
    return d->isVisible() ? d : nullptr;
  }
  // Done once the worker has run every request and the dialog has taken the results.
  static bool Idle(StamperFileDialog* d) {
    // A completed request may post the next one (a listing) through a queued signal.
    for (int Round = 0; Round < 20; Round++) {
      if (!WaitFor([d] { return d->GetNumPending() == 0 && APP_GetNumPendingJobs() == 0; })) return false;
      for (int i = 0; i < 5; i++)
        QApplication::processEvents();
      if (d->GetNumPending() == 0) return true;
    }
    return false;
  }
  static std::string ProgFile(const std::string& Name) { return _P.Dir + "/sim/123456/files/" + Name; }
  static QStringList RowList(StamperFileDialog* d) {
    QStringList a;
    for (int r = 0; r < d->GetTable()->rowCount(); r++)
      a.append(d->GetTable()->item(r, STAMPERFILE_COL_NAME)->text());
    return a;
  }
  // The names of the rows in their order, comma separated.
  static std::string Rows(StamperFileDialog* d) { return RowList(d).join(",").toStdString(); }
  static std::string Cell(StamperFileDialog* d, const QString& Name, int Column) {
    int r = RowList(d).indexOf(Name);
    return r < 0 ? "<no row>" : d->GetTable()->item(r, Column)->text().toStdString();
  }
  static void Select(StamperFileDialog* d, const QStringList& aName) {
    d->GetTable()->clearSelection();
    for (const QString& s : aName) {
      int r = RowList(d).indexOf(s);
      ASSERT_GE(r, 0) << s.toStdString();
      d->GetTable()->selectionModel()->select(d->GetTable()->model()->index(r, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  // Files of the PC dropped onto the table: onto the row of sOnto, else below the rows. The
  // source offers a move (Shift held, as a file manager takes it); the table takes a copy, so
  // that the files stay on the PC.
  static void Drop(StamperFileDialog* d, const std::vector<std::string>& aPath, const QString& sOnto = {}) {
    QMimeData Data;
    QList<QUrl> aUrl;
    for (const std::string& s : aPath)
      aUrl.append(QUrl::fromLocalFile(QString::fromStdString(s)));
    Data.setUrls(aUrl);
    QTableWidget* t = d->GetTable();
    int r = RowList(d).indexOf(sOnto);
    QPoint At = r >= 0 ? t->visualItemRect(t->item(r, 0)).center() : QPoint(5, t->viewport()->height() - 3);
    const Qt::DropActions Offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent Enter(At, Offered, &Data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(t->viewport(), &Enter);
    QDragMoveEvent Move(At, Offered, &Data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(t->viewport(), &Move);
    QDropEvent DropEv(At, Offered, &Data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(t->viewport(), &DropEv);
    EXPECT_TRUE(DropEv.isAccepted());
    EXPECT_EQ(DropEv.dropAction(), Qt::CopyAction);
  }
  static void Key(StamperFileDialog* d, int KeyCode, Qt::KeyboardModifiers Mod = Qt::NoModifier) {
    d->raise();
    d->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(d, 2000));
    d->GetTable()->setFocus();
    QTest::keyClick(d->GetTable(), (Qt::Key)KeyCode, Mod);
  }
  // The dialog's command of that text, as its context menu runs it.
  static void Trigger(StamperFileDialog* d, const QString& sText) {
    for (QAction* a : d->findChildren<QAction*>())
      if (a->text() == sText) a->trigger();
  }
  static bool BoxSaid(const QString& s) {
    for (QString t : _P.pBoxes->aText)
      if (t.replace("&apos;", "'").replace("&quot;", "\"").contains(s)) return true;
    return false;
  }
  static std::string BoxTexts() {
    std::string s;
    for (const QString& t : _P.pBoxes->aText)
      s += t.toStdString() + " // ";
    return s;
  }
  std::string Local(const std::string& Name, const std::string& Text) {
    std::string s = _P.Dir + "/pc/" + Name;
    std::system(("mkdir -p '" + s.substr(0, s.rfind('/')) + "'").c_str());
    WriteAll(s, Text);
    return s;
  }
};

TEST_F(FileBrowser, UploadRenameListMoveTransferDelete) {
  StamperFileDialog* d = Open();
  ASSERT_NE(d, nullptr) << BoxTexts() << _P.LogText();
  EXPECT_EQ(d->windowTitle(), "Stamper files - S/N 123456");
  EXPECT_EQ(d->GetPathEdit()->text(), "/");

  // A file dropped from the PC lands in the current folder and is listed.
  Drop(d, {Local("a.txt", "hello")});
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(ReadAll(ProgFile("a.txt")), "hello");
  EXPECT_EQ(Cell(d, "a.txt", STAMPERFILE_COL_TYPE), "Plain text");
  EXPECT_EQ(Cell(d, "a.txt", STAMPERFILE_COL_SIZE), "5 Bytes");

  // F2 renames the selected file; the new name stays selected.
  Select(d, {"a.txt"});
  _NameAnswer = "b.cfg";
  Key(d, Qt::Key_F2);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(_aAsked.value(0).toStdString(), "Rename 'a.txt' | Enter new file name: | a.txt");
  EXPECT_FALSE(Exists(ProgFile("a.txt")));
  EXPECT_EQ(ReadAll(ProgFile("b.cfg")), "hello");
  EXPECT_EQ(Rows(d), "b.cfg");
  EXPECT_EQ(Cell(d, "b.cfg", STAMPERFILE_COL_TYPE), "Configuration");
  EXPECT_EQ(d->GetUploadButton()->text(), "Transfer file to PC");

  // A new folder from the context menu's action, then the file dragged onto it.
  _NameAnswer = "Lot 7";
  Trigger(d, "New folder");
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(Rows(d), "b.cfg,Lot 7");
  EXPECT_EQ(Cell(d, "Lot 7", STAMPERFILE_COL_SIZE), "");
  Drop(d, {Local("sub/c.dat", std::string(1536, 'c'))}, "Lot 7");
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(ReadAll(ProgFile("Lot 7/c.dat")).size(), 1536u);

  // Return enters the folder; the sizes and types are those of the files there.
  Select(d, {"Lot 7"});
  Key(d, Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/Lot 7");
  EXPECT_EQ(Rows(d), "c.dat");
  EXPECT_EQ(Cell(d, "c.dat", STAMPERFILE_COL_SIZE), "1.5 KB");
  // Alt+Up goes back and selects the folder it left.
  Key(d, Qt::Key_Up, Qt::AltModifier);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/");
  EXPECT_EQ(d->GetTable()->selectedItems().value(0) ? d->GetTable()->selectedItems()[0]->text() : "",
            "Lot 7");

  // Both entries back to the PC, the folder with its file.
  Select(d, {"b.cfg", "Lot 7"});
  EXPECT_EQ(d->GetUploadButton()->text(), "Transfer files to PC");
  _PCFolder = QString::fromStdString(_P.Dir + "/back");
  d->GetUploadButton()->click();
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(ReadAll(_P.Dir + "/back/b.cfg"), "hello");
  EXPECT_EQ(ReadAll(_P.Dir + "/back/Lot 7/c.dat").size(), 1536u);

  // Delete asks first, in the words of what is selected; only "Yes" deletes.
  Drop(d, {Local("c.txt", "c")});
  ASSERT_TRUE(Idle(d));
  static const struct {
    QStringList aName;
    const char* sButton;
    const char* sQuestion;
    const char* sRowsAfter;
  } aDelete[] = {
      {{"b.cfg"}, "No", "Permanently delete file 'b.cfg'?", "b.cfg,c.txt,Lot 7"},
      {{"b.cfg", "c.txt"}, "Yes", "Permanently delete 2 items?", "Lot 7"},
      {{"Lot 7"}, "Yes", "Permanently delete folder 'Lot 7' and all of its contents?", ""},
  };
  for (const auto& c : aDelete) {
    SCOPED_TRACE(c.sQuestion);
    _P.pBoxes->aText.clear();
    _P.pBoxes->Button = c.sButton;
    Select(d, c.aName);
    Key(d, Qt::Key_Delete);
    ASSERT_TRUE(Idle(d));
    EXPECT_TRUE(BoxSaid(c.sQuestion)) << BoxTexts();
    EXPECT_EQ(Rows(d), c.sRowsAfter);
  }
  EXPECT_FALSE(Exists(ProgFile("b.cfg")));
  EXPECT_FALSE(Exists(ProgFile("Lot 7")));
}

TEST_F(FileBrowser, SortingAndThePathLine) {
  StamperFileDialog* d = Open();
  ASSERT_NE(d, nullptr) << BoxTexts();
  d->GetPathEdit()->setText("\\Sort//Here\\");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  EXPECT_TRUE(BoxSaid("No folder \"\\Sort\\Here\" on the programmer")) << BoxTexts();
  Drop(d, {Local("s/z.txt", "1"), Local("s/Y.log", "12345"), Local("s/x", "123")});
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/Sort/Here");
  EXPECT_EQ(ReadAll(ProgFile("Sort/Here/x")), "123") << BoxTexts();
  static const char* const asTouch[] = {"2024-12-31 23:59 Y.log", "2025-06-01 12:00 z.txt",
                                        "2026-02-03 04:05 x"};
  for (const char* s : asTouch) {
    std::string t = s;
    std::system(
        ("touch -d '" + t.substr(0, 16) + "' '" + ProgFile("Sort/Here/" + t.substr(17)) + "'").c_str());
  }
  Key(d, Qt::Key_F5);
  ASSERT_TRUE(Idle(d));
  static const struct {
    int Column; // clicked
    const char* sRows;
  } aCase[] = {
      {STAMPERFILE_COL_NAME, "z.txt,Y.log,x"}, // the name again: descending
      {STAMPERFILE_COL_SIZE, "z.txt,x,Y.log"}, // another column: ascending
      {STAMPERFILE_COL_SIZE, "Y.log,x,z.txt"}, // again: descending
      {STAMPERFILE_COL_TYPE, "x,Y.log,z.txt"}, // no extension first, then by extension
      {STAMPERFILE_COL_DATE, "Y.log,z.txt,x"},
  };
  EXPECT_EQ(Rows(d), "x,Y.log,z.txt");
  for (const auto& c : aCase) {
    d->GetTable()->horizontalHeader()->sectionClicked(c.Column);
    EXPECT_EQ(Rows(d), c.sRows) << c.Column;
  }
  EXPECT_EQ(Cell(d, "x", STAMPERFILE_COL_DATE), "2026/02/03 04:05");
  EXPECT_EQ(Cell(d, "x", STAMPERFILE_COL_TYPE), "");
  EXPECT_EQ(Cell(d, "Y.log", STAMPERFILE_COL_TYPE), "Log");
}

TEST_F(FileBrowser, RefusalsKeepTheFilesAsTheyAre) {
  StamperFileDialog* d = Open();
  ASSERT_NE(d, nullptr) << BoxTexts();
  d->GetPathEdit()->setText("/Refuse");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d)); // not there yet: the drop makes it
  Drop(d, {Local("r/keep.txt", "keep")});
  ASSERT_TRUE(Idle(d));

  // Names with a character the programmer cannot take.
  static const struct {
    const char* sName;
    bool Rename; // else: a new folder
  } aName[] = {{"a:b", true}, {"x\"y", true}, {"sub/dir", false}, {"q?", false}, {"<>", true}};
  for (const auto& c : aName) {
    SCOPED_TRACE(c.sName);
    _P.pBoxes->aText.clear();
    _NameAnswer = c.sName;
    if (c.Rename) {
      Select(d, {"keep.txt"});
      Key(d, Qt::Key_F2);
    } else {
      Trigger(d, "New folder");
    }
    ASSERT_TRUE(Idle(d));
    EXPECT_TRUE(BoxSaid(QString("The entered %1 name contains one or more invalid characters.")
                            .arg(c.Rename ? "file" : "folder")))
        << BoxTexts();
    EXPECT_EQ(Rows(d), "keep.txt");
  }
  EXPECT_EQ(ReadAll(ProgFile("Refuse/keep.txt")), "keep");

  // A local folder five levels deep is not sent; nothing of it arrives.
  _P.pBoxes->aText.clear();
  Local("deep/a/b/c/d/e.txt", "e");
  Drop(d, {_P.Dir + "/pc/deep"});
  ASSERT_TRUE(Idle(d));
  EXPECT_TRUE(BoxSaid("exceeded max. folder depth (4).")) << BoxTexts();
  EXPECT_FALSE(Exists(ProgFile("Refuse/deep")));
  EXPECT_TRUE(d->isVisible());
}

TEST_F(FileBrowser, FolderLimits) {
  // 200 entries: the table grows to 128 rows and no further.
  std::system(("mkdir -p '" + ProgFile("many") + "'").c_str());
  for (int i = 0; i < 200; i++)
    WriteAll(ProgFile("many/" + std::to_string(1000 + i)), "");
  // 65 entries cannot be transferred to the PC; a programmer folder nested five deep neither.
  std::system(("mkdir -p '" + ProgFile("lim/full") + "' '" + ProgFile("lim/a/b/c/d/e") + "'").c_str());
  for (int i = 0; i < 65; i++)
    WriteAll(ProgFile("lim/full/" + std::to_string(i)), "");
  WriteAll(ProgFile("lim/a/b/c/d/e/f.txt"), "f");
  StamperFileDialog* d = Open();
  ASSERT_NE(d, nullptr) << BoxTexts();
  d->GetPathEdit()->setText("/many");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetTable()->rowCount(), 128);

  d->GetPathEdit()->setText("/lim");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  _PCFolder = QString::fromStdString(_P.Dir + "/limits");
  static const struct {
    const char* sName;
    const char* sText;
  } aCase[] = {{"full", "Max. number of entries reached (64)..."}, {"a", "Max. folder depth reached (4)..."}};
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sName);
    _P.pBoxes->aText.clear();
    Select(d, {c.sName});
    d->GetUploadButton()->click();
    ASSERT_TRUE(Idle(d));
    EXPECT_TRUE(BoxSaid(c.sText)) << BoxTexts();
  }

  // Entering folders by double-click stops at the eighth level; the path line goes deeper.
  d->GetPathEdit()->setText("/1/2/3/4/5/6/7");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  _NameAnswer = "8";
  Trigger(d, "New folder");
  ASSERT_TRUE(Idle(d));
  ASSERT_EQ(Rows(d), "8");
  d->GetTable()->cellDoubleClicked(0, 0);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/1/2/3/4/5/6/7/8");
  _NameAnswer = "9";
  Trigger(d, "New folder");
  ASSERT_TRUE(Idle(d));
  ASSERT_EQ(Rows(d), "9");
  d->GetTable()->cellDoubleClicked(0, 0);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/1/2/3/4/5/6/7/8");
  d->GetPathEdit()->setText("/1/2/3/4/5/6/7/8/9");
  QTest::keyClick(d->GetPathEdit(), Qt::Key_Return);
  ASSERT_TRUE(Idle(d));
  EXPECT_EQ(d->GetPathEdit()->text(), "/1/2/3/4/5/6/7/8/9");
}

TEST_F(FileBrowser, KeyboardReachesEveryControl) {
  StamperFileDialog* d = Open();
  ASSERT_NE(d, nullptr) << BoxTexts();
  Drop(d, {Local("k.txt", "k")});
  ASSERT_TRUE(Idle(d));
  Select(d, {"k.txt"});
  d->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d, 2000));
  // Tab walks the controls in the order of the layout and comes round again.
  QWidget* pFirst = d->GetPathEdit()->previousInFocusChain();
  pFirst->setFocus();
  std::vector<QWidget*> aSeen;
  for (int i = 0; i < 6; i++) {
    aSeen.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QToolButton* pRefresh = qobject_cast<QToolButton*>(d->GetPathEdit()->nextInFocusChain());
  ASSERT_NE(pRefresh, nullptr);
  EXPECT_EQ(pRefresh->toolTip(), "Refresh");
  EXPECT_EQ(pFirst->toolTip(), "Move up");
  const std::vector<QWidget*> aExpected = {pFirst,        d->GetPathEdit(),     pRefresh,
                                           d->GetTable(), d->GetUploadButton(), pFirst};
  EXPECT_EQ(aSeen, aExpected);
  // The context menu comes up from the keyboard too.
  d->GetTable()->setFocus();
  QTest::keyClick(d->GetTable(), Qt::Key_Menu);
  QMenu* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(pMenu, nullptr);
  QStringList aText;
  for (QAction* a : pMenu->actions())
    if (!a->isSeparator())
      aText.append(a->text() + (a->shortcut().isEmpty() ? "" : " " + a->shortcut().toString()));
  EXPECT_EQ(aText.join(", ").toStdString(), "Sort by, Refresh F5, New folder, Delete Del, Rename F2");
  pMenu->close();
}

TEST_F(FileBrowser, ProgrammerWithoutFileBrowsingClosesIt) {
  const std::string Sim = _P.Dir + "/sim.ini";
  const std::string Good = ReadAll(Sim);
  _P.pWin->FindAction("&Target/&Disconnect")->trigger();
  ASSERT_TRUE(_P.Settle());
  WriteAll(Sim, Good + "Capabilities = FileIO\n");
  _P.pWin->FindAction("&File/Show files on Stamper...")->trigger();
  EXPECT_TRUE(WaitFor([] { return _P.pWin->findChildren<StamperFileDialog*>().isEmpty(); }))
      << "the browser stayed";
  EXPECT_TRUE(BoxSaid("The connected probe/ programmer does not support file I/O.")) << BoxTexts();
  WriteAll(Sim, Good);
  _P.pWin->FindAction("&Target/&Disconnect")->trigger();
  ASSERT_TRUE(_P.Settle());
}

// The probe is lost after a number of calls counted from its opening; the count that strikes
// in the middle of a transfer is searched for, since a connect takes a number of calls of its own.
TEST_F(FileBrowser, LostProbeInTheMiddleReportsAndTheBrowserGoesOn) {
  const std::string Sim = _P.Dir + "/sim.ini";
  const std::string Good = ReadAll(Sim);
  std::string Big = Local("big.bin", std::string(0x20000 * 8, 'b'));
  int Lo = 1, Hi = 8192;
  bool Struck = false;
  while (Lo <= Hi && !Struck) {
    int N = (Lo + Hi) / 2;
    _P.pWin->FindAction("&Target/&Disconnect")->trigger();
    ASSERT_TRUE(_P.Settle());
    WriteAll(Sim, Good + "FaultLostAfterCalls = " + std::to_string(N) + "\n");
    _P.pBoxes->aText.clear();
    StamperFileDialog* d = Open();
    if (d == nullptr) { // lost while connecting
      TearDown();
      Lo = N + 1;
      continue;
    }
    WriteAll(ProgFile("big.bin"), "old"); // a transfer of the last round may have replaced it
    Drop(d, {Big});
    ASSERT_TRUE(Idle(d));
    if (!BoxSaid("Failed to download file")) { // all of it arrived
      TearDown();
      Hi = N - 1;
      continue;
    }
    Struck = true;
    SCOPED_TRACE("lost after " + std::to_string(N) + " calls");
    EXPECT_TRUE(BoxSaid("USB connection lost")) << BoxTexts();
    EXPECT_TRUE(ReadAll(ProgFile("big.bin")) == "old") << "a half transfer replaced the file";
    // The browser is still there and works once the probe is back.
    EXPECT_TRUE(d->isVisible());
    WriteAll(Sim, Good);
    _P.pBoxes->aText.clear();
    Key(d, Qt::Key_F5);
    ASSERT_TRUE(Idle(d));
    EXPECT_TRUE(RowList(d).contains("big.bin")) << BoxTexts();
    EXPECT_EQ(d->windowTitle(), "Stamper files - S/N 123456");
  }
  WriteAll(Sim, Good);
  EXPECT_TRUE(Struck) << "no count of calls lost the probe during the transfer";
}

} // namespace

TEST(FileBrowserTexts, SizeText) {
  static const struct {
    uint32_t Size;
    const char* sText;
  } aCase[] = {{0, "0 Bytes"},
               {1, "1 Byte"},
               {1000, "1000 Bytes"},
               {512, "512 Bytes"},
               {1024, "1 KB"},
               {1536, "1.5 KB"},
               {1537, "1537 Bytes"},
               {1048576, "1 MB"},
               {1572864, "1.5 MB"},
               {1049088, "1024.5 KB"},
               {1u << 30, "1 GB"},
               {3u << 29, "1.5 GB"},
               {0xFFFFFFFFu, "4294967295 Bytes"}};
  for (const auto& c : aCase)
    EXPECT_EQ(STAMPERFILE_SizeText(c.Size).toStdString(), c.sText) << c.Size;
}
