#pragma once

#include <QHash>
#include <deque>
#include <functional>

#include "qel/IqelTikoGroupItem.h"

class TqelImMessage;

// One contact or stranger, kept by the contact store. UI thread only.
class TqelTikoGroupItem : public IqelTikoGroupItem {
 public:
  explicit TqelTikoGroupItem(QString code) : UserCode(std::move(code)) {}

  QString GetUserCode() const override { return UserCode; }
  QString GetUserName() const override { return UserName; }
  QString GetUserFace() const override { return UserFace; }
  std::shared_ptr<IqelImMessage> PopMessage() override;
  int GetMessageCount() const override { return static_cast<int>(Messages.size()); }
  void SetItemData(const QString& key, std::any object) override;
  std::any GetItemData(const QString& key) const override { return ItemData.value(key); }

  // The store's side.
  void SetProfile(const QString& name, const QString& face, const QString& groupCode);
  QString GetGroupCode() const { return GroupCode; }
  void PushMessage(std::shared_ptr<TqelImMessage> message, std::size_t bytes);
  // Text bytes of the waiting messages.
  std::size_t QueuedBytes() const { return MessageBytes; }
  bool HasItemData() const { return !ItemData.isEmpty(); }
  // Drops every kept object: they may hold this item, and the cycle must end with the store.
  void ReleaseItemData() { ItemData.clear(); }
  // Told after the queue changed (either way); cleared by the store when it goes.
  std::function<void(TqelTikoGroupItem&)> OnQueueChanged;

 private:
  struct TQueued {
    std::shared_ptr<TqelImMessage> Message;
    std::size_t Bytes;
  };

  QString UserCode;
  QString UserName;
  QString UserFace;
  QString GroupCode;
  std::deque<TQueued> Messages;
  std::size_t MessageBytes = 0;
  QHash<QString, std::any> ItemData;
};
