#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "TqelTikoGroupItem.h"

class TqelImMessage;

// The contacts of the logged-in user, grouped as the server's contact list says, plus the
// strangers who wrote without being in it. Items are kept by code (compared without regard to
// letter case, as the server does) for the store's whole life, so an item found once stays
// the same object across logins and contact list replies. UI thread only.
class TqelContactStore : public QObject {
  Q_OBJECT

 public:
  struct TGroup {
    QString Code;
    QString Name;
    std::vector<std::shared_ptr<TqelTikoGroupItem>> Items;
  };
  struct TUserRow {
    QString Code, Name, Face, GroupCode;
  };
  struct TGroupRow {
    QString Code, Name;
  };

  // The caption of the strangers' group, always last.
  static const QString kStrangerGroupName;
  // Bounds against a server that floods: distinct strangers kept, messages waiting per item,
  // text bytes waiting in all.
  static constexpr std::size_t kMaxStrangers = 1000;
  static constexpr int kMaxQueuedPerItem = 1000;
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

  ~TqelContactStore() override;

  // Replaces the grouping with a contact list reply. Users keep their items; a stranger in
  // the list becomes a contact; a former contact with waiting messages or kept objects
  // becomes a stranger, any other former contact is forgotten.
  void SetContactList(const std::vector<TGroupRow>& groups, const std::vector<TUserRow>& users);
  // The item of a chat's sender: the contact, or a stranger made for it. Null when the code
  // is empty or the stranger bound is reached. created tells whether it was made now.
  std::shared_ptr<TqelTikoGroupItem> ItemForSender(const QString& code, bool& created);
  // Profiles from a user info reply. A stranger takes the row's profile and moves into the
  // row's group when the contact list has that group. A code the store does not know yet (a
  // user who came online after the contact list was sent) joins the row's group, or the
  // strangers while the stranger bound allows. Other contacts are left as they are.
  void ApplyUserInfo(const std::vector<TUserRow>& users);
  // True when an item has this code (compared as codes are).
  bool Knows(const QString& code) const { return ItemsByKey.contains(Key(code)); }
  // The logged-in user's code: views show its item apart from the groups.
  const QString& OwnCode() const { return Own; }
  void SetOwnCode(const QString& code);
  // A user's new name and face (the server's notice of a profile change), applied to the
  // user's item whether contact or stranger; its group stays. Unknown codes are ignored.
  void ApplyProfileChange(const std::vector<TUserRow>& users);
  // Queues a message on item; false (nothing queued) when a bound is reached.
  bool QueueMessage(TqelTikoGroupItem& item, std::shared_ptr<TqelImMessage> message,
                    std::size_t bytes);

  // Groups in display order, the strangers' group last when it has members.
  std::vector<const TGroup*> Groups() const;
  std::vector<std::shared_ptr<TqelTikoGroupItem>> AllItems() const;

 signals:
  // The grouping changed: rebuild views.
  void ContactsChanged();
  // An item's name, face or waiting messages changed.
  void ItemChanged(TqelTikoGroupItem* item);

 private:
  static QString Key(const QString& code) { return code.toUpper(); }
  std::shared_ptr<TqelTikoGroupItem> Adopt(const QString& code);
  std::size_t QueuedBytes() const;

  std::vector<TGroup> ContactGroups;
  TGroup Strangers{QString(), kStrangerGroupName, {}};
  QHash<QString, std::shared_ptr<TqelTikoGroupItem>> ItemsByKey;
  QString Own;
};
