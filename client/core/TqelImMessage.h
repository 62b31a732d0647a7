/*
 * Keeps one received chat message's send time, text and font as given to the constructor; no
 * member changes them afterwards.
 */
#pragma once

#include "qel/IqelImMessage.h"

// One received chat message; immutable once made.
class TqelImMessage : public IqelImMessage {
 public:
  TqelImMessage(QDateTime sendTime, QString text, const TqelMessageFont& font)
      : SendTime(std::move(sendTime)), Text(std::move(text)), Font(font) {}

  QDateTime GetSendTime() const override { return SendTime; }
  QString GetText() const override { return Text; }
  const TqelMessageFont& GetFont() const override { return Font; }

 private:
  QDateTime SendTime;
  QString Text;
  TqelMessageFont Font;
};
