/*
 * GlobSettingsDialog - the global settings dialog.
 */
#include "gui/GlobalSettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <iterator>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "core/APP_Log.h"
#include "sys/UTIL.h"

namespace {
// Each choice pairs the text shown in the combo box with the stored log level value. The combo box
// keeps the value as item data, so OK stores the value and not the row index. A stored value with
// no row here, such as 7, is shown as the first choice.
const struct {
  const char* sText;
  int Value;
} _aLogLevel[] = {
    {"Start/Stop only", 1}, {"Level 1", 2}, {"Level 2", 3},
    {"Level 3", 4},         {"Level 4", 5}, {"All messages", 9},
};
// Minimum width in pixels of the read-only path fields, so that a typical path stays readable.
enum { _PATH_FIELD_WIDTH = 280 };
} // namespace

// Taken from the array itself, so a row added to _aLogLevel is counted without further changes.
int GlobSettingsDialog::GetNumLogLevels() {
  return (int)std::size(_aLogLevel);
}
// Linear search that returns the row index. For example, Value 9 gives 5, and Value 7 gives 0
// because no row holds it.
int GlobSettingsDialog::FindLogLevel(int Value) {
  for (int i = 0; i < GetNumLogLevels(); i++) {
    if (_aLogLevel[i].Value == Value) return i;
  }
  return 0;
}

