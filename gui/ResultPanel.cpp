/*
 * ResultPanel - the last board's result and the session's counters.
 */
#include "gui/ResultPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "core/APP_Log.h"

namespace {

// One row per verdict: what the panel says and in which colours.
struct VerdictLook {
  // One row for each verdict the panel can show; Background and Text are QRgb values with alpha.
  CycleResult::Verdict Result;
  const char* sHeadline;
  QRgb Background;
  QRgb Text;
};
// The first row must stay the NONE row, because _Look falls back to it.
constexpr VerdictLook _aLook[] = {
    {CycleResult::NONE, "", 0xFFE0E0E0, 0xFF202020},
    {CycleResult::BUSY, "BUSY", 0xFF90A4AE, 0xFF000000},
    {CycleResult::PASSED, "PASS", 0xFF1B7F32, 0xFFFFFFFF},
    {CycleResult::FAILED, "FAIL", 0xFFC62828, 0xFFFFFFFF},
    {CycleResult::CANCELLED, "CANCELLED", 0xFFF9A825, 0xFF000000},
};

// Linear search over the table; a verdict without a row gets the NONE row's look, with an empty
// headline.
const VerdictLook& _Look(CycleResult::Verdict v) {
  for (const VerdictLook& l : _aLook)
    if (l.Result == v) return l;
  return _aLook[0];
}

// Returns the first fact whose key matches exactly, case included, or nullptr, which _FactText
// turns into an empty string.
const APP_RESULT_FACT* _Fact(const APP_OPERATION_RESULT* p, const char* sKey) {
  for (int i = 0; i < p->NumFacts; i++)
    if (std::strcmp(p->paFact[i].sKey, sKey) == 0) return &p->paFact[i];
  return nullptr;
}

// A missing fact gives an empty string, which Details and StatusText treat as "no value"; numeric
// facts print in decimal.
QString _FactText(const APP_RESULT_FACT* f) {
  if (f == nullptr) return QString();
  return f->IsNumber ? QString::number(f->Number) : QString::fromLocal8Bit(f->sText);
}

} // namespace

// An operation counts as a board run only with both an "operation" fact and a result text; without
// either, the default NONE comes back and Show ignores it. "passed" and "failed" must match
// exactly; any other result text becomes CANCELLED. Only a failed board keeps its failing step and
// error text, and a null error reads as empty.
CycleResult CycleResult::FromOperation(const APP_OPERATION_RESULT* p) {
  CycleResult r;
  const APP_RESULT_FACT* pOp = _Fact(p, "operation");
  if (pOp == nullptr || p->sResult == nullptr) return r; // no board run: an erase, a read-back ...
  r.sOperation = _FactText(pOp);
  r.sSerial = _FactText(_Fact(p, "serialNumber"));
  if (std::strcmp(p->sResult, "passed") == 0) {
    r.Result = PASSED;
  } else if (std::strcmp(p->sResult, "failed") == 0) {
    r.Result = FAILED;
    r.sStep = _FactText(_Fact(p, "failingStep"));
    r.sError = QString::fromLocal8Bit(p->sError ? p->sError : "").trimmed();
  } else {
    r.Result = CANCELLED;
  }
  return r;
}

QString CycleResult::Headline() const {
  return QString::fromLatin1(_Look(Result).sHeadline);
}

QColor CycleResult::Colour() const {
  return QColor::fromRgba(_Look(Result).Background);
}

// BUSY and NONE return fixed texts before any serial line. A failed board with serial 1234 failing
// at "erase" gives "Serial number 1234", "Failed at: erase" and then the error text, one per line.
QString CycleResult::Details() const {
  QStringList a;
  if (Result == BUSY) return "Board run in progress ...";
  if (Result == NONE) return "No board run yet";
  a << (sSerial.isEmpty() ? QString("No serial number") : "Serial number " + sSerial);
  if (Result == FAILED) {
    if (!sStep.isEmpty()) a << "Failed at: " + sStep;
    if (!sError.isEmpty()) a << sError;
  }
  return a.join('\n');
}

// Empty for NONE and BUSY, so the status bar can be cleared. A passed board with serial 42 gives
// "Last board: PASS, SN 42"; the step is added only for a failed board.
QString CycleResult::StatusText() const {
  if (Result == NONE || Result == BUSY) return QString();
  QString s = "Last board: " + Headline();
  if (!sSerial.isEmpty()) s += ", SN " + sSerial;
  if (Result == FAILED && !sStep.isEmpty()) s += ", step " + sStep;
  return s;
}

