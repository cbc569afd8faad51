/*
 * ProjSettings - the project settings dialog.
 */
#include "gui/ProjSettings.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "gui/CustStep.h"
#include "gui/DIALOG.h"
#include "gui/DeviceSelection.h"
#include "gui/FlashBankWidget.h"
#include "gui/JTAGWidget.h"
#include "gui/ProjSettingsCommon.h"
#include "gui/TIFSpeedComboBox.h"
#include "mcudb/BANKREC.h"
#include "project/PROJJOBS.h"
#include "sys/UTIL.h"

namespace {

// Each option's Value is what the project stores and becomes the item's data, so _SelectValue and
// _Value map between stored values and entries; the four interface ids match those of _aTIF in
// NewProjectJobs.cpp.
const PROJSETTINGS_OPTION _aTargetIF[] = {{"JTAG", 0}, {"SWD", 1}, {"FINE", 3}, {"cJTAG", 7}};
const PROJSETTINGS_OPTION _aEndian[] = {{"Little Endian", 0}, {"Big Endian", 1}};
// Only 1 and 3 are offered; _ToControls shows a stored 2 as 1 and a stored 4 as 3, and
// _FromControls keeps them unless the choice changes.
const PROJSETTINGS_OPTION _aEraseType[] = {{"selected sectors", 1}, {"chip", 3}};
const PROJSETTINGS_OPTION _aStartApp[] = {{"via SFR access", 0}, {"via reset pin", 1}};
const PROJSETTINGS_OPTION _aVerifyType[] = {{"via CRC", 1}, {"via readback", 2}};
// The values fill the low two bits of EnableTargetPower; no entry has the value 2.
const PROJSETTINGS_OPTION _aPowerSource[] = {{"None", 0}, {"VTGT", 1}, {"VCC5V", 3}};
// Candidate work RAM sizes in KB, ascending; PROJSETTINGS_RAMSizeList keeps those that fit the
// device.
const uint32_t _aRAMKB[] = {1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768};

// Each option becomes one item, its text shown and its Value as the item's data, in the array's
// order.
template <size_t N> void _FillOptions(QComboBox* p, const PROJSETTINGS_OPTION (&a)[N]) {
  for (const PROJSETTINGS_OPTION& o : a)
    p->addItem(o.sText, o.Value);
}
// Selects the entry with the stored value (or the first).
void _SelectValue(QComboBox* p, uint32_t v) {
  // findData compares item data, so a stored value no entry has selects the first entry, and OK
  // then writes that entry's value back.
  int i = p->findData(v);
  p->setCurrentIndex(i < 0 ? 0 : i);
}
uint32_t _Value(const QComboBox* p) {
  // The current item's data; with no current item toUInt gives 0.
  return p->currentData().toUInt();
}

// The label's mnemonic moves focus to pBuddy.
QLabel* _Label(const QString& s, QWidget* pBuddy) {
  auto* p = new QLabel(s);
  p->setBuddy(pBuddy);
  return p;
}
QSpinBox* _Spin(int Min, int Max, const char* sSuffix = nullptr) {
  auto* p = new QSpinBox;
  p->setRange(Min, Max);
  if (sSuffix) p->setSuffix(sSuffix);
  return p;
}
// A field for an unsigned 32-bit decimal number.
QLineEdit* _U32Edit() {
  // Up to ten digits or nothing; _U32 reads empty text as 0.
  auto* p = new QLineEdit;
  p->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,10}"), p));
  return p;
}
uint32_t _U32(const QLineEdit* p) {
  // Parsed as a 64-bit number, then cast to 32 bits.
  return (uint32_t)p->text().toULongLong();
}

// The connection page's choice for OpenOCD, which the project stores as TCP/IP with a host
// name that names the server and its arguments, as -openocd<ARGS> sets it.
constexpr int kConnectOpenOcd = 3;
// Matched case-insensitively at the start of the trimmed host name.
constexpr const char* kOpenOcd = "openocd";
// True when the host name starts OpenOCD (the probe library's rule: the word "openocd" in any
// case, alone or before a space); *pArgs, when given, gets the arguments after it.
bool _OpenOcdArgs(const QString& sHost, QString* pArgs) {
  const QString s = sHost.trimmed();
  const int n = (int)std::strlen(kOpenOcd);
  // n is the word's length, 7; e.g. "  OpenOCD -f a.cfg " yields arguments "-f a.cfg", "openocd"
  // alone yields empty arguments, and "openocdx" fails because the character after the word is not
  // a space.
  if (!s.startsWith(kOpenOcd, Qt::CaseInsensitive) || (s.size() > n && !s[n].isSpace())) return false;
  if (pArgs) *pArgs = s.mid(n).trimmed();
  return true;
}

// The speed shown, or Old while the box shows none.
uint32_t _SpeedOf(const TIFSpeedComboBox* p, uint32_t Old) {
  int v = p->GetCurSpeedKHz();
  // A negative value means the box shows no speed; any other is clamped to 1..100000 kHz, so 0
  // becomes 1 and 250000 becomes 100000.
  return v < 0 ? Old : v < 1 ? 1 : v > 100000 ? 100000 : (uint32_t)v;
}

bool _IsLeaf(QWidget* w) {
  // A Tab stop: it takes Tab focus and is not a scroll area, except item views, which are kept; so
  // a page's scroll area is passed over while a list or table is a stop.
  return (w->focusPolicy() & Qt::TabFocus) &&
         !(qobject_cast<QAbstractScrollArea*>(w) && !qobject_cast<QAbstractItemView*>(w));
}
bool _HidesChildren(QWidget* w) { // its children are its own parts, reached through it
  return qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
         qobject_cast<QAbstractItemView*>(w);
}

