/*
 * WelcomeDialog - the start-up choice between a recent project and a new one.
 */
#include "gui/WelcomeDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <cstdint>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "gui/NewProjectDialog.h"
#include "project/PROJJOBS.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {
const char _acFileTitle[] = "Open " APP_PRODUCT_NAME " project file";
const char _acFilter[] = "All files (*.*);;" APP_PRODUCT_NAME " project files (*.tforge)";
// QFileDialog preselects a filter by matching its text, so this must equal the project entry of
// _acFilter word for word.
const char _acProjFilter[] = APP_PRODUCT_NAME " project files (*.tforge)";
} // namespace

WelcomeDialog::WelcomeDialog(QWidget* pParent, const char* const* paRecent, int NumRecent)
    : QDialog(pParent) {
  setWindowTitle(QString("Welcome to %1").arg(APP_PRODUCT_NAME));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* pGrid = new QGridLayout(this);
  pGrid->addWidget(new QLabel("Please select one of the following start options:", this), 0, 0, 1, 2);
  _pRBtnRecent = new QRadioButton("Open recent project:", this);
  _pRBtnRecent->setChecked(true);
  pGrid->addWidget(_pRBtnRecent, 1, 0);
  // Counts the usable leading entries, stopping at NumRecent, at WELCOME_MAX_RECENT, at a null
  // pointer or at the first empty string, so paths after an empty one are never shown. A null
  // paRecent gives 0, and then no combo box is made and _pRecent stays null.
  int n = 0;
  while (paRecent && n < NumRecent && n < WELCOME_MAX_RECENT && paRecent[n] && paRecent[n][0])
    n++;
  if (n > 0) {
    _pRecent = new QComboBox(this);
    for (int i = 0; i < n; i++) {
      QString Path = QString::fromLocal8Bit(paRecent[i]);
      // The item shows only the file name; the full path is its user data, which _SlotOnBtnStart
      // reads back through currentData, and its tooltip.
      _pRecent->addItem(QFileInfo(Path).fileName(), Path);
      _pRecent->setItemData(i, Path, Qt::ToolTipRole);
    }
    pGrid->addWidget(_pRecent, 1, 1);
  }
  _pBtnOther = new QPushButton("Other...", this);
  // Without a recent list, "Other..." moves into column 1 beside the radio button.
  pGrid->addWidget(_pBtnOther, 1, _pRecent ? 2 : 1);
  _pRBtnNew = new QRadioButton("Create new project", this);
  pGrid->addWidget(_pRBtnNew, 2, 0);
  _pChkBox = new QCheckBox("Do not show this message again.", this);
  pGrid->addWidget(_pChkBox, 3, 0);
  _pBtnStart = new QPushButton(QString("Start %1").arg(APP_PRODUCT_NAME), this);
  _pBtnStart->setDefault(true);
  pGrid->addWidget(_pBtnStart, 3, 1);

  // Queued, so _SlotOnFinAsyncOpenProjFile runs later from the dialog's event loop, after
  // _OpenJobDone has stored the result and returned.
  connect(this, &WelcomeDialog::_SignalFinAsyncOpenProjFile, this,
          &WelcomeDialog::_SlotOnFinAsyncOpenProjFile, Qt::QueuedConnection);
  connect(_pRBtnRecent, &QRadioButton::toggled, this, &WelcomeDialog::_SlotOnRBtn);
  connect(_pRBtnNew, &QRadioButton::toggled, this, &WelcomeDialog::_SlotOnRBtn);
  connect(_pBtnOther, &QPushButton::clicked, this, &WelcomeDialog::_SlotOnBtnOther);
  connect(_pBtnStart, &QPushButton::clicked, this, &WelcomeDialog::_SlotOnBtnStart);
  connect(_pChkBox, &QCheckBox::stateChanged, this, &WelcomeDialog::_SlotOnChkBox);
  connect(this, &QDialog::rejected, this, &WelcomeDialog::_SlotOnRejected);
  // The layout's order: the recent list and "Other..." belong to the first choice.
  QWidget* pPrev = _pRBtnRecent;
  // Null entries are skipped: without recent paths the chain goes from the radio button straight
  // to "Other...".
  for (QWidget* p :
       {static_cast<QWidget*>(_pRecent), static_cast<QWidget*>(_pBtnOther), static_cast<QWidget*>(_pRBtnNew),
        static_cast<QWidget*>(_pChkBox), static_cast<QWidget*>(_pBtnStart)}) {
    if (p == nullptr) continue;
    setTabOrder(pPrev, p);
    pPrev = p;
  }
  // Sets the first enabled state and size by hand, because setChecked ran before the toggled
  // signals were connected.
  _SlotOnRBtn();
}

