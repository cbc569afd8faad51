/*
 * NewProjectDialog - creates a project for a chosen MCU device, interface and speed.
 */
#include "gui/NewProjectDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "core/APP_Log.h"
#include "gui/DeviceSelection.h"
#include "gui/TIFSpeedComboBox.h"
#include "project/PROJECT.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Each bank's loader buffer starts with room for 2 entries and grows only to what a job reported,
// up to 64. The loader box is capped at 150 px while its popup list is widened to fit its entries.
enum { _LOADER_ROOM_FIRST = 2, _LOADER_ROOM_MAX = 64, _LOADER_COMBO_MAX_WIDTH = 150 };
enum { _COL_CHECK = 0, _COL_ADDR = 1, _COL_NAME = 2, _COL_LOADER = 3, _NUM_COLS = 4 };

// These tags label the allocations made with SYS_MEM_Alloc, one for the per-bank array and one for
// each bank's entry buffer.
const char _acTagLists[] = "NewProjectDialog: this->mPriv.FlashLoader.paLoaderLists";
const char _acTagInfo[] = "NewProjectDialog: pLoaders->paInfo";

// The device selection dialog of the project settings, over the list of devices.
int _ChooseDevice(QWidget* pParent, const MCU_LIST_ENTRY* paList, int NumEntries, int CurPos) {
  CDeviceSelectionDialog Dlg(paList, NumEntries, CurPos, pParent);
  if (Dlg.exec() != QDialog::Accepted) return -1;
  return Dlg.SelectedSourceRow();
}

// The chooser in use; it is swapped by SetDeviceChooser and called from the device-list slot.
NewProjectDialog::DEVICE_CHOOSER* _pfChooseDevice = _ChooseDevice;

} // namespace

// A null chooser puts back the default, so tests can undo their own chooser by passing null.
void NewProjectDialog::SetDeviceChooser(DEVICE_CHOOSER* pfChoose) {
  _pfChooseDevice = pfChoose ? pfChoose : _ChooseDevice;
}

