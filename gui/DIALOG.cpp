/*
 * DIALOG - message box, value dialog and progress dialog.
 */
#include "gui/DIALOG.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "sys/SYS.h"
#include "sys/UTIL.h"

/*********************************************************************
 * Message box
 */
namespace {
// "Name: text" with Name one word of a routine's name (letters, digits, '_'): the text, else null.
const char* _AfterRoutineName(const std::string& sLine) {
  // The name is everything before the first ": ", so it must be non-empty and contain only
  // letters, digits or underscores. For "Open: file not found" the result is "file not found". The
  // returned pointer points into sLine's own buffer and is valid only while that string lives
  // unchanged.
  size_t Colon = sLine.find(": ");
  if (Colon == 0 || Colon == std::string::npos) return nullptr;
  for (size_t i = 0; i < Colon; i++) {
    char c = sLine[i];
    if (!(std::isalnum((unsigned char)c) || c == '_')) return nullptr;
  }
  return sLine.c_str() + Colon + 2;
}
} // namespace

// Splits the text into lines and drops a trailing '\r' from each. A null or empty text gives one
// empty line, and a trailing newline gives an empty last line.
std::string DIALOG_CauseFirst(const char* sText) {
  std::vector<std::string> aLine;
  std::string Line;
  for (const char* s = sText ? sText : "";; s++) {
    if (*s == '\n' || *s == 0) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      aLine.push_back(Line);
      Line.clear();
      if (*s == 0) break;
    } else {
      Line += *s;
    }
  }
  // The cause: the first text that two or more routines report.
  std::string Cause;
  // A line counts only if a later line repeats its text under a different name. The compare covers
  // each line's "Name: " prefix, so one routine reporting the same text twice is not a cause. For
  // "Load: disk full" followed by "Open: disk full", Cause becomes "disk full".
  for (size_t i = 0; i < aLine.size() && Cause.empty(); i++) {
    const char* sAfter = _AfterRoutineName(aLine[i]);
    if (sAfter == nullptr) continue;
    for (size_t j = i + 1; j < aLine.size(); j++) {
      const char* sOther = _AfterRoutineName(aLine[j]);
      if (sOther && std::strcmp(sOther, sAfter) == 0 &&
          aLine[j].compare(0, sOther - aLine[j].c_str(), aLine[i], 0, sAfter - aLine[i].c_str()) != 0) {
        Cause = sAfter;
        break;
      }
    }
  }
  // With no shared text, the message is returned exactly as given, so ordinary messages are not
  // reshaped.
  if (Cause.empty()) return sText ? sText : "";
  std::string r = Cause;
  // Cause is non-empty here, so r[0] exists. "disk full" becomes "Disk full.\n"; a cause already
  // ending in '.' or '!' gets no extra period.
  r[0] = (char)std::toupper((unsigned char)r[0]);
  if (r.back() != '.' && r.back() != '!') r += '.';
  r += '\n';
  // The remaining lines follow, each after its own '\n', which leaves a blank line after the
  // cause. Empty lines and every line reporting the cause are left out. "Load: disk full", "Open:
  // disk full", "Save failed" yields "Disk full.\n\nSave failed".
  for (const std::string& l : aLine) {
    const char* sAfter = _AfterRoutineName(l);
    if (l.empty() || (sAfter && Cause == sAfter)) continue;
    r += '\n' + l;
  }
  return r;
}

