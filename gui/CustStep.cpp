/*
 * CustStep - the init and exit step editors.
 */
#include "gui/CustStep.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstring>

#include "gui/ProjSettingsCommon.h"
#include "project/STEPS.h"
#include "sys/UTIL.h"
#include "ops/TARGET_Steps.h"

// Copy and Paste move a step as its raw bytes, so this check stops the build when PROJECT_STEP
// changes size instead of letting the clipboard format change with it; Paste rejects data of any
// other size.
static_assert(sizeof(PROJECT_STEP) == 268, "a step on the clipboard is 268 bytes");

// Column 0 is the row index counted from 0, so it has to be rebuilt whenever rows move. An action
// number outside the table shows "<invalid action>" and leaves both value columns empty. Columns 2
// and 3 pass parameter index 0 or 1 and the matching value to TARGET_FormatStepValue, which writes
// into the 64-byte buffer. Any column above 3 gives the comment.
QString CUSTSTEP_ColumnText(const PROJECT_STEP& Step, int Row, int Column) {
  const INIT_ACTION* pAction = STEPS_GetAction(Step.Action);
  char ac[64];
  switch (Column) {
  case 0:
    return QString::number(Row);
  case 1:
    return pAction ? QString(pAction->sName) : QString("<invalid action>");
  case 2:
  case 3:
    if (pAction == nullptr) return QString();
    TARGET_FormatStepValue(Step.Action, Column - 2, Column == 2 ? Step.Value0 : Step.Value1, ac, sizeof(ac));
    return QString(ac);
  default:
    return QString::fromLocal8Bit(Step.acComment);
  }
}

/*********************************************************************
 * EditCPUCustStepDlg
 */
EditCPUCustStepDlg::EditCPUCustStepDlg(const QString& sTitle, const PROJECT_STEP& Step, QWidget* pParent)
    : QDialog(pParent) {
  setWindowTitle(sTitle);
  auto* pForm = new QFormLayout;
  _pAction = new QComboBox;
  // Items are added in table order, so a combo index equals an action number; GetStep and the
  // constructor rely on this.
  for (int i = 0; i < STEPS_NUM_ACTIONS; i++)
    _pAction->addItem(STEPS_Actions[i].sName);
  pForm->addRow("&Action Type", _pAction);
  // Page 0 of each stack is the hex editor and page 1 the spin box; _GetValue and
  // _SlotOnActionChanged depend on that order.
  for (int p = 0; p < 2; p++) {
    _apLabel[p] = new QLabel;
    _apStack[p] = new QStackedWidget;
    _apHex[p] = new HexLineEdit;
    _apSpin[p] = new QSpinBox;
    _apStack[p]->addWidget(_apHex[p]);
    _apStack[p]->addWidget(_apSpin[p]);
    _apStack[p]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _apLabel[p]->setBuddy(_apHex[p]);
    pForm->addRow(_apLabel[p], _apStack[p]);
  }
  _pComment = new QLineEdit;
  _pComment->setMaxLength(255);
  _pComment->setMinimumWidth(320);
  pForm->addRow("&Comment", _pComment);
  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pForm);
  pLayout->addWidget(pButtons);
  // The signal is connected before the index is set so that later changes reconfigure the rows.
  // Setting index 0 on a combo already at 0 emits nothing, hence the explicit call below; an
  // out-of-range action opens as action 0.
  connect(_pAction, &QComboBox::currentIndexChanged, this, &EditCPUCustStepDlg::_SlotOnActionChanged);
  _pAction->setCurrentIndex(Step.Action < (uint32_t)STEPS_NUM_ACTIONS ? (int)Step.Action : 0);
  _SlotOnActionChanged(_pAction->currentIndex());
  // The values are set only after the slot has given each spin box its range, because QSpinBox
  // clamps to its range: with the default range of 0..99, a value of 500 set earlier would have
  // become 99.
  _SetValue(0, Step.Value0);
  _SetValue(1, Step.Value1);
  _pComment->setText(QString::fromLocal8Bit(Step.acComment));
  // Both editors of each parameter are in the tab chain; the one not shown in its stack is hidden
  // and so skipped.
  setTabOrder(_pAction, _apHex[0]);
  setTabOrder(_apHex[0], _apSpin[0]);
  setTabOrder(_apSpin[0], _apHex[1]);
  setTabOrder(_apHex[1], _apSpin[1]);
  setTabOrder(_apSpin[1], _pComment);
}

