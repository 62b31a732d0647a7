#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TSuperTcpPeer;

// Who is logged in on which connection, in login order, with the presence notices owed.
// Not thread safe: every call REQUIRES EngineLock held.
//
// Entries are keyed by a login sequence number, so list order is login order and the next
// connection owed a notice is the first element of an ordered set instead of a scan of the list.
class TOnlineRegistry {
 public:
  // Codes are compared without regard to the case of ASCII letters; GBK bytes >= 0x80 are
  // compared as they are, so a lead byte never changes how its trail byte compares.
  static bool SameCode(std::string_view a, std::string_view b);

  bool Contains(const std::string& code) const;
  std::shared_ptr<TSuperTcpPeer> Find(const std::string& code) const;

  // Appends an entry; the code must not be listed yet.
  void Add(const std::string& code, std::shared_ptr<TSuperTcpPeer> peer);
  // Removes the entry of code if it belongs to peer; true when one was removed.
  bool Remove(const std::string& code, const TSuperTcpPeer& peer);

  // Marks every entry but the last (the newcomer of a login) for a notice.
  void MarkAllButLast();
  // Marks every entry.
  void MarkAll();
  // The earliest logged-in connection owed a notice, taken off the owed set; null when none.
  std::shared_ptr<TSuperTcpPeer> TakeFirstMarked();

  // The online codes in login order, each followed by CR LF; kept ready.
  const std::string& OnlineText() const { return Text; }
  // Changes whenever OnlineText does, so a copy of it can be kept until then.
  std::uint64_t TextVersion() const { return NextSequence + Removals; }
  std::size_t Count() const { return Entries.size(); }

 private:
  struct TEntry {
    std::string Code;
    std::shared_ptr<TSuperTcpPeer> Peer;
  };
  using TEntries = std::map<std::uint64_t, TEntry>;
  // Hash and equality over codes as SameCode sees them: a look-up by a message's code
  // neither copies nor folds it.
  struct TCodeHash {
    std::size_t operator()(std::string_view code) const;
  };
  struct TCodeEqual {
    bool operator()(std::string_view a, std::string_view b) const { return SameCode(a, b); }
  };
  void Mark(std::uint64_t sequence, TSuperTcpPeer& peer);
  void RebuildText();

  std::uint64_t NextSequence = 0;
  std::uint64_t Removals = 0;
  TEntries Entries;  // login order
  // Keys view the Code of the entry they point to (map nodes never move).
  std::unordered_map<std::string_view, TEntries::iterator, TCodeHash, TCodeEqual> ByCode;
  std::set<std::uint64_t> Marked;  // sequences owed a notice
  std::string Text;
};