// With no open job outstanding the dialog is deleted at once; otherwise it only hides, and the
// last job to report frees it through deleteLater, because that job still writes _OpenResult and
// emits through this object.
void WelcomeDialog::Release() {
  if (_NumPending == 0) {
    delete this;
    return;
  }
  _Released = true;
  hide();
}

void WelcomeDialog::_Close(int Result) {
  _Closing = true; // done(0) signals rejected(), which must not turn "opened" into "cancelled"
  hide();
  done(Result);
}

void WelcomeDialog::_SlotOnRBtn() {
  bool Recent = _pRBtnRecent->isChecked();
  _pBtnOther->setEnabled(Recent);
  if (_pRecent) _pRecent->setEnabled(Recent && _pRecent->count() > 0);
  setFixedSize(minimumSizeHint());
}

void WelcomeDialog::_OpenJobDone(JobContext* pContext) {
  // pRequester is the this pointer that _PostOpen passed to APP_CreateJob; Release keeps the
  // dialog alive until the matching report.
  auto* pDlg = static_cast<WelcomeDialog*>(pContext->pRequester);
  pDlg->_OpenResult = pContext->Result;
  Q_EMIT pDlg->_SignalFinAsyncOpenProjFile();
  APP_StdCompletion(pContext);
}

void WelcomeDialog::_PostOpen(const QString& Path) {
  PROJJOBS_OPEN_PARAMS p{};
  UTIL_strcpy(p.acPath, Path.toLocal8Bit().constData(), sizeof(p.acPath));
  // Stays -1 until the job reports, so only a finished open with result 0 closes the dialog.
  _OpenResult = -1;
  // Raised before the job is created and lowered again when creation fails, so each completion
  // that does come matches exactly one increment.
  _NumPending++;
  if (APP_CreateJob(JOB_OPEN_PROJ_FILE, "OpenProjFile", &p, sizeof(p), this, _OpenJobDone) < 0) _NumPending--;
}

void WelcomeDialog::_SlotOnBtnStart() {
  if (_pRBtnRecent->isChecked()) {
    QString Path;
    if (_pRecent && _pRecent->count() > 0) {
      Path = _pRecent->currentData().toString();
    } else {
      // With no recent list, Start asks for a file, starting in the module directory; cancelling
      // that file dialog cancels the whole welcome dialog.
      char acDir[512] = "";
      SYS_PATH_GetModuleDir(acDir, sizeof(acDir));
      QString Selected = _acProjFilter;
      Path = QFileDialog::getOpenFileName(this, _acFileTitle, QString::fromLocal8Bit(acDir), _acFilter,
                                          &Selected);
      if (Path.isEmpty()) {
        _Close(WELCOME_CANCELLED);
        return;
      }
    }
    // Start does not close here: only a successful open closes with WELCOME_OPENED, and a failed
    // one leaves the dialog open.
    _PostOpen(Path);
    return;
  }
  auto* pDlg = new NewProjectDialog(this);
  int r = pDlg->exec();
  pDlg->Release();
  // A cancelled new-project dialog leaves the welcome dialog up for another choice.
  if (r == QDialog::Accepted) _Close(WELCOME_CREATED);
}

void WelcomeDialog::_SlotOnBtnOther() {
  QString Path = QFileDialog::getOpenFileName(this, _acFileTitle, QString(), _acFilter);
  // An empty path (the file dialog was cancelled) posts nothing.
  if (!Path.isEmpty()) _PostOpen(Path);
}

void WelcomeDialog::_SlotOnFinAsyncOpenProjFile() {
  _NumPending--;
  if (_Released) {
    // After Release results are ignored; the object is freed once the last outstanding job has
    // reported.
    if (_NumPending == 0) deleteLater();
    return;
  }
  if (_OpenResult == 0) _Close(WELCOME_OPENED);
}

void WelcomeDialog::_SlotOnChkBox(int State) {
  uint32_t Value = 0;
  // Unchecked stores 0; checked stores 1 for "Open recent" and 2 for "Create new", as selected at
  // that moment: changing the radio button afterwards sends nothing.
  if (State == Qt::Checked) Value = _pRBtnRecent->isChecked() ? 1 : 2;
  APP_CreateJob(JOB_SET_APPSTART_ACTION, "SetAppStartAction", &Value, sizeof(Value), nullptr,
                APP_StdCompletion);
}

void WelcomeDialog::_SlotOnRejected() {
  // Esc or the close button end up as WELCOME_CANCELLED; during _Close the result given to done()
  // is kept.
  if (!_Closing) setResult(WELCOME_CANCELLED);
}
