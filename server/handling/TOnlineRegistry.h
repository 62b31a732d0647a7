#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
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
  // Codes are compared after conversion to upper case (ASCII letters only: GBK bytes >= 0x80
  // are left alone, so a lead byte never changes the trail byte that follows it).
  static std::string CaseKey(const std::string& code);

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
  std::size_t Count() const { return Entries.size(); }

 private:
  struct TEntry {
    std::string Code;
    std::shared_ptr<TSuperTcpPeer> Peer;
  };
  void Mark(std::uint64_t sequence, TSuperTcpPeer& peer);
  void RebuildText();

  std::uint64_t NextSequence = 0;
  std::map<std::uint64_t, TEntry> Entries;                // login order
  std::unordered_map<std::string, std::uint64_t> ByCode;  // CaseKey -> sequence
  std::set<std::uint64_t> Marked;                         // sequences owed a notice
  std::string Text;
};