QWidget* EditCPUCustStepDlg::GetValueEditor(int Param) const {
  return _apStack[Param]->currentWidget();
}

// The old value is read from the page shown before the switch, so a value carries over when the
// action changes. A parameter without a label reads "Value0" or "Value1", shows the hex page and
// is disabled. _SetValue writes the value to both editors, and the spin box clamps it: 32 under a
// range of 0..10 reads back as 10.
void EditCPUCustStepDlg::_SlotOnActionChanged(int Index) {
  const INIT_ACTION* pAction = STEPS_GetAction((uint32_t)Index);
  for (int p = 0; p < 2; p++) {
    uint32_t Old = _GetValue(p);
    const STEPS_PARAM* pParam = pAction ? &pAction->aParam[p] : nullptr;
    bool Used = pParam && pParam->sLabel;
    _apLabel[p]->setText(Used ? QString("&%1").arg(pParam->sLabel) : QString("Value%1").arg(p));
    bool Hex = !Used || pParam->Display == STEPS_DISPLAY_HEX;
    _apStack[p]->setCurrentIndex(Hex ? 0 : 1);
    _apLabel[p]->setBuddy(Hex ? static_cast<QWidget*>(_apHex[p]) : _apSpin[p]);
    if (!Hex) _apSpin[p]->setRange((int)pParam->Min, (int)pParam->Max);
    _apStack[p]->setEnabled(Used);
    _SetValue(p, Old);
  }
}

void EditCPUCustStepDlg::_SetValue(int Param, uint32_t v) {
  _apHex[Param]->SetValue(v);
  _apSpin[Param]->setValue((int)v);
}

uint32_t EditCPUCustStepDlg::_GetValue(int Param) const {
  return _apStack[Param]->currentIndex() == 0 ? _apHex[Param]->Value() : (uint32_t)_apSpin[Param]->value();
}

// Starts from a zeroed step. A parameter without a label is stored as 0 whatever its editor holds,
// and the comment copy is bounded by the size of acComment.
PROJECT_STEP EditCPUCustStepDlg::GetStep() const {
  PROJECT_STEP s{};
  s.Action = (uint32_t)_pAction->currentIndex();
  const INIT_ACTION* pAction = STEPS_GetAction(s.Action);
  s.Value0 = pAction->aParam[0].sLabel ? _GetValue(0) : 0;
  s.Value1 = pAction->aParam[1].sLabel ? _GetValue(1) : 0;
  UTIL_strcpy(s.acComment, _pComment->text().toLocal8Bit().constData(), sizeof(s.acComment));
  return s;
}

/*********************************************************************
 * CustTableWidget
 */
