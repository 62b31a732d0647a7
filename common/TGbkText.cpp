#include "TGbkText.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {
constexpr const char* kCodec = "GBK";
}

bool TGbkText::Available() {
  return QStringDecoder(kCodec).isValid() && QStringEncoder(kCodec).isValid();
}

QString TGbkText::ToQString(const std::string& gbk) {
  QStringDecoder decoder(kCodec);
  return decoder.decode(QByteArrayView(gbk.data(), static_cast<qsizetype>(gbk.size())));
}

std::optional<std::string> TGbkText::FromQString(const QString& text) {
  QStringEncoder encoder(kCodec);
  const QByteArray bytes = encoder.encode(text);
  if (encoder.hasError())
    return std::nullopt;
  return bytes.toStdString();
}