std::string DIALOG_ToRichText(const char* sText) {
  std::string r;
  const char* s = sText ? sText : "";
  size_t Len = std::strlen(s);
  r.reserve(Len + 64);
  for (size_t i = 0; i < Len;) {
    bool IsLink = std::strncmp(s + i, "http://", 7) == 0 || std::strncmp(s + i, "https://", 8) == 0;
    if (IsLink) {
      size_t e = i;
      // A link ends at whitespace, a double quote, a parenthesis or a comma, or after 2047
      // characters. e < Len keeps the terminating zero out of strchr.
      while (e < Len && e - i < 2047 && !std::strchr(" \t\r\n\"(),", s[e]))
        e++;
      std::string Url(s + i, e - i);
      r += "<a href=\"" + Url + "\">" + Url + "</a>";
      i = e;
      continue;
    }
    char c = s[i];
    switch (c) {
    case '>':
      r += "&gt;";
      break;
    case '<':
      r += "&lt;";
      break;
    case '&':
      r += "&amp;";
      break;
    case '"':
      r += "&quot;";
      break;
    case '\'':
      r += "&apos;";
      break;
    case '\n':
      r += "<br>";
      break;
    case '\r':
      // A "\r\n" pair gives a single <br>, because the '\r' only breaks when no '\n' follows. s[i
      // + 1] is at worst the terminating zero.
      if (s[i + 1] != '\n') r += "<br>";
      break;
    default:
      r += c;
      break;
    }
    i++;
  }
  // The output is capped at 32768 bytes.
  if (r.size() > 32768) r.resize(32768);
  return r;
}

// Builds a plain-text copy of the box framed by dashed rules with CRLF line ends: title, text,
// then the given buttons separated by three spaces. The button block and its closing rule appear
// only if at least one button is non-null. The whole is capped at 2048 bytes.
std::string DIALOG_MsgBoxClipboardText(const char* sTitle, const char* sText, const char* sButton0,
                                       const char* sButton1, const char* sButton2) {
  const char* sRule = "---------------------------\r\n";
  std::string r = sRule;
  r += sTitle ? sTitle : "";
  r += "\r\n";
  r += sRule;
  r += sText ? sText : "";
  r += "\r\n";
  r += sRule;
  bool Any = false;
  for (const char* b : {sButton0, sButton1, sButton2}) {
    if (b) {
      r += b;
      r += "   ";
      Any = true;
    }
  }
  if (Any) {
    r += "\r\n";
    r += sRule;
  }
  if (r.size() > 2048) r.resize(2048);
  return r;
}

CustMsgBox::CustMsgBox(MsgBoxRequest* pReq, QWidget* pParent)
    : QDialog(pParent), _pReq(pReq), _sTitle(QString::fromLocal8Bit(pReq->sTitle ? pReq->sTitle : "")) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setWindowTitle(_sTitle);
  QGridLayout* pGrid = new QGridLayout(this);
  QStyle::StandardPixmap Icon = QStyle::SP_CustomBase;
  // Only the codes 256, 512, 768 and 1024 pick a standard icon. Any other value leaves
  // SP_CustomBase, and no icon label is added.
  switch (pReq->Icon) {
  case 256:
    Icon = QStyle::SP_MessageBoxCritical;
    break;
  case 512:
    Icon = QStyle::SP_MessageBoxQuestion;
    break;
  case 768:
    Icon = QStyle::SP_MessageBoxWarning;
    break;
  case 1024:
    Icon = QStyle::SP_MessageBoxInformation;
    break;
  default:
    break;
  }
  if (Icon != QStyle::SP_CustomBase) {
    QLabel* pIcon = new QLabel(this);
    pIcon->setPixmap(style()->standardIcon(Icon).pixmap(64, 64));
    pGrid->addWidget(pIcon, 0, 0, Qt::AlignTop);
  }
  // The cause of a failure first: the routines it went through are in the log (and in Ctrl+C).
  std::string Rich = DIALOG_ToRichText(DIALOG_CauseFirst(pReq->sText).c_str());
  QLabel* pText = new QLabel(QString::fromLocal8Bit(Rich.data(), (qsizetype)Rich.size()), this);
  pText->setTextFormat(Qt::RichText);
  pText->setOpenExternalLinks(true);
  bool HasLink = Rich.find("<a href=") != std::string::npos;
  // Full text-browser interaction is switched on only when a link exists, so links can also be
  // reached by keyboard.
  pText->setTextInteractionFlags(HasLink ? Qt::TextBrowserInteraction : Qt::LinksAccessibleByMouse);
  // The text starts beside the icon; the room the title asks for goes to its right.
  pText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  pGrid->addWidget(pText, 0, 1);
  pGrid->setColumnStretch(1, 1);
  if (pReq->sCheckBoxText) {
    _pCheck = new QCheckBox(QString::fromLocal8Bit(pReq->sCheckBoxText), this);
    _pCheck->setChecked(pReq->CheckState != 0);
    pGrid->addWidget(_pCheck, 1, 1);
  }
  QHBoxLayout* pButtons = new QHBoxLayout;
  pButtons->addStretch(1);
  const char* asButton[3] = {pReq->sButton0, pReq->sButton1, pReq->sButton2};
  // A button's index in the request is its Result, even when earlier buttons are null and skipped.
  // Button 0 is the default that Enter presses.
  for (int i = 0; i < 3; i++) {
    if (asButton[i] == nullptr) continue;
    QPushButton* b = new QPushButton(QString::fromLocal8Bit(asButton[i]), this);
    b->setFixedSize(b->sizeHint());
    b->setDefault(i == 0);
    connect(b, &QPushButton::clicked, this, [this, i] {
      _pReq->Result = i;
      accept();
    });
    pButtons->addWidget(b);
  }
  pGrid->addLayout(pButtons, 2, 0, 1, 2);
  // Result is preset before exec so that any close without a button press leaves the default
  // answer.
  pReq->Result = pReq->DefaultResult;
  pReq->Rejected = false;
  // Ticks every 10 ms and counts _RemainingMs down; the title shows the seconds left.
  if (pReq->TimeoutMs > 0) {
    _RemainingMs = pReq->TimeoutMs;
    _pTimer = new QTimer(this);
    connect(_pTimer, &QTimer::timeout, this, &CustMsgBox::_SlotOnTimer);
    _pTimer->start(10);
  }
  _FitWidth();
  // The minimum width set by _FitWidth is kept when the size is fixed, so a long title is not
  // clipped.
  setFixedSize(sizeHint().expandedTo(QSize(minimumWidth(), 0)));
}