NewProjectDialog::NewProjectDialog(QWidget* pParent) : QDialog(pParent) {
  NEWPROJ_InitSettings(&_Settings);
  std::memset(_aTIF, 0, sizeof(_aTIF));
  // The job callbacks only emit signals, and these queued connections make their slots run on the
  // dialog's own thread. A slot queued this way also cannot run before the constructor returns, so
  // the first update's answer finds every control built.
  const auto Queued = Qt::QueuedConnection;
  connect(this, &NewProjectDialog::_SignalFinAsyncGetMCUDeviceList, this,
          &NewProjectDialog::_SlotOnFinAsyncGetMCUDeviceList, Queued);
  connect(this, &NewProjectDialog::_SignalFinAsyncUpdateProjSettings, this,
          &NewProjectDialog::_SlotOnFinAsyncUpdateProjSettings, Queued);
  connect(this, &NewProjectDialog::_SignalFinAsyncGetFlashLoaderList, this,
          &NewProjectDialog::_SlotOnFinAsyncGetFlashLoaderList, Queued);
  // The settings are completed while the controls are built; the answer comes afterwards.
  _PostUpdate();

  setWindowTitle("Create New Project");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* pOuter = new QVBoxLayout(this);
  pOuter->setContentsMargins(0, 0, 0, 0);
  auto* pScroll = new QScrollArea(this);
  pScroll->setFrameShape(QFrame::NoFrame);
  pScroll->setWidgetResizable(true);
  pOuter->addWidget(pScroll);
  auto* pContent = _pContent = new QWidget(pScroll);
  auto* pGrid = new QGridLayout(pContent);

  auto* pDevGroup = new QGroupBox("Target device", pContent);
  auto* pDevGrid = new QGridLayout(pDevGroup);
  _pDevice = new QLineEdit(pDevGroup);
  _pDevice->setReadOnly(true);
  // Wide enough for a long sample device name plus 16 px, so typical names fit without scrolling.
  _pDevice->setMinimumWidth(_pDevice->fontMetrics().horizontalAdvance("Analog ADSP-CM413CSWZ-CF_M4") + 16);
  _pBtnSelDev = new QPushButton("...", pDevGroup);
  _pBtnSelDev->setMaximumWidth(_pBtnSelDev->fontMetrics().horizontalAdvance("...") + 24);
  _pBtnSelDev->setToolTip("Select the target device");
  _pEndian = new QComboBox(pDevGroup);
  // The item data 0 and 1 are the values _SlotOnBtnOK stores into _Settings.Endianness.
  _pEndian->addItem("Little Endian", 0);
  _pEndian->addItem("Big Endian", 1);
  pDevGrid->addWidget(_pDevice, 0, 0);
  pDevGrid->addWidget(_pBtnSelDev, 0, 1);
  pDevGrid->addWidget(_pEndian, 1, 0);
  pGrid->addWidget(pDevGroup, 0, 0, 1, 2);

  auto* pTIFGroup = new QGroupBox("Target interface", pContent);
  auto* pTIFLayout = new QHBoxLayout(pTIFGroup);
  _pTIF = new QComboBox(pTIFGroup);
  pTIFLayout->addWidget(_pTIF);
  pGrid->addWidget(pTIFGroup, 1, 0);
  auto* pSpeedGroup = new QGroupBox("Speed", pContent);
  auto* pSpeedLayout = new QHBoxLayout(pSpeedGroup);
  // The speed box reports changes to the slot given here. It is reparented after construction so
  // that it sits inside the speed group.
  _pSpeed = new TIFSpeedComboBox(this, SLOT(_SlotOnComBoxTIFSpeed()));
  _pSpeed->setParent(pSpeedGroup);
  pSpeedLayout->addWidget(_pSpeed);
  pSpeedLayout->addWidget(new QLabel("kHz", pSpeedGroup));
  pGrid->addWidget(pSpeedGroup, 1, 1);

  auto* pBankGroup = new QGroupBox("Flash banks", pContent);
  auto* pBankLayout = new QVBoxLayout(pBankGroup);
  _pTable = new QTableWidget(0, _NUM_COLS, pBankGroup);
  _pTable->setHorizontalHeaderLabels({"", "BaseAddr", "Name", "Loader"});
  _pTable->horizontalHeader()->setStretchLastSection(true);
  _pTable->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  _pTable->verticalHeader()->hide();
  _pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _pTable->setSelectionMode(QAbstractItemView::NoSelection);
  _pTable->setTabKeyNavigation(false); // Tab goes from one check box or loader box to the next
  // The table is measured with sample rows first, then kept disabled until _FillTable has real
  // loader lists.
  _SizeTable();
  _pTable->setEnabled(false);
  pBankLayout->addWidget(_pTable);
  pGrid->addWidget(pBankGroup, 2, 0, 1, 2);

  _pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, pContent);
  // OK stays disabled until a device has been chosen in _SlotOnFinAsyncGetMCUDeviceList.
  _pButtons->button(QDialogButtonBox::Ok)->setEnabled(false);
  pGrid->addWidget(_pButtons, 3, 0, 1, 2);
  pScroll->setWidget(pContent);
  _KeepMinimumSize();

  connect(_pBtnSelDev, &QPushButton::clicked, this, &NewProjectDialog::_SlotOnBtnSelDev);
  // Clearing the box during an update emits index -1, which the slot ignores. The items added
  // afterwards set _Settings.TargetIF through this connection.
  connect(_pTIF, &QComboBox::currentIndexChanged, this, &NewProjectDialog::_SlotOnComBoxTIF);
  connect(_pButtons, &QDialogButtonBox::accepted, this, &NewProjectDialog::_SlotOnBtnOK);
  connect(_pButtons, &QDialogButtonBox::rejected, this, &NewProjectDialog::reject);
  setTabOrder(_pBtnSelDev, _pEndian);
  setTabOrder(_pEndian, _pTIF);
  setTabOrder(_pTIF, _pSpeed);
  setTabOrder(_pSpeed, _pTable);
  _pBtnSelDev->setFocus();
}

NewProjectDialog::~NewProjectDialog() {
  _FreeLoaderLists();
}