// The controls inside pContainer in the order of the layout: the parts that stand side by side
// row by row, top to bottom and left to right in each row, and inside each part the same way.
void _LayoutOrder(QWidget* pContainer, QList<QWidget*>* pOut) {
  QList<QWidget*> aPart;
  for (QObject* o : pContainer->children()) {
    QWidget* w = qobject_cast<QWidget*>(o);
    // Only direct children that are not windows and would be visible with the container count.
    if (w && !w->isWindow() && w->isVisibleTo(pContainer)) aPart.append(w);
  }
  // Sorted by top edge; each row then starts at the highest part left and takes the parts whose
  // vertical centre lies at or above that part's bottom edge. e.g. a field at y 8..32 starts a row
  // and a label at y 10..30 (centre 20) joins it; the row is then sorted by left edge.
  std::sort(aPart.begin(), aPart.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  for (int i = 0; i < aPart.size();) {
    int End = i + 1;
    QRect Row = aPart[i]->geometry();
    while (End < aPart.size() && aPart[End]->geometry().center().y() <= Row.bottom())
      End++;
    std::sort(aPart.begin() + i, aPart.begin() + End, [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    // Each part is added when it is a Tab stop and then searched unless it hides its children, so
    // a group box without Tab focus adds only its controls, while a combo box is added without its
    // inner parts.
    for (int k = i; k < End; k++) {
      QWidget* w = aPart[k];
      if (_IsLeaf(w)) pOut->append(w);
      if (!_HidesChildren(w)) _LayoutOrder(w, pOut);
    }
    i = End;
  }
}

// Lines up pages: a page that grows beyond the dialog scrolls.
QWidget* _Scrolled(QWidget* pPage) {
  // Resizable, so the page fills the area and gets scroll bars only when it needs more room; the
  // frame is removed.
  auto* p = new QScrollArea;
  p->setWidget(pPage);
  p->setWidgetResizable(true);
  p->setFrameShape(QFrame::NoFrame);
  return p;
}

} // namespace

std::vector<uint32_t> PROJSETTINGS_RAMSizeList(uint32_t DeviceRAMSize) {
  // 0 or more than 0xFFFFF is taken as 1 MB. Sizes up to the device size are kept, then the device
  // size in whole KB (at least 1 KB) is appended if missing; as every kept size is at most that,
  // the list stays ascending. e.g. 0x5000 gives 1, 2, 4, 6, 8, 12 and 16 KB plus 20 KB; 0x4000
  // ends at 16 KB with nothing appended.
  if (DeviceRAMSize == 0 || DeviceRAMSize > 0xFFFFF) DeviceRAMSize = 0x100000;
  std::vector<uint32_t> a;
  for (uint32_t kb : _aRAMKB)
    if (kb * 1024 <= DeviceRAMSize) a.push_back(kb * 1024);
  uint32_t Whole = DeviceRAMSize / 1024 * 1024;
  if (Whole < 1024) Whole = 1024;
  if (std::find(a.begin(), a.end(), Whole) == a.end()) a.push_back(Whole);
  return a;
}

/*********************************************************************
 * Construction
 */
ProjSettingsDialog::ProjSettingsDialog(QWidget* pParent) : QDialog(pParent) {
  setWindowTitle("Project settings");
  _pTree = new QTreeWidget;
  _pTree->setHeaderHidden(true);
  _pTree->setRootIsDecorated(false);
  _pTree->setFixedWidth(150);
  _pPages = new QStackedWidget;
  // Pages go into the stack in the order of their tree items, so item i shows page i; the names
  // are those ProjInfoTree::GetPageName returns.
  _AddPage("General", _BuildGeneral());
  _AddPage("Target Interface", _BuildTargetIF());
  _AddPage("MCU", _BuildMCU());
  _AddPage("Init. steps", _BuildSteps(false));
  _AddPage("Exit steps", _BuildSteps(true));
  _AddPage("Flash", _BuildFlash());
  _AddPage("Production", _BuildProduction());
  _AddPage("Performance", _BuildPerformance());
  connect(_pTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* p) {
    // indexOfTopLevelItem serves as a page index only because items and pages are added together.
    if (p) _pPages->setCurrentIndex(_pTree->indexOfTopLevelItem(p));
  });
  // Once a page stands (laid out and shown), Tab follows its layout.
  connect(_pPages, &QStackedWidget::currentChanged, this,
          [this] { QTimer::singleShot(0, this, [this] { _OrderTabs(); }); });
  // Shows the General page first.
  _pTree->setCurrentItem(_pTree->topLevelItem(0));
  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  _pOK = pButtons->button(QDialogButtonBox::Ok);
  // OK stays disabled until the project info has loaded with result 0.
  _pOK->setEnabled(false);
  connect(pButtons, &QDialogButtonBox::accepted, this, &ProjSettingsDialog::accept);
  connect(pButtons, &QDialogButtonBox::rejected, this, &ProjSettingsDialog::reject);
  auto* pTop = new QHBoxLayout;
  pTop->addWidget(_pTree);
  pTop->addWidget(_pPages, 1);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pTop, 1);
  pLayout->addWidget(pButtons);
  resize(860, 640);
  // Each control is named after the key it edits.
  const struct {
    QWidget* p;
    const char* sName;
  } aName[] = {{_pUSBPort, "USBPort"},
               {_pUSBSerialNo, "USBSerialNo"},
               {_pHostName, "HostName"},
               {_pUseModuleSel, "UseATEModuleSelection"},
               {_pTargetIF, "TargetIF"},
               {_apAuto[0], "UseMaxSpeed0"},
               {_apAuto[1], "UseMaxSpeed1"},
               {_apAdaptive[0], "UseAdaptive0"},
               {_apAdaptive[1], "UseAdaptive1"},
               {_apFixed[0], "FixedSpeed0"},
               {_apFixed[1], "FixedSpeed1"},
               {_apSpeed[0], "Speed0"},
               {_apSpeed[1], "Speed1"},
               {_pEndian, "EndianMode"},
               {_pUseScript, "UseScriptFile"},
               {_pScriptFile, "ScriptFile"},
               {_pCheckCoreID, "CheckCoreID"},
               {_pCoreID, "CoreID"},
               {_pCoreIDMask, "CoreIDMask"},
               {_pRAMAddr, "RAMAddr"},
               {_pRAMSize, "RAMSize"},
               {_pAutoClock, "UseAutoSpeed"},
               {_pClockSpeed, "ClockSpeed"},
               {_pDoErase, "AutoPerformsErase"},
               {_pEraseType, "EraseType"},
               {_pDoProgram, "AutoPerformsProgram"},
               {_pDoVerify, "AutoPerformsVerify"},
               {_pDoStartApp, "AutoPerformsStartApp"},
               {_pStartAppType, "StartAppType"},
               {_pDoSecure, "AutoPerformsSecure"},
               {_pDoDisconnect, "AutoPerformsDisconnect"},
               {_pProgramSN, "ProgramSN"},
               {_pSNAddr, "SNAddr"},
               {_pSNLen, "SNLen"},
               {_pSNValue, "SNValue"},
               {_pSNInc, "SNInc"},
               {_pRecordStore, "RecordStore"},
               {_pSNFromStore, "SNFromStore"},
               {_pStationName, "StationName"},
               {_pPowerSource, "PowerSource"},
               {_pPowerDelay, "TargetPowerDelay"},
               {_pDischarge, "Discharge"},
               {_pMonitorVTref, "MonitorVTref"},
               {_pVTrefMin, "MonitorVTrefMin"},
               {_pVTrefMax, "MonitorVTrefMax"},
               {_pFixedVTrefOn, "EnableFixedVTref"},
               {_pFixedVTref, "FixedVTref"},
               {_pOverrideTimeouts, "OverrideTimeouts"},
               {_apTimeout[0], "TimeoutErase"},
               {_apTimeout[1], "TimeoutProgram"},
               {_apTimeout[2], "TimeoutVerify"},
               {_pBlankSel, "PerfromBlankCheckPriorEraseSelectedSectors"},
               {_pBlankChip, "PerfromBlankCheckPriorEraseChip"},
               {_pSkipBlank, "SkipBlankData"},
               {_pVerifyType, "VerifyType"},
               {_pSelectDevice, "SelectDevice"}};
  // Every pointer in aName is set by the _Build calls above, so the names can only be given after
  // them.
  for (const auto& n : aName)
    n.p->setObjectName(n.sName);
  // Zero-based names, aATEModuleSel0 to aATEModuleSel23, for boxes labelled 1 to 24.
  for (int i = 0; i < 24; i++)
    _apModule[i]->setObjectName(QString::asprintf("aATEModuleSel%d", i));

  // The completion lambdas only store results and emit these signals; the connected slots do the
  // work on the dialog's controls.
  connect(this, &ProjSettingsDialog::_SignalFinAsyncGetProjInfo, this,
          &ProjSettingsDialog::_SlotOnFinAsyncGetProjInfo);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncUpdateProjInfo, this,
          &ProjSettingsDialog::_SlotOnFinAsyncUpdateProjInfo);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncDetectJTAGChain, this,
          &ProjSettingsDialog::_SlotOnFinAsyncDetectJTAGChain);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncVerifyJTAGChain, this,
          &ProjSettingsDialog::_SlotOnFinAsyncVerifyJTAGChain);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncGetMCUDeviceList, this,
          &ProjSettingsDialog::_SlotOnFinAsyncGetMCUDeviceList);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncGetFLASHDeviceList, this,
          &ProjSettingsDialog::_SlotOnFinAsyncGetFLASHDeviceList);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncSaveSettings, this,
          &ProjSettingsDialog::_SlotOnFinAsyncSaveSettings);
  connect(this, &ProjSettingsDialog::_SignalFinAsyncShowCustMsgBox, this,
          &ProjSettingsDialog::_SlotOnFinAsyncShowCustMsgBox);
  // The chain widget's completion signals are passed on as this dialog's own.
  connect(_pJTAG, &JTAGWidget::_SignalFinAsyncDetectJTAGChain, this,
          &ProjSettingsDialog::_SignalFinAsyncDetectJTAGChain);
  connect(_pJTAG, &JTAGWidget::_SignalFinAsyncVerifyJTAGChain, this,
          &ProjSettingsDialog::_SignalFinAsyncVerifyJTAGChain);
  // The chain widget gets the interface record as it stands now: the copy's record once loaded,
  // with the interface id and the init speed read from the controls, and the copy's device, or -1
  // before loading.
  _pJTAG->pfGetContext = [this](PROJECT_TIF* pTif, int* pDevice) {
    if (_pCopy) *pTif = _pCopy->TIF;
    pTif->TargetIF = _Value(_pTargetIF);
    pTif->Speed0 = _SpeedOf(_apSpeed[0], pTif->Speed0);
    *pDevice = _pCopy ? _pCopy->CPU.Device : -1;
  };

  PROJINFO_PARAMS* pParams = new PROJINFO_PARAMS{};
  // pOwn frees the request params when the constructor ends.
  std::unique_ptr<PROJINFO_PARAMS> pOwn(pParams);
  // _NumPending counts posted jobs whose completion has not run; IsBusy reports it. A negative
  // return from PROJSETTINGS_PostJob means the job was not posted, so the count is undone.
  _NumPending++;
  if (PROJSETTINGS_PostJob<PROJINFO_PARAMS>(JOB_GET_PROJ_DIALOG_INFO, "GetProjDialogInfo", *pParams, this,
                                            [this](int Result, const PROJINFO_PARAMS& Out) {
                                              _NumPending--;
                                              // The result waits in _pPending;
                                              // _SlotOnFinAsyncGetProjInfo moves it into _pCopy.
                                              _pPending = std::make_unique<PROJINFO_PARAMS>(Out);
                                              Q_EMIT _SignalFinAsyncGetProjInfo(Result);
                                            }) < 0) {
    _NumPending--;
  }
}

ProjSettingsDialog::~ProjSettingsDialog() = default;

void ProjSettingsDialog::showEvent(QShowEvent* pEvent) {
  QDialog::showEvent(pEvent);
  // Deferred to the event loop so the page has its final geometry when _LayoutOrder reads
  // positions.
  QTimer::singleShot(0, this, [this] { _OrderTabs(); });
}

void ProjSettingsDialog::_OrderTabs() {
  QList<QWidget*> a;
  // Only the current page is ordered; a page switch orders the new one.
  _LayoutOrder(_pPages->currentWidget(), &a);
  QWidget* pPrev = _pTree;
  for (QWidget* w : a) {
    // The chain runs from the page tree through the page's controls and ends at OK.
    setTabOrder(pPrev, w);
    pPrev = w;
  }
  setTabOrder(pPrev, _pOK);
}

