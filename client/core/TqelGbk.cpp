/*
 * Converts between QString and GBK bytes with a new stateless Qt converter on each call, so a
 * character cut across two calls is not rebuilt. IsAvailable checks that both directions can be
 * built.
 */
#include "TqelGbk.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {
constexpr const char* kEncodingName = "GBK";
}

bool TqelGbk::IsAvailable() {
  return QStringEncoder(kEncodingName).isValid() && QStringDecoder(kEncodingName).isValid();
}

std::string TqelGbk::Encode(const QString& text) {
  QStringEncoder encoder(kEncodingName, QStringConverter::Flag::Stateless);
  const QByteArray bytes = encoder.encode(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString TqelGbk::Decode(std::string_view bytes) {
  QStringDecoder decoder(kEncodingName, QStringConverter::Flag::Stateless);
  return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}
