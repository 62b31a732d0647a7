#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

// Texts travel and are stored as GBK bytes; windows show and edit them as QString. Every
// conversion between the two goes through Qt's ICU-backed converter here, one text at a time
// (nothing carried from one text to the next). Qt Core only: linked as qel::gbk_text, never by
// the engine or the request handling. Any thread.
class TGbkText {
 public:
  // False when this Qt has no GBK converter (it comes from ICU); nothing can run then.
  static bool Available();
  // Bytes that are no GBK (a lone lead byte at the end too) show as U+FFFD; keep the bytes
  // when the text comes back unchanged.
  static QString ToQString(std::string_view gbk);
  // Nothing when text holds a character GBK cannot write.
  static std::optional<std::string> FromQString(const QString& text);
  // Characters GBK cannot write become "?".
  static std::string FromQStringLossy(const QString& text);
};