void ProjSettingsDialog::_AddPage(const char* sName, QWidget* pPage) {
  _pTree->addTopLevelItem(new QTreeWidgetItem(QStringList(sName)));
  // The page's object name is its tree text, which GetPage and CurrentPage compare with or return
  // and ShowPage matches.
  pPage->setObjectName(sName);
  _pPages->addWidget(pPage);
}

QWidget* ProjSettingsDialog::GetPage(const QString& sName) const {
  for (int i = 0; i < _pPages->count(); i++)
    if (_pPages->widget(i)->objectName() == sName) return _pPages->widget(i);
  // Null for a name no page has.
  return nullptr;
}

void ProjSettingsDialog::ShowPage(const QString& sName) {
  // An unknown name leaves the page as it is; a match sets the current item, whose signal switches
  // the stack.
  for (int i = 0; i < _pTree->topLevelItemCount(); i++)
    if (_pTree->topLevelItem(i)->text(0) == sName) _pTree->setCurrentItem(_pTree->topLevelItem(i));
}

QString ProjSettingsDialog::CurrentPage() const {
  return _pPages->currentWidget()->objectName();
}

bool ProjSettingsDialog::IsBusy() const {
  // The bank page's own outstanding work also counts.
  return _NumPending > 0 || _pBank->IsBusy();
}

/*********************************************************************
 * Pages
 */
QWidget* ProjSettingsDialog::_BuildGeneral() {
  auto* pPage = new QWidget;
  auto* pConn = new QGroupBox("Connection type");
  _pConnectMode = new QButtonGroup(this);
  auto* pUSB = new QRadioButton("&USB");
  auto* pUSBSN = new QRadioButton("USB S&N");
  auto* pTCP = new QRadioButton("&TCP/IP");
  auto* pOpenOcd = new QRadioButton("OpenOC&D");
  // Ids 0 to 2 are the stored ConnectMode values; kConnectOpenOcd (3) is stored as 2 with the
  // OpenOCD host text.
  _pConnectMode->addButton(pUSB, 0);
  _pConnectMode->addButton(pUSBSN, 1);
  _pConnectMode->addButton(pTCP, 2);
  _pConnectMode->addButton(pOpenOcd, kConnectOpenOcd);
  _pUSBPort = new QComboBox;
  for (int i = 0; i < 4; i++)
    _pUSBPort->addItem(QString::asprintf("Device %d", i), i);
  _pUSBSerialNo = _U32Edit();
  _pHostName = new QLineEdit;
  _pHostName->setMaxLength(127);
  _pOpenOcdArgs = new QLineEdit;
  _pOpenOcdArgs->setObjectName("OpenOcdArgs");
  // e.g. 127 - 7 - 1 leaves 119 characters, so "openocd", a space and the arguments fit in the
  // host field's 127.
  _pOpenOcdArgs->setMaxLength(127 - (int)std::strlen(kOpenOcd) - 1); // the host name holds both
  _pOpenOcdArgs->setPlaceholderText("-f interface/<PROBE>.cfg -f target/<CHIP>.cfg");
  _pOpenOcdArgs->setToolTip("T-Forge starts OpenOCD with these arguments and programs through it");
  auto* pGrid = new QGridLayout(pConn);
  pGrid->addWidget(pUSB, 0, 0);
  pGrid->addWidget(_pUSBPort, 0, 1);
  pGrid->addWidget(pUSBSN, 1, 0);
  pGrid->addWidget(_pUSBSerialNo, 1, 1);
  pGrid->addWidget(pTCP, 2, 0);
  pGrid->addWidget(_pHostName, 2, 1);
  pGrid->addWidget(pOpenOcd, 3, 0);
  pGrid->addWidget(_pOpenOcdArgs, 3, 1);
  pGrid->setColumnStretch(1, 1);
  auto Enable = [this] {
    // Only the field of the checked mode is editable; with no button checked (-1) all four are
    // disabled.
    int m = _pConnectMode->checkedId();
    _pUSBPort->setEnabled(m == 0);
    _pUSBSerialNo->setEnabled(m == 1);
    _pHostName->setEnabled(m == 2);
    _pOpenOcdArgs->setEnabled(m == kConnectOpenOcd);
  };
  // idToggled fires for the button turned off and for the one turned on; both calls compute the
  // same state.
  connect(_pConnectMode, &QButtonGroup::idToggled, this, Enable);

  auto* pModules = new QGroupBox("Gang programmer module selection");
  _pUseModuleSel = new QCheckBox("Use module &selection");
  auto* pModGrid = new QGridLayout(pModules);
  pModGrid->addWidget(_pUseModuleSel, 0, 0, 1, 12);
  for (int i = 0; i < 24; i++) {
    _apModule[i] = new QCheckBox(QString::number(i + 1));
    // Two rows of twelve: module 13 (i 12) goes to grid row 2, column 0, under the checkbox row.
    pModGrid->addWidget(_apModule[i], 1 + i / 12, i % 12);
  }
  connect(_pUseModuleSel, &QCheckBox::toggled, this, [this](bool On) {
    for (QCheckBox* p : _apModule)
      p->setEnabled(On);
  });

  auto* pMode = new QGroupBox("User interface &mode");
  _pGUIMode = new QButtonGroup(this);
  auto* pEng = new QRadioButton("&Engineering (More options, typically used for setup)");
  auto* pSimple = new QRadioButton("&Simplified (Less options, typically used for production)");
  // Ids 0 and 1 are GUIMode values; _FromControls stores 1 only for Simplified.
  _pGUIMode->addButton(pEng, 0);
  _pGUIMode->addButton(pSimple, 1);
  auto* pModeLayout = new QVBoxLayout(pMode);
  pModeLayout->addWidget(pEng);
  pModeLayout->addWidget(pSimple);

  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addWidget(pConn);
  pLayout->addWidget(pModules);
  pLayout->addWidget(pMode);
  pLayout->addStretch();
  return _Scrolled(pPage);
}

QWidget* ProjSettingsDialog::_BuildTargetIF() {
  auto* pPage = new QWidget;
  _pTargetIF = new QComboBox;
  _FillOptions(_pTargetIF, _aTargetIF);
  auto* pIF = new QHBoxLayout;
  pIF->addWidget(_Label("&Selected target interface:", _pTargetIF));
  pIF->addWidget(_pTargetIF);
  pIF->addStretch();
  auto* pSpeeds = new QHBoxLayout;
  // Group 0 holds the speed before the init steps, group 1 the one after; _SlotOnInterfaceChanged
  // sets both titles.
  for (int i = 0; i < 2; i++) {
    _apSpeedGroup[i] = new QGroupBox;
    // A separate button group each, so the two speed modes are chosen independently.
    auto* pGroup = new QButtonGroup(this);
    _apAuto[i] = new QRadioButton("&Auto selection");
    _apAdaptive[i] = new QRadioButton("Adaptive &clocking");
    // Different mnemonics, X and D, so each Fixed button has its own shortcut.
    _apFixed[i] = new QRadioButton(i == 0 ? "Fi&xed" : "Fixe&d");
    pGroup->addButton(_apAuto[i]);
    pGroup->addButton(_apAdaptive[i]);
    pGroup->addButton(_apFixed[i]);
    _apSpeed[i] = new TIFSpeedComboBox(nullptr);
    auto* pGrid = new QGridLayout(_apSpeedGroup[i]);
    pGrid->addWidget(_apAuto[i], 0, 0, 1, 3);
    pGrid->addWidget(_apAdaptive[i], 1, 0, 1, 3);
    pGrid->addWidget(_apFixed[i], 2, 0);
    pGrid->addWidget(_apSpeed[i], 2, 1);
    pGrid->addWidget(new QLabel("kHz"), 2, 2);
    pGrid->setColumnStretch(1, 1);
    // Any toggle recomputes which speed boxes are enabled.
    for (QRadioButton* p : {_apAuto[i], _apAdaptive[i], _apFixed[i]})
      connect(p, &QRadioButton::toggled, this, &ProjSettingsDialog::_SlotOnSpeedModeChanged);
    pSpeeds->addWidget(_apSpeedGroup[i]);
  }
  _pJTAG = new JTAGWidget;
  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addLayout(pIF);
  pLayout->addLayout(pSpeeds);
  pLayout->addWidget(_pJTAG, 1);
  connect(_pTargetIF, &QComboBox::currentIndexChanged, this, &ProjSettingsDialog::_SlotOnInterfaceChanged);
  // Run once now, so titles and enabled states fit the first interface before any project loads.
  _SlotOnInterfaceChanged();
  return _Scrolled(pPage);
}

