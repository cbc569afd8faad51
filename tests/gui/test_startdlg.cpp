/*
 * The dialogs a user meets first, against the program's own jobs and the simulated probe: the
 * Welcome dialog, the New Project dialog with its two jobs and the probe library's flash-bank
 * query, the Global Settings dialog and the About box.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <unistd.h>
#include <map>
#include <string>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "gui/AboutDialog.h"
#include "gui/DeviceSelection.h"
#include "gui/GlobalSettingsDialog.h"
#include "gui/NewProjectDialog.h"
#include "gui/NewProjectJobs.h"
#include "gui/TIFSpeedComboBox.h"
#include "gui/WelcomeDialog.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE_Test.h"
#include "project/PROJECT.h"
#include "project/PROJJOBS.h"
#include "project/SETTINGS.h"
#include "sys/UTIL.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

// One program instance shared by every test here: SetUpTestSuite starts it only when no window
// exists yet, and the tests reuse its window, directory, project path and recorded message boxes.
Program _P;

// Returns false when WaitFor gave up on the job queue emptying. The two event passes let
// completion signals queued by the last jobs arrive, and then the events those handlers post in
// turn, before the caller looks at widgets.
bool Idle() {
  bool r = WaitFor([] { return APP_GetNumPendingJobs() == 0; });
  QApplication::processEvents();
  QApplication::processEvents();
  return r;
}

// Runs Action once the dialog's modal loop is up, then returns the dialog's result.
template <class D, class F> int RunModal(D* pDlg, F&& Action) {
  // A zero-delay timer fires only after exec() has entered the dialog's event loop, so Action runs
  // inside the modal loop and must end the dialog itself, or exec() never returns. Capturing
  // Action by reference holds because exec() returns before RunModal does.
  QTimer::singleShot(0, pDlg, [&] { Action(); });
  return pDlg->exec();
}

// Closes the next file dialog the program shows: choosing sPath, or cancelling when it is empty.
void AnswerFileDialog(const QString& Path) {
  // Re-arms itself every 50 ms until a file dialog is the active modal widget. The chosen path is
  // typed into the dialog's file name field, and accept is queued rather than called, so it runs
  // from the file dialog's own loop.
  QTimer::singleShot(50, [Path] {
    auto* pDlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (pDlg == nullptr) return AnswerFileDialog(Path);
    if (Path.isEmpty()) {
      pDlg->reject();
    } else {
      pDlg->findChild<QLineEdit*>("fileNameEdit")->setText(Path);
      QMetaObject::invokeMethod(pDlg, "accept", Qt::QueuedConnection);
      // A message box still on top 300 ms after accepting means the file dialog turned the name
      // down. The failure is recorded and the box is accepted, so the file dialog's loop can end
      // instead of hanging the test.
      QTimer::singleShot(300, [] {
        if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          ADD_FAILURE() << "the file dialog refused the file: " << pBox->text().toStdString();
          pBox->accept();
        }
      });
    }
  });
}

class StartDialogs : public ::testing::Test {
protected:
  // Runs once before all StartDialogs tests. The Welcome dialog that the program showed at its own
  // start must have been counted as cancelled exactly once before any test drives dialogs itself.
  static void SetUpTestSuite() {
    if (_P.pWin == nullptr) {
      ASSERT_TRUE(_P.Start());
    }
    // Started without arguments, the program offered its Welcome dialog; the tests answer
    // their own.
    ASSERT_TRUE(WaitFor([] { return _P.pBoxes->NumWelcomeCancelled == 1; }));
    _P.pBoxes->CancelWelcome = false;
  }
  // Undoes the hooks a test may have installed, the device chooser and the probe entry overrides,
  // and waits for every job to finish, so no job or hook of one test runs into the next.
  void TearDown() override {
    NewProjectDialog::SetDeviceChooser(nullptr);
    PROBE_ResetEntries();
    EXPECT_TRUE(Idle());
  }
};

// The widgets that Tab reaches, in focus-chain order, follow the reading order of the layout.
void ExpectTabOrderFollowsLayout(QWidget* pDlg) {
  // The dialog is shown and events are processed first, because isVisible is false for the widgets
  // of an unshown dialog and the chain would then be empty.
  pDlg->show();
  QApplication::processEvents();
  std::vector<QWidget*> aChain;
  // Walks the focus chain once round, from the widget after the dialog until the chain returns to
  // the dialog or ends.
  for (QWidget* p = pDlg->nextInFocusChain(); p && p != pDlg; p = p->nextInFocusChain()) {
    // Keeps only visible, enabled widgets in this window that accept Tab. Widgets whose
    // grandparent is a table, the cell widgets inside its viewport, are left out, because their
    // order follows the table rows and not the dialog layout.
    if (p->isVisible() && p->isEnabled() && (p->focusPolicy() & Qt::TabFocus) && p->window() == pDlg &&
        !qobject_cast<QTableWidget*>(p->parentWidget() ? p->parentWidget()->parentWidget() : nullptr))
      aChain.push_back(p);
  }
  // With fewer than two stops the order check below would pass without comparing anything.
  ASSERT_GE(aChain.size(), 2u);
  for (size_t i = 1; i < aChain.size(); i++) {
    // Both rectangles are mapped into dialog coordinates, so widgets inside different group boxes
    // can be compared.
    QRect a(aChain[i - 1]->mapTo(pDlg, QPoint(0, 0)), aChain[i - 1]->size());
    QRect b(aChain[i]->mapTo(pDlg, QPoint(0, 0)), aChain[i]->size());
    // Allows two pixels of overlap: if the previous widget's bottom is y=30, a widget whose top is
    // y=28 still counts as below it.
    bool Below = b.top() >= a.bottom() - 2;
    // The centres must differ by less than half the previous height plus 2. For a 20-pixel-high
    // widget centred at y=40, that accepts a next widget centred between y=29 and y=51, provided
    // it starts further right.
    bool RightOnSameRow =
        std::abs(b.center().y() - a.center().y()) < a.height() / 2 + 2 && b.left() > a.left();
    EXPECT_TRUE(Below || RightOnSameRow)
        << pDlg->windowTitle().toStdString() << ": " << aChain[i - 1]->metaObject()->className() << " then "
        << aChain[i]->metaObject()->className();
  }
}

/*********************************************************************
 * Interfaces and the flash-bank query behind "Update project settings"
 */
