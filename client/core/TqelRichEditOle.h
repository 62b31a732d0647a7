#pragma once

#include <QPointer>
#include <QTextEdit>

#include "qel/IqelRichEditOle.h"

// Emoticon pictures in a conversation window's input. The input stays its owner's; when it is
// gone the calls do nothing. UI thread only.
class TqelRichEditOle : public IqelRichEditOle {
 public:
  explicit TqelRichEditOle(QTextEdit* input) : Input(input) {}

  void InsertPicture(const QString& path) override;
  QString GetText() const override;

 private:
  QPointer<QTextEdit> Input;
};