QWidget* ProjSettingsDialog::_BuildMCU() {
  auto* pPage = new QWidget;
  auto* pDevice = new QGroupBox("Target device");
  _pDeviceName = new QLabel;
  _pDeviceName->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _pCoreName = new QLabel;
  _pEndian = new QComboBox;
  _FillOptions(_pEndian, _aEndian);
  _pSelectDevice = new QPushButton("...");
  // Not auto-default, so focusing it does not make it the button that Enter presses.
  _pSelectDevice->setAutoDefault(false);
  _pSelectDevice->setFixedWidth(40);
  _pSelectDevice->setToolTip("Select the target device");
  _pSelectDevice->setAccessibleName("Select device");
  auto* pDevGrid = new QGridLayout(pDevice);
  pDevGrid->addWidget(new QLabel("Device:"), 0, 0);
  pDevGrid->addWidget(_pDeviceName, 0, 1);
  pDevGrid->addWidget(_pSelectDevice, 0, 2);
  pDevGrid->addWidget(new QLabel("Core:"), 1, 0);
  pDevGrid->addWidget(_pCoreName, 1, 1, 1, 2);
  pDevGrid->addWidget(_Label("E&ndianness", _pEndian), 2, 0);
  pDevGrid->addWidget(_pEndian, 2, 1);
  pDevGrid->setColumnStretch(1, 1);

  _pUseScript = new QCheckBox("Use X-Relay sc&ript file");
  _pScriptFile = new QLineEdit;
  _pScriptFile->setMaxLength(511);
  _pCheckCoreID = new QCheckBox("Check core &ID");
  _pCoreID = new HexLineEdit;
  _pCoreIDMask = new HexLineEdit;
  auto* pOpts = new QGridLayout;
  pOpts->addWidget(_pUseScript, 0, 0);
  pOpts->addWidget(_pScriptFile, 0, 1, 1, 3);
  pOpts->addWidget(_pCheckCoreID, 1, 0);
  pOpts->addWidget(_pCoreID, 1, 1);
  pOpts->addWidget(_Label("Mas&k", _pCoreIDMask), 1, 2);
  pOpts->addWidget(_pCoreIDMask, 1, 3);
  pOpts->setColumnStretch(1, 1);
  pOpts->setColumnStretch(3, 1);
  // Enabled states follow the checkboxes on toggle; _ToControls also sets them, since setChecked
  // to the state a box already has emits nothing.
  connect(_pUseScript, &QCheckBox::toggled, _pScriptFile, &QWidget::setEnabled);
  connect(_pCheckCoreID, &QCheckBox::toggled, _pCoreID, &QWidget::setEnabled);
  connect(_pCheckCoreID, &QCheckBox::toggled, _pCoreIDMask, &QWidget::setEnabled);

  auto* pRAM = new QGroupBox("X-Relay Work RAM settings");
  _pRAMAddr = new HexLineEdit;
  _pRAMSize = new QComboBox;
  auto* pRAMLayout = new QHBoxLayout(pRAM);
  pRAMLayout->addWidget(_Label("&Addr", _pRAMAddr));
  pRAMLayout->addWidget(_pRAMAddr);
  pRAMLayout->addSpacing(16);
  pRAMLayout->addWidget(_Label("Si&ze", _pRAMSize));
  pRAMLayout->addWidget(_pRAMSize);
  pRAMLayout->addStretch();

  auto* pTarget = new QGroupBox("Target options");
  _pAutoClock = new QRadioButton("Auto d&etection");
  _pFixedClock = new QRadioButton("&Fixed");
  // Hz up to 2000000000, inside the int range a QSpinBox holds.
  _pClockSpeed = _Spin(0, 2000000000, " Hz");
  auto* pClockGroup = new QButtonGroup(this);
  pClockGroup->addButton(_pAutoClock);
  pClockGroup->addButton(_pFixedClock);
  // Only the Fixed button drives the field: checking Auto unchecks Fixed, which disables it.
  connect(_pFixedClock, &QRadioButton::toggled, _pClockSpeed, &QWidget::setEnabled);
  auto* pTargetLayout = new QHBoxLayout(pTarget);
  pTargetLayout->addWidget(new QLabel("Clock speed:"));
  pTargetLayout->addWidget(_pAutoClock);
  pTargetLayout->addWidget(_pFixedClock);
  pTargetLayout->addWidget(_pClockSpeed);
  pTargetLayout->addStretch();

  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addWidget(pDevice);
  pLayout->addLayout(pOpts);
  pLayout->addWidget(pRAM);
  pLayout->addWidget(pTarget);
  pLayout->addStretch();
  connect(_pSelectDevice, &QPushButton::clicked, this, &ProjSettingsDialog::_SlotOnSelectDevice);
  return _Scrolled(pPage);
}

QWidget* ProjSettingsDialog::_BuildSteps(bool Exit) {
  auto* pPage = new QWidget;
  const char* sText =
      Exit ? "Exit steps are a sequence of actions executed by %s <b>after</b> programming flash "
             "memory has finished."
           : "Init. steps are a sequence of actions executed by %s <b>before</b> starting to "
             "program flash memory.";
  // %s takes the product name.
  auto* pText = new QLabel(QString::asprintf(sText, APP_PRODUCT_NAME));
  pText->setWordWrap(true);
  // One builder serves both pages; Exit decides which member keeps the table.
  auto* pTable = new CustTableWidget;
  (Exit ? _pExitSteps : _pInitSteps) = pTable;
  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addWidget(pText);
  pLayout->addWidget(pTable, 1);
  return pPage;
}

QWidget* ProjSettingsDialog::_BuildFlash() {
  auto* pPage = new QWidget;
  _pBankCombo = new QComboBox;
  // Wide enough for 28 characters, e.g. a bank number with its name.
  _pBankCombo->setMinimumContentsLength(28);
  _pRenameBank = new QPushButton("&Rename");
  _pAddBank = new QPushButton(" + ");
  _pDeleteBank = new QPushButton(" x ");
  _pAddBank->setToolTip("Add a flash bank");
  _pAddBank->setAccessibleName("Add flash bank");
  _pDeleteBank->setToolTip("Delete the flash bank");
  _pDeleteBank->setAccessibleName("Delete flash bank");
  auto* pTop = new QHBoxLayout;
  pTop->addWidget(_Label("Flash ban&k:", _pBankCombo));
  pTop->addWidget(_pBankCombo);
  // As with the device button, focus does not make these the Enter button.
  for (QPushButton* p : {_pRenameBank, _pAddBank, _pDeleteBank}) {
    p->setAutoDefault(false);
    pTop->addWidget(p);
  }
  pTop->addStretch();
  _pBank = new FlashBankWidget;
  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addLayout(pTop);
  pLayout->addWidget(_pBank, 1);
  connect(_pBankCombo, &QComboBox::currentIndexChanged, this, &ProjSettingsDialog::_SlotOnBankChanged);
  connect(_pRenameBank, &QPushButton::clicked, this, &ProjSettingsDialog::_SlotOnRenameBank);
  connect(_pAddBank, &QPushButton::clicked, this, &ProjSettingsDialog::_SlotOnAddBank);
  connect(_pDeleteBank, &QPushButton::clicked, this, &ProjSettingsDialog::_SlotOnDeleteBank);
  // After the bank page changes a bank, the combo is rebuilt at the same index so its texts follow
  // the copy.
  connect(_pBank, &FlashBankWidget::_SignalBankChanged, this,
          [this] { _FillBankCombo(_pBankCombo->currentIndex()); });
  return pPage;
}