TEST(NewProjectInterfaces, FollowTheCoreWord) {
  struct Case {
    uint32_t Core;
    const char* sExpected;
  } aCase[] = {
      {0x0E0000FF, "JTAG SWD CJTAG"},
      {0x0D00FFFF, "JTAG FINE"},
      {0x0D10FFFF, "FINE"},
      {0x1101FFFF, "JTAG ICSP"},
      {0x1200FFFF, "C2"},
      {0x0B3602FF, "JTAG"},
      {0xFFFFFFFF, "JTAG SWD FINE ICSP C2 CJTAG"},
      {0x0E0600FF, "JTAG SWD FINE ICSP C2 CJTAG"},
  };
  // The names are joined with single spaces in the order they are returned, so each expected
  // string checks both the set of interfaces and their order.
  for (const Case& c : aCase) {
    // Zero-initialised, so an entry the call does not fill reads as an empty name.
    NEWPROJ_TIF_ENTRY a[NEWPROJ_MAX_TIFS] = {};
    int n = NEWPROJ_GetInterfaces(c.Core, a, NEWPROJ_MAX_TIFS);
    std::string s;
    for (int i = 0; i < n; i++)
      s += (i ? " " : "") + std::string(a[i].acName);
    EXPECT_EQ(s, c.sExpected) << std::hex << c.Core;
  }
  // With room for only two entries, the call stops at two even for the core word that yields six.
  // It fills from the front, so the second entry is SWD with Id 1.
  NEWPROJ_TIF_ENTRY a[2] = {};
  EXPECT_EQ(NEWPROJ_GetInterfaces(0xFFFFFFFF, a, 2), 2); // no more than the room
  EXPECT_STREQ(a[1].acName, "SWD");
  EXPECT_EQ(a[1].Id, 1u);
}

// What the fake query answers for the bank at 0x1FFFE400; the others are answered by the library.
int _FakeResult;
uint8_t _FakeFlags;
// The library's own query, saved before the fake is installed, so every address other than the
// faked bank still gets the simulator's answers.
XRELAY_FLASH_BANK_QUERY_FUNC* _pfRealQuery;
// For the faked bank, only Flags is written and the chosen result is returned. In the cases below,
// -1 plays a failed query, and a failed query leaves that bank enabled.
int _FakeQuery(int Device, uint32_t Addr, uint32_t Flags, XRELAY_FLASH_BANK_QUERY* p) {
  if (Addr != 0x1FFFE400) return _pfRealQuery(Device, Addr, Flags, p);
  p->Flags = _FakeFlags;
  return _FakeResult;
}
// Installed as the probe layer's XRELAY_GetpFunc entry: only the flash-bank query index maps to
// the fake, and every other index yields null.
void* _FakeGetpFunc(int Index) {
  return Index == XRELAY_PFUNC_FLASH_BANK_QUERY ? reinterpret_cast<void*>(_FakeQuery) : nullptr;
}

