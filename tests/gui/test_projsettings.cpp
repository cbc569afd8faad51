/*
 * The project settings dialog as a user drives it, on the program's own jobs, the simulated
 * probe and a copy of the example project: every page hands back what it edits and nothing else,
 * Cancel leaves the project alone, the step editor builds a polling loop that the simulated
 * target runs, and "Detect" reads the simulated JTAG chain into the page.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QMimeData>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/CustStep.h"
#include "gui/DeviceSelection.h"
#include "gui/FlashBankWidget.h"
#include "gui/JTAGWidget.h"
#include "gui/ProjSettings.h"
#include "gui/ProjSettingsCommon.h"
#include "project/PROJECT.h"
#include "project/PROJJOBS.h"
#include "project/STEPS.h"
#include "tests/gui/MainWinProgram.h"

using namespace mainwin;

namespace {

// The running program, shared by every ProjSettings test and started only once.
Program _P;
std::string _Baseline; // the example project as this program writes it

// Simulated probe settings. SetUp writes them to sim.ini before each test, and some tests append
// lines to them.
const char* const kSim = "[Probe]\nSerialNumber = 123456\nVTarget = 3300\nDevice = AT32F425C8T7\n";

// The file as "SECTION/key" -> value, one entry per line.
std::map<std::string, std::string> Keyed(const std::string& Text) {
  // Sections come from lines starting with '[' and run up to the first ']'. Only lines containing
  // " = " become entries: leading spaces are dropped from the key, and the value is kept verbatim,
  // quotes included. For example "[CPU]" followed by "  RAMAddr = 0x20001000\r" gives
  // "CPU/RAMAddr" -> "0x20001000". A key that occurs twice keeps its last value.
  std::map<std::string, std::string> m;
  std::string Section;
  size_t i = 0;
  while (i < Text.size()) {
    size_t e = Text.find('\n', i);
    // A last line without a newline runs to the end of the text. Setting i past the end then stops
    // the loop.
    if (e == std::string::npos) e = Text.size();
    std::string Line = Text.substr(i, e - i);
    i = e + 1;
    // Strips the '\r' of CRLF line ends, so the keys and values do not carry it.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (!Line.empty() && Line[0] == '[') {
      Section = Line.substr(1, Line.find(']') - 1);
      continue;
    }
    size_t Eq = Line.find(" = ");
    if (Eq == std::string::npos) continue;
    size_t k = Line.find_first_not_of(' ');
    m[Section + "/" + Line.substr(k, Eq - k)] = Line.substr(Eq + 3);
  }
  return m;
}

// What differs between two files: keys with their new value ("<gone>" for a key that went).
std::map<std::string, std::string> Changes(const std::string& Before, const std::string& After) {
  // Compares two parsed files: keys that are new or changed map to their new value, and keys that
  // vanished map to "<gone>". An unchanged file gives an empty map.
  std::map<std::string, std::string> a = Keyed(Before), b = Keyed(After), d;
  for (const auto& [k, v] : b)
    if (a.count(k) == 0 || a[k] != v) d[k] = v;
  for (const auto& [k, v] : a)
    if (b.count(k) == 0) d[k] = "<gone>";
  return d;
}

// Queues the job with the standard completion routine and waits until the program settles,
// printing the log on failure.
void Post(uint32_t Id, const void* p, uint32_t n) {
  ASSERT_EQ(APP_CreateJob(Id, "Test", p, n, nullptr, APP_StdCompletion), 0);
  ASSERT_TRUE(_P.Settle()) << _P.LogText();
}

// Overwrites the project file with Text and opens it through the program's own open job. The path
// is copied into the fixed-size params buffer, truncated if too long.
void OpenProject(const std::string& Text) {
  WriteAll(_P.Project, Text);
  PROJJOBS_OPEN_PARAMS p{};
  std::snprintf(p.acPath, sizeof(p.acPath), "%s", _P.Project.c_str());
  Post(JOB_OPEN_PROJ_FILE, &p, sizeof(p));
  ASSERT_TRUE(PROJECT_IsOpen()) << _P.LogText();
}

void SaveProject() {
  uint8_t SaveAs = 0;
  // One byte of params with value 0 saves to the current file, not to a new name.
  Post(JOB_SAVE_PROJ_FILE, &SaveAs, 1);
}

// Opens the dialog through its menu action and waits until it exists, is visible, has loaded and
// is no longer busy. Otherwise it records a failure and returns nullptr.
ProjSettingsDialog* OpenDialog() {
  _P.pWin->FindAction("&Options/&Project settings...")->trigger();
  ProjSettingsDialog* p = nullptr;
  bool Ready = WaitFor([&] {
    p = _P.pWin->findChild<ProjSettingsDialog*>();
    return p && p->isVisible() && p->IsLoaded() && !p->IsBusy();
  });
  EXPECT_TRUE(Ready) << _P.LogText();
  return Ready ? p : nullptr;
}

bool WaitIdle(ProjSettingsDialog* p) {
  return WaitFor([p] { return !p->IsBusy(); });
}

// Presses OK and waits until the dialog is gone (its settings stored).
void PressOK(ProjSettingsDialog* p) {
  // The QPointer turns null if the dialog is deleted, so the wait succeeds whether the dialog is
  // destroyed or only hidden.
  QPointer<ProjSettingsDialog> Dlg(p);
  p->accept();
  ASSERT_TRUE(WaitFor([&] { return Dlg.isNull() || !Dlg->isVisible(); })) << _P.LogText();
  ASSERT_TRUE(_P.Settle());
}

// Finds a child by object name. A missing child records a nonfatal failure that names it.
template <typename T> T* Named(QWidget* pDlg, const char* sName) {
  T* p = pDlg->findChild<T*>(sName);
  EXPECT_NE(p, nullptr) << sName;
  return p;
}
// Matches the button text exactly, mnemonic '&' included, which is why callers pass "&TCP/IP" and
// the like.
template <typename T> T* WithText(QWidget* pDlg, const QString& sText) {
  for (T* p : pDlg->findChildren<T*>())
    if (p->text() == sText) return p;
  ADD_FAILURE() << sText.toStdString();
  return nullptr;
}
void Type(QLineEdit* p, const char* sText) {
  // Selecting everything first makes the typed keys replace the old text. Going key by key runs
  // the field's input checks just as user typing would.
  p->selectAll();
  QTest::keyClicks(p, sText);
}
void SelectText(QComboBox* p, const char* sText) {
  // Choosing through setCurrentIndex emits the combo box's index-change signals, as a user's
  // choice does.
  int i = p->findText(sText);
  ASSERT_GE(i, 0) << sText;
  p->setCurrentIndex(i);
}

class ProjSettings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The first test to start sets the program up. Later calls return at once, because _P.pWin is
    // already set.
    if (_P.pWin != nullptr) return;
    ASSERT_TRUE(_P.Start()) << _P.LogText();
    // The example project as this program writes it: changed once and back, saved each time.
    OpenProject(ReadAll(TFORGE_SOURCE_DIR "/examples/counter/counter.tforge"));
    // After these two round trips _Baseline is a file this program wrote, so Changes against it
    // reports only what a case edits.
    for (const char* s : {"1", "0"}) {
      ProjSettingsDialog* p = OpenDialog();
      ASSERT_NE(p, nullptr);
      Named<QLineEdit>(p, "USBSerialNo")->setText(s);
      PressOK(p);
      SaveProject();
    }
    _Baseline = ReadAll(_P.Project);
  }
  // Each test starts from the same state: fresh simulator settings, the baseline project reopened,
  // no recorded message-box texts, and "O.K." as the button that boxes answer with.
  void SetUp() override {
    ASSERT_NE(_P.pWin, nullptr);
    WriteAll(_P.Dir + "/sim.ini", kSim);
    OpenProject(_Baseline);
    _P.pBoxes->aText.clear();
    _P.pBoxes->Button = "O.K.";
  }
};

/*********************************************************************
 * Each page hands back what its controls edit, and nothing else.
 */
