/*
 * DeviceSelection - the MCU and flash device selection dialogs.
 */
#include "gui/DeviceSelection.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "core/APP_Log.h"
#include "mcudb/MCUDB.h"
#include "mcudb/MCUDB_Layout.h"

/*********************************************************************
 * CDeviceDataModel
 */
CDeviceDataModel::CDeviceDataModel(const MCU_LIST_ENTRY* paList, int NumEntries, QObject* pParent)
    : QAbstractTableModel(pParent), _aEntry(paList, paList + (NumEntries > 0 ? NumEntries : 0)) {
  // NumEntries of 0 or less gives an empty model; core names are looked up once per entry, so
  // _asCore[i] belongs to _aEntry[i].
  for (const MCU_LIST_ENTRY& e : _aEntry) {
    char ac[64];
    MCUDB_GetCoreName(e.Core, ac, sizeof(ac));
    _asCore.append(ac);
  }
}

int CDeviceDataModel::rowCount(const QModelIndex& Parent) const {
  // A flat table: only the invisible root has rows.
  return Parent.isValid() ? 0 : (int)_aEntry.size();
}
int CDeviceDataModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : 5;
}

QVariant CDeviceDataModel::data(const QModelIndex& Index, int Role) const {
  // Only display text is given; other roles and rows past the end give an empty QVariant.
  if (Role != Qt::DisplayRole || !Index.isValid() || Index.row() >= (int)_aEntry.size()) return QVariant();
  const MCU_LIST_ENTRY& e = _aEntry[(size_t)Index.row()];
  switch (Index.column()) {
  case 0:
    return QString(e.acManu);
  case 1:
    return QString(e.acName);
  case 2:
    return _asCore[Index.row()];
  case 3:
    // NumCores shows "1" for every device.
    return QString("1");
  default:
    // Column 4, and any column past it, shows the flash size.
    return QString(e.acFlashSize);
  }
}

QVariant CDeviceDataModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  static const char* const as[] = {"Manufacturer", "Device", "Core", "NumCores", "Flash Size"};
  if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 && Section < 5)
    return QString(as[Section]);
  return QAbstractTableModel::headerData(Section, Orientation, Role);
}

int CDeviceDataModel::DatabaseIndex(int Row) const {
  // The database index stored in the entry, which the row itself need not equal; a row outside the
  // list gives -1.
  return Row >= 0 && Row < (int)_aEntry.size() ? _aEntry[(size_t)Row].Index : -1;
}

/*********************************************************************
 * DeviceSelectionBase
 */
DeviceSelectionBase::DeviceSelectionBase(const QString& sTitle, QAbstractItemModel* pModel, int CurRow,
                                         QWidget* pParent)
    : QDialog(pParent) {
  setWindowTitle(sTitle);
  _pSearch = new QLineEdit;
  _pSearch->setPlaceholderText("Type to filter the list");
  _pSearch->setClearButtonEnabled(true);
  auto* pLabel = new QLabel("&Search:");
  pLabel->setBuddy(_pSearch);
  _pFilter = new QSortFilterProxyModel(this);
  _pFilter->setSourceModel(pModel);
  _pFilter->setFilterCaseSensitivity(Qt::CaseInsensitive);
  // The proxy sits between model and view; the typed text is matched case-insensitively as a fixed
  // string in any column.
  _pFilter->setFilterKeyColumn(-1); // every column
  _pView = new QTableView;
  _pView->setModel(_pFilter);
  // Tab leaves the table instead of moving from cell to cell.
  _pView->setTabKeyNavigation(false);
  _pView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _pView->setSelectionMode(QAbstractItemView::SingleSelection);
  _pView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _pView->setSortingEnabled(true);
  // Column -1 shows the rows in the source order until a header is clicked.
  _pView->sortByColumn(-1, Qt::AscendingOrder);
  _pView->verticalHeader()->hide();
  _pView->horizontalHeader()->setStretchLastSection(true);
  _pView->setWordWrap(false);
  _pView->setColumnWidth(0, 130);
  _pView->setColumnWidth(1, 190);
  _pView->setColumnWidth(2, 110);
  _pView->setColumnWidth(3, 80);
  connect(_pSearch, &QLineEdit::textChanged, this, [this](const QString& s) {
    // If filtering leaves no row selected but some rows remain, the first is selected so OK always
    // has a row while the list is not empty.
    _pFilter->setFilterFixedString(s);
    if (!_pView->selectionModel()->hasSelection() && _pFilter->rowCount() > 0) _pView->selectRow(0);
  });
  // A double-click accepts the clicked row, which the click has already selected.
  connect(_pView, &QTableView::doubleClicked, this, &QDialog::accept);
  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* pTop = new QHBoxLayout;
  pTop->addWidget(pLabel);
  pTop->addWidget(_pSearch);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pTop);
  pLayout->addWidget(_pView);
  pLayout->addWidget(pButtons);
  resize(820, 480);
  // CurRow is a source row; out of range or filtered out, nothing is selected.
  SelectSourceRow(CurRow);
  // Focus in the search field, so typing filters at once.
  _pSearch->setFocus();
}

