/*
 * Puts emoticon pictures into a QTextEdit input and turns the input back into plain text.
 * InsertPicture reads the file and registers it as a document image resource under a qel-emoticon:
 * URL. It then tags the inserted image format with the file name. GetText walks each block and
 * fragment and replaces each tagged image by TqelEmoticonToken::Format of its name. It also turns
 * separators into newlines and no-break spaces into spaces. Both do nothing once the input is
 * gone.
 */
#include "TqelRichEditOle.h"

#include <QFileInfo>
#include <QImageReader>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>

#include "TqelEmoticonToken.h"
#include "TqelPictureFolder.h"

namespace {
// The image format property that names the emoticon file of an inserted picture.
constexpr int kEmoticonNameProperty = QTextFormat::UserProperty + 1;
}  // namespace

void TqelRichEditOle::InsertPicture(const QString& path) {
  if (!Input)
    return;
  const QString name = QFileInfo(path).fileName();
  // Only a plain file name within the token's name length is accepted, so the name that GetText
  // emits stays within the token's limit.
  if (!TqelPictureFolder::IsPlainFileName(name) || name.size() > TqelEmoticonToken::kMaxName)
    return;
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  const QImage picture = reader.read();
  if (picture.isNull())
    return;
  // The name is percent-encoded so that characters such as a space or '#' cannot change the URL's
  // meaning.
  const QUrl url(QStringLiteral("qel-emoticon:") +
                 QString::fromLatin1(QUrl::toPercentEncoding(name)));
  // Added again each time: clearing the input drops the document's resources.
  Input->document()->addResource(QTextDocument::ImageResource, url, picture);
  QTextImageFormat image;
  image.setName(url.toString());
  image.setProperty(kEmoticonNameProperty, name);
  QTextCursor cursor = Input->textCursor();
  cursor.insertImage(image);
  Input->setTextCursor(cursor);
}

QString TqelRichEditOle::GetText() const {
  if (!Input)
    return QString();
  QString text;
  const QTextDocument* document = Input->document();
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    // Blocks are joined by one newline each, with none before the first block or after the last.
    if (block != document->begin())
      text += QLatin1Char('\n');
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid())
        continue;
      const QString emoticon = fragment.charFormat().property(kEmoticonNameProperty).toString();
      for (const QChar c : fragment.text()) {
        if (c == QChar::ObjectReplacementCharacter) {
          // Pictures pasted from elsewhere have no emoticon name and are left out.
          if (!emoticon.isEmpty())
            text += TqelEmoticonToken::Format(emoticon);
        } else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
          text += QLatin1Char('\n');
        } else if (c == QChar::Nbsp) {
          text += QLatin1Char(' ');
        } else {
          text += c;
        }
      }
    }
  }
  return text;
}