CustTableWidget::CustTableWidget(QWidget* pParent) : QWidget(pParent) {
  _pTable = new QTableWidget(0, 5);
  _pTable->setHorizontalHeaderLabels({"#", "Action", "Value0", "Value1", "Comment"});
  _pTable->verticalHeader()->hide();
  _pTable->setTabKeyNavigation(false); // Tab moves on to the buttons, arrows move in the table
  _pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  _pTable->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells are never edited in place; every change goes through the step dialog and _Refill.
  _pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _pTable->horizontalHeader()->setStretchLastSection(true);
  _pTable->setColumnWidth(0, 36);
  _pTable->setColumnWidth(1, 140);
  _pTable->setColumnWidth(2, 100);
  _pTable->setColumnWidth(3, 100);
  connect(_pTable, &QTableWidget::cellDoubleClicked, this, [this] { Edit(); });
  auto* pButtons = new QHBoxLayout;
  struct {
    const char* sText;
    void (CustTableWidget::*pfSlot)();
    const char* sKey;
  } const aButton[] = {{"&Add", &CustTableWidget::Add, nullptr},
                       {"&Insert", &CustTableWidget::Insert, "Ins"},
                       {"&Delete", &CustTableWidget::Delete, "Del"},
                       {"&Edit", &CustTableWidget::Edit, nullptr},
                       {"Move &up", &CustTableWidget::MoveUp, "Ctrl+Up"},
                       {"Move do&wn", &CustTableWidget::MoveDown, "Ctrl+Down"},
                       {"&Copy", &CustTableWidget::Copy, "Ctrl+C"},
                       {"&Paste", &CustTableWidget::Paste, "Ctrl+V"}};
  for (const auto& b : aButton) {
    auto* p = new QPushButton(b.sText);
    // Off, so that Enter in a surrounding dialog is not taken by one of these buttons.
    p->setAutoDefault(false);
    connect(p, &QPushButton::clicked, this, b.pfSlot);
    pButtons->addWidget(p);
    _apButton.append(p);
    if (b.sKey) {
      // The key works only while the table has focus, so Del or Ctrl+C typed elsewhere in the
      // dialog leaves the steps alone.
      auto* pKey = new QShortcut(QKeySequence(b.sKey), _pTable, nullptr, nullptr, Qt::WidgetShortcut);
      connect(pKey, &QShortcut::activated, this, b.pfSlot);
    }
  }
  pButtons->addStretch();
  auto* pLayout = new QVBoxLayout(this);
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->addWidget(_pTable);
  pLayout->addLayout(pButtons);
  _Refill(-1);
}

// Compares without the '&' mnemonic marker, so "Move up" finds "Move &up"; returns null when no
// button matches.
QPushButton* CustTableWidget::GetButton(const QString& sText) const {
  for (QPushButton* p : _apButton)
    if (p->text().remove('&') == sText) return p;
  return nullptr;
}

// Steps beyond PROJECT_MAX_STEPS are dropped; the first row is selected when any steps remain.
void CustTableWidget::SetSteps(const PROJECT_STEP* paStep, uint32_t NumSteps) {
  if (NumSteps > PROJECT_MAX_STEPS) NumSteps = PROJECT_MAX_STEPS;
  _aStep.assign(paStep, paStep + NumSteps);
  _Refill(NumSteps ? 0 : -1);
}

// paStep must have room for PROJECT_MAX_STEPS entries: all of them are written, and those past the
// count become zeroed steps.
uint32_t CustTableWidget::GetSteps(PROJECT_STEP* paStep) const {
  uint32_t n = (uint32_t)_aStep.size();
  for (uint32_t i = 0; i < PROJECT_MAX_STEPS; i++)
    paStep[i] = i < n ? _aStep[i] : PROJECT_STEP{};
  return n;
}

int CustTableWidget::_CurRow() const {
  int r = _pTable->currentRow();
  return r >= 0 && r < (int)_aStep.size() ? r : -1;
}

// Rebuilds every item from _aStep, which keeps the row numbers in column 0 right after inserts,
// deletes and moves. Only the buttons that need a row depend on whether the list is empty; Add,
// Insert and Paste stay enabled and check the limit themselves.
void CustTableWidget::_Refill(int SelectRow) {
  _pTable->setRowCount((int)_aStep.size());
  for (int r = 0; r < (int)_aStep.size(); r++) {
    for (int c = 0; c < 5; c++)
      _pTable->setItem(r, c, new QTableWidgetItem(CUSTSTEP_ColumnText(_aStep[(size_t)r], r, c)));
  }
  if (SelectRow >= 0 && SelectRow < (int)_aStep.size()) _pTable->selectRow(SelectRow);
  bool HasRow = !_aStep.empty();
  for (const char* s : {"Delete", "Edit", "Move up", "Move down", "Copy"})
    if (QPushButton* p = GetButton(s)) p->setEnabled(HasRow);
}

