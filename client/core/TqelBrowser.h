#pragma once

#include <QHash>
#include <QPointer>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>

#include "TqelPictureFolder.h"
#include "qel/IqelBrowser.h"

// The message view: a read-only QTextBrowser filled through QTextCursor only, so no text that
// came from the network is ever parsed as HTML. UI thread only.
class TqelBrowser : public IqelBrowser {
 public:
  TqelBrowser(QWidget* parent, const QRect& bounds);
  ~TqelBrowser() override;
  TqelBrowser(const TqelBrowser&) = delete;
  TqelBrowser& operator=(const TqelBrowser&) = delete;

  void SetBounds(int left, int top, int width, int height) override;
  void AddMessage(const QString& title, const QString& text, const TqelMessageFont& font) override;
  void InsertMessageAtTop(const QString& title, const QString& text,
                          const TqelMessageFont& font) override;
  void Clear() override;
  void SetEmoticonPath(const QString& folder) override;
  QWidget* GetWidget() const override { return View; }

 private:
  // The document's resource name of an emoticon, added to the document at first use.
  QUrl EmoticonResource(const QString& name, const QImage& picture);
  // Writes the title block and the text block of one message at the cursor, which stands at
  // the start of an empty block.
  void WriteMessage(QTextCursor& cursor, const QString& title, const QString& text,
                    const TqelMessageFont& font);

  QPointer<QTextBrowser> View;
  TqelPictureFolder Emoticons;
  QHash<QString, QUrl> Resources;
};