CustMsgBox::~CustMsgBox() = default;

void CustMsgBox::_FitWidth() {
  // Title width plus 150 px. This is rerun on every tick because the countdown text changes the
  // title's length.
  setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) + 150);
}

void CustMsgBox::_SlotOnTimer() {
  // Less than one more tick remains. With TimeoutMs 3000, the title reads 3 seconds at 2990 ms
  // left (2990/1000+1), 2 at 1990 and 1 at 990, and the box closes when 10 ms remain.
  if (_RemainingMs < 11) {
    // Time is up: the default answer, given as if its button had been pressed.
    setWindowTitle(_sTitle + " (closing now)");
    _pReq->Result = _pReq->DefaultResult;
    accept();
    return;
  }
  _RemainingMs -= 10;
  setWindowTitle(QString("%1 (closing in %2 seconds)").arg(_sTitle).arg(_RemainingMs / 1000 + 1));
  _FitWidth();
}

void CustMsgBox::keyPressEvent(QKeyEvent* pEvent) {
  // Ctrl+C copies the request's original text, not the cause-first rich version that is shown.
  if (pEvent->matches(QKeySequence::Copy)) {
    std::string s = DIALOG_MsgBoxClipboardText(_sTitle.toLocal8Bit().constData(), _pReq->sText,
                                               _pReq->sButton0, _pReq->sButton1, _pReq->sButton2);
    QApplication::clipboard()->setText(QString::fromLocal8Bit(s.data(), (qsizetype)s.size()));
    return;
  }
  QDialog::keyPressEvent(pEvent); // Escape rejects
}

// Escape and the window's close button alike: no answer was given, which the asking code may
// treat apart from the default (a project close that is not confirmed keeps the project).
void CustMsgBox::reject() {
  _pReq->Rejected = true;
  _pReq->Result = _pReq->DefaultResult;
  QDialog::reject();
}

void CustMsgBox::done(int r) {
  // accept and reject both end here, so the checkbox state is saved and the timer stopped on every
  // way out.
  if (_pCheck) _pReq->CheckResult = _pCheck->isChecked() ? 1 : 0;
  if (_pTimer) _pTimer->stop();
  QDialog::done(r);
}

void DIALOG_CustMsgBox(MsgBoxRequest* pReq, QWidget* pParent) {
  // Without a checkbox, CheckResult returns the given CheckState unchanged.
  pReq->CheckResult = pReq->CheckState;
  CustMsgBox* p = new CustMsgBox(pReq, pParent);
  // exec runs a nested event loop until the box closes, and the box is deleted only after that.
  p->exec();
  delete p;
}