TEST_F(ProjSettings, EachPageSavesTheSettingsItEdits) {
  using Edit = std::function<void(ProjSettingsDialog*)>;
  // A delay step whose second value is 100; it is saved as InitStep1_Value1 = 0x00000064, which is
  // 100 in hexadecimal.
  PROJECT_STEP Delay{STEPS_ACTION_DELAY, 0, 100, "Let the clock settle"};
  const struct {
    const char* sCase;
    Edit Change;
    std::map<std::string, std::string> Expected;
  } aCase[] = {
      {"General: connection by USB serial number",
       [](ProjSettingsDialog* p) {
         WithText<QRadioButton>(p, "USB S&N")->click();
         // 123456 is written in hexadecimal as 0x0001E240.
         Type(Named<QLineEdit>(p, "USBSerialNo"), "123456");
       },
       {{"GENERAL/ConnectMode", "1"}, {"GENERAL/USBSerialNo", "0x0001E240"}}},
      {"General: connection over TCP/IP",
       [](ProjSettingsDialog* p) {
         WithText<QRadioButton>(p, "&TCP/IP")->click();
         Type(Named<QLineEdit>(p, "HostName"), "10.0.0.7");
       },
       {{"GENERAL/ConnectMode", "2"}, {"GENERAL/HostName", "\"10.0.0.7\""}}},
      {"General: connection through OpenOCD",
       [](ProjSettingsDialog* p) {
         // OpenOCD is stored as connect mode 2, the same as TCP/IP, with "openocd " and the
         // arguments as the host name.
         WithText<QRadioButton>(p, "OpenOC&D")->click();
         Type(Named<QLineEdit>(p, "OpenOcdArgs"), "-f interface/cmsis-dap.cfg -f target/at32f4x.cfg");
       },
       {{"GENERAL/ConnectMode", "2"},
        {"GENERAL/HostName", "\"openocd -f interface/cmsis-dap.cfg -f target/at32f4x.cfg\""}}},
      {"General: gang modules",
       [](ProjSettingsDialog* p) {
         Named<QCheckBox>(p, "UseATEModuleSelection")->click();
         // The third box of the 24 module choices, index 2, is the only 1 in the saved list.
         Named<QCheckBox>(p, "aATEModuleSel2")->click();
       },
       {{"GENERAL/UseATEModuleSelection", "1"},
        {"GENERAL/aATEModuleSel[24]", "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}}},
      {"General: simplified mode",
       [](ProjSettingsDialog* p) {
         WithText<QRadioButton>(p, "&Simplified (Less options, typically used for production)")->click();
       },
       {{"GENERAL/GUIMode", "1"}}},
      {"Target Interface: JTAG with adaptive clocking after init",
       [](ProjSettingsDialog* p) {
         SelectText(Named<QComboBox>(p, "TargetIF"), "JTAG");
         Named<QRadioButton>(p, "UseAdaptive1")->click();
       },
       {{"GENERAL/TargetIF", "0"}, {"JTAG/UseAdaptive1", "1"}}},
      {"Target Interface: automatic speed before, 12 MHz after init",
       [](ProjSettingsDialog* p) {
         Named<QRadioButton>(p, "UseMaxSpeed0")->click();
         QComboBox* pSpeed = Named<QComboBox>(p, "Speed1");
         Type(pSpeed->lineEdit(), "12000");
         // Enter may also accept the dialog, which is why the loop checks whether the dialog still
         // exists before pressing OK.
         QTest::keyClick(pSpeed->lineEdit(), Qt::Key_Return); // takes the speed, and then OK
       },
       {{"JTAG/UseMaxSpeed0", "1"}, {"JTAG/Speed1", "12000"}}},
      {"Target Interface: the core's place in a simple chain",
       [](ProjSettingsDialog* p) {
         SelectText(Named<QComboBox>(p, "TargetIF"), "JTAG");
         WithText<QRadioButton>(p, "Simple confi&guration")->click();
         // The first spin box of the JTAG widget is the core's TAP number and the second its IR
         // length, as the expected keys show.
         p->GetJTAGWidget()->findChildren<QSpinBox*>()[0]->setValue(2);
         p->GetJTAGWidget()->findChildren<QSpinBox*>()[1]->setValue(9);
       },
       {{"GENERAL/TargetIF", "0"},
        {"JTAG/MultipleTargets", "1"},
        {"JTAG/TAP_Number", "2"},
        {"JTAG/IRLen", "9"}}},
      {"MCU: core ID check",
       [](ProjSettingsDialog* p) {
         Named<QCheckBox>(p, "CheckCoreID")->click();
         // Hexadecimal typed in lower case and without a prefix is saved with "0x" and eight
         // upper-case digits.
         Type(Named<QLineEdit>(p, "CoreID"), "2ba01477");
         Type(Named<QLineEdit>(p, "CoreIDMask"), "0x0FFFFFFF");
       },
       {{"CPU/CheckCoreID", "1"}, {"CPU/CoreID", "0x2BA01477"}, {"CPU/CoreIDMask", "0x0FFFFFFF"}}},
      {"MCU: work RAM",
       [](ProjSettingsDialog* p) {
         Type(Named<QLineEdit>(p, "RAMAddr"), "20001000");
         // "8 KB" is saved as 0x00002000, which is 8192 bytes.
         SelectText(Named<QComboBox>(p, "RAMSize"), "8 KB");
       },
       {{"CPU/RAMAddr", "0x20001000"}, {"CPU/RAMSize", "0x00002000"}}},
      {"MCU: fixed clock, script file, big endian",
       [](ProjSettingsDialog* p) {
         WithText<QRadioButton>(p, "&Fixed")->click();
         // 8000000 Hz is saved as 0x007A1200.
         Named<QSpinBox>(p, "ClockSpeed")->setValue(8000000);
         Named<QCheckBox>(p, "UseScriptFile")->click();
         Type(Named<QLineEdit>(p, "ScriptFile"), "board.xrs");
         SelectText(Named<QComboBox>(p, "EndianMode"), "Big Endian");
       },
       {{"CPU/UseAutoSpeed", "0x00000000"},
        {"CPU/ClockSpeed", "0x007A1200"},
        {"CPU/UseScriptFile", "1"},
        {"CPU/ScriptFile", "\"board.xrs\""},
        {"CPU/EndianMode", "1"}}},
      {"Init. steps: a step added behind the reset",
       [Delay](ProjSettingsDialog* p) {
         // GetStepTable(false) is the init step table and GetStepTable(true) the exit step table.
         // The editor hook stands in for the step dialog and hands back Delay, which lands behind
         // the baseline's single step at index 1.
         CustTableWidget* t = p->GetStepTable(false);
         t->pfEditStep = [Delay](const QString& sTitle, PROJECT_STEP* s) {
           EXPECT_EQ(sTitle, "Add custom CPU step");
           *s = Delay;
           return true;
         };
         t->GetButton("Add")->click();
       },
       {{"CPU/NumInitSteps", "2"},
        {"CPU/InitStep1_Action", "\"Delay\""},
        {"CPU/InitStep1_Value0", "0x00000000"},
        {"CPU/InitStep1_Value1", "0x00000064"},
        {"CPU/InitStep1_Comment", "\"Let the clock settle\""}}},
      {"Exit steps: a step copied from the init steps",
       [](ProjSettingsDialog* p) {
         // Row 0 of the init steps, the reset step, goes onto the clipboard and into the empty
         // exit table, which then holds one step.
         p->GetStepTable(false)->GetTable()->selectRow(0);
         p->GetStepTable(false)->Copy();
         p->GetStepTable(true)->Paste();
       },
       {{"CPU/NumExitSteps", "1"},
        {"CPU/ExitStep0_Action", "\"Reset\""},
        {"CPU/ExitStep0_Value0", "0x00000000"},
        {"CPU/ExitStep0_Value1", "0x00000000"},
        {"CPU/ExitStep0_Comment", "\"Reset and halt target\""}}},
      {"Flash: a sector left out of the main flash",
       [](ProjSettingsDialog* p) {
         SectorTblModel* m = p->GetBankWidget()->GetSectorModel();
         ASSERT_EQ(m->rowCount(), 64);
         // Unchecking sector 1 of 64 leaves "0,2-63" (sector 0, then sectors 2 through 63). The
         // saved key changes from aRangeSel[1] to aRangeSel[2], so the diff shows the old key gone
         // and the new one added.
         m->setData(m->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
       },
       {{"FLASH0/aRangeSel[1]", "<gone>"}, {"FLASH0/aRangeSel[2]", "0,2-63"}}},
      {"Flash: the boot memory renamed and disabled",
       [](ProjSettingsDialog* p) {
         p->GetBankCombo()->setCurrentIndex(1);
         // Switching banks loads the other bank, so the test waits until the dialog is idle before
         // touching it.
         ASSERT_TRUE(WaitIdle(p));
         p->GetBankWidget()->GetDisabled()->click();
         // Rename opens a modal input dialog and click() does not return until that dialog closes.
         // The timer is queued first, so it fires inside the modal loop, types the name and
         // accepts.
         QTimer::singleShot(0, [] {
           auto* pInput = qobject_cast<QDialog*>(QApplication::activeModalWidget());
           ASSERT_NE(pInput, nullptr);
           Type(pInput->findChild<QLineEdit*>(), "Boot");
           pInput->accept();
         });
         auto* pRename = WithText<QPushButton>(p, "&Rename");
         pRename->click();
       },
       {{"FLASH1/Disabled", "1"}, {"FLASH1/BankName", "\"Boot\""}}},
      {"Production: actions and serial number",
       [](ProjSettingsDialog* p) {
         SelectText(Named<QComboBox>(p, "EraseType"), "chip");
         Named<QCheckBox>(p, "AutoPerformsSecure")->click();
         // The start-application box starts out checked in the baseline, so this click turns it
         // off, and it is saved as 0.
         Named<QCheckBox>(p, "AutoPerformsStartApp")->click();
         SelectText(Named<QComboBox>(p, "StartAppType"), "via reset pin");
         Type(Named<QLineEdit>(p, "SNAddr"), "08000800");
         // The serial number 1000 is written as 0x000003E8.
         Type(Named<QLineEdit>(p, "SNValue"), "1000");
       },
       {{"PRODUCTION/EraseType", "3"},
        {"PRODUCTION/AutoPerformsSecure", "1"},
        {"PRODUCTION/AutoPerformsStartApp", "0"},
        {"PRODUCTION/StartAppType", "1"},
        {"PRODUCTION/SNAddr", "0x08000800"},
        {"PRODUCTION/SNValue", "0x000003E8"}}},
      {"Production: records kept in a store that also gives the serial numbers",
       [](ProjSettingsDialog* p) {
         Type(Named<QLineEdit>(p, "RecordStore"), "/srv/line3/records");
         Named<QCheckBox>(p, "SNFromStore")->click();
         Type(Named<QLineEdit>(p, "StationName"), "Line 3 left");
       },
       {{"PRODUCTION/RecordStore", "\"/srv/line3/records\""},
        {"PRODUCTION/SNFromStore", "1"},
        {"PRODUCTION/StationName", "\"Line 3 left\""}}},
      {"Production: power, reference voltage and timeouts",
       [](ProjSettingsDialog* p) {
         // The power choice and the discharge box both end up in EnableTargetPower = 7; no
         // Discharge key of its own changes.
         SelectText(Named<QComboBox>(p, "PowerSource"), "VCC5V");
         Named<QCheckBox>(p, "Discharge")->click();
         Named<QCheckBox>(p, "MonitorVTref")->click();
         // 3000 is written as 0x00000BB8 and the erase timeout of 20000 as 0x00004E20.
         Named<QSpinBox>(p, "MonitorVTrefMin")->setValue(3000);
         Named<QCheckBox>(p, "OverrideTimeouts")->click();
         Named<QSpinBox>(p, "TimeoutErase")->setValue(20000);
       },
       {{"PRODUCTION/EnableTargetPower", "7"},
        {"PRODUCTION/MonitorVTref", "1"},
        {"PRODUCTION/MonitorVTrefMin", "0x00000BB8"},
        {"PRODUCTION/OverrideTimeouts", "1"},
        {"PRODUCTION/TimeoutErase", "0x00004E20"}}},
      {"Performance: blank checks, skipping blank data, verify",
       [](ProjSettingsDialog* p) {
         Named<QCheckBox>(p, "PerfromBlankCheckPriorEraseChip")->click();
         // The skip-blank box is stored inverted, under DisableSkipBlankDataOnProgram, and the
         // verify type goes to the PRODUCTION section.
         Named<QCheckBox>(p, "SkipBlankData")->click();
         SelectText(Named<QComboBox>(p, "VerifyType"), "via readback");
       },
       {{"PERFORMANCE/PerfromBlankCheckPriorEraseChip", "0x00000000"},
        {"PERFORMANCE/DisableSkipBlankDataOnProgram", "0x00000001"},
        {"PRODUCTION/VerifyType", "2"}}},
  };
  // Every case starts from the baseline. The diff after saving must equal Expected exactly, so any
  // key changed beyond the listed ones fails the case.
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sCase);
    OpenProject(_Baseline);
    ProjSettingsDialog* p = OpenDialog();
    ASSERT_NE(p, nullptr);
    QPointer<ProjSettingsDialog> Dlg(p);
    c.Change(p);
    ASSERT_TRUE(WaitFor([&] { return Dlg.isNull() || !Dlg->IsBusy(); }));
    if (Dlg) PressOK(Dlg); // (Enter in a field may have pressed it already)
    // The dialog is destroyed once it closes, so the wait ends only when the QPointer is null.
    ASSERT_TRUE(WaitFor([&] { return Dlg.isNull(); }));
    ASSERT_TRUE(_P.Settle());
    SaveProject();
    EXPECT_EQ(Changes(_Baseline, ReadAll(_P.Project)), c.Expected) << _P.LogText();
  }
}

TEST_F(ProjSettings, CancelLeavesTheProjectAsItWas) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  WithText<QRadioButton>(p, "&TCP/IP")->click();
  SelectText(Named<QComboBox>(p, "TargetIF"), "JTAG");
  Named<QCheckBox>(p, "AutoPerformsSecure")->click();
  p->GetStepTable(false)->GetTable()->selectRow(0);
  p->GetStepTable(false)->Delete();
  // Unchecks every sector of the shown bank.
  p->GetBankWidget()->GetSectorModel()->SetAll(0);
  ASSERT_TRUE(WaitIdle(p));
  QPointer<ProjSettingsDialog> Dlg(p);
  // Escape rejects the dialog, and every edit above has to leave the project untouched.
  QTest::keyClick(p, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return Dlg.isNull(); }));
  SaveProject();
  EXPECT_FALSE(PROJECT_IsModified());
  EXPECT_EQ(ReadAll(_P.Project), _Baseline);
}

