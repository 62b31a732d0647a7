#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AsciiText.h"
#include "TConnectionId.h"

// Who is logged in on which connection, in login order, and which version of the online list
// each connection has seen. Not thread safe: every call REQUIRES EngineLock held.
//
// Entries are keyed by a login sequence number, so list order is login order. Every change
// of the list gives it a new version; a connection is owed a notice while the version it was
// last given differs. So a change costs nothing per online user: whoever sends the notices
// finds the connections owed one when it sends, not each time the list changes.
class TOnlineRegistry {
 public:
  // Codes are compared as ::SameCode (AsciiText.h) compares them: ASCII letters without regard
  // to their case, GBK characters as they are.
  bool Contains(const std::string& code) const;
  // The connection logged in with code; an invalid handle when the code is not online here.
  TConnectionId Find(const std::string& code) const;

  // Appends an entry; the code must not be listed yet. The newcomer counts as having the new
  // list (its login reply carries it); every other connection is owed it.
  void Add(const std::string& code, TConnectionId connection);
  // Removes the entry of code if it belongs to connection; true when one was removed.
  bool Remove(const std::string& code, TConnectionId connection);

  // The connections logged in and their codes, in login order.
  std::vector<std::pair<std::string, TConnectionId>> Peers() const;
  struct TLogin {
    std::string Code;
    TConnectionId Connection;
    std::chrono::system_clock::time_point Since;  // when Add entered it
  };
  // As Peers, with the time of each login: the operator's list.
  std::vector<TLogin> Logins() const;

  // Appends to owed every connection owed the current list, in login order, and counts them
  // as having it from now on.
  void TakeOwed(std::vector<TConnectionId>& owed);

  // Cluster mode: from now on the list is the cluster's, set whole by ReplaceText (codes in
  // login order, each followed by CR LF). Add then appends its code unless listed already and
  // Remove takes the code's line out, so the list is right here until the next replacement.
  void ReplaceText(std::string text);

  // The online codes in login order, each followed by CR LF. Kept ready as codes come; made
  // again after codes went, once it is asked for, so that many leaving at once (a network
  // outage, a storm's end) cost one pass over the list, not one each.
  const std::string& OnlineText() const;
  // Changes whenever OnlineText does, so a copy of it can be kept until then.
  std::uint64_t TextVersion() const { return NextSequence + Removals + Replacements; }
  std::size_t Count() const { return Entries.size(); }

 private:
  struct TEntry {
    std::string Code;
    TConnectionId Connection;
    std::uint64_t SeenVersion = 0;  // the version of the list this connection was last given
    std::chrono::system_clock::time_point Since;
  };
  using TEntries = std::map<std::uint64_t, TEntry>;
  // Hash and equality over codes as SameCode sees them: a look-up by a message's code
  // neither copies nor folds it.
  struct TCodeHash {
    std::size_t operator()(std::string_view code) const { return CodeHash(code); }
  };
  struct TCodeEqual {
    bool operator()(std::string_view a, std::string_view b) const { return SameCode(a, b); }
  };
  void RebuildText() const;
  // Where code's line starts in Text, or npos.
  std::size_t FindLine(std::string_view code) const;

  std::uint64_t NextSequence = 0;
  std::uint64_t Removals = 0;
  std::uint64_t Replacements = 0;
  bool Replaced = false;  // set by the first ReplaceText
  TEntries Entries;       // login order
  // Keys view the Code of the entry they point to (map nodes never move).
  std::unordered_map<std::string_view, TEntries::iterator, TCodeHash, TCodeEqual> ByCode;
  // Not the list while TextStale; both made right by OnlineText (under the caller's lock,
  // like every other use).
  mutable std::string Text;
  mutable bool TextStale = false;
};
