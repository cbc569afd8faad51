/*
 * TIFSpeedComboBox - the editable box of target-interface speeds.
 */
#include "TIFSpeedComboBox.h"

#include <QLineEdit>
#include <QToolTip>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <iterator>

namespace {

constexpr int _aSpeedHz[] = {
    1000,    5000,    10000,   20000,   30000,    50000,    100000,   200000,   300000,   400000,   500000,
    600000,  750000,  900000,  1000000, 1334000,  1600000,  2000000,  2667000,  3200000,  4000000,  4800000,
    5334000, 6000000, 8000000, 9600000, 12000000, 15000000, 20000000, 25000000, 30000000, 40000000, 50000000,
};
constexpr int _NumSpeeds = static_cast<int>(std::size(_aSpeedHz));

int _HzToKHz(int Hz) {
  return (Hz + 500) / 1000;
}

// Digits of the largest listed speed in kHz: no typed speed may be longer.
int _MaxDigits() {
  int n = 0;
  for (int v = _HzToKHz(_aSpeedHz[_NumSpeeds - 1]); v > 0; v /= 10) {
    ++n;
  }
  return n;
}

} // namespace

TIFSpeedComboBox::TIFSpeedComboBox(QWidget* pParent, const char* sParentSlot) : QComboBox(pParent) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  connect(this, &QComboBox::currentIndexChanged, this, &TIFSpeedComboBox::SignalSpeedChanged);
  connect(lineEdit(), &QLineEdit::editingFinished, this, &TIFSpeedComboBox::_SlotOnCustSpeedEntered);
  // A refused key says why, where it was typed.
  connect(lineEdit(), &QLineEdit::inputRejected, this,
          [this] { QToolTip::showText(mapToGlobal(QPoint(0, height())), GetRefusalText(), this); });
  if (pParent != nullptr && sParentSlot != nullptr) {
    connect(this, SIGNAL(SignalSpeedChanged()), pParent, sParentSlot);
  }
  _Rebuild();
}

QString TIFSpeedComboBox::GetRefusalText() {
  return QString("The speed is given in kHz: digits only, at most %1 of them.").arg(_MaxDigits());
}

int TIFSpeedComboBox::GetListSpeedHz(int Index) {
  return (Index >= 0 && Index < _NumSpeeds) ? _aSpeedHz[Index] : -1;
}

int TIFSpeedComboBox::GetCurSpeedHz() const {
  int i = currentIndex();
  if (i < 0) {
    return -1;
  }
  if (_CustSpeedKHz != 0) {
    if (i == 0) {
      return _CustSpeedKHz * 1000;
    }
    --i;
  }
  return GetListSpeedHz(i);
}

int TIFSpeedComboBox::GetCurSpeedKHz() const {
  int Hz = GetCurSpeedHz();
  return Hz < 0 ? -1 : _HzToKHz(Hz);
}

void TIFSpeedComboBox::SelectSpeedHz(int SpeedHz) {
  if (SpeedHz == -1) {
    return;
  }
  if (_CustSpeedKHz != 0 && SpeedHz == _CustSpeedKHz * 1000) {
    setCurrentIndex(0); // the custom speed is there already: choose it
    return;
  }
  int Offset = _CustSpeedKHz != 0 ? 1 : 0;
  for (int i = 0; i < _NumSpeeds; ++i) {
    if (_aSpeedHz[i] == SpeedHz) {
      setCurrentIndex(i + Offset);
      return;
    }
  }
  setCurrentIndex(0);
  _CustSpeedKHz = _HzToKHz(SpeedHz);
  _Rebuild();
}

void TIFSpeedComboBox::SetSpeedKHz(int SpeedKHz) {
  if (SpeedKHz == -1) {
    return;
  }
  if (_CustSpeedKHz != 0 && SpeedKHz == _CustSpeedKHz) {
    setCurrentIndex(0);
    return;
  }
  int Offset = _CustSpeedKHz != 0 ? 1 : 0;
  for (int i = 0; i < _NumSpeeds; ++i) {
    if (_HzToKHz(_aSpeedHz[i]) == SpeedKHz) {
      setCurrentIndex(i + Offset);
      return;
    }
  }
  setCurrentIndex(0);
  _CustSpeedKHz = SpeedKHz;
  _Rebuild();
}

void TIFSpeedComboBox::_Rebuild() {
  int SpeedHz = GetCurSpeedHz();
  {
    const QSignalBlocker Blocker(this);
    clear();
    if (_CustSpeedKHz != 0) {
      addItem(QString::number(_CustSpeedKHz));
    }
    for (int Hz : _aSpeedHz) {
      addItem(QString::number(_HzToKHz(Hz)));
    }
    QRegularExpression Re(QStringLiteral("[0-9]{0,%1}").arg(_MaxDigits()));
    setValidator(new QRegularExpressionValidator(Re, this));
    lineEdit()->setMaxLength(_MaxDigits());
  }
  // Adding the first item selected it; the remembered speed is either the custom one, which
  // that item now shows, or a listed one.
  SelectSpeedHz(SpeedHz);
}

void TIFSpeedComboBox::_SlotOnCustSpeedEntered() {
  QString sText = lineEdit()->text().left(15);
  bool Ok = false;
  int SpeedKHz = sText.toInt(&Ok, 10);
  if (!Ok || sText.isEmpty() || SpeedKHz <= 0) {
    SpeedKHz = _HzToKHz(_aSpeedHz[0]);
  }
  SetSpeedKHz(SpeedKHz);
  // A speed equal to the current one selects nothing new: show it as chosen again.
  setEditText(itemText(currentIndex()));
  Q_EMIT SignalSpeedChanged();
}