// Uses pfEditStep when it is set, otherwise a modal EditCPUCustStepDlg. On cancel *pStep keeps its
// old contents and false is returned.
bool CustTableWidget::_RunDialog(const QString& sTitle, PROJECT_STEP* pStep) {
  if (pfEditStep) return pfEditStep(sTitle, pStep);
  EditCPUCustStepDlg Dlg(sTitle, *pStep, this);
  if (Dlg.exec() != QDialog::Accepted) return false;
  *pStep = Dlg.GetStep();
  return true;
}

// A full list ignores the request. The new zeroed step opens on action 0 and is appended at the
// end.
void CustTableWidget::Add() {
  if (_aStep.size() >= PROJECT_MAX_STEPS) return;
  PROJECT_STEP s{};
  if (!_RunDialog("Add custom CPU step", &s)) return;
  _aStep.push_back(s);
  _Refill((int)_aStep.size() - 1);
}

void CustTableWidget::Insert() {
  if (_aStep.size() >= PROJECT_MAX_STEPS) return;
  int r = _CurRow();
  if (r < 0) r = (int)_aStep.size();
  PROJECT_STEP s{};
  if (!_RunDialog("Insert custom CPU step", &s)) return;
  _aStep.insert(_aStep.begin() + r, s);
  _Refill(r);
}

// The selection stays at the same index, or moves up when the last row was deleted: deleting row 2
// of 3 selects row 1, and deleting the only row selects nothing (-1).
void CustTableWidget::Delete() {
  int r = _CurRow();
  if (r < 0) return;
  _aStep.erase(_aStep.begin() + r);
  _Refill(r < (int)_aStep.size() ? r : r - 1);
}

// The dialog edits a copy, so a cancel leaves the stored step untouched.
void CustTableWidget::Edit() {
  int r = _CurRow();
  if (r < 0) return;
  PROJECT_STEP s = _aStep[(size_t)r];
  if (!_RunDialog("Edit custom CPU step", &s)) return;
  _aStep[(size_t)r] = s;
  _Refill(r);
}

void CustTableWidget::MoveUp() {
  int r = _CurRow();
  if (r <= 0) return;
  std::swap(_aStep[(size_t)r], _aStep[(size_t)r - 1]);
  _Refill(r - 1);
}

void CustTableWidget::MoveDown() {
  int r = _CurRow();
  if (r < 0 || r + 1 >= (int)_aStep.size()) return;
  std::swap(_aStep[(size_t)r], _aStep[(size_t)r + 1]);
  _Refill(r + 1);
}

void CustTableWidget::Copy() {
  int r = _CurRow();
  if (r < 0) return;
  auto* pData = new QMimeData;
  pData->setData(CUSTSTEP_MIME_TYPE,
                 QByteArray(reinterpret_cast<const char*>(&_aStep[(size_t)r]), sizeof(PROJECT_STEP)));
  QApplication::clipboard()->setMimeData(pData);
}

void CustTableWidget::Paste() {
  if (_aStep.size() >= PROJECT_MAX_STEPS) return;
  const QMimeData* pData = QApplication::clipboard()->mimeData();
  if (pData == nullptr || !pData->hasFormat(CUSTSTEP_MIME_TYPE)) return;
  QByteArray a = pData->data(CUSTSTEP_MIME_TYPE);
  if (a.size() != (qsizetype)sizeof(PROJECT_STEP)) return;
  // An action number outside the table is kept as it is and shows up as "<invalid action>".
  PROJECT_STEP s;
  std::memcpy(&s, a.constData(), sizeof(s));
  // The comment's last byte is forced to 0, so the comment is terminated whatever the clipboard
  // held.
  s.acComment[sizeof(s.acComment) - 1] = 0;
  int r = _CurRow();
  if (r < 0) r = (int)_aStep.size();
  _aStep.insert(_aStep.begin() + r, s);
  _Refill(r);
}
