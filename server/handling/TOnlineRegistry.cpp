#include "TOnlineRegistry.h"

bool TOnlineRegistry::Contains(const std::string& code) const {
  return ByCode.find(std::string_view(code)) != ByCode.end();
}

std::shared_ptr<TSuperTcpPeer> TOnlineRegistry::Find(const std::string& code) const {
  const auto it = ByCode.find(std::string_view(code));
  if (it == ByCode.end())
    return nullptr;
  return it->second->second.Peer;
}

void TOnlineRegistry::Add(const std::string& code, std::shared_ptr<TSuperTcpPeer> peer) {
  const std::uint64_t sequence = NextSequence++;
  const auto entry = Entries.emplace(sequence, TEntry{code, std::move(peer)}).first;
  try {
    ByCode.emplace(std::string_view(entry->second.Code), entry);
  } catch (...) {
    Entries.erase(entry);
    throw;
  }
  // The newcomer is last, so appending keeps the text exact without a rebuild.
  Text += code;
  Text += "\r\n";
  entry->second.SeenVersion = TextVersion();
}

bool TOnlineRegistry::Remove(const std::string& code, const TSuperTcpPeer& peer) {
  const auto it = ByCode.find(std::string_view(code));
  if (it == ByCode.end())
    return false;
  const auto entry = it->second;
  if (entry->second.Peer.get() != &peer)
    return false;
  ByCode.erase(it);  // before the entry: its key views the entry's Code
  Entries.erase(entry);
  ++Removals;
  RebuildText();
  return true;
}

void TOnlineRegistry::TakeOwed(std::vector<std::shared_ptr<TSuperTcpPeer>>& owed) {
  const std::uint64_t version = TextVersion();
  for (auto& [sequence, entry] : Entries) {
    if (entry.SeenVersion != version) {
      owed.push_back(entry.Peer);
      entry.SeenVersion = version;
    }
  }
}

void TOnlineRegistry::RebuildText() {
  Text.clear();
  for (const auto& [sequence, entry] : Entries) {
    Text += entry.Code;
    Text += "\r\n";
  }
}