TEST_F(StartDialogs, UpdateSettingsAsksTheProbeLibraryWhichBanksToProgram) {
  // Looked up before any entry is replaced, so _FakeQuery can delegate to the real function.
  _pfRealQuery =
      reinterpret_cast<XRELAY_FLASH_BANK_QUERY_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FLASH_BANK_QUERY));
  ASSERT_NE(_pfRealQuery, nullptr) << "the simulator answers function 70";
  // Enabled is the bank mask expected after the update, which starts from 0xFFFF. NumBanks starts
  // at 77, so a case expecting 77 shows that the count was left alone. sName is the full name the
  // device resolves to, or empty when the device is not found.
  struct Case {
    const char* sDevice;
    bool Fake;
    int Result;
    uint8_t Flags;
    uint32_t Enabled;
    int NumBanks;
    const char* sName;
  } aCase[] = {
      {"AT32F425C8T7", false, 0, 0, 0x1, 3, "ArteryTek AT32F425C8T7"}, // the simulator marks the main flash
      {"at32f425c6t7", true, 0, XRELAY_FLASH_BANK_PRESELECT, 0x3, 3, "ArteryTek AT32F425C6T7"},
      {"AT32F425C4T7", true, 0, 0x04, 0x1, 3, "ArteryTek AT32F425C4T7"}, // other bits do not count
      {"AT32F425C8T7", true, -1, 0, 0x3, 3, "ArteryTek AT32F425C8T7"},   // a failed query enables
      {"AT32F425R8T7", false, 0, 0, 0x1, 1, "ArteryTek AT32F425R8T7"},
      {"Cortex-M4", false, 0, 0, 0x0, 0, "ARM Cortex-M4"},
      {"NoSuchChip", false, 0, 0, 0x0, 77, ""}, // unknown: the bank count stays
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sDevice);
    // The non-fake cases pass null, and their expectations are the simulator's own answers. The
    // lower-case device name still resolves to the upper-case full name.
    PROBE_SetEntry("XRELAY_GetpFunc", c.Fake ? reinterpret_cast<void*>(_FakeGetpFunc) : nullptr);
    _FakeResult = c.Result;
    _FakeFlags = c.Flags;
    NewProjectSettings s;
    NEWPROJ_InitSettings(&s);
    UTIL_strcpy(s.acDeviceName, c.sDevice, sizeof(s.acDeviceName));
    // Every bit is set beforehand, so the expected mask proves which bits the update clears. For
    // example, the failed-query case ends with 0x3: bank 0 marked by the simulator, plus bank 1
    // because its query failed.
    s.EnabledBanks = 0xFFFF;
    NEWPROJ_TIF_ENTRY aTIF[NEWPROJ_MAX_TIFS];
    // Filled with 0x55 bytes, so an entry the update never writes would not read as empty. The
    // check that entry 3 (known device) or entry 6 (unknown device) is empty therefore proves the
    // update ends the list itself.
    std::memset(aTIF, 0x55, sizeof(aTIF));
    int NumBanks = 77;
    NEWPROJ_UPDATE_PARAMS p{aTIF, NEWPROJ_MAX_TIFS, &NumBanks, &s, nullptr};
    NEWPROJ_UpdateSettings(&p);
    EXPECT_EQ(s.EnabledBanks, c.Enabled);
    EXPECT_EQ(NumBanks, c.NumBanks);
    EXPECT_STREQ(s.acDeviceName, c.sName);
    EXPECT_EQ(s.Endianness, 0u);
    EXPECT_STREQ(aTIF[0].acName, "JTAG");
    EXPECT_STREQ(aTIF[1].acName, "SWD");
    EXPECT_STREQ(aTIF[c.sName[0] ? 3 : 6].acName, "") << "the list ends";
  }
}

/*********************************************************************
 * The New Project dialog
 */
int _ChooseByName(QWidget*, const MCU_LIST_ENTRY* pa, int n, int) {
  // Device chooser hook: returns the index of the exact name match in the offered list, or -1, the
  // same answer _Cancel gives, when the name is not there.
  for (int i = 0; i < n; i++)
    if (std::strcmp(pa[i].acName, "AT32F425C8T7") == 0) return i;
  return -1;
}
// Always answers -1, which the New Project dialog treats as a cancelled choice: nothing in it
// changes.
int _Cancel(QWidget*, const MCU_LIST_ENTRY*, int, int) {
  return -1;
}

// Answers the next device selection dialog the program shows: searches for sName and takes it.
void AnswerDeviceDialog(const char* sName) {
  // Re-arms itself every 20 ms until a device selection dialog is modal. The name is typed into
  // the search field; the row whose column 1 equals it exactly is selected by its source-model
  // row, and the dialog is accepted either way.
  QTimer::singleShot(20, [sName] {
    auto* pDlg = qobject_cast<CDeviceSelectionDialog*>(QApplication::activeModalWidget());
    if (pDlg == nullptr) return AnswerDeviceDialog(sName);
    pDlg->GetSearch()->setText(sName);
    CDeviceDataModel* pModel = pDlg->GetModel();
    for (int r = 0; r < pModel->rowCount(); r++)
      if (pModel->data(pModel->index(r, 1), Qt::DisplayRole).toString() == sName) pDlg->SelectSourceRow(r);
    pDlg->accept();
  });
}

// Each bank row keeps its loader choice as a combo box in column 3 and its enable check box in
// column 0.
QComboBox* LoaderBox(QTableWidget* pTable, int Row) {
  return qobject_cast<QComboBox*>(pTable->cellWidget(Row, 3));
}
QCheckBox* BankBox(QTableWidget* pTable, int Row) {
  return qobject_cast<QCheckBox*>(pTable->cellWidget(Row, 0));
}