QWidget* ProjSettingsDialog::_BuildProduction() {
  auto* pPage = new QWidget;
  auto* pActions = new QGroupBox("Actions performed by 'Production Programming'");
  _pDoErase = new QCheckBox("&Erase");
  _pEraseType = new QComboBox;
  _FillOptions(_pEraseType, _aEraseType);
  _pDoProgram = new QCheckBox("&Program");
  _pDoVerify = new QCheckBox("&Verify");
  _pDoStartApp = new QCheckBox("&Start application");
  _pStartAppType = new QComboBox;
  _FillOptions(_pStartAppType, _aStartApp);
  _pDoSecure = new QCheckBox("Sec&ure chip");
  _pDoDisconnect = new QCheckBox("&Disconnect afterwards");
  auto* pAct = new QGridLayout(pActions);
  pAct->addWidget(_pDoErase, 0, 0);
  pAct->addWidget(_pEraseType, 0, 1);
  pAct->addWidget(_pDoProgram, 1, 0);
  pAct->addWidget(_pDoVerify, 2, 0);
  pAct->addWidget(_pDoStartApp, 3, 0);
  pAct->addWidget(_pStartAppType, 3, 1);
  pAct->addWidget(_pDoSecure, 4, 0);
  pAct->addWidget(_pDoDisconnect, 5, 0);
  pAct->setColumnStretch(2, 1);

  auto* pSN = new QGroupBox;
  _pProgramSN = new QCheckBox("Program serial &number");
  _pSNAddr = new HexLineEdit;
  _pSNLen = _Spin(1, 32); // the bytes a serial number may take, as in the project file
  // Next serial number and increment are decimal 32-bit numbers.
  _pSNValue = _U32Edit();
  _pSNInc = _U32Edit();
  auto* pSNGrid = new QGridLayout(pSN);
  pSNGrid->addWidget(_pProgramSN, 0, 0, 1, 4);
  pSNGrid->addWidget(_Label("Address", _pSNAddr), 1, 0);
  pSNGrid->addWidget(_pSNAddr, 1, 1);
  pSNGrid->addWidget(_Label("Length", _pSNLen), 1, 2);
  pSNGrid->addWidget(_pSNLen, 1, 3);
  pSNGrid->addWidget(_Label("Next SN", _pSNValue), 2, 0);
  pSNGrid->addWidget(_pSNValue, 2, 1);
  pSNGrid->addWidget(_Label("Increment", _pSNInc), 2, 2);
  pSNGrid->addWidget(_pSNInc, 2, 3);

  // Where each board's record goes (an SQLite file or a PostgreSQL server), and with it the serial
  // numbers when several stations share them.
  auto* pRecords = new QGroupBox("Production records");
  _pRecordStore = new QLineEdit;
  // One character fewer than the array, which keeps room for the terminator.
  _pRecordStore->setMaxLength(sizeof(PROJECT_PRODUCTION::acRecordStore) - 1);
  _pRecordStore->setPlaceholderText("none: no records are kept");
  _pRecordStore->setToolTip("An SQLite file (\"records.db\", beside the project) or a PostgreSQL server "
                            "(\"postgresql://line@db.example/records\")");
  _pSNFromStore = new QCheckBox("Serial numbers from the record s&tore");
  _pStationName = new QLineEdit;
  _pStationName->setMaxLength(sizeof(PROJECT_PRODUCTION::acStationName) - 1);
  _pStationName->setPlaceholderText("the computer's name");
  auto* pRecGrid = new QGridLayout(pRecords);
  pRecGrid->addWidget(_Label("Record &store", _pRecordStore), 0, 0);
  pRecGrid->addWidget(_pRecordStore, 0, 1);
  pRecGrid->addWidget(_pSNFromStore, 1, 0, 1, 2);
  pRecGrid->addWidget(_Label("Station &name", _pStationName), 2, 0);
  pRecGrid->addWidget(_pStationName, 2, 1);

  auto* pPower = new QGroupBox("Target Power Supply");
  _pPowerSource = new QComboBox;
  _FillOptions(_pPowerSource, _aPowerSource);
  _pPowerDelay = _Spin(0, 100000, " ms");
  _pDischarge = new QCheckBox("Discharge target on disconnect");
  auto* pPowerGrid = new QGridLayout(pPower);
  pPowerGrid->addWidget(_Label("Power source:", _pPowerSource), 0, 0);
  pPowerGrid->addWidget(_pPowerSource, 0, 1);
  pPowerGrid->addWidget(_Label("Delay before start:", _pPowerDelay), 1, 0);
  pPowerGrid->addWidget(_pPowerDelay, 1, 1);
  pPowerGrid->addWidget(_pDischarge, 2, 0, 1, 2);

  auto* pVTref = new QGroupBox("Reference voltage settings");
  _pMonitorVTref = new QCheckBox("Enable VTref monitor");
  _pVTrefMin = _Spin(0, 10000, " mV");
  _pVTrefMax = _Spin(0, 10000, " mV");
  _pFixedVTrefOn = new QCheckBox("Fixed VTref");
  _pFixedVTref = _Spin(0, 10000, " mV");
  auto* pVGrid = new QGridLayout(pVTref);
  pVGrid->addWidget(_pMonitorVTref, 0, 0, 1, 4);
  pVGrid->addWidget(_Label("min.", _pVTrefMin), 1, 0);
  pVGrid->addWidget(_pVTrefMin, 1, 1);
  pVGrid->addWidget(_Label("max.", _pVTrefMax), 1, 2);
  pVGrid->addWidget(_pVTrefMax, 1, 3);
  pVGrid->addWidget(_pFixedVTrefOn, 2, 0, 1, 2);
  pVGrid->addWidget(_pFixedVTref, 2, 3);
  pVGrid->setColumnStretch(4, 1);

  auto* pTimeouts = new QGroupBox;
  _pOverrideTimeouts = new QCheckBox("&Override timeouts");
  auto* pTGrid = new QGridLayout(pTimeouts);
  pTGrid->addWidget(_pOverrideTimeouts, 0, 0, 1, 6);
  const char* const asTimeout[] = {"Erase", "Program", "Verify"};
  for (int i = 0; i < 3; i++) {
    // Labels in columns 0, 2 and 4, fields in 1, 3 and 5; each field is enabled only while
    // Override is checked.
    _apTimeout[i] = _Spin(0, 99999999, " ms");
    pTGrid->addWidget(_Label(asTimeout[i], _apTimeout[i]), 1, i * 2);
    pTGrid->addWidget(_apTimeout[i], 1, i * 2 + 1);
    connect(_pOverrideTimeouts, &QCheckBox::toggled, _apTimeout[i], &QWidget::setEnabled);
  }

  auto* pGrid = new QGridLayout(pPage);
  pGrid->addWidget(pActions, 0, 0);
  pGrid->addWidget(pPower, 0, 1);
  pGrid->addWidget(pSN, 1, 0);
  pGrid->addWidget(pVTref, 1, 1);
  pGrid->addWidget(pTimeouts, 2, 0, 1, 2);
  pGrid->addWidget(pRecords, 3, 0, 1, 2);
  // Groups in two columns, the timeouts and records spanning both; the stretch row below keeps
  // them at the top.
  pGrid->setRowStretch(4, 1);
  return _Scrolled(pPage);
}

QWidget* ProjSettingsDialog::_BuildPerformance() {
  auto* pPage = new QWidget;
  auto* pBlank = new QGroupBox("Perform blank check");
  _pBlankSel = new QCheckBox("On \"Erase selected sectors\" (F3)");
  _pBlankChip = new QCheckBox("On \"Erase chip\" (F4)");
  auto* pBlankLayout = new QVBoxLayout(pBlank);
  pBlankLayout->addWidget(_pBlankSel);
  pBlankLayout->addWidget(_pBlankChip);
  auto* pSkip = new QGroupBox("Skip blank data");
  // Checked means skipping is on; the project stores the opposite in
  // DisableSkipBlankDataOnProgram.
  _pSkipBlank = new QCheckBox("On \"Program\" (F5)");
  (new QVBoxLayout(pSkip))->addWidget(_pSkipBlank);
  auto* pVerify = new QGroupBox("Perform verify");
  _pVerifyType = new QComboBox;
  _FillOptions(_pVerifyType, _aVerifyType);
  auto* pVerifyLayout = new QHBoxLayout(pVerify);
  pVerifyLayout->addWidget(_Label("On \"Verify\" (F8)", _pVerifyType));
  pVerifyLayout->addWidget(_pVerifyType);
  pVerifyLayout->addStretch();
  auto* pLayout = new QVBoxLayout(pPage);
  pLayout->addWidget(pBlank);
  pLayout->addWidget(pSkip);
  pLayout->addWidget(pVerify);
  pLayout->addStretch();
  // Returned without a scroll area, like the flash and steps pages.
  return pPage;
}

/*********************************************************************
 * Copy <-> controls
 */
// The project name is the project file's name without its extension.
void ProjSettingsDialog::_SetTitle() {
  QString Name = _pCopy ? QString::fromLocal8Bit(_pCopy->acProjectName) : QString();
  // Cuts at the last dot only when it is not the first character: "board.prj" gives "board -
  // Project settings", ".prj" keeps its name; an empty name gives the plain title.
  qsizetype Dot = Name.lastIndexOf('.');
  if (Dot > 0) Name.truncate(Dot);
  setWindowTitle(Name.isEmpty() ? QString("Project settings") : Name + " - Project settings");
}

void ProjSettingsDialog::_FillRAMSizes() {
  // Needs a loaded _pCopy. Each item shows the size in KB with the byte size as data.
  _pRAMSize->clear();
  for (uint32_t v : PROJSETTINGS_RAMSizeList(_pCopy->DeviceRAMSize))
    _pRAMSize->addItem(QString::asprintf("%d KB", (int)(v / 1024)), v);
  int i = _pRAMSize->findData(_pCopy->CPU.RAMSize);
  if (i < 0) { // a size the list does not offer stays as it is until changed
    // The label rounds down: a stored 3000 bytes is listed as "2 KB" but keeps 3000 as data, so OK
    // writes 3000 back.
    _pRAMSize->addItem(QString::asprintf("%d KB", (int)(_pCopy->CPU.RAMSize / 1024)), _pCopy->CPU.RAMSize);
    i = _pRAMSize->count() - 1;
  }
  _pRAMSize->setCurrentIndex(i);
}

void ProjSettingsDialog::_FillBankCombo(int Select) {
  // Signals are blocked while the combo is rebuilt, so neither clear nor setCurrentIndex reaches
  // _SlotOnBankChanged; callers call it themselves when the bank page must reload.
  QSignalBlocker Block(_pBankCombo);
  _pBankCombo->clear();
  const PROJECT_FLASH& f = _pCopy->Flash;
  for (uint32_t i = 0; i < f.NumBanks; i++) {
    const char* sName = f.aBank[i].acBankName;
    _pBankCombo->addItem(sName[0] ? QString::asprintf("Bank %d (%s)", (int)i, sName)
                                  : QString::asprintf("Bank %d", (int)i));
  }
  // An index out of range selects bank 0.
  _pBankCombo->setCurrentIndex(Select < 0 || Select >= (int)f.NumBanks ? 0 : Select);
  int b = _pBankCombo->currentIndex();
  _pAddBank->setEnabled(f.NumBanks < PROJECT_MAX_BANKS);
  // Delete needs a second bank and a selection that is not internal; the count is tested first, so
  // with no banks index -1 is never read.
  _pDeleteBank->setEnabled(f.NumBanks > 1 && !f.aBank[b].IsInternal);
}

