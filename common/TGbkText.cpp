/*
 * Converts between GBK bytes and QString with a fresh stateless Qt converter for each call, so no
 * partial character is carried from one text to the next.
 */
#include "TGbkText.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {
constexpr const char* kCodec = "GBK";
constexpr auto kFlags = QStringConverter::Flag::Stateless;
}  // namespace

bool TGbkText::Available() {
  return QStringDecoder(kCodec).isValid() && QStringEncoder(kCodec).isValid();
}

QString TGbkText::ToQString(std::string_view gbk) {
  QStringDecoder decoder(kCodec, kFlags);
  return decoder.decode(QByteArrayView(gbk.data(), static_cast<qsizetype>(gbk.size())));
}

std::optional<std::string> TGbkText::FromQString(const QString& text) {
  QStringEncoder encoder(kCodec, kFlags);
  const QByteArray bytes = encoder.encode(text);
  // The error flag is set when a character cannot be written in GBK; FromQStringLossy below
  // encodes the same way but ignores the flag.
  if (encoder.hasError())
    return std::nullopt;
  return bytes.toStdString();
}

std::string TGbkText::FromQStringLossy(const QString& text) {
  QStringEncoder encoder(kCodec, kFlags);
  return QByteArray(encoder.encode(text)).toStdString();
}
