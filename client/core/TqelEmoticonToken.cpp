/*
 * Builds and parses emoticon tokens in chat text. Format wraps a name without checking it, so a
 * name that Split rejects comes back from Split as plain text. Split walks the regex matches from
 * left to right and emits the text between them as plain pieces; an empty text gives no pieces.
 */
#include "TqelEmoticonToken.h"

#include <QRegularExpression>

namespace {
const QString kOpen = QStringLiteral("/{e:");
}

QString TqelEmoticonToken::Format(const QString& fileName) {
  return kOpen + fileName + QLatin1Char('}');
}

std::vector<TqelEmoticonToken::TPiece> TqelEmoticonToken::Split(const QString& text) {
  static const QRegularExpression token(
      QStringLiteral("/\\{e:([^/\\\\{}\\r\\n]{1,%1})\\}").arg(kMaxName));
  std::vector<TPiece> pieces;
  qsizetype done = 0;
  for (auto it = token.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    if (match.capturedStart() > done)
      pieces.push_back({false, text.mid(done, match.capturedStart() - done)});
    pieces.push_back({true, match.captured(1)});
    done = match.capturedEnd();
  }
  if (done < text.size())
    pieces.push_back({false, text.mid(done)});
  return pieces;
}
