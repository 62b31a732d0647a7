/*
 * Tracks logged-in codes in login order and the list text sent to them. Entries holds them by
 * sequence; ByCode indexes them by code through views into each entry's Code, so both change
 * together. TextVersion sums three counters that only grow, so each Add, Remove or differing
 * ReplaceText gives a new version, which TakeOwed compares with every entry's SeenVersion.
 */
#include "TOnlineRegistry.h"

bool TOnlineRegistry::Contains(const std::string& code) const {
  return ByCode.find(std::string_view(code)) != ByCode.end();
}

TConnectionId TOnlineRegistry::Find(const std::string& code) const {
  const auto it = ByCode.find(std::string_view(code));
  if (it == ByCode.end())
    return {};
  return it->second->second.Connection;
}

void TOnlineRegistry::Add(const std::string& code, TConnectionId connection) {
  const std::uint64_t sequence = NextSequence++;
  const auto entry =
      Entries.emplace(sequence, TEntry{code, connection, 0, std::chrono::system_clock::now()})
          .first;
  // If the index insert throws, the entry is erased so the two maps never disagree.
  try {
    ByCode.emplace(std::string_view(entry->second.Code), entry);
  } catch (...) {
    Entries.erase(entry);
    throw;
  }
  // The newcomer is last, so appending keeps the text exact without a rebuild.
  if (!TextStale && (!Replaced || FindLine(code) == std::string::npos)) {
    Text += code;
    Text += "\r\n";
  }
  // Read after NextSequence was raised, so the newcomer already holds the version every other
  // connection is now owed.
  entry->second.SeenVersion = TextVersion();
}

bool TOnlineRegistry::Remove(const std::string& code, TConnectionId connection) {
  const auto it = ByCode.find(std::string_view(code));
  if (it == ByCode.end())
    return false;
  const auto entry = it->second;
  if (entry->second.Connection != connection)
    return false;
  ByCode.erase(it);  // before the entry: its key views the entry's Code
  Entries.erase(entry);
  ++Removals;
  // Without a cluster list, the rebuild from Entries waits for OnlineText; with one, a rebuild
  // would drop the cluster's other codes, so the line is cut out in place.
  if (!Replaced) {
    TextStale = true;
  } else if (const std::size_t line = FindLine(code); line != std::string::npos) {
    Text.erase(line, code.size() + 2);
  }
  return true;
}

std::vector<std::pair<std::string, TConnectionId>> TOnlineRegistry::Peers() const {
  std::vector<std::pair<std::string, TConnectionId>> peers;
  peers.reserve(Entries.size());
  for (const auto& [sequence, entry] : Entries)
    peers.emplace_back(entry.Code, entry.Connection);
  return peers;
}

std::vector<TOnlineRegistry::TLogin> TOnlineRegistry::Logins() const {
  std::vector<TLogin> logins;
  logins.reserve(Entries.size());
  for (const auto& [sequence, entry] : Entries)
    logins.push_back({entry.Code, entry.Connection, entry.Since});
  return logins;
}

void TOnlineRegistry::TakeOwed(std::vector<TConnectionId>& owed) {
  const std::uint64_t version = TextVersion();
  for (auto& [sequence, entry] : Entries) {
    if (entry.SeenVersion != version) {
      owed.push_back(entry.Connection);
      entry.SeenVersion = version;
    }
  }
}

const std::string& TOnlineRegistry::OnlineText() const {
  if (TextStale)
    RebuildText();
  return Text;
}

void TOnlineRegistry::RebuildText() const {
  Text.clear();
  for (const auto& [sequence, entry] : Entries) {
    Text += entry.Code;
    Text += "\r\n";
  }
  TextStale = false;
}

void TOnlineRegistry::ReplaceText(std::string text) {
  Replaced = true;
  // Identical text leaves the version unchanged, so no connection is owed a notice for it.
  if (!TextStale && text == Text)
    return;
  TextStale = false;
  Text = std::move(text);
  ++Replacements;
}

std::size_t TOnlineRegistry::FindLine(std::string_view code) const {
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find("\r\n", start);
    if (end == std::string::npos)
      end = Text.size();
    if (SameCode(std::string_view(Text).substr(start, end - start), code))
      return start;
    // A last line without CR LF ends at Text's end, which also ends the loop.
    start = end + 2;
  }
  return std::string::npos;
}