/*********************************************************************
 * Value dialog
 */
EditValueDialog::EditValueDialog(const char* sTitle, EditValueField* paField, int NumFields, QWidget* pParent)
    : QDialog(pParent), _paField(paField), _NumFields(NumFields) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setWindowTitle(QString::fromLocal8Bit(sTitle ? sTitle : ""));
  QGridLayout* pGrid = new QGridLayout(this);
  pGrid->setHorizontalSpacing(0);
  // Each field gets its own grid row with label, "0x" prefix column and editor. _apEditor keeps
  // the editors in field order, which _SlotOnBtnOK relies on when it indexes them.
  for (int i = 0; i < NumFields; i++) {
    EditValueField& f = paField[i];
    pGrid->addWidget(new QLabel(QString::fromLocal8Bit(f.sLabel ? f.sLabel : ""), this), i, 0);
    QLabel* pPrefix = new QLabel(f.IsHex ? "0x" : "", this);
    pPrefix->setMinimumWidth(fontMetrics().horizontalAdvance("0x"));
    pPrefix->setContentsMargins(20, 0, 0, 0);
    pPrefix->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pGrid->addWidget(pPrefix, i, 1);
    int64_t v = f.pValue ? *f.pValue : 0;
    if (f.IsHex) {
      QLineEdit* e = new QLineEdit(QString::number((qulonglong)(uint64_t)v, 16).toUpper(), this);
      // A negative value is shown as '-' followed by its magnitude in hex.
      if (v < 0) e->setText("-" + QString::number((qulonglong)(uint64_t)-v, 16).toUpper());
      // Up to eight hex digits are accepted. A leading '-' is accepted only when the field's Min
      // is negative; Min and Max limit nothing else for hex fields.
      const char* sPattern = f.Min < 0 ? "[-]{0,1}[A-Fa-f0-9]{0,8}" : "[A-Fa-f0-9]{0,8}";
      e->setValidator(new QRegularExpressionValidator(QRegularExpression(sPattern), e));
      connect(e, &QLineEdit::editingFinished, this, &EditValueDialog::_SlotOnHexEdit);
      pGrid->addWidget(e, i, 2);
      _apEditor.append(e);
    } else {
      QSpinBox* s = new QSpinBox(this);
      s->setButtonSymbols(QAbstractSpinBox::NoButtons);
      // The spin box range and value are clamped into the int range that QSpinBox holds.
      s->setRange((int)std::max<int64_t>(f.Min, INT32_MIN), (int)std::min<int64_t>(f.Max, INT32_MAX));
      s->setValue((int)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      pGrid->addWidget(s, i, 2);
      _apEditor.append(s);
    }
  }
  QHBoxLayout* pButtons = new QHBoxLayout;
  QPushButton* pOK = new QPushButton("OK", this);
  pOK->setDefault(true);
  QPushButton* pCancel = new QPushButton("Cancel", this);
  connect(pOK, &QPushButton::clicked, this, &EditValueDialog::_SlotOnBtnOK);
  connect(pCancel, &QPushButton::clicked, this, &QDialog::reject);
  pButtons->addWidget(pOK);
  pButtons->addWidget(pCancel);
  pGrid->addLayout(pButtons, NumFields, 1, 1, 3);
  setFixedSize(sizeHint());
}

void EditValueDialog::_SlotOnHexEdit() {
  QLineEdit* e = qobject_cast<QLineEdit*>(sender());
  // An emptied hex field becomes "0" once editing ends, so OK never reads empty text.
  if (e && e->text().isEmpty()) e->setText("0");
}

void EditValueDialog::_SlotOnBtnOK() {
  for (int i = 0; i < _NumFields; i++) {
    EditValueField& f = _paField[i];
    int64_t v;
    if (f.IsHex) {
      QByteArray t = static_cast<QLineEdit*>(_apEditor[i])->text().left(15).toLatin1();
      const char* s = t.constData();
      // At most 15 characters are parsed; a parse failure stores 0.
      if (UTIL_ParseHex(&s, &v) < 0) v = 0;
    } else {
      v = static_cast<QSpinBox*>(_apEditor[i])->value();
    }
    // Stored with the upper 32 bits 0.
    if (f.pValue) *f.pValue = (int64_t)(uint32_t)v;
  }
  accept();
}