// A value of the file beyond what a spin box offers is shown at the box's edge; OK without a change
// keeps the file's value (a serial number of 16 bytes must not be cut to fewer), and the serial
// number's length takes what the file may hold.
TEST_F(ProjSettings, OKKeepsValuesNoControlChanged) {
  std::string Text = _Baseline;
  // Replaces the value of an indented "  Key = " line up to its '\r', so it relies on the file's
  // CRLF line ends.
  auto Replace = [&](const std::string& Key, const std::string& Value) {
    size_t p = Text.find("  " + Key + " = ");
    ASSERT_NE(p, std::string::npos) << Key;
    Text.replace(p, Text.find('\r', p) - p, "  " + Key + " = " + Value);
  };
  Replace("SNLen", "0x00000010");
  Replace("TargetPowerDelay", "0x00030D40"); // 200000 ms, beyond the box's 100000
  OpenProject(Text);
  // Saving once first makes Before the file as the program writes these out-of-range values.
  SaveProject();
  const std::string Before = ReadAll(_P.Project);
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Named<QSpinBox>(p, "SNLen")->value(), 16);
  PressOK(p);
  SaveProject();
  EXPECT_EQ(ReadAll(_P.Project), Before);
  // A length the user sets is taken, up to 32.
  p = OpenDialog();
  ASSERT_NE(p, nullptr);
  Named<QSpinBox>(p, "SNLen")->setValue(40);
  // The spin box clamps 40 to its maximum of 32, which is saved as 0x00000020.
  EXPECT_EQ(Named<QSpinBox>(p, "SNLen")->value(), 32);
  PressOK(p);
  SaveProject();
  EXPECT_NE(ReadAll(_P.Project).find("  SNLen = 0x00000020"), std::string::npos);
}

