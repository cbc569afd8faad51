/*
 * FlashBankWidget - one flash bank of the project settings and its sector selection.
 */
#include "gui/FlashBankWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "core/APP_Log.h"
#include "gui/DeviceSelection.h"
#include "gui/ProjSettingsCommon.h"
#include "mcudb/MCUDB_Layout.h"
#include "project/PROJINFO.h"
#include "sys/UTIL.h"

namespace {
// The most loader entries the loader list job may fill.
enum { MAX_LOADERS = 32 };
// The organisation combo boxes map their index to these values: index 0, 1, 2 give 8, 16, 32 bits
// and 1, 2, 4 chips.
const int _aOrgBits[] = {8, 16, 32};
const int _aOrgChips[] = {1, 2, 4};
} // namespace

/*********************************************************************
 * SectorTblModel
 */
void SectorTblModel::SetSectors(std::vector<std::pair<uint32_t, uint32_t>> aRange, PROJECT_BANK* pBank) {
  beginResetModel();
  _aRange = std::move(aRange);
  // The model reads and writes the sector selection straight in this bank; null disables both.
  _pBank = pBank;
  endResetModel();
}

int SectorTblModel::rowCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : (int)_aRange.size();
}
int SectorTblModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : 1;
}

bool SectorTblModel::IsSelected(int Row) const {
  if (_pBank == nullptr || Row < 0 || Row >= PROJECT_MAX_SECTORS) return false;
  // In bit set mode each sector has one bit: sector 10 is bit 2 of byte 1.
  if (_pBank->BankSelMode == 1) return (_pBank->abSectorSel[Row / 8] >> (Row % 8)) & 1;
  // Otherwise the selection is the range from StartSector to EndSector, both included.
  return (uint32_t)Row >= _pBank->StartSector && (uint32_t)Row <= _pBank->EndSector;
}

QVariant SectorTblModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= (int)_aRange.size()) return QVariant();
  if (Role == Qt::DisplayRole) {
    const auto& r = _aRange[(size_t)Index.row()];
    // Start and end address of the sector, both included, as 8-digit hex.
    return QString::asprintf("0x%.8X - 0x%.8X", r.first, r.second);
  }
  if (Role == Qt::CheckStateRole) return IsSelected(Index.row()) ? Qt::Checked : Qt::Unchecked;
  return QVariant();
}

Qt::ItemFlags SectorTblModel::flags(const QModelIndex& Index) const {
  // Rows can be checked but not edited.
  return Index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
                         : Qt::NoItemFlags;
}

QVariant SectorTblModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Role != Qt::DisplayRole) return QVariant();
  if (Orientation == Qt::Horizontal) return QString("Sector");
  // The vertical header shows the sector number.
  return QString::number(Section);
}

// A range selection becomes the bit set it stands for before the first single change.
void SectorTblModel::_ToBitSet() {
  if (_pBank->BankSelMode == 1) return;
  for (int i = 0; i < PROJECT_MAX_SECTORS; i++) {
    // Set where the sector is inside the range and the list; every other bit is cleared. Example:
    // StartSector 2, EndSector 4 and 10 sectors set bits 2, 3 and 4.
    bool On =
        (uint32_t)i >= _pBank->StartSector && (uint32_t)i <= _pBank->EndSector && i < (int)_aRange.size();
    if (On)
      _pBank->abSectorSel[i / 8] |= (uint8_t)(1u << (i % 8));
    else
      _pBank->abSectorSel[i / 8] &= (uint8_t) ~(1u << (i % 8));
  }
  // From here on the bit set rules, and StartSector/EndSector are no longer read.
  _pBank->BankSelMode = 1;
}

void SectorTblModel::_Set(int Row, bool On) {
  if (On)
    _pBank->abSectorSel[Row / 8] |= (uint8_t)(1u << (Row % 8));
  else
    _pBank->abSectorSel[Row / 8] &= (uint8_t) ~(1u << (Row % 8));
}

bool SectorTblModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  if (Role != Qt::CheckStateRole || _pBank == nullptr || !Index.isValid() ||
      Index.row() >= (int)_aRange.size())
    return false;
  // Converted before the single change, so the change is made on top of the same selection that
  // was shown.
  _ToBitSet();
  // Only Qt::Checked turns the bit on; any other check state clears it.
  _Set(Index.row(), Value.toInt() == Qt::Checked);
  Q_EMIT dataChanged(Index, Index, {Qt::CheckStateRole});
  // The widget posts a new range summary on this signal.
  Q_EMIT _SignalSelectionChanged();
  return true;
}

