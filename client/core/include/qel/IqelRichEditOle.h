#pragma once

#include <QString>

// Picture support for a conversation window's input (a QTextEdit it does not own).
// UI thread only.
class IqelRichEditOle {
 public:
  virtual ~IqelRichEditOle() = default;

  // Inserts the picture file at the cursor (the first frame of an animation). A file that
  // cannot be read as a picture inserts nothing.
  virtual void InsertPicture(const QString& path) = 0;
  // The input's text, each inserted picture as the token /{e:NAME}, NAME its file name.
  virtual QString GetText() const = 0;
};