// A project whose host name starts OpenOCD (as -openocd<ARGS> sets it) shows the OpenOCD choice
// with its arguments, and OK writes the host name back as it was; any other host name is TCP/IP's.
TEST_F(ProjSettings, OpenOcdConnectionRoundTrip) {
  // sArgs is what the OpenOCD field must show and sHostField what the host name field must show.
  const struct Case {
    const char* sHost;
    const char* sChoice;
    const char* sArgs; // the OpenOCD field
    const char* sHostField;
  } aCase[] = {
      {"openocd -f interface/cmsis-dap.cfg -f target/at32f4x.cfg", "OpenOC&D",
       "-f interface/cmsis-dap.cfg -f target/at32f4x.cfg", ""},
      {"OpenOCD  -f board/my.cfg", "OpenOC&D", "-f board/my.cfg", ""},
      {"openocd", "OpenOC&D", "", ""},
      {"openocd.local", "&TCP/IP", "", "openocd.local"},
      {"10.0.0.7", "&TCP/IP", "", "10.0.0.7"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sHost);
    std::string Text = _Baseline;
    // Each case switches the baseline to connect mode 2 with the case's host name.
    for (const auto& [Key, Value] : {std::pair<std::string, std::string>{"ConnectMode", "2"},
                                     {"HostName", std::string("\"") + c.sHost + "\""}}) {
      size_t At = Text.find("  " + Key + " = ");
      ASSERT_NE(At, std::string::npos) << Key;
      Text.replace(At, Text.find('\r', At) - At, "  " + Key + " = " + Value);
    }
    OpenProject(Text);
    SaveProject();
    const std::string Before = ReadAll(_P.Project);
    // The open and save must keep the host name as written.
    ASSERT_NE(Before.find(std::string("HostName = \"") + c.sHost), std::string::npos) << Before;
    ProjSettingsDialog* p = OpenDialog();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(WithText<QRadioButton>(p, c.sChoice)->isChecked());
    EXPECT_EQ(Named<QLineEdit>(p, "OpenOcdArgs")->text(), c.sArgs);
    EXPECT_EQ(Named<QLineEdit>(p, "OpenOcdArgs")->isEnabled(), std::string(c.sChoice) == "OpenOC&D");
    EXPECT_EQ(Named<QLineEdit>(p, "HostName")->text(), c.sHostField);
    // Only the bare "openocd" case gets here, because it is the only OpenOCD choice with empty
    // arguments.
    if (c.sArgs[0] == 0 && std::string(c.sChoice) == "OpenOC&D") {
      // Without arguments OpenOCD knows neither probe nor chip: OK says so and stays.
      p->accept();
      ASSERT_EQ(_P.pBoxes->aText.size(), 1u);
      EXPECT_TRUE(_P.pBoxes->aText[0].contains("OpenOCD needs its arguments"))
          << _P.pBoxes->aText[0].toStdString();
      EXPECT_TRUE(p->isVisible());
      _P.pBoxes->aText.clear();
      p->reject();
      continue;
    }
    PressOK(p);
    SaveProject();
    EXPECT_EQ(ReadAll(_P.Project), Before);
  }
}