void ProjSettingsDialog::_ToControls() {
  // Fills every control from _pCopy; runs after each load and after each device change.
  const PROJINFO_PARAMS& c = *_pCopy;
  _SetTitle();
  // General
  const PROJECT_GENERAL& g = c.General;
  // A stored mode above 2 checks USB; the OpenOCD test below may then check OpenOCD instead.
  _pConnectMode->button(g.ConnectMode <= 2 ? (int)g.ConnectMode : 0)->setChecked(true);
  _SelectValue(_pUSBPort, g.USBPort);
  _pUSBSerialNo->setText(QString::number(g.USBSerialNo));
  // The stored host text is kept for _FromControls, which writes it back unchanged when the
  // OpenOCD arguments were not edited.
  _sHostName = QString::fromLocal8Bit(g.acHostName);
  QString Args;
  // A TCP/IP host that starts OpenOCD shows as the OpenOCD choice with the host field empty; e.g.
  // "openocd -f a.cfg" fills the arguments field with "-f a.cfg".
  const bool OpenOcd = g.ConnectMode == 2 && _OpenOcdArgs(_sHostName, &Args);
  if (OpenOcd) _pConnectMode->button(kConnectOpenOcd)->setChecked(true);
  _pHostName->setText(OpenOcd ? QString() : _sHostName);
  _pOpenOcdArgs->setText(Args);
  _pUseModuleSel->setChecked(g.UseATEModuleSelection != 0);
  for (int i = 0; i < 24; i++) {
    _apModule[i]->setChecked(g.aATEModuleSel[i] != 0);
    // Set here as well as by the checkbox's lambda, since setChecked to the state the box already
    // has emits no toggled.
    _apModule[i]->setEnabled(g.UseATEModuleSelection != 0);
  }
  // Any GUIMode other than 1 shows Engineering.
  _pGUIMode->button(g.GUIMode == 1 ? 1 : 0)->setChecked(true);
  // Target interface
  const PROJECT_TIF& t = c.TIF;
  _SelectValue(_pTargetIF, t.TargetIF);
  const uint32_t aMax[2] = {t.UseMaxSpeed0, t.UseMaxSpeed1}, aAdaptive[2] = {t.UseAdaptive0, t.UseAdaptive1},
                 aSpeed[2] = {t.Speed0, t.Speed1};
  // Auto wins over adaptive, adaptive over fixed.
  for (int i = 0; i < 2; i++) {
    (aMax[i] ? _apAuto[i] : aAdaptive[i] ? _apAdaptive[i] : _apFixed[i])->setChecked(true);
    // The speed is set even when its box is disabled, so switching to Fixed shows the stored
    // speed.
    _apSpeed[i]->SetSpeedKHz((int)aSpeed[i]);
  }
  _pJTAG->SetChain(t);
  // Called directly, since _SelectValue may leave the index as it was and then no signal fires; it
  // also moves an adaptive choice to Fixed for interfaces without adaptive clocking.
  _SlotOnInterfaceChanged();
  // MCU
  const PROJECT_CPU& u = c.CPU;
  _pDeviceName->setText(QString::fromLocal8Bit(c.acDeviceName[0] ? c.acDeviceName : "-"));
  _pCoreName->setText(QString::fromLocal8Bit(c.acCoreName[0] ? c.acCoreName : "-"));
  _SelectValue(_pEndian, u.EndianMode);
  _pUseScript->setChecked(u.UseScriptFile != 0);
  _pScriptFile->setText(QString::fromLocal8Bit(u.acScriptFile));
  _pScriptFile->setEnabled(u.UseScriptFile != 0);
  _pCheckCoreID->setChecked(u.CheckCoreID != 0);
  _pCoreID->SetValue(u.CoreID);
  _pCoreIDMask->SetValue(u.CoreIDMask);
  _pCoreID->setEnabled(u.CheckCoreID != 0);
  _pCoreIDMask->setEnabled(u.CheckCoreID != 0);
  _pRAMAddr->SetValue(u.RAMAddr);
  // Rebuilt each time, since the sizes offered depend on DeviceRAMSize, which a device change
  // alters.
  _FillRAMSizes();
  (u.UseAutoSpeed ? _pAutoClock : _pFixedClock)->setChecked(true);
  _pClockSpeed->setValue((int)u.ClockSpeed);
  _pClockSpeed->setEnabled(!u.UseAutoSpeed);
  _pInitSteps->SetSteps(u.aInitStep, u.NumInitSteps);
  _pExitSteps->SetSteps(u.aExitStep, u.NumExitSteps);
  // Flash
  _FillBankCombo(0);
  // The combo's signals were blocked while filling, so the first bank is loaded into the bank page
  // here.
  _SlotOnBankChanged(0);
  // Production
  const PROJECT_PRODUCTION& p = c.Production;
  _pDoErase->setChecked(p.AutoPerformsErase);
  // Stored 2 shows as "selected sectors" (1), stored 4 as "chip" (3).
  _SelectValue(_pEraseType, p.EraseType == 2 ? 1 : p.EraseType == 4 ? 3 : p.EraseType);
  _pDoProgram->setChecked(p.AutoPerformsProgram);
  _pDoVerify->setChecked(p.AutoPerformsVerify);
  _pDoStartApp->setChecked(p.AutoPerformsStartApp);
  _SelectValue(_pStartAppType, p.StartAppType);
  _pDoSecure->setChecked(p.AutoPerformsSecure);
  _pDoDisconnect->setChecked(p.AutoPerformsDisconnect);
  _pProgramSN->setChecked(p.ProgramSN);
  _pSNAddr->SetValue(p.SNAddr);
  _pSNLen->setValue((int)p.SNLen);
  _pSNValue->setText(QString::number(p.SNValue));
  _pSNInc->setText(QString::number(p.SNInc));
  _pRecordStore->setText(QString::fromLocal8Bit(p.acRecordStore));
  _pSNFromStore->setChecked(p.SNFromStore);
  _pStationName->setText(QString::fromLocal8Bit(p.acStationName));
  // Bits 0-1 give the power source, bit 2 discharge: e.g. 7 shows VCC5V with discharge checked.
  _SelectValue(_pPowerSource, p.EnableTargetPower & 3);
  _pPowerDelay->setValue((int)p.TargetPowerDelay);
  _pDischarge->setChecked(p.EnableTargetPower & 4);
  _pMonitorVTref->setChecked(p.MonitorVTref);
  _pVTrefMin->setValue((int)p.MonitorVTrefMin);
  _pVTrefMax->setValue((int)p.MonitorVTrefMax);
  _pFixedVTrefOn->setChecked(p.EnableFixedVTref);
  _pFixedVTref->setValue((int)p.FixedVTref);
  _pOverrideTimeouts->setChecked(p.OverrideTimeouts);
  const uint32_t aTimeout[3] = {p.TimeoutErase, p.TimeoutProgram, p.TimeoutVerify};
  for (int i = 0; i < 3; i++) {
    _apTimeout[i]->setValue((int)aTimeout[i]);
    _apTimeout[i]->setEnabled(p.OverrideTimeouts);
  }
  // Performance
  const PROJECT_PERFORMANCE& f = c.Performance;
  _pBlankSel->setChecked(f.PerfromBlankCheckPriorEraseSelectedSectors);
  _pBlankChip->setChecked(f.PerfromBlankCheckPriorEraseChip);
  // Checked unless the stored value is exactly 1.
  _pSkipBlank->setChecked(f.DisableSkipBlankDataOnProgram != 1);
  _SelectValue(_pVerifyType, f.VerifyType);
}

