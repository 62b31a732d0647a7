/*
 * A QSpinBox subclass that accepts only ASCII digits, with no arrows or grouping, and caps the
 * edit's length at maxLength characters. validate lets an empty or out-of-range number stand while
 * typing; fixup then clamps it into the spin box range.
 */
#include "TNumEdit.h"

#include <QLineEdit>

#include <algorithm>

TNumEdit::TNumEdit(QWidget* parent, int maxLength) : QSpinBox(parent) {
  setButtonSymbols(QAbstractSpinBox::NoButtons);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setGroupSeparatorShown(false);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lineEdit()->setMaxLength(maxLength);
}

// isDigit also accepts digits of other scripts, so the check above '9' keeps only ASCII digits.
// Any '-' or '+' is Invalid, so a sign cannot be typed.
QValidator::State TNumEdit::validate(QString& text, int&) const {
  if (text.isEmpty())
    return QValidator::Intermediate;
  for (const QChar c : text) {
    if (!c.isDigit() || c.unicode() > '9')
      return QValidator::Invalid;
  }
  bool ok = false;
  // A number too large for qlonglong fails to parse and stays Intermediate, which lets fixup clamp
  // it later.
  const qlonglong value = text.toLongLong(&ok);
  if (ok && value >= minimum() && value <= maximum())
    return QValidator::Acceptable;
  return QValidator::Intermediate;
}

void TNumEdit::fixup(QString& text) const {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  // An empty or overlong text counts as 0 and so goes to the lower bound, as any number
  // below it does.
  const qlonglong clamped = std::clamp<qlonglong>(ok ? value : 0, minimum(), maximum());
  text = QString::number(clamped);
}