void NewProjectDialog::Release() {
  // With no job outstanding, nothing can write into the dialog any more, so it is freed at once.
  // Otherwise it is only hidden, and the last _JobReported frees it.
  if (_NumPending == 0) {
    delete this;
    return;
  }
  _Released = true;
  hide();
}

bool NewProjectDialog::_JobReported() {
  // Every completion slot calls this first, so each job posted with this dialog as requester is
  // counted down exactly once.
  _NumPending--;
  if (_Released && _NumPending == 0) {
    // deleteLater is used because this runs inside one of the dialog's own slots. A true result
    // tells the slot to stop, including while other released jobs are still pending.
    deleteLater();
    return true;
  }
  return _Released;
}

void NewProjectDialog::closeEvent(QCloseEvent* pEvent) {
  // Loader jobs write into the buffers in _paLoaderLists, so the dialog may not be closed while
  // any of them is out.
  if (_NumLoaderJobs > 0) {
    pEvent->ignore(); // the loader jobs still write into the dialog
    return;
  }
  QDialog::closeEvent(pEvent);
}

void NewProjectDialog::_FreeLoaderLists() {
  // Each bank's entry buffer is freed before the array that holds the pointers. Resetting the
  // count makes a second call free nothing.
  for (int i = 0; i < _NumLoaderLists; i++)
    SYS_MEM_Free(_paLoaderLists[i].paInfo);
  SYS_MEM_Free(_paLoaderLists);
  _paLoaderLists = nullptr;
  _NumLoaderLists = 0;
}

// Measured with four sample rows: the header and four rows high, as wide as its columns.
void NewProjectDialog::_SizeTable() {
  // Four rows of sample widgets give the table a realistic minimum size before any bank is known.
  // They are removed again at the end.
  _pTable->setRowCount(4);
  for (int r = 0; r < 4; r++) {
    _pTable->setCellWidget(r, _COL_CHECK, new QCheckBox);
    _pTable->setItem(r, _COL_ADDR, new QTableWidgetItem("0x00000000"));
    _pTable->setItem(r, _COL_NAME, new QTableWidgetItem("Internal flash"));
    auto* pCombo = new QComboBox;
    pCombo->addItem("Loader name dropdown");
    _pTable->setCellWidget(r, _COL_LOADER, pCombo);
  }
  _pTable->resizeColumnsToContents();
  _pTable->resizeRowsToContents();
  int Width = 0;
  for (int c = 0; c < _NUM_COLS; c++)
    Width += _pTable->columnWidth(c);
  int Height = _pTable->horizontalHeader()->sizeHint().height();
  for (int r = 0; r < 4; r++)
    Height += _pTable->rowHeight(r);
  // frameWidth counts one side only, so the frame is added twice to both the width and the height.
  const int Frame = 2 * _pTable->frameWidth();
  _pTable->setMinimumSize(Width + Frame, Height + Frame);
  _pTable->clearContents();
  _pTable->setRowCount(0);
}

/*********************************************************************
 * Jobs
 */
void NewProjectDialog::_CbUpdateDone(void* pRequester) {
  Q_EMIT static_cast<NewProjectDialog*>(pRequester)->_SignalFinAsyncUpdateProjSettings();
}

void NewProjectDialog::_CbDeviceListDone(void* pRequester, void* pParams) {
  auto* pDlg = static_cast<NewProjectDialog*>(pRequester);
  // The parameters are copied into _DevList before the signal, so the slot reads the dialog's copy
  // rather than the job's.
  pDlg->_DevList = *static_cast<const MCUDB_DEVICE_LIST_PARAMS*>(pParams);
  Q_EMIT pDlg->_SignalFinAsyncGetMCUDeviceList();
}