// Only what a control shows is taken back, so that a value no control changed stays as it was.
void ProjSettingsDialog::_FromControls() {
  PROJINFO_PARAMS& c = *_pCopy;
  // Casts the control's value to the field's own type, whatever it is.
  auto Set = [](auto& Field, auto Value) { Field = (std::remove_reference_t<decltype(Field)>)Value; };
  // A spin box shows a value of the file that lies outside its range at the range's edge: unless
  // the user changed it, the file's value stays (an SNLen of 16 must not become the box's last 8).
  auto SetSpin = [](auto& Field, const QSpinBox* p) {
    // e.g. an SNLen of 40 shows as 32 in the 1..32 box; only if the box shows anything else is the
    // field overwritten.
    const int64_t Shown = std::clamp<int64_t>((int64_t)Field, p->minimum(), p->maximum());
    if (p->value() != Shown) Field = (std::remove_reference_t<decltype(Field)>)p->value();
  };
  // General
  PROJECT_GENERAL& g = c.General;
  // With no button checked (-1) mode 0 is stored; OpenOCD is stored as 2.
  const int Mode = _pConnectMode->checkedId();
  // OpenOCD is a TCP/IP connection whose host name starts the server: "openocd <ARGS>".
  Set(g.ConnectMode, Mode == kConnectOpenOcd ? 2 : Mode < 0 ? 0 : Mode);
  Set(g.USBPort, _Value(_pUSBPort));
  Set(g.USBSerialNo, _U32(_pUSBSerialNo));
  QString Host = _pHostName->text();
  if (Mode == kConnectOpenOcd) {
    // The arguments as they were keep the file's text as it was (its spacing, its spelling).
    QString Args;
    // e.g. a stored "OpenOCD  -f a.cfg" whose field still reads "-f a.cfg" is written back as
    // stored; after an edit to "-f b.cfg" the host becomes "openocd -f b.cfg".
    const bool Unchanged = _OpenOcdArgs(_sHostName, &Args) && Args == _pOpenOcdArgs->text().trimmed();
    Host = Unchanged ? _sHostName : QString(kOpenOcd) + " " + _pOpenOcdArgs->text().trimmed();
  } else if (Mode == 2 && _pHostName->text().isEmpty() && _OpenOcdArgs(_sHostName, nullptr)) {
    Host = QString(); // OpenOCD given up for TCP/IP without a host
  }
  // Copied bounded by the field's size.
  UTIL_strcpy(g.acHostName, Host.toLocal8Bit().constData(), sizeof(g.acHostName));
  Set(g.UseATEModuleSelection, _pUseModuleSel->isChecked());
  for (int i = 0; i < 24; i++)
    Set(g.aATEModuleSel[i], _apModule[i]->isChecked());
  Set(g.GUIMode, _pGUIMode->checkedId() == 1);
  // Target interface
  PROJECT_TIF& t = c.TIF;
  Set(t.TargetIF, _Value(_pTargetIF));
  Set(t.UseMaxSpeed0, _apAuto[0]->isChecked());
  Set(t.UseMaxSpeed1, _apAuto[1]->isChecked());
  // Adaptive counts only while its button is enabled.
  Set(t.UseAdaptive0, _apAdaptive[0]->isChecked() && _apAdaptive[0]->isEnabled());
  Set(t.UseAdaptive1, _apAdaptive[1]->isChecked() && _apAdaptive[1]->isEnabled());
  // A speed box showing none keeps the stored speed.
  Set(t.Speed0, _SpeedOf(_apSpeed[0], t.Speed0));
  Set(t.Speed1, _SpeedOf(_apSpeed[1], t.Speed1));
  // The chain widget writes its own fields into the interface record.
  _pJTAG->GetChain(&t);
  // MCU
  PROJECT_CPU& u = c.CPU;
  Set(u.EndianMode, _Value(_pEndian));
  Set(u.UseScriptFile, _pUseScript->isChecked());
  UTIL_strcpy(u.acScriptFile, _pScriptFile->text().toLocal8Bit().constData(), sizeof(u.acScriptFile));
  Set(u.CheckCoreID, _pCheckCoreID->isChecked());
  Set(u.CoreID, _pCoreID->Value());
  Set(u.CoreIDMask, _pCoreIDMask->Value());
  Set(u.RAMAddr, _pRAMAddr->Value());
  // The combo's data, in bytes.
  Set(u.RAMSize, _Value(_pRAMSize));
  Set(u.UseAutoSpeed, _pAutoClock->isChecked());
  SetSpin(u.ClockSpeed, _pClockSpeed);
  // Each table fills its array in place and returns the count.
  u.NumInitSteps = _pInitSteps->GetSteps(u.aInitStep);
  u.NumExitSteps = _pExitSteps->GetSteps(u.aExitStep);
  // Flash: the bank page edits the copy itself.
  // Production
  PROJECT_PRODUCTION& p = c.Production;
  Set(p.AutoPerformsErase, _pDoErase->isChecked());
  uint32_t Erase = _Value(_pEraseType);
  uint32_t OldErase = p.EraseType == 2 ? 1 : p.EraseType == 4 ? 3 : p.EraseType;
  if (Erase != OldErase) p.EraseType = Erase; // a stored 2 or 4 stays while the list shows it unchanged
  Set(p.AutoPerformsProgram, _pDoProgram->isChecked());
  Set(p.AutoPerformsVerify, _pDoVerify->isChecked());
  Set(p.AutoPerformsStartApp, _pDoStartApp->isChecked());
  Set(p.StartAppType, _Value(_pStartAppType));
  Set(p.AutoPerformsSecure, _pDoSecure->isChecked());
  Set(p.AutoPerformsDisconnect, _pDoDisconnect->isChecked());
  Set(p.ProgramSN, _pProgramSN->isChecked());
  Set(p.SNAddr, _pSNAddr->Value());
  SetSpin(p.SNLen, _pSNLen);
  Set(p.SNValue, _U32(_pSNValue));
  Set(p.SNInc, _U32(_pSNInc));
  UTIL_strcpy(p.acRecordStore, _pRecordStore->text().trimmed().toLocal8Bit().constData(),
              sizeof(p.acRecordStore));
  Set(p.SNFromStore, _pSNFromStore->isChecked());
  UTIL_strcpy(p.acStationName, _pStationName->text().trimmed().toLocal8Bit().constData(),
              sizeof(p.acStationName));
  // Bits above 2 are kept and the low three rebuilt: e.g. a stored 0x0D with VTGT chosen and
  // discharge off becomes 0x09.
  Set(p.EnableTargetPower,
      (p.EnableTargetPower & ~7u) | _Value(_pPowerSource) | (_pDischarge->isChecked() ? 4u : 0u));
  SetSpin(p.TargetPowerDelay, _pPowerDelay);
  Set(p.MonitorVTref, _pMonitorVTref->isChecked());
  SetSpin(p.MonitorVTrefMin, _pVTrefMin);
  SetSpin(p.MonitorVTrefMax, _pVTrefMax);
  Set(p.EnableFixedVTref, _pFixedVTrefOn->isChecked());
  SetSpin(p.FixedVTref, _pFixedVTref);
  Set(p.OverrideTimeouts, _pOverrideTimeouts->isChecked());
  SetSpin(p.TimeoutErase, _apTimeout[0]);
  SetSpin(p.TimeoutProgram, _apTimeout[1]);
  SetSpin(p.TimeoutVerify, _apTimeout[2]);
  // Performance
  PROJECT_PERFORMANCE& f = c.Performance;
  Set(f.PerfromBlankCheckPriorEraseSelectedSectors, _pBlankSel->isChecked());
  Set(f.PerfromBlankCheckPriorEraseChip, _pBlankChip->isChecked());
  // Written only when the box disagrees with the stored value; e.g. a stored 2 with the box
  // checked agrees and stays 2, while a stored 1 with the box checked becomes 0.
  if (_pSkipBlank->isChecked() == (f.DisableSkipBlankDataOnProgram == 1))
    f.DisableSkipBlankDataOnProgram = !_pSkipBlank->isChecked();
  Set(f.VerifyType, _Value(_pVerifyType));
}

/*********************************************************************
 * Slots
 */
void ProjSettingsDialog::_SlotOnFinAsyncGetProjInfo(int Result) {
  // A completion without a result waiting does nothing. The result becomes the copy, the controls
  // are filled, and OK is enabled only for result 0.
  if (!_pPending) return;
  _pCopy = std::move(_pPending);
  _ToControls();
  _Loaded = true;
  _pOK->setEnabled(Result == 0);
}

void ProjSettingsDialog::_SlotOnFinAsyncUpdateProjInfo(int) {
  // After a device change the copy is replaced and the select button enabled again; OK keeps its
  // state.
  if (!_pPending) return;
  _pCopy = std::move(_pPending);
  _ToControls();
  _pSelectDevice->setEnabled(true);
}

void ProjSettingsDialog::_SlotOnInterfaceChanged() {
  uint32_t IF = _Value(_pTargetIF);
  // cJTAG (7) titles its groups with JTAG; only ids 0 and 7 offer adaptive clocking and the scan
  // chain widget.
  QString sName = IF == 7 ? "JTAG" : _pTargetIF->currentText();
  bool Adaptive = IF == 0 || IF == 7;
  _apSpeedGroup[0]->setTitle(
      QString::asprintf("%s speed before init steps", sName.toLocal8Bit().constData()));
  _apSpeedGroup[1]->setTitle(QString::asprintf("%s speed after init steps", sName.toLocal8Bit().constData()));
  for (int i = 0; i < 2; i++) {
    _apAdaptive[i]->setEnabled(Adaptive);
    // An adaptive choice moves to Fixed, since a disabled button would otherwise stay checked.
    if (!Adaptive && _apAdaptive[i]->isChecked()) _apFixed[i]->setChecked(true);
  }
  _pJTAG->setEnabled(Adaptive);
  _SlotOnSpeedModeChanged();
}

void ProjSettingsDialog::_SlotOnSpeedModeChanged() {
  for (int i = 0; i < 2; i++)
    _apSpeed[i]->setEnabled(_apFixed[i]->isChecked());
}

