#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An operator's SQL text and the named parameters it declares.
//
// A parameter is a colon directly followed by a name of ASCII letters, digits and underscores.
// Colons inside 'strings' (also E'...' with backslash escapes and $tag$...$tag$ bodies),
// "quoted" and `quoted` identifiers, -- and /* */ comments, and the :: of a cast are not
// parameters. Names are compared without regard to ASCII letter case: every spelling of one
// name is the same parameter, listed once under the spelling of its first appearance.
//
// The text is kept unchanged; the database layer runs Rewrite()'s form of it, so the library
// underneath never has to agree with this scanner about where a parameter is.
class TSqlText {
 public:
  TSqlText() = default;
  explicit TSqlText(std::string text);

  const std::string& Text() const { return Text_; }
  // Distinct parameter names in order of first appearance, spelled as first written.
  const std::vector<std::string>& Parameters() const { return Parameters_; }
  std::optional<std::size_t> FindParameter(std::string_view name) const;
  // No statement in it: only white space, comments and semicolons. Backends disagree on such a
  // text (PostgreSQL answers with no rows, SQLite refuses it), so it is never sent.
  bool IsEmpty() const { return Empty_; }

  // The text with each parameter occurrence replaced by placeholder(parameter index), with a
  // space between it and a neighbour that would otherwise join it into another token (an
  // identifier character or '$').
  std::string Rewrite(const std::function<std::string(std::size_t)>& placeholder) const;

  // Cuts a script into its statements at semicolons outside strings, identifiers and
  // comments; statements that hold only white space are dropped.
  static std::vector<std::string> SplitStatements(const std::string& script);

 private:
  struct TOccurrence {
    std::size_t Offset;  // of the colon
    std::size_t Length;  // colon and name
    std::size_t Parameter;
  };

  std::string Text_;
  std::vector<std::string> Parameters_;
  std::vector<TOccurrence> Occurrences_;
  bool Empty_ = true;
};