// Completion of "Get flash bank loader information": the count goes to the bank's list.
void NewProjectDialog::_LoaderJobDone(JobContext* pContext) {
  auto* pDlg = static_cast<NewProjectDialog*>(pContext->pRequester);
  auto* p = static_cast<const MCUDB_LOADER_LIST_PARAMS*>(pContext->pParams);
  // A bank outside the current lists is ignored, but the signal is still emitted so that both job
  // counters drop.
  if (p && p->Bank >= 0 && p->Bank < pDlg->_NumLoaderLists) {
    LoaderList& l = pDlg->_paLoaderLists[p->Bank];
    // A negative job result counts as no loaders reported.
    l.NumReported = pContext->Result < 0 ? 0 : pContext->Result;
    l.NumFilled = p->NumFilled;
  }
  Q_EMIT pDlg->_SignalFinAsyncGetFlashLoaderList();
  APP_StdCompletion(pContext);
}

void NewProjectDialog::_PostUpdate() {
  // The job writes straight into _aTIF, _NumBanks and _Settings, which is one reason the dialog
  // must outlive it. The pending count is raised before posting and undone if posting fails.
  NEWPROJ_UPDATE_PARAMS p{_aTIF, NEWPROJ_MAX_TIFS, &_NumBanks, &_Settings, _CbUpdateDone};
  _NumPending++;
  if (APP_CreateJob(JOB_UPDATE_PROJ_SETTINGS, "UpdateProjSettings", &p, sizeof(p), this, APP_StdCompletion) <
      0)
    _NumPending--;
}

bool NewProjectDialog::_PostLoaderJob(int Bank) {
  LoaderList& l = _paLoaderLists[Bank];
  // The job fills at most Room entries into paInfo. NumFilled starts at 0 here and comes back
  // through _LoaderJobDone.
  MCUDB_LOADER_LIST_PARAMS p{_Settings.DeviceIndex, Bank, l.Room, l.paInfo, 0, nullptr};
  _NumPending++;
  _NumLoaderJobs++;
  if (APP_CreateJob(JOB_GET_FLASH_LOADER_INFO, "GetFlashLoaderList", &p, sizeof(p), this, _LoaderJobDone) <
      0) {
    _NumPending--;
    _NumLoaderJobs--;
    return false;
  }
  return true;
}

void NewProjectDialog::_SlotOnFinAsyncUpdateProjSettings() {
  if (_JobReported()) return;
  // The per-bank array only ever grows. If the allocation fails, the old lists and the old table
  // stay as they are.
  if (_NumBanks > _NumLoaderLists) {
    auto* pa = static_cast<LoaderList*>(SYS_MEM_Alloc(sizeof(LoaderList) * size_t(_NumBanks), _acTagLists));
    if (pa == nullptr) {
      APP_ErrorOut("Insufficient memory!");
      return;
    }
    _FreeLoaderLists();
    _paLoaderLists = pa;
    _NumLoaderLists = _NumBanks;
    for (int i = 0; i < _NumBanks; i++) {
      LoaderList& l = pa[i];
      l.paInfo = static_cast<MCUDB_LOADER_ENTRY*>(
          SYS_MEM_Alloc(sizeof(MCUDB_LOADER_ENTRY) * _LOADER_ROOM_FIRST, _acTagInfo));
      // A bank whose entry buffer could not be allocated gets room 0, so its job fills nothing
      // into it.
      l.Room = l.paInfo ? _LOADER_ROOM_FIRST : 0;
      l.NumReported = l.NumFilled = 0;
    }
  }
  _pTable->clearContents();
  _pTable->setRowCount(_NumBanks);
  _pTable->setEnabled(false);
  // Every bank is asked again on each update, because the device may have changed. The table fills
  // only when the last of these jobs has reported.
  for (int b = 0; b < _NumBanks; b++)
    _PostLoaderJob(b);
  _pDevice->setText(QString::fromLocal8Bit(_Settings.acDeviceName));
  _pSpeed->SetSpeedKHz((int)_Settings.Speed);
  _pTIF->clear(); // with its signals: the settings' interface follows the box
  int SWD = -1;
  // The list ends at the first empty name or after NEWPROJ_MAX_TIFS entries. The entry with Id 1
  // is preferred, otherwise the first one.
  for (int i = 0; i < NEWPROJ_MAX_TIFS && _aTIF[i].acName[0]; i++) {
    _pTIF->addItem(QString::fromLatin1(_aTIF[i].acName), _aTIF[i].Id);
    if (_aTIF[i].Id == 1) SWD = i;
  }
  _pTIF->setCurrentIndex(SWD >= 0 ? SWD : 0);
  // The endianness box can be changed only when Endianness is 2. A value of 0 or 1 selects the
  // matching item and the box stays disabled.
  _pEndian->setEnabled(_Settings.Endianness == 2);
  if (_Settings.Endianness < 2) _pEndian->setCurrentIndex((int)_Settings.Endianness);
}