void ProjSettingsDialog::_SlotOnSelectDevice() {
  if (!_pCopy) return;
  MCUDB_DEVICE_LIST_PARAMS Params{};
  Params.CurIndex = _pCopy->CPU.Device;
  // Disabled until the list arrives and, if another device is picked, until the update completes;
  // each path that ends the request enables it again.
  _pSelectDevice->setEnabled(false);
  _NumPending++;
  if (PROJSETTINGS_PostJob<MCUDB_DEVICE_LIST_PARAMS>(
          JOB_GET_MCU_DEVICE_LIST, "GetMCUDeviceList", Params, this,
          [this](int Result, const MCUDB_DEVICE_LIST_PARAMS& Out) {
            _NumPending--;
            // A null list gives an empty vector.
            _aDeviceList.assign(Out.paList, Out.paList + (Out.paList ? Out.NumEntries : 0));
            _DeviceListPos = Out.CurPos;
            Q_EMIT _SignalFinAsyncGetMCUDeviceList(Result);
          }) < 0) {
    _NumPending--;
    _pSelectDevice->setEnabled(true);
  }
}

void ProjSettingsDialog::_SlotOnFinAsyncGetMCUDeviceList(int) {
  int Device = -1;
  // pfChooseDevice, when set, replaces the modal selection dialog.
  if (pfChooseDevice) {
    Device = pfChooseDevice(_aDeviceList.data(), (int)_aDeviceList.size(), _DeviceListPos);
  } else {
    // Modal; the chosen device is read only when the dialog is accepted.
    CDeviceSelectionDialog Dlg(_aDeviceList.data(), (int)_aDeviceList.size(), _DeviceListPos, this);
    if (Dlg.exec() == QDialog::Accepted) Device = Dlg.SelectedDevice();
  }
  // A cancelled choice (-1) or the current device ends the request without a job.
  if (Device < 0 || Device == _pCopy->CPU.Device) {
    _pSelectDevice->setEnabled(true);
    return;
  }
  // The controls go into the copy first, so edits made so far travel with the update job and come
  // back in the new copy.
  _FromControls();
  _pCopy->NewDevice = Device;
  _NumPending++;
  if (PROJSETTINGS_PostJob<PROJINFO_PARAMS>(JOB_UPDATE_PROJ_DIALOG_INFO, "UpdateProjDialogInfo", *_pCopy,
                                            this, [this](int Result, const PROJINFO_PARAMS& Out) {
                                              _NumPending--;
                                              _pPending = std::make_unique<PROJINFO_PARAMS>(Out);
                                              // Cleared in the result, so the new copy holds no
                                              // pending device change.
                                              _pPending->NewDevice = -1;
                                              Q_EMIT _SignalFinAsyncUpdateProjInfo(Result);
                                            }) < 0) {
    _NumPending--;
    _pSelectDevice->setEnabled(true);
  }
}

void ProjSettingsDialog::_SlotOnFinAsyncGetFLASHDeviceList(int) {} // the bank page asks for it itself
void ProjSettingsDialog::_SlotOnFinAsyncDetectJTAGChain(int) {}
void ProjSettingsDialog::_SlotOnFinAsyncVerifyJTAGChain(int) {}
void ProjSettingsDialog::_SlotOnFinAsyncShowCustMsgBox(int) {}

void ProjSettingsDialog::_SlotOnBankChanged(int Index) {
  // Index -1 comes from an empty combo.
  if (!_pCopy || Index < 0) return;
  _pBank->SetBank(&_pCopy->Flash, Index, _pCopy->CPU.Device);
  // Same rule as in _FillBankCombo for the delete button.
  _pDeleteBank->setEnabled(_pCopy->Flash.NumBanks > 1 && !_pCopy->Flash.aBank[Index].IsInternal);
}

void ProjSettingsDialog::_SlotOnRenameBank() {
  if (!_pCopy) return;
  int b = _pBankCombo->currentIndex();
  PROJECT_BANK& Bank = _pCopy->Flash.aBank[b];
  bool Ok = false;
  QString s = QInputDialog::getText(this, "Rename flash bank", "Bank name:", QLineEdit::Normal,
                                    QString::fromLocal8Bit(Bank.acBankName), &Ok);
  if (!Ok) return;
  // At most 31 characters, then bounded again by the field's size; Cancel leaves the name.
  UTIL_strcpy(Bank.acBankName, s.left(31).toLocal8Bit().constData(), sizeof(Bank.acBankName));
  _FillBankCombo(b);
}

void ProjSettingsDialog::_SlotOnAddBank() {
  if (!_pCopy || _pCopy->Flash.NumBanks >= PROJECT_MAX_BANKS) return;
  // The new bank takes the slot after the last one and becomes current.
  PROJECT_BANK& b = _pCopy->Flash.aBank[_pCopy->Flash.NumBanks];
  b = PROJECT_BANK{};
  BANKREC_InitUserDefaults(&b);
  b.Device = -1;
  _pCopy->Flash.NumBanks++;
  _FillBankCombo((int)_pCopy->Flash.NumBanks - 1);
  // Called directly, since _FillBankCombo blocks the combo's signals.
  _SlotOnBankChanged((int)_pCopy->Flash.NumBanks - 1);
}

void ProjSettingsDialog::_SlotOnDeleteBank() {
  if (!_pCopy) return;
  PROJECT_FLASH& f = _pCopy->Flash;
  int b = _pBankCombo->currentIndex();
  if (f.NumBanks <= 1 || b < 0 || f.aBank[b].IsInternal) return;
  // Later banks move down one place and the freed last slot is cleared; the selection keeps its
  // index or moves to the new last bank, e.g. deleting bank 2 of 3 selects bank 1.
  for (uint32_t i = (uint32_t)b; i + 1 < f.NumBanks; i++)
    f.aBank[i] = f.aBank[i + 1];
  f.aBank[--f.NumBanks] = PROJECT_BANK{};
  int Next = b < (int)f.NumBanks ? b : b - 1;
  _FillBankCombo(Next);
  _SlotOnBankChanged(Next);
}

void ProjSettingsDialog::accept() {
  // Refused while a save runs or before the copy has loaded.
  if (!_pCopy || _Saving) return;
  // OpenOCD without arguments is refused and focus goes to the arguments field.
  if (_pConnectMode->checkedId() == kConnectOpenOcd && _pOpenOcdArgs->text().trimmed().isEmpty()) {
    MsgBoxRequest Req{};
    char acTitle[128];
    UTIL_sprintf(acTitle, sizeof(acTitle), "%s - Warning", APP_PRODUCT_NAME);
    Req.sTitle = acTitle;
    Req.sText = "OpenOCD needs its arguments: the interface and target files it is to use\n"
                "(-f interface/<PROBE>.cfg -f target/<CHIP>.cfg).";
    Req.sButton0 = "O.K.";
    Req.Icon = APP_ICON_WARNING;
    DIALOG_CustMsgBox(&Req, this);
    // Shows the page that holds the field to fill in.
    ShowPage("General");
    _pOpenOcdArgs->setFocus();
    return;
  }
  // The first chain device without IRLen, or negative when every device has one.
  int Row = _pJTAG->FindDeviceWithoutIRLen();
  if (Row >= 0) {
    MsgBoxRequest Req{};
    char acTitle[128];
    UTIL_sprintf(acTitle, sizeof(acTitle), "%s - Warning", APP_PRODUCT_NAME);
    Req.sTitle = acTitle;
    Req.sText = "Invalid JTAG scan chain configuration. IRLen needs to be specified for all devices.";
    Req.sButton0 = "O.K.";
    Req.Icon = APP_ICON_WARNING;
    DIALOG_CustMsgBox(&Req, this);
    ShowPage("Target Interface");
    _pJTAG->SelectDevice(Row);
    Q_EMIT _SignalFinAsyncShowCustMsgBox(0);
    return;
  }
  // The controls are read into the copy only once both checks have passed.
  _FromControls();
  PROJJOBS_SETTINGS_PARAMS Params{};
  // Only the record part of the copy goes into the save params.
  static_cast<PROJECT_RECORDS&>(Params) = *_pCopy;
  // _Saving blocks a further OK and Cancel until the save completes; a failed post clears it and
  // enables OK again.
  _Saving = true;
  _pOK->setEnabled(false);
  _NumPending++;
  auto pParams = std::make_unique<PROJJOBS_SETTINGS_PARAMS>(Params);
  if (PROJSETTINGS_PostJob<PROJJOBS_SETTINGS_PARAMS>(JOB_SAVE_PROJ_SETTINGS, "SaveProjSettings", *pParams,
                                                     this,
                                                     [this](int Result, const PROJJOBS_SETTINGS_PARAMS&) {
                                                       _NumPending--;
                                                       Q_EMIT _SignalFinAsyncSaveSettings(Result);
                                                     }) < 0) {
    _NumPending--;
    _Saving = false;
    _pOK->setEnabled(true);
  }
}

void ProjSettingsDialog::_SlotOnFinAsyncSaveSettings(int) {
  _Saving = false;
  // Closes on completion, whatever the save's result.
  QDialog::accept();
}

void ProjSettingsDialog::reject() {
  if (_Saving) return; // the settings are on their way; the dialog closes when they are stored
  _pCopy.reset();
  QDialog::reject();
}
