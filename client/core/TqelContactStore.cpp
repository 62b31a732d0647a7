/*
 * Keeps one shared item per user code in ItemsByKey, keyed by the upper-cased code, and arranges
 * those items into the contact list's groups plus a trailing strangers' group. SetContactList
 * rebuilds the grouping from a server reply and moves unlisted former contacts that still hold
 * messages or data into the strangers. ItemForSender and ApplyUserInfo add items for codes not yet
 * known, bounded by kMaxStrangers. Each item made by Adopt reports its queue changes as
 * ItemChanged, and that hook is cleared when the item is dropped or the store is destroyed. Views
 * read the result through Groups and AllItems, and ContactsChanged tells them to rebuild.
 */
#include "TqelContactStore.h"

#include <QSet>
#include <algorithm>

#include "TqelImMessage.h"

const QString TqelContactStore::kStrangerGroupName = QStringLiteral("陌生人");

// Items are shared_ptrs handed out to callers and can outlive the store, so the callback that
// captures this is cleared first; a later queue change then no longer calls into a destroyed
// store.
TqelContactStore::~TqelContactStore() {
  for (const auto& item : std::as_const(ItemsByKey)) {
    item->OnQueueChanged = nullptr;
    item->ReleaseItemData();
  }
}

// Creates an item and registers it under Key(code); QHash::insert replaces any entry with the same
// key, so callers look up an existing item before calling this.
std::shared_ptr<TqelTikoGroupItem> TqelContactStore::Adopt(const QString& code) {
  auto item = std::make_shared<TqelTikoGroupItem>(code);
  item->OnQueueChanged = [this](TqelTikoGroupItem& changed) { emit ItemChanged(&changed); };
  ItemsByKey.insert(Key(code), item);
  return item;
}

void TqelContactStore::SetContactList(const std::vector<TGroupRow>& groups,
                                      const std::vector<TUserRow>& users) {
  std::vector<TGroup> newGroups;
  QHash<QString, std::size_t> groupIndex;
  // groupIndex maps a group code to its index in newGroups; a repeated group code keeps the first
  // row's name and position.
  for (const TGroupRow& row : groups) {
    if (groupIndex.contains(row.Code))
      continue;
    groupIndex.insert(row.Code, newGroups.size());
    newGroups.push_back({row.Code, row.Name, {}});
  }
  QSet<QString> listed;
  for (const TUserRow& row : users) {
    const QString key = Key(row.Code);
    // Empty codes and repeated users are skipped, compared by key, so "ab" and "AB" count once and
    // the first row wins.
    if (row.Code.isEmpty() || listed.contains(key))
      continue;
    listed.insert(key);
    // Reusing the existing item means a stranger or former contact keeps the same object, with its
    // waiting messages and data.
    auto item = ItemsByKey.value(key);
    if (!item)
      item = Adopt(row.Code);
    item->SetProfile(row.Name, row.Face, row.GroupCode);
    // A user whose group the list does not name gets a group of its own, named by its code.
    auto found = groupIndex.find(row.GroupCode);
    if (found == groupIndex.end()) {
      // Example: a user whose GroupCode "g9" is not among the group rows gets a new group with
      // code and name both "g9", appended after the listed groups.
      found = groupIndex.insert(row.GroupCode, newGroups.size());
      newGroups.push_back({row.GroupCode, row.GroupCode, {}});
    }
    newGroups[*found].Items.push_back(item);
  }

  // The new strangers are the old strangers that are not listed now, followed by former contacts
  // that are not listed now and still have waiting messages or item data.
  std::vector<std::shared_ptr<TqelTikoGroupItem>> strangers;
  auto keepAsStranger = [&](const std::shared_ptr<TqelTikoGroupItem>& item) {
    if (!listed.contains(Key(item->GetUserCode())))
      strangers.push_back(item);
  };
  for (const auto& item : Strangers.Items)
    keepAsStranger(item);
  for (const TGroup& group : ContactGroups) {
    for (const auto& item : group.Items) {
      // A former contact with nothing waiting and no item data is not kept, so the pruning below
      // removes it from ItemsByKey.
      if (item->GetMessageCount() > 0 || item->HasItemData())
        keepAsStranger(item);
    }
  }
  // Forget every item that is neither listed nor kept.
  QSet<QString> kept = listed;
  for (const auto& item : strangers)
    kept.insert(Key(item->GetUserCode()));
  for (auto it = ItemsByKey.begin(); it != ItemsByKey.end();) {
    if (kept.contains(it.key())) {
      ++it;
    } else {
      // The callback is cleared so a dropped item still held elsewhere no longer emits through
      // this store.
      it.value()->OnQueueChanged = nullptr;
      it = ItemsByKey.erase(it);
    }
  }
  // The groups are swapped in only after ItemsByKey has been pruned, so ContactsChanged is emitted
  // once, when the whole state is consistent.
  ContactGroups = std::move(newGroups);
  Strangers.Items = std::move(strangers);
  emit ContactsChanged();
}

