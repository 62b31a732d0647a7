#pragma once

#include <QString>

#include <optional>
#include <string>

// The windows' side of the GBK rule: texts in the configuration and in the engine are GBK
// bytes; the windows show and edit them as QString. Any thread.
class TGbkText {
 public:
  // False when this Qt has no GBK codec (it comes from ICU); the windows cannot run then.
  static bool Available();
  // Bytes that are no GBK show as U+FFFD; keep the bytes when the text comes back unchanged.
  static QString ToQString(const std::string& gbk);
  // Nothing when text holds a character GBK cannot write.
  static std::optional<std::string> FromQString(const QString& text);
};
