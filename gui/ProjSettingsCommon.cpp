/*
 * ProjSettingsCommon - the hexadecimal input field of the project settings dialog.
 */
#include "gui/ProjSettingsCommon.h"

#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QToolTip>

// The validator accepts only an optional "0x" or "0X" followed by at most eight hexadecimal
// digits, so the text always fits 32 bits; the field starts as "0x00000000".
HexLineEdit::HexLineEdit(QWidget* pParent) : QLineEdit(pParent) {
  setValidator(new QRegularExpressionValidator(QRegularExpression("(0[xX])?[0-9A-Fa-f]{0,8}"), this));
  SetValue(0);
}

const char* HexLineEdit::RefusedText() {
  return "Only hexadecimal digits (0-9, A-F) can be entered here.";
}

// Trims blanks, drops one "0x" prefix in either case and parses base 16, so "0x1A" reads as 26; an
// empty or unparsable text reads as 0.
uint32_t HexLineEdit::Value() const {
  QString s = text().trimmed();
  if (s.startsWith("0x", Qt::CaseInsensitive)) s = s.mid(2);
  bool Ok = false;
  uint32_t v = s.toUInt(&Ok, 16);
  return Ok ? v : 0;
}

void HexLineEdit::SetValue(uint32_t v) {
  // Always eight upper-case digits after the prefix: 255 shows as "0x000000FF".
  setText(QString::asprintf("0x%.8X", v));
}

// The base class runs first, so the validator has already decided the text; the check afterwards
// only tells the user. A printable character typed without Ctrl that is neither a hex digit nor x
// or X shows the reason as a tool tip just below the field and emits it.
void HexLineEdit::keyPressEvent(QKeyEvent* pEvent) {
  QLineEdit::keyPressEvent(pEvent);
  QString Typed = pEvent->text();
  bool Printable = !Typed.isEmpty() && Typed.at(0).isPrint() && !(pEvent->modifiers() & Qt::ControlModifier);
  if (Printable && !QString("0123456789abcdefABCDEFxX").contains(Typed.at(0))) {
    QToolTip::showText(mapToGlobal(QPoint(0, height())), RefusedText(), this);
    Q_EMIT _SignalRefused(RefusedText());
  }
}
