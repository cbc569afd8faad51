/*
 * JTAGWidget - the JTAG chain settings and the chain jobs.
 */
#include "gui/JTAGWidget.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/ProjSettingsCommon.h"
#include "sys/UTIL.h"
#include "ops/TARGET.h"

namespace {

// Column order of the device table. ChainDelegate, _FillTable, GetChain and FindDeviceWithoutIRLen
// all read cells by these indices, so reordering the header labels alone would mix up the columns.
enum { COL_NAME = 0, COL_ID = 1, COL_IRLEN = 2 };

// ID in hexadecimal, IR length as a number, name as text.
class ChainDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The ID column edits through a HexLineEdit. The IR length column uses a spin box limited to
  // 0..255, the same range as the simple-mode IRLen box. Any other column, which means the name,
  // gets the default editor; if that editor is a line edit, it is limited to 63 characters.
  QWidget* createEditor(QWidget* pParent, const QStyleOptionViewItem& Option,
                        const QModelIndex& Index) const override {
    if (Index.column() == COL_ID) return new HexLineEdit(pParent);
    if (Index.column() == COL_IRLEN) {
      auto* p = new QSpinBox(pParent);
      p->setRange(0, 255);
      return p;
    }
    auto* p = QStyledItemDelegate::createEditor(pParent, Option, Index);
    if (auto* pEdit = qobject_cast<QLineEdit*>(p)) pEdit->setMaxLength(63);
    return p;
  }
  void setEditorData(QWidget* pEditor, const QModelIndex& Index) const override {
    if (auto* p = qobject_cast<HexLineEdit*>(pEditor)) {
      p->setText(Index.data().toString());
      return;
    }
    QStyledItemDelegate::setEditorData(pEditor, Index);
  }
  // A hex ID is written back as "0x" and eight upper-case digits, whatever the user typed: a value
  // of 31 becomes "0x0000001F". This is the same form that _FillTable and _SlotOnAddDevice write.
  void setModelData(QWidget* pEditor, QAbstractItemModel* pModel, const QModelIndex& Index) const override {
    if (auto* p = qobject_cast<HexLineEdit*>(pEditor)) {
      pModel->setData(Index, QString::asprintf("0x%.8X", p->Value()));
      return;
    }
    QStyledItemDelegate::setModelData(pEditor, pModel, Index);
  }
};

// Trims the text, drops one optional "0x" or "0X" prefix and reads the rest as base 16: " 0x1f"
// gives 31. QString::toUInt returns 0 on failure, so empty text, non-hex text or a value over 32
// bits gives 0.
uint32_t _ParseHex(const QString& s) {
  QString t = s.trimmed();
  if (t.startsWith("0x", Qt::CaseInsensitive)) t = t.mid(2);
  return t.toUInt(nullptr, 16);
}

} // namespace

JTAGWidget::JTAGWidget(QWidget* pParent) : QGroupBox("JTAG scan chain", pParent) {
  _pMode = new QButtonGroup(this);
  const char* const asMode[] = {"Auto &detection", "Simple confi&guration", "Detailed conf&iguration"};
  auto* pModes = new QHBoxLayout;
  // Each button's id is its mode (0 auto, 1 simple, 2 detailed). GetMode and SetMode rely on this,
  // and so does the MultipleTargets field.
  for (int i = 0; i < 3; i++) {
    auto* p = new QRadioButton(asMode[i]);
    _pMode->addButton(p, i);
    pModes->addWidget(p);
  }
  pModes->addStretch();
  _pTapNumber = new QSpinBox;
  _pTapNumber->setRange(0, PROJECT_MAX_JTAG_DEVICES);
  _pIRLen = new QSpinBox;
  _pIRLen->setRange(0, 255);
  auto* pSimple = new QHBoxLayout;
  auto* pTapLabel = new QLabel("&Position:");
  pTapLabel->setBuddy(_pTapNumber);
  auto* pIRLabel = new QLabel("IR&Len:");
  pIRLabel->setBuddy(_pIRLen);
  pSimple->addWidget(pTapLabel);
  pSimple->addWidget(_pTapNumber);
  pSimple->addSpacing(16);
  pSimple->addWidget(pIRLabel);
  pSimple->addWidget(_pIRLen);
  pSimple->addStretch();
  _pTable = new QTableWidget(0, 3);
  _pTable->setHorizontalHeaderLabels({"Name", "ID", "IRLen"});
  _pTable->setItemDelegate(new ChainDelegate(_pTable));
  _pTable->setTabKeyNavigation(false);
  _pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  _pTable->setSelectionMode(QAbstractItemView::SingleSelection);
  _pTable->horizontalHeader()->setStretchLastSection(true);
  _pTable->setColumnWidth(COL_NAME, 180);
  _pTable->setColumnWidth(COL_ID, 110);
  _pTable->setMinimumHeight(110);
  _pAdd = new QPushButton("Add de&vice");
  _pRemove = new QPushButton("&Remove device");
  _pDetect = new QPushButton("De&tect");
  _pVerify = new QPushButton("Veri&fy");
  // Buttons in a dialog are auto-default by default; turning that off keeps Enter from pressing a
  // device or chain button.
  for (QPushButton* p : {_pAdd, _pRemove, _pDetect, _pVerify})
    p->setAutoDefault(false);
  auto* pButtons = new QHBoxLayout;
  pButtons->addWidget(_pAdd);
  pButtons->addWidget(_pRemove);
  pButtons->addStretch();
  pButtons->addWidget(_pDetect);
  pButtons->addWidget(_pVerify);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pModes);
  pLayout->addLayout(pSimple);
  pLayout->addWidget(_pTable);
  pLayout->addLayout(pButtons);
  connect(_pMode, &QButtonGroup::idClicked, this, &JTAGWidget::_SlotOnModeChanged);
  connect(_pAdd, &QPushButton::clicked, this, &JTAGWidget::_SlotOnAddDevice);
  connect(_pRemove, &QPushButton::clicked, this, &JTAGWidget::_SlotOnRemoveDevice);
  connect(_pDetect, &QPushButton::clicked, this, &JTAGWidget::_SlotOnDetect);
  connect(_pVerify, &QPushButton::clicked, this, &JTAGWidget::_SlotOnVerify);
  // The default connection runs the slot on the widget's thread. If the signal is emitted from
  // another thread, Qt queues it, so the finish slots can touch the widgets.
  connect(this, &JTAGWidget::_SignalFinAsyncDetectJTAGChain, this,
          &JTAGWidget::_SlotOnFinAsyncDetectJTAGChain);
  connect(this, &JTAGWidget::_SignalFinAsyncVerifyJTAGChain, this,
          &JTAGWidget::_SlotOnFinAsyncVerifyJTAGChain);
  // Sets the enabled state of the controls to match auto detection before any chain is loaded.
  SetMode(0);
}