TEST_F(StartDialogs, NewProjectDialogCreatesTheProjectItShows) {
  NewProjectDialog::SetDeviceChooser(_Cancel);
  auto* pDlg = new NewProjectDialog(_P.pWin);
  auto* pOK = pDlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  // Any push button serves as a fallback; it is then replaced by the one labelled "...", which
  // opens the device selection.
  auto* pSelDev = pDlg->findChild<QPushButton*>(QString(), Qt::FindChildrenRecursively);
  for (QPushButton* p : pDlg->findChildren<QPushButton*>())
    if (p->text() == "...") pSelDev = p;
  auto* pTable = pDlg->findChild<QTableWidget*>();
  auto* pSpeed = pDlg->findChild<TIFSpeedComboBox*>();
  QComboBox* pTIF = nullptr;
  // The interface combo is found through its group box title rather than by type, because the
  // dialog holds other combo boxes too.
  for (QGroupBox* p : pDlg->findChildren<QGroupBox*>())
    if (p->title() == "Target interface") pTIF = p->findChild<QComboBox*>();
  ASSERT_NE(pTIF, nullptr);
  EXPECT_EQ(pDlg->windowTitle(), "Create New Project");
  ExpectTabOrderFollowsLayout(pDlg);
  int Result = RunModal(pDlg, [&] {
    // Before a device is chosen, the interface list holds all six interfaces, the same list an
    // unconstrained core word gives.
    EXPECT_TRUE(WaitFor([&] { return pTIF && pTIF->count() == 6; })) << "a new dialog knows no device yet";
    EXPECT_FALSE(pOK->isEnabled());
    EXPECT_FALSE(pTable->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), pSelDev);
    pSelDev->click(); // cancelled: nothing changes
    EXPECT_TRUE(Idle());
    EXPECT_FALSE(pOK->isEnabled());
    // From here on, the "..." button opens the program's real device selection dialog, which
    // AnswerDeviceDialog answers.
    NewProjectDialog::SetDeviceChooser(nullptr); // the program's own device selection dialog
    AnswerDeviceDialog("AT32F425C8T7");
    pSelDev->click();
    // The main flash lists four loaders: the room of two grows, and the table shows only then.
    EXPECT_TRUE(WaitFor([&] { return pTable->isEnabled(); }));
    // Once the table is enabled, the dialog has no loader job left running.
    EXPECT_EQ(pDlg->GetNumPendingJobs(), 0);
    EXPECT_TRUE(pOK->isEnabled());
    ASSERT_EQ(pTable->rowCount(), 3);
    EXPECT_EQ(pTable->item(1, 1)->text(), "0x1FFFE400");
    EXPECT_EQ(pTable->item(2, 2)->text(), "User system data");
    EXPECT_EQ(LoaderBox(pTable, 0)->count(), 4);
    EXPECT_EQ(LoaderBox(pTable, 0)->itemText(1), "AT32F425 64 KB (packed)");
    EXPECT_TRUE(BankBox(pTable, 0)->isChecked());
    EXPECT_FALSE(BankBox(pTable, 1)->isChecked());
    EXPECT_EQ(pDlg->findChild<QLineEdit*>()->text(), "ArteryTek AT32F425C8T7");
    QStringList aTIF;
    for (int i = 0; i < pTIF->count(); i++)
      aTIF << pTIF->itemText(i);
    EXPECT_EQ(aTIF.join(" "), "JTAG SWD CJTAG");
    // SWD is preselected even though JTAG comes first in the list.
    EXPECT_EQ(pTIF->currentText(), "SWD");
    // The user's choices: JTAG at a typed speed, the boot memory too, the packed main loader.
    pTIF->setCurrentIndex(0);
    pSpeed->lineEdit()->clear();
    QTest::keyClicks(pSpeed->lineEdit(), "1234");
    // Return commits the typed speed; the saved project expects 1234 for both Speed0 and Speed1.
    QTest::keyClick(pSpeed->lineEdit(), Qt::Key_Return);
    // After these two clicks only bank 1 is enabled, which the saved project shows as Disabled 1,
    // 0, 1.
    BankBox(pTable, 1)->setChecked(true);
    BankBox(pTable, 0)->setChecked(false);
    LoaderBox(pTable, 0)->setCurrentIndex(1);
    pOK->click();
  });
  EXPECT_EQ(Result, QDialog::Accepted);
  // Release rather than delete: as the cancel test shows, the dialog then frees itself through a
  // deferred delete, and not before its jobs have reported.
  pDlg->Release();
  ASSERT_TRUE(Idle());
  std::string Path = _P.Dir + "/new.tforge";
  // Saving writes the settings the dialog applied, so the file text shows the user's choices as
  // the project stored them.
  ASSERT_EQ(PROJJOBS_Save(true, Path.c_str()), 0);
  std::string Text = ReadAll(Path);
  for (const char* s :
       {"TargetIF = 0", "Speed0 = 1234", "Speed1 = 1234", "ChipName = \"ArteryTek AT32F425C8T7\"",
        "LoaderName = \"AT32F425 64 KB (packed)\"", "LoaderName = \"AT32F425 boot memory\"", "NumBanks = 3",
        "EndianMode = 0", "UseAutoSpeed = 0x00000001", "RAMSize = 0x00005000"})
    EXPECT_NE(Text.find(s), std::string::npos) << s << "\n" << Text;
  PROJECT_FLASH F;
  ASSERT_EQ(PROJECT_GetFlash(&F), 0);
  EXPECT_EQ(F.aBank[0].Disabled, 1);
  EXPECT_EQ(F.aBank[1].Disabled, 0);
  EXPECT_EQ(F.aBank[2].Disabled, 1);
  PROJECT_CPU C;
  ASSERT_EQ(PROJECT_GetCPU(&C), 0);
  ASSERT_EQ(C.NumInitSteps, 1u);
  EXPECT_STREQ(C.aInitStep[0].acComment, "Reset and halt target");
  EXPECT_EQ(C.CoreIDMask, 0x0F000FFFu);
  EXPECT_EQ(C.CheckCoreID, 0u);
}

// The loader jobs wait until the test lets them run.
std::atomic<bool> _HoldLoaders{false};
// Stands in for the loader-list job: it waits in 1 ms steps while _HoldLoaders is set and then
// does the real lookup, so the test can try to close the dialog while its jobs are still running.
void _HeldLoaderJob(JobContext* pContext) {
  while (_HoldLoaders)
    usleep(1000);
  auto* p = static_cast<MCUDB_LOADER_LIST_PARAMS*>(pContext->pParams);
  pContext->Result = MCUDB_GetLoaderList(p);
}