// A known code returns its item, whether contact or stranger. An unknown code becomes a stranger
// named by its code, with empty face and group. When the strangers already hold kMaxStrangers, the
// result is null and created stays false.
std::shared_ptr<TqelTikoGroupItem> TqelContactStore::ItemForSender(const QString& code,
                                                                   bool& created) {
  created = false;
  if (code.isEmpty())
    return nullptr;
  if (auto item = ItemsByKey.value(Key(code)))
    return item;
  if (Strangers.Items.size() >= kMaxStrangers)
    return nullptr;
  auto item = Adopt(code);
  item->SetProfile(code, QString(), QString());
  Strangers.Items.push_back(item);
  created = true;
  emit ContactsChanged();
  return item;
}

void TqelContactStore::ApplyUserInfo(const std::vector<TUserRow>& users) {
  bool regrouped = false;
  for (const TUserRow& row : users) {
    if (row.Code.isEmpty())
      continue;
    auto item = ItemsByKey.value(Key(row.Code));
    // When item is null, stranger is end() unless Strangers holds a null, so the check below
    // treats the code as unknown rather than as a contact.
    const auto stranger = std::find(Strangers.Items.begin(), Strangers.Items.end(), item);
    if (item && stranger == Strangers.Items.end())
      continue;  // a contact: the contact list speaks for it
    // An empty GroupCode never matches, not even a listed group whose code is empty; Strangers is
    // not in ContactGroups, so it is never found here.
    const auto group = std::find_if(
        ContactGroups.begin(), ContactGroups.end(),
        [&](const TGroup& g) { return !row.GroupCode.isEmpty() && g.Code == row.GroupCode; });
    if (!item) {
      // An unknown code is skipped only when it would become a stranger and the bound is reached;
      // joining a listed group has no bound.
      if (group == ContactGroups.end() && Strangers.Items.size() >= kMaxStrangers)
        continue;
      item = Adopt(row.Code);
      item->SetProfile(row.Name, row.Face, row.GroupCode);
      if (group == ContactGroups.end())
        Strangers.Items.push_back(item);
      else
        group->Items.push_back(item);
      regrouped = true;
      continue;
    }
    item->SetProfile(row.Name, row.Face, row.GroupCode);
    // Strangers does not change between the find and this erase, so stranger is still a valid
    // iterator; a stranger whose row names no listed group keeps its place and only its view is
    // refreshed.
    if (group != ContactGroups.end()) {
      Strangers.Items.erase(stranger);
      group->Items.push_back(item);
      regrouped = true;
    } else {
      emit ItemChanged(item.get());
    }
  }
  // A single ContactsChanged covers the whole batch and is emitted only when an item was added or
  // moved between groups.
  if (regrouped)
    emit ContactsChanged();
}

void TqelContactStore::SetOwnCode(const QString& code) {
  if (Own == code)
    return;
  Own = code;
  emit ContactsChanged();
}

void TqelContactStore::ApplyProfileChange(const std::vector<TUserRow>& users) {
  for (const TUserRow& row : users) {
    const auto item = ItemsByKey.value(Key(row.Code));
    if (!item)
      continue;
    // Passing the item's own group code means a profile notice never regroups it. Empty codes are
    // never adopted, so rows with them find nothing and are skipped.
    item->SetProfile(row.Name, row.Face, item->GetGroupCode());
    emit ItemChanged(item.get());
  }
}

// Sums over every known item, contacts and strangers alike, so each QueueMessage call costs time
// linear in the number of items.
std::size_t TqelContactStore::QueuedBytes() const {
  std::size_t total = 0;
  for (const auto& item : ItemsByKey)
    total += item->QueuedBytes();
  return total;
}

bool TqelContactStore::QueueMessage(TqelTikoGroupItem& item, std::shared_ptr<TqelImMessage> message,
                                    std::size_t bytes) {
  // Both bounds are checked before pushing, so nothing is queued partly. Example: with 63 MiB
  // queued, a 2 MiB message is refused because 65 MiB exceeds 64 MiB (64u << 20).
  if (item.GetMessageCount() >= kMaxQueuedPerItem || QueuedBytes() + bytes > kMaxQueuedBytes)
    return false;
  item.PushMessage(std::move(message), bytes);
  return true;
}

// The pointers refer into the store's own members; SetContactList replaces ContactGroups, and
// those into it then become invalid.
std::vector<const TqelContactStore::TGroup*> TqelContactStore::Groups() const {
  std::vector<const TGroup*> groups;
  for (const TGroup& group : ContactGroups)
    groups.push_back(&group);
  if (!Strangers.Items.empty())
    groups.push_back(&Strangers);
  return groups;
}

// Items follow the order of Groups, so strangers come last.
std::vector<std::shared_ptr<TqelTikoGroupItem>> TqelContactStore::AllItems() const {
  std::vector<std::shared_ptr<TqelTikoGroupItem>> items;
  for (const TGroup* group : Groups())
    items.insert(items.end(), group->Items.begin(), group->Items.end());
  return items;
}