void SectorTblModel::SetAll(int How) {
  if (_pBank == nullptr || _aRange.empty()) return;
  _ToBitSet();
  for (int i = 0; i < (int)_aRange.size(); i++)
    _Set(i, How < 0 ? !IsSelected(i) : How == 1);
  Q_EMIT dataChanged(index(0, 0), index((int)_aRange.size() - 1, 0), {Qt::CheckStateRole});
  Q_EMIT _SignalSelectionChanged();
}

/*********************************************************************
 * FlashBankWidget
 */
FlashBankWidget::FlashBankWidget(QWidget* pParent) : QWidget(pParent) {
  _pSettings = new QGroupBox("Flash bank settings");
  _pKind = new QLabel;
  _pBaseAddr = new HexLineEdit;
  _pOrgBits = new QComboBox;
  // The item order must match _aOrgBits and _aOrgChips.
  _pOrgBits->addItems({"8 Bits", "16 Bits", "32 Bits"});
  _pOrgChips = new QComboBox;
  _pOrgChips->addItems({"1 Chip", "2 Chips", "4 Chips"});
  _pLoader = new QComboBox;
  _pLoader->setMinimumContentsLength(24);
  _pDisabled = new QCheckBox("Disable flash &bank");
  _pAutoDetect = new QCheckBox("&Automatically detect flash memory");
  _pSelectDevice = new QPushButton("Select flash &device");
  // Not auto-default, so Enter in the settings dialog does not press this button.
  _pSelectDevice->setAutoDefault(false);
  auto* pGrid = new QGridLayout(_pSettings);
  pGrid->addWidget(_pKind, 0, 0, 1, 4);
  auto Label = [](const char* s, QWidget* pBuddy) {
    auto* p = new QLabel(s);
    p->setBuddy(pBuddy);
    return p;
  };
  pGrid->addWidget(Label("Base &Address", _pBaseAddr), 1, 0);
  pGrid->addWidget(_pBaseAddr, 1, 1);
  pGrid->addWidget(Label("&Organization", _pOrgBits), 1, 2);
  auto* pOrg = new QHBoxLayout;
  pOrg->addWidget(_pOrgBits);
  pOrg->addWidget(_pOrgChips);
  pGrid->addLayout(pOrg, 1, 3);
  pGrid->addWidget(Label("&Loader", _pLoader), 2, 0);
  pGrid->addWidget(_pLoader, 2, 1, 1, 2);
  pGrid->addWidget(_pDisabled, 2, 3);
  pGrid->addWidget(_pAutoDetect, 3, 0, 1, 2);
  pGrid->addWidget(_pSelectDevice, 3, 3);
  pGrid->setColumnStretch(1, 1);
  pGrid->setColumnStretch(3, 1);

  _pDeviceInfo = new QGroupBox("Flash device info");
  auto* pInfo = new QGridLayout(_pDeviceInfo);
  const char* const asInfo[] = {"Manufacturer", "Device", "Size", "Sectors", "Sectorization", "Buswidth"};
  for (int i = 0; i < 6; i++) {
    _apInfo[i] = new QLabel("-");
    _apInfo[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Six info labels in two column pairs of three rows: i = 4 goes to row 1, label in column 2
    // and value in column 3.
    pInfo->addWidget(new QLabel(QString(asInfo[i]) + ":"), i % 3, (i / 3) * 2);
    pInfo->addWidget(_apInfo[i], i % 3, (i / 3) * 2 + 1);
  }
  pInfo->setColumnStretch(1, 1);
  pInfo->setColumnStretch(3, 1);
  _pCheckManuId = new QCheckBox("Check &manufacturer flash Id");
  _pCheckProductId = new QCheckBox("Check &product flash Id");
  pInfo->addWidget(_pCheckManuId, 3, 0, 1, 2);
  pInfo->addWidget(_pCheckProductId, 3, 2, 1, 2);

  _pSelection = new QGroupBox("Sector selection");
  _pSectors = new SectorTblModel(this);
  _pSectorView = new QTableView;
  _pSectorView->setModel(_pSectors);
  _pSectorView->setTabKeyNavigation(false);
  _pSectorView->horizontalHeader()->setStretchLastSection(true);
  _pSectorView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _pSectorView->setMinimumWidth(250);
  _pSummary = new QLabel;
  _pSummary->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  _pSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _pSummary->setWordWrap(true);
  auto* pAll = new QPushButton("A&ll");
  auto* pNone = new QPushButton("&None");
  auto* pInvert = new QPushButton("&Invert");
  auto* pSelButtons = new QHBoxLayout;
  for (QPushButton* p : {pAll, pNone, pInvert}) {
    p->setAutoDefault(false);
    pSelButtons->addWidget(p);
  }
  pSelButtons->addStretch();
  auto* pSumBox = new QVBoxLayout;
  pSumBox->addWidget(new QLabel("Sector selection summary:"));
  pSumBox->addWidget(_pSummary, 1);
  auto* pSel = new QGridLayout(_pSelection);
  pSel->addWidget(_pSectorView, 0, 0);
  pSel->addLayout(pSumBox, 0, 1);
  pSel->addLayout(pSelButtons, 1, 0, 1, 2);
  pSel->setColumnStretch(0, 1);
  pSel->setColumnStretch(1, 1);

  auto* pLayout = new QVBoxLayout(this);
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->addWidget(_pSettings);
  pLayout->addWidget(_pDeviceInfo);
  pLayout->addWidget(_pSelection, 1);

  connect(pAll, &QPushButton::clicked, this, [this] { _pSectors->SetAll(1); });
  connect(pNone, &QPushButton::clicked, this, [this] { _pSectors->SetAll(0); });
  connect(pInvert, &QPushButton::clicked, this, [this] { _pSectors->SetAll(-1); });
  // A changed sector selection posts only the range summary, not a full bank info.
  connect(_pSectors, &SectorTblModel::_SignalSelectionChanged, this, [this] { _PostBankInfo(false); });
  connect(_pBaseAddr, &QLineEdit::editingFinished, this, &FlashBankWidget::_SlotOnControlChanged);
  for (QComboBox* p : {_pOrgBits, _pOrgChips, _pLoader})
    connect(p, &QComboBox::activated, this, &FlashBankWidget::_SlotOnControlChanged);
  for (QCheckBox* p : {_pDisabled, _pAutoDetect, _pCheckManuId, _pCheckProductId})
    connect(p, &QCheckBox::clicked, this, &FlashBankWidget::_SlotOnControlChanged);
  connect(_pSelectDevice, &QPushButton::clicked, this, &FlashBankWidget::_SlotOnSelectDevice);
  // The job callbacks emit these signals; if they run on another thread, Qt's automatic connection
  // queues the slots to this widget's thread.
  connect(this, &FlashBankWidget::_SignalFLASHBANK_FinAsyncGetBankInfo, this,
          &FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetBankInfo);
  connect(this, &FlashBankWidget::_SignalFLASHBANK_FinAsyncGetLoaderInfo, this,
          &FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetLoaderInfo);
  connect(this, &FlashBankWidget::_SignalFLASHBANK_FinAsyncGetBankRangeSummary, this,
          &FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetBankRangeSummary);
  connect(this, &FlashBankWidget::_SignalFLASHBANK_FinASyncSelectDevice, this,
          &FlashBankWidget::_SlotFLASHBANK_OnFinASyncSelectDevice);
  setTabOrder(_pBaseAddr, _pOrgBits);
  setTabOrder(_pOrgBits, _pOrgChips);
  setTabOrder(_pOrgChips, _pLoader);
  setTabOrder(_pLoader, _pDisabled);
  setTabOrder(_pDisabled, _pAutoDetect);
  setTabOrder(_pAutoDetect, _pSelectDevice);
}

std::shared_ptr<BANK_LIST> FlashBankWidget::_MakeList() const {
  // A fresh bank list built from the project flash settings and the CPU device, shared so it can
  // be handed to a job with the callback.
  auto p = std::make_shared<BANK_LIST>();
  PROJINFO_ToBankList(*_pFlash, _CpuDevice, p.get());
  return p;
}

void FlashBankWidget::SetBank(PROJECT_FLASH* pFlash, int Bank, int CpuDevice) {
  _pFlash = pFlash;
  _Bank_ = Bank;
  _CpuDevice = CpuDevice;
  // A new generation makes the callbacks of jobs posted for the previous bank drop their results.
  _Generation++;
  _pInfo.reset();
  _aLoader.clear();
  _NumLoaders = 0;
  // The sector model gets no bank, so it cannot touch the previous bank until the new layout
  // arrives.
  _pSectors->SetSectors({}, nullptr);
  _pSummary->clear();
  _FillControls();
  _PostBankInfo(true);
  // Loader lists are asked for only for an internal bank.
  if (_Bank()->IsInternal) _PostLoaderInfo();
}

void FlashBankWidget::_FillControls() {
  const PROJECT_BANK& b = *_Bank();
  // Guards _SlotOnControlChanged while the controls are being set.
  _Filling = true;
  bool Internal = b.IsInternal;
  // One loader or none counts as a static sector layout; until the loader list arrives _NumLoaders
  // is 0.
  bool Static = _NumLoaders <= 1;
  _pKind->setText(Internal ? QString::asprintf("Internal flash bank %d (%s sector layout)", _Bank_,
                                               Static ? "Static" : "Dynamic")
                           : QString::asprintf("External flash bank %d", _Bank_));
  _pBaseAddr->SetValue(b.BaseAddr);
  // A value not in the tables falls back to 16 bits and 1 chip; OrgNumBits 32 gives index 2.
  int iBits = 1, iChips = 0;
  for (int i = 0; i < 3; i++) {
    if (_aOrgBits[i] == b.OrgNumBits) iBits = i;
    if (_aOrgChips[i] == b.OrgNumChips) iChips = i;
  }
  _pOrgBits->setCurrentIndex(iBits);
  _pOrgChips->setCurrentIndex(iChips);
  _pLoader->clear();
  _pLoader->addItem(PROJECT_DEFAULT_LOADER);
  for (const MCUDB_LOADER_ENTRY& e : _aLoader)
    _pLoader->addItem(QString::fromLocal8Bit(e.acName));
  // The bank's loader is matched case-insensitively; a name not in the list is appended so the
  // setting stays shown and selected.
  int iLoader = _pLoader->findText(QString::fromLocal8Bit(b.acLoaderName), Qt::MatchFixedString);
  if (iLoader < 0) {
    _pLoader->addItem(QString::fromLocal8Bit(b.acLoaderName));
    iLoader = _pLoader->count() - 1;
  }
  _pLoader->setCurrentIndex(iLoader);
  _pDisabled->setChecked(b.Disabled != 0);
  _pAutoDetect->setChecked(b.AutoDetect != 0);
  // CheckId bit 0 checks the manufacturer Id, bit 1 the product Id.
  _pCheckManuId->setChecked(b.CheckId & 1);
  _pCheckProductId->setChecked(b.CheckId & 2);
  for (QWidget* p : std::initializer_list<QWidget*>{_pOrgBits, _pOrgChips, _pAutoDetect})
    p->setEnabled(!Internal);
  _pLoader->setEnabled(Internal);
  // A device can be chosen only for an external bank that does not detect its flash itself.
  _pSelectDevice->setEnabled(!Internal && !b.AutoDetect);
  _pAutoDetect->setVisible(!Internal);
  _pSelectDevice->setVisible(!Internal);
  _pDeviceInfo->setVisible(!Internal);
  _Filling = false;
}

void FlashBankWidget::_SlotOnControlChanged() {
  // Nothing is written while the controls are being filled or before a bank is set.
  if (_Filling || _pFlash == nullptr) return;
  PROJECT_BANK& b = *_Bank();
  bool Relayout = false;
  auto Set = [&Relayout](auto& Field, auto Value) {
    // The value is cast to the field's type before the compare, and any difference asks for a full
    // bank info. Example: an unchanged base address leaves Relayout false.
    if (Field != (std::remove_reference_t<decltype(Field)>)Value) Relayout = true;
    Field = (std::remove_reference_t<decltype(Field)>)Value;
  };
  Set(b.BaseAddr, _pBaseAddr->Value());
  // The field's value is written back, so the editor shows what was stored.
  _pBaseAddr->SetValue(b.BaseAddr);
  if (!b.IsInternal) {
    Set(b.OrgNumBits, _aOrgBits[_pOrgBits->currentIndex()]);
    Set(b.OrgNumChips, _aOrgChips[_pOrgChips->currentIndex()]);
    Set(b.AutoDetect, _pAutoDetect->isChecked() ? 1 : 0);
    // An external bank has a layout only when it does not auto-detect and a device is chosen.
    b.HasLayout = b.AutoDetect ? 0 : (b.Device >= 0);
  }
  QByteArray Loader = _pLoader->currentText().toLocal8Bit();
  // The loader name is compared case-insensitively and copied within the field's size; a different
  // loader needs a full bank info.
  if (UTIL_stricmp(Loader.constData(), b.acLoaderName) != 0) {
    UTIL_strcpy(b.acLoaderName, Loader.constData(), sizeof(b.acLoaderName));
    Relayout = true;
  }
  // Disabled and CheckId are stored without asking for a full bank info.
  b.Disabled = _pDisabled->isChecked() ? 1 : 0;
  b.CheckId = (uint8_t)((_pCheckManuId->isChecked() ? 1 : 0) | (_pCheckProductId->isChecked() ? 2 : 0));
  _pSelectDevice->setEnabled(!b.IsInternal && !b.AutoDetect);
  Q_EMIT _SignalBankChanged();
  // A full bank info after a layout change, else only the range summary.
  _PostBankInfo(Relayout);
}

void FlashBankWidget::_PostBankInfo(bool Full) {
  if (_pFlash == nullptr) return;
  auto pList = _MakeList();
  auto pParams = std::make_unique<BANK_INFO_PARAMS>();
  pParams->pList = pList.get();
  pParams->Bank = _Bank_;
  // _NumPending counts posted jobs; the callback takes one off, and so does a failed post.
  _NumPending++;
  int Gen = _Generation;
  int r = PROJSETTINGS_PostJob<BANK_INFO_PARAMS>(
      Full ? JOB_GET_FLASH_BANK_INFO : JOB_GET_FLASH_BANK_RANGE, Full ? "BankInfo" : "BankRange", *pParams,
      this,
      [this, Gen, Full](int Result, const BANK_INFO_PARAMS& Out) {
        _NumPending--;
        // A callback from an earlier bank only drops its count.
        if (Gen != _Generation) return;
        // Only a full bank info replaces the saved info that the sector list is built from.
        if (Full) _pInfo = std::make_unique<BANK_INFO_PARAMS>(Out);
        // Windows line breaks become "\n" for the label.
        _sSummary = QString::fromLocal8Bit(Out.acSummary).replace("\r\n", "\n");
        if (Full)
          Q_EMIT _SignalFLASHBANK_FinAsyncGetBankInfo(Result);
        else
          Q_EMIT _SignalFLASHBANK_FinAsyncGetBankRangeSummary(Result);
      },
      pList);
  // A negative result from posting takes back the count added above.
  if (r < 0) _NumPending--;
}

void FlashBankWidget::_PostLoaderInfo() {
  // The lambda holds a copy of this shared buffer, which keeps it alive until the callback is
  // gone.
  auto paEntry = std::shared_ptr<MCUDB_LOADER_ENTRY[]>(new MCUDB_LOADER_ENTRY[MAX_LOADERS]);
  MCUDB_LOADER_LIST_PARAMS Params{};
  Params.DeviceIndex = _CpuDevice;
  Params.Bank = _Bank_;
  Params.MaxEntries = MAX_LOADERS;
  Params.paEntry = paEntry.get();
  _NumPending++;
  int Gen = _Generation;
  int r = PROJSETTINGS_PostJob<MCUDB_LOADER_LIST_PARAMS>(
      JOB_GET_FLASH_LOADER_INFO, "LoaderInfo", Params, this,
      [this, Gen, paEntry](int Result, const MCUDB_LOADER_LIST_PARAMS& Out) {
        _NumPending--;
        if (Gen != _Generation) return;
        // Only the NumFilled entries the job wrote are kept.
        _aLoader.assign(paEntry.get(), paEntry.get() + Out.NumFilled);
        // The job's result is kept as the loader count, which picks "Static" or "Dynamic" in the
        // bank label.
        _NumLoaders = Result;
        Q_EMIT _SignalFLASHBANK_FinAsyncGetLoaderInfo(Result);
      },
      paEntry);
  if (r < 0) _NumPending--;
}

void FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetLoaderInfo(int) {
  // Filled again so the loader box lists the new loaders and the label shows the layout kind.
  _FillControls();
}

void FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetBankRangeSummary(int) {
  // A range job only refreshes the summary text.
  _pSummary->setText(_sSummary);
}

void FlashBankWidget::_SlotFLASHBANK_OnFinAsyncGetBankInfo(int Result) {
  _pSummary->setText(_sSummary);
  PROJECT_BANK* pBank = _Bank();
  std::vector<std::pair<uint32_t, uint32_t>> aRange;
  // Sectors are listed only after a successful full info for a bank with a known layout that does
  // not auto-detect; otherwise the list is empty.
  if (Result == 0 && _pInfo && pBank->HasLayout && !pBank->AutoDetect) {
    bool Internal = pBank->IsInternal;
    const SectorRegion* paRegion = Internal ? _pInfo->aRegion : _pInfo->FlashDevice.aRegion;
    // Internal banks use the info's own regions once; external ones the device's regions for
    // OrgNumChips chips.
    int m = Internal ? 1 : pBank->OrgNumChips;
    int n = _pInfo->NumSectors;
    // Capped so each sector has a bit in the bank's selection.
    if (n > PROJECT_MAX_SECTORS) n = PROJECT_MAX_SECTORS;
    for (int i = 0; i < n; i++) {
      uint32_t Addr = 0, Size = 0;
      // The list stops at the first sector whose address cannot be found.
      if (MCUDB_LAYOUT_GetSector(paRegion, m, pBank->BaseAddr, (uint32_t)i, &Addr, &Size) < 0) break;
      // Inclusive end: address 0x08000000 and size 0x4000 give 0x08000000 - 0x08003FFF.
      aRange.emplace_back(Addr, Addr + Size - 1);
    }
  }
  _pSectors->SetSectors(std::move(aRange), pBank);
  if (_pInfo && !pBank->IsInternal) {
    const FLASH_DEVICE& d = _pInfo->FlashDevice;
    // A device counts as known only with an index of 0 or more and a name; otherwise every info
    // label shows "-".
    bool Known = pBank->Device >= 0 && d.sName != nullptr;
    char acSize[32] = "-";
    if (Known) APP_FormatSize(acSize, sizeof(acSize), (uint32_t)MCUDB_LAYOUT_GetSize(d.aRegion, 1, false));
    QString asText[6] = {Known ? QString(d.sManu) : "-",
                         Known ? QString(d.sName) : "-",
                         acSize,
                         Known ? QString::number(MCUDB_LAYOUT_GetNumSectors(d.aRegion)) : "-",
                         Known ? QString::fromLocal8Bit(_pInfo->acLayout).trimmed() : "-",
                         Known ? QString("%1 Bits").arg(d.BusWidth) : "-"};
    for (int i = 0; i < 6; i++)
      _apInfo[i]->setText(asText[i]);
  }
}

void FlashBankWidget::_SlotOnSelectDevice() {
  if (_pFlash == nullptr) return;
  FLASHDEV_LIST_PARAMS Params{};
  _NumPending++;
  PROJSETTINGS_PostJob<FLASHDEV_LIST_PARAMS>(
      JOB_GET_FLASH_DEVICE_LIST, "FlashDeviceList", Params, this,
      [this](int, const FLASHDEV_LIST_PARAMS& Out) {
        _NumPending--;
        // A null device list gives an empty dialog list.
        std::vector<FLASH_DEVICE> aList(Out.paList, Out.paList + (Out.paList ? Out.NumEntries : 0));
        FlashDeviceSelectionDialog Dlg(aList.data(), (int)aList.size(), _Bank()->Device, this);
        // Cancel, or OK with no row selected, leaves the bank unchanged.
        if (Dlg.exec() != QDialog::Accepted || Dlg.SelectedDevice() < 0) return;
        auto pList = _MakeList();
        // Points at this bank's entry but shares ownership of the whole list, so the list lives as
        // long as pInfo.
        auto pInfo = std::shared_ptr<BANK_INFO>(pList, &pList->aBank[_Bank_]);
        FLASHDEV_SELECT_PARAMS Sel{pInfo.get(), Dlg.SelectedDevice(), nullptr};
        _NumPending++;
        int Gen = _Generation;
        PROJSETTINGS_PostJob<FLASHDEV_SELECT_PARAMS>(
            JOB_SELECT_FLASH_DEVICE, "SelectFlashDevice", Sel, this,
            [this, Gen, pInfo](int Result, const FLASHDEV_SELECT_PARAMS&) {
              _NumPending--;
              if (Gen != _Generation) return;
              // Kept for the slot, which copies it into the bank.
              _pSelected = pInfo;
              Q_EMIT _SignalFLASHBANK_FinASyncSelectDevice(Result);
            },
            pInfo);
      });
}

void FlashBankWidget::_SlotFLASHBANK_OnFinASyncSelectDevice(int Result) {
  // Only a non-negative result is taken; the chosen device then rules over auto-detection and
  // gives the bank a layout.
  if (Result >= 0 && _pSelected) {
    PROJINFO_FromBankInfo(*_pSelected, _Bank());
    _Bank()->AutoDetect = 0;
    _Bank()->HasLayout = 1;
    _FillControls();
    // The new device's layout needs a full bank info to rebuild the sector list.
    _PostBankInfo(true);
    Q_EMIT _SignalBankChanged();
  }
  // Cleared in every case, so a later result cannot apply an old selection.
  _pSelected.reset();
}