TEST_F(StartDialogs, NewProjectDialogCancelledLeavesTheProject) {
  PROJECT_TIF Before, After;
  // Snapshots of the open state, interface settings and modification count, which a cancelled
  // dialog must leave untouched.
  bool Open = PROJECT_IsOpen();
  PROJECT_GetTIF(&Before);
  int Mods = PROJECT_GetModCount();
  NewProjectDialog::SetDeviceChooser(_ChooseByName);
  _HoldLoaders = true;
  // Routes the loader-info job to the held handler; the next line makes the engine take up the
  // change.
  APP_SetJobHandler(JOB_GET_FLASH_LOADER_INFO, _HeldLoaderJob);
  APP_SetJobTable(APP_GetJobTable(), APP_NUM_JOBS); // the engine runs a copy of the table
  auto* pDlg = new NewProjectDialog(_P.pWin);
  // QPointer turns null when the dialog is deleted, which shows exactly when the dialog freed
  // itself.
  QPointer<NewProjectDialog> pAlive(pDlg);
  int Result = RunModal(pDlg, [&] {
    for (QPushButton* p : pDlg->findChildren<QPushButton*>())
      if (p->text() == "...") p->click();
    // Closing while the loader jobs run is refused; Escape is not, and the dialog lives on
    // until they have reported.
    auto* pTable = pDlg->findChild<QTableWidget*>();
    // The three bank rows show up while the held loader jobs are still running.
    EXPECT_TRUE(WaitFor([&] { return pTable->rowCount() == 3; }));
    pDlg->close();
    EXPECT_TRUE(pDlg->isVisible());
    QTest::keyClick(pDlg, Qt::Key_Escape);
  });
  EXPECT_EQ(Result, QDialog::Rejected);
  // Released while the jobs are still held, so the dialog must survive the event pass that
  // follows.
  pDlg->Release();
  QApplication::processEvents();
  EXPECT_FALSE(pAlive.isNull()) << "freed while its jobs still write into it";
  _HoldLoaders = false;
  ASSERT_TRUE(Idle());
  // Deferred deletes are delivered explicitly, because a plain processEvents call does not run
  // them at this loop level.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(pAlive.isNull());
  // Puts the real job handlers back and reinstalls the table, so later tests get real loader
  // lists.
  MCUDB_InstallJobs();
  APP_SetJobTable(APP_GetJobTable(), APP_NUM_JOBS);
  EXPECT_EQ(PROJECT_IsOpen(), Open);
  PROJECT_GetTIF(&After);
  // Compared byte by byte, so a change to any field of the interface settings counts.
  EXPECT_EQ(std::memcmp(&Before, &After, sizeof(Before)), 0);
  EXPECT_EQ(PROJECT_GetModCount(), Mods);
}

// The dialog offers Cancel beside OK: a device chosen and the dialog cancelled leaves the project.
TEST_F(StartDialogs, NewProjectDialogCancelButtonLeavesTheProject) {
  int Mods = PROJECT_GetModCount();
  bool Open = PROJECT_IsOpen();
  NewProjectDialog::SetDeviceChooser(_ChooseByName);
  auto* pDlg = new NewProjectDialog(_P.pWin);
  int Result = RunModal(pDlg, [&] {
    for (QPushButton* p : pDlg->findChildren<QPushButton*>())
      if (p->text() == "...") p->click();
    auto* pBox = pDlg->findChild<QDialogButtonBox*>();
    ASSERT_NE(pBox, nullptr);
    QPushButton* pCancel = pBox->button(QDialogButtonBox::Cancel);
    ASSERT_NE(pCancel, nullptr);
    EXPECT_TRUE(pCancel->isEnabled());
    // The device choice has already been made through _ChooseByName, so the Cancel click is what
    // has to keep the project unchanged.
    pCancel->click();
  });
  EXPECT_EQ(Result, QDialog::Rejected);
  pDlg->Release();
  ASSERT_TRUE(Idle());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  NewProjectDialog::SetDeviceChooser(nullptr);
  EXPECT_EQ(PROJECT_IsOpen(), Open);
  EXPECT_EQ(PROJECT_GetModCount(), Mods);
}

/*********************************************************************
 * The Global Settings dialog
 */
// The settings file as {"SECTION/Key": value}.
std::map<std::string, std::string> Settings() {
  std::map<std::string, std::string> m;
  std::string Section;
  std::istringstream In(ReadAll(SETTINGS_GetFilePath()));
  for (std::string Line; std::getline(In, Line);) {
    // Drops the carriage return of CRLF line ends, so keys and values compare the same on either
    // kind of file.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // A line longer than one character that starts with '[' is a section header. Its last
    // character is dropped as the closing bracket without being checked, so [LOG] gives LOG.
    if (Line.size() > 1 && Line[0] == '[') {
      Section = Line.substr(1, Line.size() - 2);
      continue;
    }
    size_t Eq = Line.find('=');
    // Blank lines and other lines without '=' are skipped.
    if (Eq == std::string::npos) continue;
    std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    // Only spaces next to the '=' are trimmed: "Key = 1" gives key "Key" and value "1". The key's
    // leading spaces and the value's trailing spaces stay.
    while (!Key.empty() && Key.back() == ' ')
      Key.pop_back();
    while (!Value.empty() && Value.front() == ' ')
      Value.erase(0, 1);
    // A key repeated in one section keeps its last value.
    m[Section + "/" + Key] = Value;
  }
  return m;
}