/*********************************************************************
 * Progress dialog
 */
ProgressDialog::ProgressDialog(const char* sTitle, const char* sText, int Flags, QWidget* pParent)
    : QDialog(pParent) {
  // The shared state starts zeroed with Max 100. pfNotify and pNotifyUser let code holding the
  // state ask for a repaint through _Notify.
  std::memset(&_State, 0, sizeof(_State));
  _State.pLock = SYS_MUTEX_Create(nullptr);
  _State.Max = 100;
  UTIL_strcpy(_State.acText1, sText ? sText : "", sizeof(_State.acText1));
  _State.pfNotify = _Notify;
  _State.pNotifyUser = this;
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setWindowTitle(QString::fromLocal8Bit(sTitle ? sTitle : ""));
  QVBoxLayout* pLayout = new QVBoxLayout(this);
  _pText1 = new QLabel(this);
  _pText2 = new QLabel(this);
  // Text 1 is right-aligned only when bit 0x1 is set and 0x2 is not; text 2 likewise uses 0x4 and
  // 0x8. Otherwise each is centred.
  _pText1->setAlignment(((Flags & 0x1) && !(Flags & 0x2)) ? Qt::AlignRight : Qt::AlignHCenter);
  _pText2->setAlignment(((Flags & 0x4) && !(Flags & 0x8)) ? Qt::AlignRight : Qt::AlignHCenter);
  _pBar = new QProgressBar(this);
  _pBar->setMinimumWidth(350);
  _pBar->setAlignment(Qt::AlignCenter);
  // The percentage keeps the palette's text colour: a fixed black vanishes on a dark desktop.
  QPushButton* pCancel = new QPushButton("Cancel", this);
  pCancel->setFixedSize(pCancel->sizeHint());
  pCancel->setDefault(true); // Enter and Escape both cancel; the keyboard needs no mouse
  pCancel->setFocus();
  connect(pCancel, &QPushButton::clicked, this, &QDialog::reject);
  pLayout->addWidget(_pText1);
  pLayout->addWidget(_pText2);
  pLayout->addWidget(_pBar);
  pLayout->addWidget(pCancel, 0, Qt::AlignHCenter);
  resize(fontMetrics().horizontalAdvance(windowTitle()) + 150, height());
  // Queued, so a _Notify emitted on any thread runs the slot on the dialog's thread.
  connect(this, &ProgressDialog::_SignalUpdateGUI, this, &ProgressDialog::_SlotOnUpdateGUI,
          Qt::QueuedConnection);
  ensurePolished();
  // The first fill comes before placing, so the size used for centring already includes the texts.
  _SlotOnUpdateGUI();
  _PlaceOverParent();
  // 0x20 keeps the dialog hidden, and 0x40 shows it minimized; 0x20 wins if both are set.
  if (Flags & 0x20) {
    hide();
  } else if (Flags & 0x40) {
    showMinimized();
  } else {
    show();
  }
}

static QMargins _Margins(const QWidget* pWin) {
  const QRect In = pWin->geometry(), Out = pWin->frameGeometry();
  // The frame's thickness on each side is the difference between the outer frame geometry and the
  // client geometry.
  return {In.left() - Out.left(), In.top() - Out.top(), Out.right() - In.right(), Out.bottom() - In.bottom()};
}

QMargins DIALOG_FrameMargins(const QWidget* pWin, const QWidget* pStandIn) {
  QMargins Frame = _Margins(pWin);
  if (Frame.top() > 0) return Frame;
  if (pStandIn) {
    Frame = _Margins(pStandIn);
    if (Frame.top() > 0) return Frame;
  }
  return {0, pWin->style()->pixelMetric(QStyle::PM_TitleBarHeight), 0, 0};
}