// "Next SN" is the number the next board gets: the serial number file's, which wins over the
// project's. Left alone it changes nothing; typed, the file takes it.
TEST_F(ProjSettings, NextSerialNumberIsTheSerialFilesNumber) {
  // The serial number file is named after the project, "board", and lies in the program's
  // directory.
  const std::string Serial = _P.Dir + "/board_Serial.txt";
  WriteAll(Serial, "257\n");
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Named<QLineEdit>(p, "SNValue")->text(), "257");
  PressOK(p);
  EXPECT_FALSE(PROJECT_IsModified()) << "nothing was changed";
  // OK without a change leaves the file untouched, trailing newline included.
  EXPECT_EQ(ReadAll(Serial), "257\n");
  p = OpenDialog();
  ASSERT_NE(p, nullptr);
  Type(Named<QLineEdit>(p, "SNValue"), "1000");
  PressOK(p);
  // A typed number rewrites the file as the bare digits, without a newline.
  EXPECT_EQ(ReadAll(Serial), "1000");
  // The file is removed so that later tests see the project's own serial number.
  std::remove(Serial.c_str());
}

// The next connect has to use what was stored: OK ends the connection.
TEST_F(ProjSettings, OKDisconnectsTheTarget) {
  Post(JOB_CONNECT, nullptr, 0);
  // The target is connected first, so OK has a connection to end.
  ASSERT_EQ(_P.pWin->GetStatusText(APP_STATUS_CONNECTION), "Connected") << _P.LogText();
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  PressOK(p);
  EXPECT_NE(_P.pWin->GetStatusText(APP_STATUS_CONNECTION), "Connected") << _P.LogText();
}

