#pragma once

#include <QDateTime>
#include <QString>

#include "TqelMessageFont.h"

// One received chat message.
class IqelImMessage {
 public:
  virtual ~IqelImMessage() = default;

  // The server's time of relaying it (local time); the time of arrival when the frame's time
  // is not a usable date.
  virtual QDateTime GetSendTime() const = 0;
  // The text, with emoticons as tokens (see docs/protocol.md).
  virtual QString GetText() const = 0;
  virtual const TqelMessageFont& GetFont() const = 0;
};
