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

// Characters without a break opportunity between them, after which a zero-width space goes in.
constexpr int kLongRun = 80;
// Pictures shown for one message; further tokens show as text.
constexpr int kMaxPicturesPerMessage = 100;

// Line breaks of any kind become "\n" (a new paragraph when inserted); an object replacement
// character would stand for a picture nobody put there. Word-wrapping layout is quadratic in
// the length of an unbroken run (a 1 MiB word takes minutes), so a zero-width space goes into
// every run longer than kLongRun, keeping any text a peer sends to linear time.
QString PlainText(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / kLongRun);
  int run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    if (c == QLatin1Char('\r')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
        continue;
      c = QLatin1Char('\n');
    } else if (c == QChar::ObjectReplacementCharacter) {
      c = QChar::ReplacementCharacter;
    }
    if (c.isSpace()) {
      run = 0;
    } else if (++run > kLongRun && !c.isLowSurrogate()) {
      out += QChar(0x200B);
      run = 1;
    }
    out += c;
  }
  return out;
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
  // One edit block: the document is laid out once, when the whole message is in.
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  if (!document->isEmpty())
    cursor.insertBlock();
  WriteMessage(cursor, title, text, font);
  cursor.endEditBlock();
  View->verticalScrollBar()->setValue(View->verticalScrollBar()->maximum());
  View->setTextCursor(cursor);
  View->ensureCursorVisible();
}

void TqelBrowser::InsertMessageAtTop(const QString& title, const QString& text,
                                     const TqelMessageFont& font) {
  if (!View)
    return;
  QScrollBar* bar = View->verticalScrollBar();
  const int fromBottom = bar->maximum() - bar->value();
  QTextDocument* document = View->document();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  if (!document->isEmpty()) {
    // Splitting the first block moves what was shown into a block of its own and leaves an
    // empty one above it for the new message.
    cursor.insertBlock();
    cursor.movePosition(QTextCursor::Start);
  }
  WriteMessage(cursor, title, text, font);
  cursor.endEditBlock();
  bar->setValue(bar->maximum() - fromBottom);
}

void TqelBrowser::Clear() {
  if (!View)
    return;
  // Through a cursor: QTextDocument::clear would also drop the emoticons' resources, which
  // Resources still names.
  QTextCursor cursor(View->document());
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
}

void TqelBrowser::WriteMessage(QTextCursor& cursor, const QString& title, const QString& text,
                               const TqelMessageFont& font) {
  QTextBlockFormat titleBlock;
  titleBlock.setTopMargin(6);
  cursor.setBlockFormat(titleBlock);
  cursor.setCharFormat(QTextCharFormat());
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
  int pictures = 0;
  QString pending;  // text up to the next picture, inserted in one piece
  for (const TqelEmoticonToken::TPiece& piece : TqelEmoticonToken::Split(text)) {
    if (piece.IsEmoticon && pictures < kMaxPicturesPerMessage) {
      const QImage picture = Emoticons.Picture(piece.Text);
      if (!picture.isNull()) {
        ++pictures;
        cursor.insertText(PlainText(pending), textFormat);
        pending.clear();
        QTextImageFormat image;
        image.setName(EmoticonResource(piece.Text, picture).toString());
        cursor.insertImage(image);
        continue;
      }
    }
    pending += piece.IsEmoticon ? TqelEmoticonToken::Format(piece.Text) : piece.Text;
  }
  cursor.insertText(PlainText(pending), textFormat);
}