int JTAGWidget::GetMode() const {
  // checkedId is -1 while no button is checked; that case is read as auto detection.
  return _pMode->checkedId() < 0 ? 0 : _pMode->checkedId();
}

void JTAGWidget::SetMode(int Mode) {
  // An out-of-range value such as 7 falls back to auto detection.
  if (Mode < 0 || Mode > 2) Mode = 0;
  _pMode->button(Mode)->setChecked(true);
  // setChecked does not emit idClicked, so the enabled states are updated here directly.
  _SlotOnModeChanged();
}

// Mode 0 disables everything listed here, mode 1 enables position and IR length, and mode 2
// enables position, the table and its buttons. Detect is not governed by the mode, so it stays
// usable in every mode.
void JTAGWidget::_SlotOnModeChanged() {
  int Mode = GetMode();
  _pTapNumber->setEnabled(Mode != 0);
  _pIRLen->setEnabled(Mode == 1);
  for (QWidget* p : std::initializer_list<QWidget*>{_pTable, _pAdd, _pRemove, _pVerify})
    p->setEnabled(Mode == 2);
}

void JTAGWidget::_FillTable(const PROJECT_TIF& Tif) {
  // A record that claims more devices than PROJECT_MAX_JTAG_DEVICES shows only that many rows.
  uint32_t n = Tif.NumDevices > (uint32_t)PROJECT_MAX_JTAG_DEVICES ? (uint32_t)PROJECT_MAX_JTAG_DEVICES
                                                                   : Tif.NumDevices;
  _pTable->setRowCount((int)n);
  for (uint32_t i = 0; i < n; i++) {
    const PROJECT_JTAG_DEVICE& d = Tif.aDevice[i];
    _pTable->setItem((int)i, COL_NAME, new QTableWidgetItem(QString::fromLocal8Bit(d.acName)));
    _pTable->setItem((int)i, COL_ID, new QTableWidgetItem(QString::asprintf("0x%.8X", d.ID)));
    _pTable->setItem((int)i, COL_IRLEN, new QTableWidgetItem(QString::number(d.IRLen)));
  }
  _NumberRows();
}

void JTAGWidget::SetChain(const PROJECT_TIF& Tif) {
  _pTapNumber->setValue((int)Tif.TAP_Number);
  _pIRLen->setValue((int)Tif.IRLen);
  _FillTable(Tif);
  // The mode is applied last, after the values and rows are filled. SetMode also clamps an
  // out-of-range MultipleTargets to 0.
  SetMode((int)Tif.MultipleTargets);
}

void JTAGWidget::GetChain(PROJECT_TIF* pTif) const {
  pTif->MultipleTargets = (uint32_t)GetMode();
  pTif->TAP_Number = (uint32_t)_pTapNumber->value();
  pTif->IRLen = (uint32_t)_pIRLen->value();
  int n = _pTable->rowCount();
  pTif->NumDevices = (uint32_t)n;
  // Every slot up to the maximum is reset, so devices left over from a longer earlier chain do not
  // survive. Rows beyond the table's row count stay default-constructed, and NumDevices equals the
  // row count.
  for (int i = 0; i < PROJECT_MAX_JTAG_DEVICES; i++) {
    PROJECT_JTAG_DEVICE& d = pTif->aDevice[i];
    d = PROJECT_JTAG_DEVICE{};
    if (i >= n) continue;
    // A cell without an item reads as empty text, which gives an empty name, ID 0 and IR length 0.
    auto Text = [&](int c) { return _pTable->item(i, c) ? _pTable->item(i, c)->text() : QString(); };
    UTIL_strcpy(d.acName, Text(COL_NAME).toLocal8Bit().constData(), sizeof(d.acName));
    d.ID = _ParseHex(Text(COL_ID));
    d.IRLen = Text(COL_IRLEN).toUInt();
  }
}

