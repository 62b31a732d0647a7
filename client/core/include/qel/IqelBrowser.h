#pragma once

#include <QString>
#include <QWidget>

#include "TqelMessageFont.h"

// The message view. Releasing the interface destroys the widget. UI thread only.
class IqelBrowser {
 public:
  virtual ~IqelBrowser() = default;

  virtual void SetBounds(int left, int top, int width, int height) = 0;
  // Appends a title line and the text, and scrolls to them. In the title only
  // <font color="...">...</font> is rendered; anything else shows as the characters it is.
  // The text is always shown as plain text in the given font, with each emoticon token whose
  // file is in the emoticons folder shown as that picture.
  virtual void AddMessage(const QString& title, const QString& text,
                          const TqelMessageFont& font) = 0;
  // Puts a title line and the text before everything shown, as AddMessage shows them; what
  // is in sight stays in sight (older messages brought in on scrolling up).
  virtual void InsertMessageAtTop(const QString& title, const QString& text,
                                  const TqelMessageFont& font) = 0;
  // Removes every message.
  virtual void Clear() = 0;
  // The emoticons folder; by default "emoticons" next to the program.
  virtual void SetEmoticonPath(const QString& folder) = 0;

  // The widget, for layouts; null once its parent destroyed it.
  virtual QWidget* GetWidget() const = 0;
};