// Keys that are new or changed in b carry b's value, and keys present only in a are marked (gone).
// For example, a {L:3, X:0} and b {L:9} give {L:9, X:(gone)}.
std::map<std::string, std::string> Changes(const std::map<std::string, std::string>& a,
                                           const std::map<std::string, std::string>& b) {
  std::map<std::string, std::string> d;
  for (const auto& [k, v] : b)
    if (!a.count(k) || a.at(k) != v) d[k] = v;
  for (const auto& [k, v] : a)
    if (!b.count(k)) d[k] = "(gone)";
  return d;
}

struct GlobDlg {
  GlobSettingsDialog* p;
  QComboBox* pLevel;
  // Controls are matched by their exact visible text, mnemonic ampersand included. On no match, a
  // failure is recorded and null is returned.
  QCheckBox* Check(const char* sText) {
    for (QCheckBox* c : p->findChildren<QCheckBox*>())
      if (c->text() == sText) return c;
    ADD_FAILURE() << sText;
    return nullptr;
  }
  QRadioButton* Radio(const char* sText) {
    for (QRadioButton* r : p->findChildren<QRadioButton*>())
      if (r->text() == sText) return r;
    ADD_FAILURE() << sText;
    return nullptr;
  }
  QPushButton* Button(QDialogButtonBox::StandardButton b) {
    return p->findChild<QDialogButtonBox*>()->button(b);
  }
};

// Runs the dialog on the current settings, lets Edit change it and ends it with Button.
uint32_t RunGlobal(const std::function<void(GlobDlg&)>& Edit, QDialogButtonBox::StandardButton Button) {
  // The level combo is the first combo box the search finds.
  GlobDlg d{new GlobSettingsDialog(_P.pWin), nullptr};
  d.pLevel = d.p->findChild<QComboBox*>();
  RunModal(d.p, [&] {
    // Edits wait until IsFilled reports the dialog loaded, so they act on the stored values it
    // shows.
    EXPECT_TRUE(WaitFor([&] { return d.p->IsFilled(); }));
    Edit(d);
    d.Button(Button)->click();
  });
  d.p->Release();
  EXPECT_TRUE(Idle());
  // Returns the stored start-up choice, so callers can check what the dialog wrote there.
  return SETTINGS_GetDontShowAgain();
}

TEST_F(StartDialogs, GlobalSettingsDialogChangesOnlyWhatWasEdited) {
  SETTINGS_SetLogLevel(3);
  SETTINGS_SetDontShowAgain(0);
  RunGlobal([](GlobDlg&) {}, QDialogButtonBox::Ok); // every key in the file once
  struct Case {
    const char* sWhat;
    std::function<void(GlobDlg&)> Edit;
    std::map<std::string, std::string> Expected;
    // The start-up choice stored after the case: 0 for the Welcome dialog, 1 for the most recent
    // project, 2 for the New Project dialog.
    uint32_t StartAction;
  } aCase[] = {
      {"nothing", [](GlobDlg&) {}, {}, 0},
      {"log level", [](GlobDlg& d) { d.pLevel->setCurrentIndex(5); }, {{"LOG/LogLevel", "9"}}, 0},
      {"probe log",
       [](GlobDlg& d) { d.Check("Enable &X-Relay logfile")->click(); },
       {{"LOG/EnableXRelayLog", "1"}},
       0},
      {"auto save",
       [](GlobDlg& d) { d.Check("Save &Project file on close")->click(); },
       {{"PROJECT/AutoSaveProject", "1"}},
       0},
      {"recent project", [](GlobDlg& d) { d.Radio("Load most recent project")->click(); }, {}, 1},
      {"new project", [](GlobDlg& d) { d.Radio("Show New Project Dialog")->click(); }, {}, 2},
      {"welcome", [](GlobDlg& d) { d.Radio("Show Welcome Dialog (default)")->click(); }, {}, 0},
  };
  // Each case compares the file before and after one OK. The cases run in order and build on each
  // other: the welcome case brings the choice back to 0 after the new project case stored 2.
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    auto Before = Settings();
    uint32_t Action = RunGlobal(c.Edit, QDialogButtonBox::Ok);
    EXPECT_EQ(Changes(Before, Settings()), c.Expected);
    EXPECT_EQ(Action, c.StartAction);
  }
  // Cancel after changing everything changes nothing.
  auto Before = Settings();
  // Changes the level, both log boxes and the start-up choice, then cancels. The file must stay
  // exactly as it was, and the choice must stay 0.
  uint32_t Action = RunGlobal(
      [](GlobDlg& d) {
        d.pLevel->setCurrentIndex(0);
        d.Check("Enable &X-Relay logfile")->click();
        d.Check("Save &Project file on close")->click();
        d.Radio("Show New Project Dialog")->click();
      },
      QDialogButtonBox::Cancel);
  EXPECT_EQ(Changes(Before, Settings()), (std::map<std::string, std::string>{}));
  EXPECT_EQ(Action, 0u);
  // Resets the two flags the cases switched on, so later tests start from the defaults.
  SETTINGS_SetEnableXRelayLog(0);
  SETTINGS_SetAutoSaveProject(0);
}