int JTAGWidget::FindDeviceWithoutIRLen() const {
  // Only detailed mode uses the table. A row whose IR length cell is missing, 0 or not a number
  // counts as lacking a length.
  if (GetMode() != 2) return -1;
  for (int i = 0; i < _pTable->rowCount(); i++) {
    QTableWidgetItem* p = _pTable->item(i, COL_IRLEN);
    if (p == nullptr || p->text().toUInt() == 0) return i;
  }
  return -1;
}

void JTAGWidget::SelectDevice(int Row) {
  _pTable->selectRow(Row);
  // Puts the current cell on the IR length so the user can type it straight away.
  _pTable->setCurrentCell(Row, COL_IRLEN);
  _pTable->setFocus();
}

void JTAGWidget::_SlotOnAddDevice() {
  int n = _pTable->rowCount();
  // The table never grows past the record's device array. Both this check and the clamp in
  // _FillTable keep GetChain's row count in range.
  if (n >= PROJECT_MAX_JTAG_DEVICES) return;
  _pTable->setRowCount(n + 1);
  _pTable->setItem(n, COL_NAME, new QTableWidgetItem(""));
  _pTable->setItem(n, COL_ID, new QTableWidgetItem("0x00000000"));
  // A new row starts with IR length 0, so FindDeviceWithoutIRLen reports it until it is edited.
  _pTable->setItem(n, COL_IRLEN, new QTableWidgetItem("0"));
  _NumberRows();
  SelectDevice(n);
}

void JTAGWidget::_SlotOnRemoveDevice() {
  int r = _pTable->currentRow();
  // currentRow is -1 when no row is current; the removal is skipped, but the rows are still
  // renumbered.
  if (r >= 0) _pTable->removeRow(r);
  _NumberRows();
}

// Devices count from 0 in scan order, as the position does.
void JTAGWidget::_NumberRows() {
  // A removed row takes its header label with it, so the labels are rebuilt from 0 after every
  // change to the row count.
  QStringList as;
  for (int i = 0; i < _pTable->rowCount(); i++)
    as.append(QString::number(i));
  _pTable->setVerticalHeaderLabels(as);
}

void JTAGWidget::_PostChainJob(uint32_t JobId, bool Detect) {
  auto pTif = std::make_shared<PROJECT_TIF>();
  // Device stays -1 when no context function is set. The context function fills the interface
  // fields first, and GetChain then writes only the chain fields over them.
  TARGET_CHAIN_PARAMS Params{-1, pTif.get()};
  if (pfGetContext) pfGetContext(pTif.get(), &Params.Device);
  GetChain(pTif.get());
  // Both chain buttons stay off until the matching finish slot runs.
  _pDetect->setEnabled(false);
  _pVerify->setEnabled(false);
  PROJSETTINGS_PostJob<TARGET_CHAIN_PARAMS>(
      JobId, Detect ? "DetectJTAGChain" : "VerifyJTAGChain", Params, this,
      [this, pTif, Detect](int Result, const TARGET_CHAIN_PARAMS&) {
        if (Detect) {
          // For Detect, the record handed to the job is kept so the finish slot can read the
          // detected chain. The lambda's copy of the shared pointer keeps the record alive until
          // then.
          _pDetected = pTif;
          Q_EMIT _SignalFinAsyncDetectJTAGChain(Result);
        } else {
          Q_EMIT _SignalFinAsyncVerifyJTAGChain(Result);
        }
      },
      pTif);
}

void JTAGWidget::_SlotOnDetect() {
  _PostChainJob(JOB_DETECT_JTAG_CHAIN, true);
}
void JTAGWidget::_SlotOnVerify() {
  _PostChainJob(JOB_VERIFY_JTAG_CHAIN, false);
}

void JTAGWidget::_SlotOnFinAsyncDetectJTAGChain(int Result) {
  _pDetect->setEnabled(true);
  // A successful detection with a record replaces the table and switches to detailed mode.
  // Anything else restores the enabled states of the current mode, which also re-enables Verify in
  // mode 2.
  if (Result == 0 && _pDetected) {
    _FillTable(*_pDetected);
    SetMode(2);
  } else {
    _SlotOnModeChanged();
  }
  // Drops the record so the next job starts without a stale result.
  _pDetected.reset();
}

// The verify result itself is not shown here. Only the buttons come back, Verify through the mode
// rule.
void JTAGWidget::_SlotOnFinAsyncVerifyJTAGChain(int) {
  _pDetect->setEnabled(true);
  _SlotOnModeChanged();
}