// Another device brings its own banks and work RAM into the copy; OK stores them.
TEST_F(ProjSettings, AnotherDeviceBringsItsBanks) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  int Device = PROJECT_GetDeviceHooks()->pfFindDevice("ArteryTek AT32F425R8T7");
  ASSERT_GE(Device, 0);
  // The hook picks the found device and ignores the list and the current choice it is given.
  p->pfChooseDevice = [Device](const MCU_LIST_ENTRY*, int, int) { return Device; };
  Named<QPushButton>(p, "SelectDevice")->click();
  // The new device has a single bank, so the combo box drops to one entry once the dialog is idle.
  ASSERT_TRUE(WaitFor([&] { return p->GetBankCombo()->count() == 1 && !p->IsBusy(); })) << _P.LogText();
  EXPECT_EQ(p->GetBankWidget()->GetSectorModel()->rowCount(), 64);
  PressOK(p);
  SaveProject();
  std::map<std::string, std::string> m = Keyed(ReadAll(_P.Project));
  EXPECT_EQ(m["CPU/ChipName"], "\"ArteryTek AT32F425R8T7\"");
  EXPECT_EQ(m["FLASH/BaseAddr"], "0x08000000");
  // No second bank's section is left in the saved file.
  EXPECT_EQ(m.count("FLASH1/BaseAddr"), 0u);
}

TEST_F(ProjSettings, TheWindowTitleNamesTheProject) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->windowTitle(), "board - Project settings"); // the name without the file's extension
  p->reject();
}

// A hexadecimal field takes hexadecimal digits only and says why it refused the rest.
TEST_F(ProjSettings, HexFieldsRefuseOtherCharactersWithTheReason) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  auto* pAddr = Named<HexLineEdit>(p, "RAMAddr");
  QSignalSpy Refused(pAddr, &HexLineEdit::_SignalRefused);
  // g and k are refused, one signal each, and the other three digits remain.
  Type(pAddr, "2g0k0");
  EXPECT_EQ(pAddr->text(), "200");
  ASSERT_EQ(Refused.count(), 2);
  EXPECT_EQ(Refused[0][0].toString(), HexLineEdit::RefusedText());
  p->reject();
}

// OK with a detailed chain whose device has no IR length: the warning, the device shown, and
// nothing stored.
TEST_F(ProjSettings, OKRefusesAChainDeviceWithoutIRLength) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  SelectText(Named<QComboBox>(p, "TargetIF"), "JTAG");
  WithText<QRadioButton>(p, "Detailed conf&iguration")->click();
  WithText<QPushButton>(p, "Add de&vice")->click();
  QTableWidget* t = p->GetJTAGWidget()->GetTable();
  // Column 2 is the IR length: the first device gets 4 and the second is left without one.
  t->item(0, 2)->setText("4");
  WithText<QPushButton>(p, "Add de&vice")->click();
  // OK is pressed from another page, so the check below shows that the dialog jumps back to the
  // failing page and row.
  p->ShowPage("General");
  p->accept();
  ASSERT_EQ(_P.pBoxes->aText.size(), 1u);
  EXPECT_TRUE(_P.pBoxes->aText[0].contains(
      "Invalid JTAG scan chain configuration. IRLen needs to be specified for all devices."));
  EXPECT_TRUE(p->isVisible());
  EXPECT_EQ(p->CurrentPage(), "Target Interface");
  EXPECT_EQ(t->currentRow(), 1);
  EXPECT_FALSE(PROJECT_IsModified());
  p->reject();
}

/*********************************************************************
 * The step table's row actions, and the clipboard record of a step.
 */
TEST(CustTable, RowActionsEditTheSequence) {
  // Steps differ only in their action code. Names joins the action names of the table's steps with
  // commas.
  auto Step = [](uint32_t Action) { return PROJECT_STEP{Action, 0, 0, ""}; };
  const PROJECT_STEP Go = Step(4), Halt = Step(5), Delay = Step(0);
  auto Names = [](const CustTableWidget& t) {
    std::string s;
    for (const PROJECT_STEP& x : t.Steps())
      s += std::string(s.empty() ? "" : ",") + STEPS_GetAction(x.Action)->sName;
    return s;
  };
  // Puts raw bytes on the clipboard under the step MIME type; the clipboard takes ownership of the
  // QMimeData.
  auto Clip = [](const QByteArray& a) {
    auto* p = new QMimeData;
    p->setData(CUSTSTEP_MIME_TYPE, a);
    QApplication::clipboard()->setMimeData(p);
  };
  const struct {
    const char* sCase;
    int Row; // selected before the action
    std::function<void(CustTableWidget&)> Do;
    const char* sWant;
  } aCase[] = {
      {"add appends", 0, [](CustTableWidget& t) { t.Add(); }, "Go,Halt,Delay"},
      {"insert goes before the selected step", 1, [](CustTableWidget& t) { t.Insert(); }, "Go,Delay,Halt"},
      {"delete", 0, [](CustTableWidget& t) { t.Delete(); }, "Halt"},
      {"move down", 0, [](CustTableWidget& t) { t.MoveDown(); }, "Halt,Go"},
      {"move up at the top stays", 0, [](CustTableWidget& t) { t.MoveUp(); }, "Go,Halt"},
      {"copy and paste", 1,
       [](CustTableWidget& t) {
         t.Copy();
         t.Paste();
       },
       "Go,Halt,Halt"},
      {"paste of a record of another size does nothing", 0,
       [&](CustTableWidget& t) {
         // 267 bytes under the right type do not make a step record, so Paste refuses them.
         Clip(QByteArray(267, 0));
         t.Paste();
       },
       "Go,Halt"},
      {"paste of another type does nothing", 0,
       [&](CustTableWidget& t) {
         auto* p = new QMimeData;
         // The byte count matches the step MIME case but the type is text/plain, so nothing is
         // pasted.
         p->setData("text/plain", QByteArray(268, 0));
         QApplication::clipboard()->setMimeData(p);
         t.Paste();
       },
       "Go,Halt"},
  };
  // Each case starts from a fresh table holding Go and Halt with the given row selected. The
  // editor hook answers every add or insert with Delay.
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sCase);
    CustTableWidget t;
    t.pfEditStep = [Delay](const QString&, PROJECT_STEP* s) {
      *s = Delay;
      return true;
    };
    const PROJECT_STEP a[] = {Go, Halt};
    t.SetSteps(a, 2);
    t.GetTable()->selectRow(c.Row);
    c.Do(t);
    EXPECT_EQ(Names(t), c.sWant);
  }
  // A full sequence takes no more steps.
  std::vector<PROJECT_STEP> aFull(PROJECT_MAX_STEPS, Go);
  CustTableWidget t;
  bool Asked = false;
  // The assignment sets Asked and returns true, so a call would both be noticed and accepted.
  t.pfEditStep = [&](const QString&, PROJECT_STEP*) { return Asked = true; };
  t.SetSteps(aFull.data(), PROJECT_MAX_STEPS);
  // With PROJECT_MAX_STEPS steps already in the table, Add neither asks the editor nor grows the
  // table.
  t.Add();
  EXPECT_FALSE(Asked);
  EXPECT_EQ(t.Steps().size(), (size_t)PROJECT_MAX_STEPS);
}