TEST_F(StartDialogs, GlobalSettingsDialogShowsWhatIsStored) {
  SETTINGS_SetLogLevel(7); // not a choice: shown as the first, and stored as it
  SETTINGS_SetDontShowAgain(2);
  SETTINGS_SetEnableXRelayLog(1);
  SETTINGS_SetXRelayLogFile("/tmp/probe.log");
  SETTINGS_SetEnableTForgeLog(0);
  RunGlobal(
      [](GlobDlg& d) {
        // An unsupported stored level of 7 makes the combo show its first entry.
        EXPECT_EQ(d.pLevel->currentText(), "Start/Stop only");
        EXPECT_TRUE(d.Radio("Show New Project Dialog")->isChecked());
        auto aField = d.p->findChildren<QLineEdit*>();
        // Exactly two path fields: the probe log path first, then the second log's path.
        ASSERT_EQ(aField.size(), 2);
        EXPECT_EQ(aField[0]->text(), "/tmp/probe.log");
        EXPECT_TRUE(aField[0]->isVisible());
        EXPECT_FALSE(aField[1]->isVisible()) << "the path of a log that is off is hidden";
        // Ticking the second log's box shows its path field; ticking it again hides the field.
        // Unticking the probe log hides its field in the same way.
        d.Check("Enable T-Forge logfile")->click();
        EXPECT_TRUE(aField[1]->isVisible());
        d.Check("Enable T-Forge logfile")->click();
        d.Check("Enable &X-Relay logfile")->click();
        EXPECT_FALSE(aField[0]->isVisible());
        ExpectTabOrderFollowsLayout(d.p);
      },
      QDialogButtonBox::Ok);
  // OK writes the choice that is shown, so the unsupported 7 no longer appears in the file.
  EXPECT_EQ(Settings()["LOG/LogLevel"], "1");
  EXPECT_EQ(SETTINGS_GetEnableXRelayLog(), 0);
  SETTINGS_SetDontShowAgain(0);
}

TEST_F(StartDialogs, GlobalSettingsDialogTakesTheChosenLogFile) {
  std::string Log = _P.Dir + "/chosen.log";
  // The log file is created first, so the file dialog accepts the name instead of showing a
  // message box.
  WriteAll(Log, "");
  SETTINGS_SetEnableXRelayLog(1);
  RunGlobal(
      [&](GlobDlg& d) {
        // Armed before the click, because the click runs the file dialog's own modal loop and does
        // not return until the timer has answered it.
        AnswerFileDialog(QString::fromStdString(Log));
        for (QPushButton* p : d.p->findChildren<QPushButton*>())
          if (p->text() == "..." && p->isVisible()) p->click();
        EXPECT_EQ(d.p->findChildren<QLineEdit*>()[0]->text().toStdString(), Log);
      },
      QDialogButtonBox::Ok);
  char ac[512];
  SETTINGS_GetXRelayLogFile(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac), Log);
  SETTINGS_SetEnableXRelayLog(0);
}

/*********************************************************************
 * The Welcome dialog
 */
TEST_F(StartDialogs, WelcomeDialogOpensARecentProject) {
  std::string Bad = _P.Dir + "/missing.tforge";
  // The shared project, a missing file, an empty entry that ends the list, and an entry after it
  // that is therefore never shown.
  const char* apRecent[] = {_P.Project.c_str(), Bad.c_str(), "", "never.tforge"};
  auto* pDlg = new WelcomeDialog(_P.pWin, apRecent, 4);
  auto* pCombo = pDlg->findChild<QComboBox*>();
  ASSERT_NE(pCombo, nullptr);
  ASSERT_EQ(pCombo->count(), 2) << "the list ends at the first empty entry";
  // The combo shows only the file name, with the full path kept as its tooltip.
  EXPECT_EQ(pCombo->itemText(0), "board.tforge");
  EXPECT_EQ(pCombo->itemData(0, Qt::ToolTipRole).toString().toStdString(), _P.Project);
  EXPECT_EQ(pDlg->windowTitle(), "Welcome to T-Forge");
  ExpectTabOrderFollowsLayout(pDlg);
  QPushButton* pStart = nullptr;
  for (QPushButton* p : pDlg->findChildren<QPushButton*>())
    if (p->text() == "Start T-Forge") pStart = p;
  ASSERT_NE(pStart, nullptr);
  EXPECT_TRUE(pStart->isDefault());
  size_t NumBoxes = _P.pBoxes->aText.size();
  int Result = RunModal(pDlg, [&] {
    // The missing file is reported through a message box that the program's recorder catches, and
    // the dialog stays open for another choice.
    pCombo->setCurrentIndex(1); // cannot be opened: the dialog stays for another choice
    pStart->click();
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(pDlg->isVisible());
    pCombo->setCurrentIndex(0);
    pStart->click();
  });
  EXPECT_GT(_P.pBoxes->aText.size(), NumBoxes) << "the failed open was reported";
  EXPECT_EQ(Result, WELCOME_OPENED);
  pDlg->Release();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(_P.ProjectShown());
}