QAbstractItemModel* DeviceSelectionBase::SourceModel() const {
  return _pFilter->sourceModel();
}

int DeviceSelectionBase::SelectedSourceRow() const {
  QModelIndexList a = _pView->selectionModel()->selectedRows();
  if (a.isEmpty()) return -1;
  // The view selects proxy rows, so the single selected row is mapped back to the source row; -1
  // when nothing is selected.
  return _pFilter->mapToSource(a.first()).row();
}

void DeviceSelectionBase::SelectSourceRow(int Row) {
  QModelIndex i = _pFilter->mapFromSource(_pFilter->sourceModel()->index(Row, 0));
  if (!i.isValid()) return;
  _pView->selectRow(i.row());
  // The selected row is scrolled to the middle of the view.
  _pView->scrollTo(i, QAbstractItemView::PositionAtCenter);
}

/*********************************************************************
 * The two dialogs
 */
CDeviceSelectionDialog::CDeviceSelectionDialog(const MCU_LIST_ENTRY* paList, int NumEntries, int CurPos,
                                               QWidget* pParent)
    : DeviceSelectionBase("Target device", new CDeviceDataModel(paList, NumEntries), CurPos, pParent) {
  // The source model is the CDeviceDataModel made in the initializer list.
  _pModel = static_cast<CDeviceDataModel*>(SourceModel());
  // Made without parent, the model is given to the dialog so it is deleted with it.
  _pModel->setParent(this);
}

int CDeviceSelectionDialog::SelectedDevice() const {
  // The selected source row turns into the device's database index, -1 when none.
  return _pModel->DatabaseIndex(SelectedSourceRow());
}

namespace {
QStandardItemModel* _FlashModel(const FLASH_DEVICE* paList, int NumEntries) {
  // Five columns, one row per flash device, the same order as the header labels.
  auto* p = new QStandardItemModel(0, 5);
  p->setHorizontalHeaderLabels({"Manufacturer", "Device", "Size", "Sectors", "Buswidth"});
  for (int i = 0; i < NumEntries; i++) {
    const FLASH_DEVICE& d = paList[i];
    char acSize[32];
    // The device's size from its region list, formatted by APP_FormatSize into a 32-byte buffer.
    APP_FormatSize(acSize, sizeof(acSize), (uint32_t)MCUDB_LAYOUT_GetSize(d.aRegion, 1, false));
    QList<QStandardItem*> aRow;
    for (const QString& s :
         {QString(d.sManu ? d.sManu : ""), QString(d.sName ? d.sName : ""), QString(acSize),
          QString::number(MCUDB_LAYOUT_GetNumSectors(d.aRegion)), QString("%1 Bits").arg(d.BusWidth)})
      aRow.append(new QStandardItem(s));
    p->appendRow(aRow);
  }
  return p;
}
} // namespace

FlashDeviceSelectionDialog::FlashDeviceSelectionDialog(const FLASH_DEVICE* paList, int NumEntries,
                                                       int CurIndex, QWidget* pParent)
    : DeviceSelectionBase("Select flash device", _FlashModel(paList, NumEntries), CurIndex, pParent) {
  // The standard item model is made without parent, so the dialog takes it over.
  SourceModel()->setParent(this);
}