// NONE and BUSY match none of the three tests and so count nowhere.
void ProductionTally::Add(CycleResult::Verdict Result) {
  if (Result == CycleResult::PASSED) _NumPassed++;
  if (Result == CycleResult::FAILED) _NumFailed++;
  if (Result == CycleResult::CANCELLED) _NumCancelled++;
}

// Cancelled boards stay out of the denominator: 3 passed, 1 failed and 5 cancelled give 75.0. When
// nothing was judged, -1 comes back instead of a division by zero.
double ProductionTally::GetYield() const {
  int Judged = _NumPassed + _NumFailed;
  return Judged ? 100.0 * _NumPassed / Judged : -1.0;
}

// A yield of -1 prints as "-"; any other yield prints with one decimal and " %".
QString ProductionTally::Text() const {
  double Yield = GetYield();
  return QString("Passed %1   Failed %2   Cancelled %3   Yield %4")
      .arg(_NumPassed)
      .arg(_NumFailed)
      .arg(_NumCancelled)
      .arg(Yield < 0 ? QString("-") : QString::number(Yield, 'f', 1) + " %");
}

ResultPanel::ResultPanel(QWidget* pParent) : QFrame(pParent) {
  setObjectName("ResultPanel");
  setFrameShape(QFrame::StyledPanel);
  // Without an auto-filled background, the Window colour that _Update puts in the palette would
  // not paint the frame.
  setAutoFillBackground(true);
  _pHeadline = new QLabel;
  _pHeadline->setObjectName("ResultHeadline");
  _pHeadline->setAlignment(Qt::AlignCenter);
  QFont Big = _pHeadline->font();
  // At least 36 points, or four times the default size if that is larger.
  Big.setPointSize(std::max(36, Big.pointSize() * 4));
  Big.setBold(true);
  _pHeadline->setFont(Big);
  // One height for every verdict, the empty one included: the window never moves with a result.
  _pHeadline->setMinimumHeight(QFontMetrics(Big).height());
  _pDetails = new QLabel;
  _pDetails->setObjectName("ResultDetails");
  _pDetails->setAlignment(Qt::AlignCenter);
  _pDetails->setWordWrap(true);
  QFont Medium = _pDetails->font();
  Medium.setPointSize(std::max(12, Medium.pointSize() * 3 / 2));
  _pDetails->setFont(Medium);
  // Room for four lines of details, so a failed board's serial, step and error fit without the
  // panel growing.
  _pDetails->setMinimumHeight(4 * QFontMetrics(Medium).height());
  // An ignored horizontal policy lets a long error text wrap inside the panel's width instead of
  // widening the dock.
  _pDetails->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _pCounters = new QLabel;
  _pCounters->setObjectName("ResultCounters");
  _pCounters->setFont(Medium);
  _pCounters->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _pReset = new QPushButton("&Reset counters");
  // Only the counters are cleared; the last result stays on display.
  connect(_pReset, &QPushButton::clicked, this, [this] {
    _Tally.Reset();
    _Update();
  });
  auto* pCounterRow = new QHBoxLayout;
  pCounterRow->addWidget(_pCounters, 1);
  pCounterRow->addWidget(_pReset);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addWidget(_pHeadline);
  pLayout->addWidget(_pDetails, 1);
  pLayout->addLayout(pCounterRow);
  _Update();
}

// NONE and BUSY are neither shown nor counted, so FromOperation's result can be passed in for
// every operation. Each call counts once, so showing the same result twice counts it twice.
void ResultPanel::Show(const CycleResult& r) {
  if (r.Result == CycleResult::NONE || r.Result == CycleResult::BUSY) return;
  _Result = r;
  _Tally.Add(r.Result);
  _Update();
}

// The previous result, with its serial, step and error, is dropped; the tally does not change.
void ResultPanel::SetBusy() {
  _Result = CycleResult();
  _Result.Result = CycleResult::BUSY;
  _Update();
}

QString ResultPanel::GetHeadline() const {
  return _pHeadline->text();
}
QString ResultPanel::GetDetails() const {
  return _pDetails->text();
}
QString ResultPanel::GetCounters() const {
  return _pCounters->text();
}
// Reads back the palette that _Update set, so this is the current verdict's background.
QColor ResultPanel::GetColour() const {
  return palette().color(QPalette::Window);
}

// Palette and texts are always set together, so the colour never disagrees with the headline.
void ResultPanel::_Update() {
  const VerdictLook& l = _Look(_Result.Result);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor::fromRgba(l.Background));
  p.setColor(QPalette::WindowText, QColor::fromRgba(l.Text));
  setPalette(p);
  _pHeadline->setText(_Result.Headline());
  _pDetails->setText(_Result.Details());
  _pCounters->setText(_Tally.Text());
}
