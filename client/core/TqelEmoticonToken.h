#pragma once

#include <QString>
#include <vector>

// An emoticon travels inside a chat text as the token /{e:NAME}, NAME the picture's file name
// (no path). The receiver shows the picture of that name from its own emoticons folder.
class TqelEmoticonToken {
 public:
  // A piece of a text: plain text, or the file name of a token.
  struct TPiece {
    bool IsEmoticon = false;
    QString Text;
  };

  static QString Format(const QString& fileName);
  // The text cut into plain pieces and tokens, in order. A token's name has 1 to kMaxName
  // characters and none of "/", "\", "{", "}" or a line break; anything else is plain text.
  static std::vector<TPiece> Split(const QString& text);

  static constexpr int kMaxName = 100;
};