// The work RAM list: the steps up to the device's RAM, and its own size when no step matches.
TEST(ProjSettingsRAM, SizeListFollowsTheDevice) {
  const struct {
    uint32_t DeviceRAM;
    size_t NumEntries;
    uint32_t Last;
  } aCase[] = {{0x4000, 7, 0x4000}, {0x5000, 8, 0x5000},      {0x200, 1, 0x400},
               {0, 19, 0x100000},   {0x200000, 19, 0x100000}, {0xC0000, 18, 0xC0000}};
  for (const auto& c : aCase) {
    std::vector<uint32_t> a = PROJSETTINGS_RAMSizeList(c.DeviceRAM);
    EXPECT_EQ(a.size(), c.NumEntries) << std::hex << c.DeviceRAM;
    EXPECT_EQ(a.back(), c.Last) << std::hex << c.DeviceRAM;
  }
}

/*********************************************************************
 * Keyboard alone: Tab from the page tree reaches every control of the page, in layout order.
 */
TEST_F(ProjSettings, TabReachesEveryControlOfEachPageInLayoutOrder) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  // The keys only reach the dialog's widgets once its window is active.
  p->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(p));
  // What a user can type into or press on the page (of a group of radio buttons the chosen one).
  auto Controls = [](QWidget* pPage) {
    // Collects the buttons, line edits, combo boxes, spin boxes and item views that are visible
    // and enabled. A widget nested inside a spin box, combo box or item view is skipped, because
    // its owner stands for it.
    QList<QWidget*> a;
    for (QWidget* w : pPage->findChildren<QWidget*>()) {
      bool Part = false; // a piece of a spin box, combo box or table
      for (QWidget* q = w->parentWidget(); q && q != pPage; q = q->parentWidget())
        Part |= qobject_cast<QAbstractSpinBox*>(q) || qobject_cast<QComboBox*>(q) ||
                qobject_cast<QAbstractItemView*>(q);
      auto* r = qobject_cast<QRadioButton*>(w);
      bool Control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                     qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                     qobject_cast<QAbstractItemView*>(w);
      if (Control && !Part && w->isVisible() && w->isEnabled() && (!r || r->isChecked())) a.append(w);
    }
    return a;
  };
  for (int i = 0; i < p->GetTree()->topLevelItemCount(); i++) {
    QString sPage = p->GetTree()->topLevelItem(i)->text(0);
    SCOPED_TRACE(sPage.toStdString());
    p->ShowPage(sPage);
    ASSERT_TRUE(WaitIdle(p));
    QApplication::processEvents();
    QList<QWidget*> aWant = Controls(p->GetPage(sPage));
    QList<QWidget*> aVisited;
    p->GetTree()->setFocus();
    // At most 200 Tab presses per page. The walk stops when focus leaves the page, which happens
    // at the dialog's own buttons.
    for (int k = 0; k < 200; k++) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      if (w == nullptr || !p->GetPage(sPage)->isAncestorOf(w)) break; // left the page: the dialog's buttons
      if (qobject_cast<QRadioButton*>(w)) { // arrows choose among the buttons of its group
        for (QWidget* r : aWant)
          if (qobject_cast<QRadioButton*>(r) && r->parentWidget() == w->parentWidget()) w = r;
      }
      // Focus on an inner piece, such as a spin box's line edit, counts for the nearest wanted
      // ancestor.
      while (w && !aWant.contains(w))
        w = w->parentWidget();
      if (w && !aVisited.contains(w)) aVisited.append(w);
    }
    for (QWidget* w : aWant)
      EXPECT_TRUE(aVisited.contains(w))
          << w->metaObject()->className() << " " << w->objectName().toStdString()
          << (qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text().toStdString()
                                                : "");
    if (sPage == "Production") {
      QStringList asOrder;
      for (QWidget* w : aVisited)
        asOrder.append(w->objectName());
      QStringList asWant = {"AutoPerformsErase",
                            "EraseType",
                            "AutoPerformsProgram",
                            "AutoPerformsVerify",
                            "AutoPerformsStartApp",
                            "StartAppType",
                            "AutoPerformsSecure",
                            "AutoPerformsDisconnect",
                            "PowerSource",
                            "TargetPowerDelay",
                            "Discharge",
                            "ProgramSN",
                            "SNAddr",
                            "SNLen",
                            "SNValue",
                            "SNInc",
                            "MonitorVTref"};
      // Only the first 17 visited controls of the Production page are compared, in the order in
      // which Tab reached them.
      EXPECT_EQ(asOrder.mid(0, asWant.size()), asWant);
    }
  }
  p->reject();
}

/*********************************************************************
 * The step editor builds the polling loop of the connection tests; the saved project runs it.
 */
