#include "TOnlineRegistry.h"

#include <iterator>

#include "TSuperTcpPeer.h"

std::string TOnlineRegistry::CaseKey(const std::string& code) {
  std::string key = code;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

bool TOnlineRegistry::Contains(const std::string& code) const {
  return ByCode.count(CaseKey(code)) != 0;
}

std::shared_ptr<TSuperTcpPeer> TOnlineRegistry::Find(const std::string& code) const {
  const auto it = ByCode.find(CaseKey(code));
  if (it == ByCode.end())
    return nullptr;
  return Entries.at(it->second).Peer;
}

void TOnlineRegistry::Add(const std::string& code, std::shared_ptr<TSuperTcpPeer> peer) {
  const std::uint64_t sequence = NextSequence++;
  ByCode.emplace(CaseKey(code), sequence);
  Entries.emplace(sequence, TEntry{code, std::move(peer)});
  // The newcomer is last, so appending keeps the text exact without a rebuild.
  Text += code;
  Text += "\r\n";
}

bool TOnlineRegistry::Remove(const std::string& code, const TSuperTcpPeer& peer) {
  const auto it = ByCode.find(CaseKey(code));
  if (it == ByCode.end())
    return false;
  const auto entry = Entries.find(it->second);
  if (entry->second.Peer.get() != &peer)
    return false;
  Marked.erase(entry->first);
  Entries.erase(entry);
  ByCode.erase(it);
  RebuildText();
  return true;
}

void TOnlineRegistry::Mark(std::uint64_t sequence, TSuperTcpPeer& peer) {
  Marked.insert(sequence);
  peer.MarkPresence();
}

void TOnlineRegistry::MarkAllButLast() {
  if (Entries.empty())
    return;
  const auto last = std::prev(Entries.end());
  for (auto it = Entries.begin(); it != last; ++it)
    Mark(it->first, *it->second.Peer);
}

void TOnlineRegistry::MarkAll() {
  for (auto& [sequence, entry] : Entries)
    Mark(sequence, *entry.Peer);
}

std::shared_ptr<TSuperTcpPeer> TOnlineRegistry::TakeFirstMarked() {
  if (Marked.empty())
    return nullptr;
  const std::uint64_t sequence = *Marked.begin();
  Marked.erase(Marked.begin());
  return Entries.at(sequence).Peer;
}

void TOnlineRegistry::RebuildText() {
  Text.clear();
  for (const auto& [sequence, entry] : Entries) {
    Text += entry.Code;
    Text += "\r\n";
  }
}
