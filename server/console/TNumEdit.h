#pragma once

#include <QSpinBox>

// The console's numeric edit: whole numbers only, no arrows, no digit grouping, at most
// MaxLength digits. Any number of digits may be typed; one outside the range is put back to
// the nearer bound when the edit loses the focus (or interpretText() runs).
class TNumEdit : public QSpinBox {
  Q_OBJECT

 public:
  explicit TNumEdit(QWidget* parent = nullptr, int maxLength = 10);

 protected:
  QValidator::State validate(QString& text, int& pos) const override;
  void fixup(QString& text) const override;
};
