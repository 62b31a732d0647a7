#pragma once

#include <QString>
#include <string>
#include <string_view>

// Texts travel as GBK bytes; inside the client they are QStrings. Both directions go through
// Qt's ICU-backed converter, one text at a time (no state carried between texts).
class TqelGbk {
 public:
  // False when this Qt has no GBK converter (built without ICU).
  static bool IsAvailable();
  // Characters outside GBK become "?".
  static std::string Encode(const QString& text);
  // Bytes that are not GBK become U+FFFD.
  static QString Decode(std::string_view bytes);
};