GlobSettingsDialog::GlobSettingsDialog(QWidget* pParent) : QDialog(pParent) {
  // Queued, so the slot runs later from this dialog's event loop and not inside _GetJobDone,
  // whatever context calls that completion.
  connect(this, &GlobSettingsDialog::_SignalFinAsyncGetSettings, this,
          &GlobSettingsDialog::_SlotOnFinAsyncGetSettings, Qt::QueuedConnection);
  // The count goes up before the job exists, so a completion that arrives before APP_CreateJob
  // returns still finds it raised. A negative result means there is no job, and the count is
  // undone. _Record is both the job's parameter and where _GetJobDone copies the result.
  _NumPending++;
  if (APP_CreateJob(JOB_GET_GLOBAL_SETTINGS, "GetGlobalSettings", &_Record, sizeof(_Record), this,
                    _GetJobDone) < 0)
    _NumPending--;

  setWindowTitle("Global settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* pLayout = new QVBoxLayout(this);
  // The dialog takes the layout's size hint and cannot be resized by the user.
  pLayout->setSizeConstraint(QLayout::SetFixedSize);

  auto* pLog = new QGroupBox("Logging", this);
  auto* pLogGrid = new QGridLayout(pLog);
  _pLogLevel = new QComboBox(pLog);
  for (int i = 0; i < GetNumLogLevels(); i++)
    _pLogLevel->addItem(_aLogLevel[i].sText, _aLogLevel[i].Value);
  auto* pLevelLabel = new QLabel("General log level:", pLog);
  pLevelLabel->setBuddy(_pLogLevel);
  pLogGrid->addWidget(pLevelLabel, 0, 0);
  pLogGrid->addWidget(_pLogLevel, 0, 1, Qt::AlignLeft);
  // Builds one log file row in grid row Row: a check box, a read-only path field and a "..."
  // button in columns 0 to 2. The widgets are handed back through the pointer arguments. The
  // button is limited to its text width plus 24 pixels.
  auto MakeRow = [&](int Row, const QString& Text, QCheckBox** ppChk, QLineEdit** ppField,
                     QPushButton** ppBtn) {
    *ppChk = new QCheckBox(Text, pLog);
    *ppField = new QLineEdit(pLog);
    (*ppField)->setReadOnly(true);
    (*ppField)->setMinimumWidth(_PATH_FIELD_WIDTH);
    *ppBtn = new QPushButton("...", pLog);
    (*ppBtn)->setMaximumWidth((*ppBtn)->fontMetrics().horizontalAdvance("...") + 24);
    pLogGrid->addWidget(*ppChk, Row, 0);
    pLogGrid->addWidget(*ppField, Row, 1);
    pLogGrid->addWidget(*ppBtn, Row, 2);
    // The rows keep their height while the path is hidden.
    QSizePolicy Keep = (*ppField)->sizePolicy();
    Keep.setRetainSizeWhenHidden(true);
    (*ppField)->setSizePolicy(Keep);
    Keep = (*ppBtn)->sizePolicy();
    Keep.setRetainSizeWhenHidden(true);
    (*ppBtn)->setSizePolicy(Keep);
  };
  // Rows start at 1 because row 0 holds the log level.
  MakeRow(1, "Enable &X-Relay logfile", &_pChkXRelayLog, &_pXRelayLog, &_pBtnXRelayLog);
  MakeRow(2, QString("Enable %1 logfile").arg(APP_PRODUCT_NAME), &_pChkAppLog, &_pAppLog, &_pBtnAppLog);
  _pBtnXRelayLog->setToolTip("Choose the X-Relay log file");
  _pBtnAppLog->setToolTip(QString("Choose the %1 log file").arg(APP_PRODUCT_NAME));
  pLayout->addWidget(pLog);

  auto* pProj = new QGroupBox("Projects", this);
  auto* pProjLayout = new QVBoxLayout(pProj);
  _pChkAutoSave = new QCheckBox("Save &Project file on close", pProj);
  pProjLayout->addWidget(_pChkAutoSave);
  pLayout->addWidget(pProj);

  auto* pStart = new QGroupBox(QString("Action on %1 start").arg(APP_PRODUCT_NAME), this);
  auto* pStartLayout = new QVBoxLayout(pStart);
  _pRBtnRecent = new QRadioButton("Load most recent project", pStart);
  _pRBtnNewProj = new QRadioButton("Show New Project Dialog", pStart);
  _pRBtnWelcome = new QRadioButton("Show Welcome Dialog (default)", pStart);
  // Default choice until the read job puts in the stored one.
  _pRBtnWelcome->setChecked(true);
  pStartLayout->addWidget(_pRBtnRecent);
  pStartLayout->addWidget(_pRBtnNewProj);
  pStartLayout->addWidget(_pRBtnWelcome);
  pLayout->addWidget(pStart);

  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  pLayout->addWidget(pButtons);
  connect(pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // accepted fires only through accept(), so Cancel never reaches _SlotOnAccept and nothing is
  // written.
  connect(this, &QDialog::accepted, this, &GlobSettingsDialog::_SlotOnAccept);
  connect(_pBtnAppLog, &QPushButton::clicked, this, &GlobSettingsDialog::_SlotOnBtnSelAppLog);
  connect(_pBtnXRelayLog, &QPushButton::clicked, this, &GlobSettingsDialog::_SlotOnBtnSelXRelayLog);
  // Every toggle re-runs _SlotOnGUIUpdate. Only the two log check boxes change what it shows.
  for (QAbstractButton* p : std::initializer_list<QAbstractButton*>{
           _pChkXRelayLog, _pChkAppLog, _pChkAutoSave, _pRBtnRecent, _pRBtnNewProj, _pRBtnWelcome})
    connect(p, &QAbstractButton::toggled, this, &GlobSettingsDialog::_SlotOnGUIUpdate);
  // Run once here because both log check boxes start unchecked, so their path rows must start
  // hidden.
  _SlotOnGUIUpdate();
}

// With no read job outstanding, the dialog is deleted at once. Otherwise it is only hidden and
// marked, because _GetJobDone still writes into _Record and signals through this object.
// _SlotOnFinAsyncGetSettings deletes it once the count reaches zero.
void GlobSettingsDialog::Release() {
  if (_NumPending == 0) {
    delete this;
    return;
  }
  _Released = true;
  hide();
}

// The requester is the dialog passed to APP_CreateJob. On success the job's record is copied into
// _Record. The signal is emitted whether or not the read succeeded, so the pending count drops in
// every case.
void GlobSettingsDialog::_GetJobDone(JobContext* pContext) {
  auto* pDlg = static_cast<GlobSettingsDialog*>(pContext->pRequester);
  if (pContext->pParams && pContext->Result == 0)
    pDlg->_Record = *static_cast<SETTINGS_GLOBAL_RECORD*>(pContext->pParams);
  Q_EMIT pDlg->_SignalFinAsyncGetSettings();
  APP_StdCompletion(pContext);
}

void GlobSettingsDialog::_SlotOnFinAsyncGetSettings() {
  // A released dialog is freed with deleteLater and not delete, because this slot is still running
  // on it.
  _NumPending--;
  if (_Released) {
    if (_NumPending == 0) deleteLater();
    return;
  }
  // Set even when the read failed, since _GetJobDone then only skips the copy.
  _Filled = true;
  _pAppLog->setText(QString::fromLocal8Bit(_Record.acTForgeLogFile));
  _pXRelayLog->setText(QString::fromLocal8Bit(_Record.acXRelayLogFile));
  _pChkAutoSave->setChecked(_Record.AutoSaveProject != 0);
  _pChkAppLog->setChecked(_Record.EnableTForgeLog != 0);
  _pChkXRelayLog->setChecked(_Record.EnableXRelayLog != 0);
  // Maps the stored value to a row. For example, 5 gives row 4, "Level 4".
  _pLogLevel->setCurrentIndex(FindLogLevel(_Record.LogLevel));
  // 1 selects the most recent project, 2 the New Project dialog, and any other value the welcome
  // dialog. _SlotOnAccept writes back the same numbers.
  if (_Record.DontShowAgain == 1) {
    _pRBtnRecent->setChecked(true);
  } else if (_Record.DontShowAgain == 2) {
    _pRBtnNewProj->setChecked(true);
  } else {
    _pRBtnWelcome->setChecked(true);
  }
  // Called directly because setChecked emits toggled only when the state actually changes.
  _SlotOnGUIUpdate();
}

// Each path field and its button follow their check box. Their retained size keeps the grid rows
// from collapsing.
void GlobSettingsDialog::_SlotOnGUIUpdate() {
  _pXRelayLog->setVisible(_pChkXRelayLog->isChecked());
  _pBtnXRelayLog->setVisible(_pChkXRelayLog->isChecked());
  _pAppLog->setVisible(_pChkAppLog->isChecked());
  _pBtnAppLog->setVisible(_pChkAppLog->isChecked());
}

// The file dialog opens at the current path, and Cancel (an empty result) changes nothing. The
// path is converted to local 8-bit encoding. It is refused when its bytes reach DestSize, because
// the copy needs one byte for the terminator. For example, with DestSize 260, 259 bytes fit and
// 260 do not. The record is only sent to storage on OK.
void GlobSettingsDialog::_SelectLog(const char* sWho, QLineEdit* pField, char* sDest, int DestSize) {
  QString Path = QFileDialog::getOpenFileName(this, QString("Open %1 log file").arg(sWho), pField->text(),
                                              "All files (*.*);;Log files (*.log)");
  if (Path.isEmpty()) return;
  QByteArray a = Path.toLocal8Bit();
  if (a.size() >= DestSize) {
    APP_ErrorOut("The path of the log file is too long.");
    return;
  }
  UTIL_strcpy(sDest, a.constData(), DestSize);
  pField->setText(Path);
}

void GlobSettingsDialog::_SlotOnBtnSelAppLog() {
  _SelectLog(APP_PRODUCT_NAME, _pAppLog, _Record.acTForgeLogFile, sizeof(_Record.acTForgeLogFile));
}

void GlobSettingsDialog::_SlotOnBtnSelXRelayLog() {
  _SelectLog("X-Relay", _pXRelayLog, _Record.acXRelayLogFile, sizeof(_Record.acXRelayLogFile));
}

void GlobSettingsDialog::_SlotOnAccept() {
  // The log level comes from the combo box's item data, so row 5 stores 9.
  _Record.AutoSaveProject = _pChkAutoSave->isChecked() ? 1 : 0;
  _Record.EnableTForgeLog = _pChkAppLog->isChecked() ? 1 : 0;
  _Record.EnableXRelayLog = _pChkXRelayLog->isChecked() ? 1 : 0;
  _Record.LogLevel = _pLogLevel->currentData().toInt();
  if (_pRBtnWelcome->isChecked()) {
    _Record.DontShowAgain = 0;
  } else if (_pRBtnNewProj->isChecked()) {
    _Record.DontShowAgain = 2;
  } else {
    _Record.DontShowAgain = 1;
  }
  // A copy of the record is handed over with a null requester and only the standard completion, so
  // the dialog keeps no pending count for this job.
  SETTINGS_GLOBAL_RECORD Copy = _Record;
  APP_CreateJob(JOB_SET_GLOBAL_SETTINGS, "SetGlobalSettings", &Copy, sizeof(Copy), nullptr,
                APP_StdCompletion);
}