// Chooses the device in the next New Project dialog and creates the project.
void AnswerNewProject() {
  // Re-arms itself every 20 ms until a visible New Project dialog is modal. After "..." the
  // chooser hook picks the device; OK is clicked only once the table is enabled, since before that
  // OK is off.
  auto* pNew = qobject_cast<NewProjectDialog*>(QApplication::activeModalWidget());
  if (pNew == nullptr || !pNew->isVisible()) {
    QTimer::singleShot(20, [] { AnswerNewProject(); });
    return;
  }
  for (QPushButton* b : pNew->findChildren<QPushButton*>())
    if (b->text() == "...") b->click();
  EXPECT_TRUE(WaitFor([&] { return pNew->findChild<QTableWidget*>()->isEnabled(); }));
  pNew->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

TEST_F(StartDialogs, WelcomeDialogWithoutRecentProjects) {
  struct Case {
    const char* sWhat;
    std::function<void(WelcomeDialog*)> Act;
    int Result;
  } aCase[] = {
      {"start, file dialog cancelled",
       [](WelcomeDialog* p) {
         AnswerFileDialog("");
         for (QPushButton* b : p->findChildren<QPushButton*>())
           if (b->text() == "Start T-Forge") b->click();
       },
       WELCOME_CANCELLED},
      {"escape", [](WelcomeDialog* p) { QTest::keyClick(p, Qt::Key_Escape); }, WELCOME_CANCELLED},
      {"other file",
       [](WelcomeDialog* p) {
         AnswerFileDialog(QString::fromStdString(_P.Project));
         for (QPushButton* b : p->findChildren<QPushButton*>())
           if (b->text() == "Other...") b->click();
       },
       WELCOME_OPENED},
      {"new project",
       [](WelcomeDialog* p) {
         NewProjectDialog::SetDeviceChooser(_ChooseByName);
         // Queued before the clicks, so it runs inside the New Project dialog's modal loop that
         // the Start click opens.
         QTimer::singleShot(0, [] { AnswerNewProject(); });
         for (QRadioButton* r : p->findChildren<QRadioButton*>())
           if (r->text() == "Create new project") r->click();
         for (QPushButton* b : p->findChildren<QPushButton*>())
           if (b->text() == "Start T-Forge") b->click();
       },
       WELCOME_CREATED},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    // Without recent projects the dialog has no combo box, as the next line checks.
    auto* pDlg = new WelcomeDialog(_P.pWin, nullptr, 0);
    EXPECT_EQ(pDlg->findChild<QComboBox*>(), nullptr);
    int Result = RunModal(pDlg, [&] { c.Act(pDlg); });
    EXPECT_EQ(Result, c.Result);
    pDlg->Release();
    EXPECT_TRUE(Idle());
  }
}

TEST_F(StartDialogs, WelcomeDialogRemembersTheChoiceWhenAskedTo) {
  struct Case {
    bool NewProject;
    bool Uncheck;
    uint32_t Stored;
  } aCase[] = {{true, false, 2}, {false, false, 1}, {true, true, 0}};
  for (const Case& c : aCase) {
    // Starts from 7, a value no case stores, so each expected value proves a write: 2 with the new
    // project choice, 1 otherwise, and 0 when the box was unticked again.
    SETTINGS_SetDontShowAgain(7);
    auto* pDlg = new WelcomeDialog(_P.pWin, nullptr, 0);
    RunModal(pDlg, [&] {
      for (QRadioButton* r : pDlg->findChildren<QRadioButton*>())
        if (r->text() == "Create new project" && c.NewProject) r->click();
      QCheckBox* pChk = pDlg->findChild<QCheckBox*>();
      // Ticking the box stores the radio choice current at that moment; changing the radios
      // afterwards and rejecting the dialog still leave that stored value.
      pChk->click();
      if (c.Uncheck) pChk->click();
      // Only the moment of checking counts.
      for (QRadioButton* r : pDlg->findChildren<QRadioButton*>())
        if (!r->isChecked()) r->click();
      pDlg->reject();
    });
    pDlg->Release();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(SETTINGS_GetDontShowAgain(), c.Stored);
  }
  SETTINGS_SetDontShowAgain(0);
}

/*********************************************************************
 * The About box
 */
TEST_F(StartDialogs, AboutBoxShowsTheProgramAndCloses) {
  AboutDialog Dlg(_P.pWin, "KORVEN T-Forge V1.00a");
  EXPECT_EQ(Dlg.windowTitle(), "About");
  // Frameless and kept on top, with a minimum size equal to its maximum, so the box cannot be
  // resized.
  EXPECT_TRUE(Dlg.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(Dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  QString Text;
  bool Picture = false;
  for (QLabel* p : Dlg.findChildren<QLabel*>()) {
    Text += p->text();
    // At least one label must carry a picture; the texts of all the labels are searched together.
    Picture |= !p->pixmap().isNull();
  }
  EXPECT_TRUE(Picture);
  EXPECT_TRUE(Text.contains("KORVEN T-Forge V1.00a<br>Compiled: ")) << Text.toStdString();
  EXPECT_TRUE(Text.contains("<a href=")) << "the web address is a link";
  EXPECT_EQ(Dlg.minimumSize(), Dlg.maximumSize());
  // Emitting the close signal ends the dialog as accepted.
  int Result = RunModal(&Dlg, [&] { Q_EMIT Dlg._Sig_CloseDlg(); });
  EXPECT_EQ(Result, QDialog::Accepted);
}

} // namespace