// Shrinks the frame to the available area, then pulls it inside. With Avail 0..1919 and a 400-wide
// frame at x 1800, left becomes max(0, min(1800, 1520)) = 1520.
QRect DIALOG_FitInto(QRect Frame, const QRect& Avail) {
  Frame.setWidth(std::min(Frame.width(), Avail.width()));
  Frame.setHeight(std::min(Frame.height(), Avail.height()));
  Frame.moveLeft(std::max(Avail.left(), std::min(Frame.left(), Avail.right() + 1 - Frame.width())));
  Frame.moveTop(std::max(Avail.top(), std::min(Frame.top(), Avail.bottom() + 1 - Frame.height())));
  return Frame;
}

/*
 * Over the middle of the main window (of the screen while the window is hidden), whole on the
 * screen and with room for its title bar above it. The place is set before the dialog shows and
 * again once it is laid out: left to the window system, a dialog that shows while its frame is
 * not yet known may land at the screen's corner with its title bar off the screen.
 */
void ProgressDialog::_PlaceOverParent() {
  QWidget* pOver = parentWidget() ? parentWidget()->window() : nullptr;
  const bool OverWindow = pOver && pOver->isVisible() && !pOver->isMinimized();
  // Only a visible, non-minimized parent window is centred on; otherwise the dialog centres on its
  // own screen.
  QScreen* pScreen = OverWindow ? pOver->screen() : screen();
  if (pScreen == nullptr) return;
  const QRect Avail = pScreen->availableGeometry();
  const QMargins Frame = DIALOG_FrameMargins(this, OverWindow ? pOver : nullptr);
  // The whole frame is centred and fitted, then shrunk back to the client rectangle whose top-left
  // setGeometry needs.
  QRect r(QPoint(0, 0), size().grownBy(Frame));
  r.moveCenter(OverWindow ? pOver->frameGeometry().center() : Avail.center());
  r = DIALOG_FitInto(r, Avail);
  // The window's own place is that of its contents inside the frame.
  r = r.marginsRemoved(Frame);
  setGeometry(QRect(r.topLeft(), size()));
}

void ProgressDialog::showEvent(QShowEvent* pEvent) {
  QDialog::showEvent(pEvent);
  // _Placed limits the post-layout placement to the first show, so later shows keep where the user
  // moved the dialog.
  if (!_Placed) {
    _Placed = true;
    _PlaceOverParent();
  }
}

ProgressDialog::~ProgressDialog() {
  SYS_MUTEX_Delete(&_State.pLock);
}

void ProgressDialog::_Notify(void* pUser) {
  Q_EMIT static_cast<ProgressDialog*>(pUser)->_SignalUpdateGUI();
}

void ProgressDialog::reject() {
  // Cancelled is set under the lock so that code polling the shared state reads it consistently.
  SYS_MUTEX_Lock(_State.pLock, -1);
  _State.Cancelled = true;
  SYS_MUTEX_Unlock(_State.pLock);
  QDialog::reject();
}

void ProgressDialog::_SlotOnUpdateGUI() {
  SYS_MUTEX_Lock(_State.pLock, -1);
  // The state is copied under the lock, and the widgets are then updated from the copy without
  // holding it. A Max below Min is also corrected in the shared state.
  ProgressDialogState s = _State;
  if (_State.Max < _State.Min) _State.Max = _State.Min;
  SYS_MUTEX_Unlock(_State.pLock);
  // A finished operation closes the dialog instead of drawing a final update.
  if (s.Done) {
    close();
    return;
  }
  if (s.Max < s.Min) s.Max = s.Min;
  // Value is kept within Min..Max before it reaches the bar.
  s.Value = std::clamp(s.Value, s.Min, s.Max);
  _pText1->setText(QString::fromLocal8Bit(s.acText1));
  _pText1->setVisible(s.acText1[0] != 0);
  _pText2->setText(QString::fromLocal8Bit(s.acText2));
  _pText2->setVisible(s.acText2[0] != 0);
  _pBar->setRange(s.Min, s.Max);
  _pBar->setValue(s.Value);
  // The dialog only grows, so its size does not jump with every text.
  setFixedSize(size().expandedTo(sizeHint()));
}