void NewProjectDialog::_SlotOnFinAsyncGetFlashLoaderList() {
  if (_JobReported()) return;
  // Nothing is rebuilt until the last outstanding loader job of this round has reported.
  if (--_NumLoaderJobs > 0) return;
  bool Again = false;
  for (int b = 0; b < _NumLoaderLists; b++) {
    LoaderList& l = _paLoaderLists[b];
    // For example, a bank with room 2 that reported 5 is reallocated to 5 and asked again. One
    // that reported 100 is capped at 64, and on the next round it is skipped because its room is
    // already 64.
    if (l.NumReported <= l.Room || l.Room >= _LOADER_ROOM_MAX) continue;
    int Room = std::min(l.NumReported, (int)_LOADER_ROOM_MAX);
    auto* pa = static_cast<MCUDB_LOADER_ENTRY*>(
        SYS_MEM_Alloc(sizeof(MCUDB_LOADER_ENTRY) * size_t(Room), _acTagInfo));
    if (pa == nullptr) continue; // the bank keeps its list
    SYS_MEM_Free(l.paInfo);
    l.paInfo = pa;
    l.Room = Room;
    l.NumFilled = 0;
    // A failed post still leaves the new, empty buffer in place with NumFilled at 0. Any
    // successful repost defers _FillTable to the next round.
    Again |= _PostLoaderJob(b);
  }
  if (!Again) _FillTable();
}

void NewProjectDialog::_FillTable() {
  _pTable->clearContents();
  _pTable->setRowCount(_NumBanks);
  // Rows beyond _NumLoaderLists stay empty. This happens when the per-bank array could not be
  // grown.
  for (int b = 0; b < _NumBanks && b < _NumLoaderLists; b++) {
    const MCUDB_BANK* pBank = MCUDB_GetBank(_Settings.DeviceIndex, b);
    auto* pCheck = new QCheckBox;
    // Bit b of EnabledBanks sets the bank's check box. _SlotOnBtnOK writes the bit back from that
    // box.
    pCheck->setChecked((_Settings.EnabledBanks >> b) & 1u);
    pCheck->setAccessibleName(QString("Program bank %1").arg(b));
    _pTable->setCellWidget(b, _COL_CHECK, pCheck);
    _pTable->setItem(b, _COL_ADDR,
                     new QTableWidgetItem(QString::asprintf("0x%08X", pBank ? pBank->BaseAddr : 0u)));
    _pTable->setItem(b, _COL_NAME,
                     new QTableWidgetItem(QString::fromLocal8Bit(pBank && pBank->sName ? pBank->sName : "")));
    auto* pCombo = new QComboBox;
    pCombo->setMaximumWidth(_LOADER_COMBO_MAX_WIDTH);
    pCombo->view()->setTextElideMode(Qt::ElideNone);
    const LoaderList& l = _paLoaderLists[b];
    // Only entries that were both reported and filled, and that lie within the buffer, are shown.
    // For example, reported 100, filled 64 and room 64 shows 64 entries.
    int n = std::min(std::min(l.NumReported, l.NumFilled), l.Room);
    for (int i = 0; i < n; i++)
      pCombo->addItem(QString::fromLocal8Bit(l.paInfo[i].acName), l.paInfo[i].LoaderIndex);
    // The popup is as wide as its longest entry plus a scroll bar and 4 px, while the closed box
    // stays capped at 150 px.
    int ListWidth =
        pCombo->view()->sizeHintForColumn(0) + pCombo->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    pCombo->view()->setMinimumWidth(ListWidth);
    _pTable->setCellWidget(b, _COL_LOADER, pCombo);
  }
  _pTable->resizeColumnsToContents();
  int Width = 0;
  for (int c = 0; c < _NUM_COLS; c++)
    Width += _pTable->columnWidth(c);
  _pTable->setMinimumWidth(Width);
  _pTable->setEnabled(true);
  _KeepMinimumSize();
}

