#include "TqelBrowser.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <vector>

#include "TqelEmoticonToken.h"

namespace {

struct TTitlePiece {
  QString Text;
  QColor Color;  // invalid: the view's own colour
};

// A title is plain text in which <font color="...">...</font> spans (as the conversation
// window writes them) take their colour; everything else, tags included, stays text.
std::vector<TTitlePiece> ParseTitle(const QString& title) {
  static const QRegularExpression span(
      QStringLiteral("<font color=\"([#A-Za-z0-9]{1,32})\">(.*?)</font>"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  std::vector<TTitlePiece> pieces;
  qsizetype done = 0;
  for (auto it = span.globalMatch(title); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const QString colorName = match.captured(1);
    if (!QColor::isValidColorName(colorName))
      continue;
    if (match.capturedStart() > done)
      pieces.push_back({title.mid(done, match.capturedStart() - done), QColor()});
    pieces.push_back({match.captured(2), QColor::fromString(colorName)});
    done = match.capturedEnd();
  }
  if (done < title.size())
    pieces.push_back({title.mid(done), QColor()});
  return pieces;
}

// Line breaks of any kind become "\n" (a new paragraph when inserted); an object replacement
// character would stand for a picture nobody put there.
QString PlainText(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text.replace(QChar::ObjectReplacementCharacter, QChar::ReplacementCharacter);
  return text;
}

}  // namespace

TqelBrowser::TqelBrowser(QWidget* parent, const QRect& bounds) {
  auto* view = new QTextBrowser(parent);
  View = view;
  view->setObjectName(QStringLiteral("qelMessageBrowser"));
  view->setGeometry(bounds);
  view->setOpenLinks(false);
  view->setOpenExternalLinks(false);
  view->setUndoRedoEnabled(false);
  view->document()->setUndoRedoEnabled(false);
  Emoticons.SetFolder(
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("emoticons")));
  view->show();
}

TqelBrowser::~TqelBrowser() {
  delete View.data();
}

void TqelBrowser::SetBounds(int left, int top, int width, int height) {
  if (View)
    View->setGeometry(left, top, width, height);
}

void TqelBrowser::SetEmoticonPath(const QString& folder) {
  Emoticons.SetFolder(folder);
}

QUrl TqelBrowser::EmoticonResource(const QString& name, const QImage& picture) {
  auto found = Resources.constFind(name);
  if (found == Resources.constEnd()) {
    const QUrl url(QStringLiteral("qel-emoticon:%1").arg(Resources.size()));
    View->document()->addResource(QTextDocument::ImageResource, url, picture);
    found = Resources.insert(name, url);
  }
  return *found;
}

void TqelBrowser::AddMessage(const QString& title, const QString& text,
                             const TqelMessageFont& font) {
  if (!View)
    return;
  QTextDocument* document = View->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  if (!document->isEmpty())
    cursor.insertBlock();
  QTextBlockFormat titleBlock;
  titleBlock.setTopMargin(6);
  cursor.setBlockFormat(titleBlock);
  for (const TTitlePiece& piece : ParseTitle(title)) {
    QTextCharFormat format;
    if (piece.Color.isValid())
      format.setForeground(piece.Color);
    cursor.insertText(PlainText(piece.Text), format);
  }

  QTextBlockFormat textBlock;
  textBlock.setLeftMargin(10);
  cursor.insertBlock(textBlock, QTextCharFormat());
  QTextCharFormat textFormat;
  textFormat.setFont(MessageFontToFont(font));
  textFormat.setForeground(MessageFontToColor(font));
  for (const TqelEmoticonToken::TPiece& piece : TqelEmoticonToken::Split(PlainText(text))) {
    if (piece.IsEmoticon) {
      const QImage picture = Emoticons.Picture(piece.Text);
      if (!picture.isNull()) {
        QTextImageFormat image;
        image.setName(EmoticonResource(piece.Text, picture).toString());
        cursor.insertImage(image);
        continue;
      }
    }
    cursor.insertText(piece.IsEmoticon ? TqelEmoticonToken::Format(piece.Text) : piece.Text,
                      textFormat);
  }
  View->verticalScrollBar()->setValue(View->verticalScrollBar()->maximum());
  View->setTextCursor(cursor);
  View->ensureCursorVisible();
}