TEST_F(ProjSettings, StepEditorBuildsAPollingLoopTheTargetRuns) {
  // The crystal's start-up takes longer than a probe round trip: the loop has to wait for it.
  WriteAll(_P.Dir + "/sim.ini", std::string(kSim) + "RoundTripUs = 125\n");
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  const struct {
    const char* sAction;
    const char* sValue0;
    const char* sValue1;
  } aStep[] = {{"Read 32bit", "40021000", nullptr},
               {"Var OR", nullptr, "10000"},
               {"Var Write 32bit", "40021000", nullptr},
               {"Read 32bit", "40021000", nullptr}, // step 4
               {"Var AND", nullptr, "20000"},
               {"Var XOR", nullptr, "20000"},
               {"Var BNE", "4", nullptr}};
  CustTableWidget* t = p->GetStepTable(false);
  for (const auto& s : aStep) {
    // The dialog as the user fills it: action, then the value fields it offers.
    QTimer::singleShot(0, [&s] {
      auto* pDlg = qobject_cast<EditCPUCustStepDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(pDlg, nullptr);
      EXPECT_EQ(pDlg->windowTitle(), "Add custom CPU step");
      SelectText(pDlg->GetActionCombo(), s.sAction);
      const char* as[2] = {s.sValue0, s.sValue1};
      for (int i = 0; i < 2; i++) {
        QWidget* pEdit = pDlg->GetValueEditor(i);
        // Each value field's container must be enabled exactly for the values this step supplies.
        EXPECT_EQ(pEdit->parentWidget()->isEnabled(), as[i] != nullptr) << s.sAction << i;
        if (as[i] == nullptr) continue;
        if (auto* e = qobject_cast<QLineEdit*>(pEdit)) Type(e, as[i]);
        // Line edits take the hexadecimal text as typed, while spin boxes get the decimal value of
        // atoi.
        if (auto* b = qobject_cast<QSpinBox*>(pEdit)) b->setValue(atoi(as[i]));
      }
      pDlg->accept();
    });
    t->GetButton("Add")->click();
  }
  // The baseline's reset step is row 0, so the seven added steps fill rows 1 to 7 and "step 4" is
  // the second read.
  ASSERT_EQ(t->Steps().size(), 8u);
  EXPECT_EQ(t->GetTable()->item(7, 1)->text(), "Var BNE");
  EXPECT_EQ(t->GetTable()->item(7, 2)->text(), "#4");
  EXPECT_EQ(t->GetTable()->item(5, 3)->text(), "0x00020000");
  PressOK(p);
  SaveProject();
  EXPECT_EQ(Keyed(ReadAll(_P.Project))["CPU/InitStep7_Action"], "\"Var BNE\"");
  // Level 9 logs a line for every step; afterwards the level goes back to the settings.
  APP_SetLogLevelSource([] { return 9; }); // every step's line
  Post(JOB_CONNECT, nullptr, 0);
  APP_SetLogLevelSource(SETTINGS_GetLogLevel);
  std::string Log = _P.LogText();
  EXPECT_NE(Log.find("Executing Var BNE (#4)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Branch operation performed"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Initialized successfully"), std::string::npos) << Log;
  Post(JOB_DISCONNECT, nullptr, 0);
}

TEST_F(ProjSettings, DetectFillsTheChainFromTheTarget) {
  WriteAll(_P.Dir + "/sim.ini",
           std::string(kSim) + "JtagDevice = 0x06431041, 5, Boundary scan\nJtagDevice = Core, 4, Cortex-M4\n"
                               "JtagDevice = 0x0BA02477, 4, Second debug port\n");
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  SelectText(Named<QComboBox>(p, "TargetIF"), "JTAG");
  // The signal's first argument is the detection result, and 0 is expected.
  QSignalSpy Done(p, &ProjSettingsDialog::_SignalFinAsyncDetectJTAGChain);
  p->GetJTAGWidget()->GetDetect()->click();
  ASSERT_TRUE(WaitFor([&] { return Done.count() == 1; })) << _P.LogText();
  EXPECT_EQ(Done[0][0].toInt(), 0);
  QTableWidget* t = p->GetJTAGWidget()->GetTable();
  ASSERT_EQ(t->rowCount(), 3);
  const char* const aExpected[3][3] = {{"Boundary scan", "0x06431041", "5"},
                                       {"Cortex-M4", "0x4BA00477", "4"},
                                       {"Second debug port", "0x0BA02477", "4"}};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(t->item(r, c)->text(), aExpected[r][c]) << r << "," << c;
  EXPECT_EQ(p->GetJTAGWidget()->GetMode(), 2);
  p->reject();
}

// The device dialog's search narrows the list to what matches, in any column.
TEST_F(ProjSettings, DeviceSearchFiltersTheList) {
  ProjSettingsDialog* p = OpenDialog();
  ASSERT_NE(p, nullptr);
  int Rows = -1, Visible = -1, Chosen = -1;
  // Builds the device selection dialog without running it. It counts the rows before and after
  // typing the search text in lower case, then reads which device is still selected, and answers
  // -1 as a cancel.
  p->pfChooseDevice = [&](const MCU_LIST_ENTRY* pa, int n, int Cur) {
    CDeviceSelectionDialog Dlg(pa, n, Cur, p);
    Rows = Dlg.GetModel()->rowCount();
    QTest::keyClicks(Dlg.GetSearch(), "at32f425c8");
    Visible = Dlg.GetView()->model()->rowCount();
    Chosen = Dlg.SelectedDevice();
    return -1; // cancelled
  };
  Named<QPushButton>(p, "SelectDevice")->click();
  // The chooser runs from the button's handling, so the test waits until it has filled Rows.
  ASSERT_TRUE(WaitFor([&] { return Rows >= 0; }));
  EXPECT_GT(Rows, 1);
  EXPECT_GE(Visible, 1);
  EXPECT_LT(Visible, Rows);
  // The selection stays on the current device, which must be the project's AT32F425C8T7.
  EXPECT_EQ(Chosen, PROJECT_GetDeviceHooks()->pfFindDevice("ArteryTek AT32F425C8T7"));
  p->reject();
}

} // namespace