// The dialog is never smaller than its content wants.
void NewProjectDialog::_KeepMinimumSize() {
  // The content is laid out first so that minimumSizeHint is current. The resize only grows the
  // dialog and never shrinks it.
  _pContent->adjustSize();
  setMinimumSize(_pContent->minimumSizeHint());
  resize(size().expandedTo(minimumSize()));
}

void NewProjectDialog::_SlotOnBtnSelDev() {
  MCUDB_DEVICE_LIST_PARAMS p{};
  // CurIndex lets the list mark the current device. The pending count covers this request as it
  // does the jobs.
  p.CurIndex = _Settings.DeviceIndex;
  p.pfDone = _CbDeviceListDone;
  _NumPending++;
  if (MCUDB_RequestDeviceList(&p, this) < 0) _NumPending--;
}

void NewProjectDialog::_SlotOnFinAsyncGetMCUDeviceList() {
  if (_JobReported()) return;
  int Pos = _pfChooseDevice(this, _DevList.paList, _DevList.NumEntries, _DevList.CurPos);
  // Any position outside the list is handled as a cancel.
  if (Pos < 0 || Pos >= _DevList.NumEntries) return; // cancelled: nothing changes
  QPushButton* pOK = _pButtons->button(QDialogButtonBox::Ok);
  pOK->setEnabled(true);
  pOK->setFocus();
  // The list position is not the device index, so the entry's Index is stored. The update that
  // follows rebuilds the banks for the new device.
  _Settings.DeviceIndex = _DevList.paList[Pos].Index;
  _PostUpdate();
}

void NewProjectDialog::_SlotOnComBoxTIF(int Index) {
  if (Index < 0) return;
  // Index -1 comes from clear(), and _Settings.TargetIF keeps its last value.
  _Settings.TargetIF = _pTIF->itemData(Index).toUInt();
}

void NewProjectDialog::_SlotOnComBoxTIFSpeed() {
  int Speed = _pSpeed->GetCurSpeedKHz();
  // A speed of zero or less leaves the previous speed in place.
  if (Speed > 0) _Settings.Speed = (uint32_t)Speed;
}

void NewProjectDialog::_SlotOnBtnOK() {
  _Settings.Endianness = _pEndian->currentData().toUInt();
  // Only rows below NEWPROJ_MAX_BANKS are stored. Each row sets or clears its own bit, so bits
  // carried over from the device defaults are overwritten.
  for (int r = 0; r < _pTable->rowCount() && r < NEWPROJ_MAX_BANKS; r++) {
    auto* pCheck = qobject_cast<QCheckBox*>(_pTable->cellWidget(r, _COL_CHECK));
    auto* pCombo = qobject_cast<QComboBox*>(_pTable->cellWidget(r, _COL_LOADER));
    if (pCheck && pCheck->isChecked()) {
      _Settings.EnabledBanks |= 1u << r;
    } else {
      _Settings.EnabledBanks &= ~(1u << r);
    }
    // An empty loader box stores loader 0.
    _Settings.aLoaderNo[r] = (pCombo && pCombo->currentIndex() >= 0) ? pCombo->currentData().toUInt() : 0;
  }
  char acPath[PROJECT_PATH_SIZE] = "";
  // Both jobs are posted with no requester, so they are not counted in _NumPending and never
  // report to the dialog. If posting "Create project" fails, the dialog stays open.
  if (APP_CreateJob(JOB_CREATE_PROJECT, "CreateProject", acPath, sizeof(acPath), nullptr, APP_StdCompletion) <
      0)
    return;
  NewProjectSettings Copy = _Settings;
  APP_CreateJob(JOB_INIT_PROJ_SETTINGS, "InitProjSettings", &Copy, sizeof(Copy), nullptr, APP_StdCompletion);
  accept();
}
