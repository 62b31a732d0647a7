#pragma once

#include <QString>
#include <any>
#include <memory>

#include "IqelImMessage.h"

// One contact: an entry of the contact list, or a stranger who wrote to us. An item lives as
// long as the client and keeps its identity across logins, so what is stored on it with
// SetItemData (a conversation window, say) is found again. UI thread only.
class IqelTikoGroupItem {
 public:
  virtual ~IqelTikoGroupItem() = default;

  virtual QString GetUserCode() const = 0;
  virtual QString GetUserName() const = 0;
  // The face picture's file name, as the server keeps it (for example 1.bmp).
  virtual QString GetUserFace() const = 0;

  // Removes and returns the oldest message not yet taken; null when there is none.
  virtual std::shared_ptr<IqelImMessage> PopMessage() = 0;
  // How many messages wait to be taken.
  virtual int GetMessageCount() const = 0;

  // Keeps any object under a key; an empty value removes the key. The client releases
  // every kept object when it is destroyed, so an object may hold its item.
  virtual void SetItemData(const QString& key, std::any object) = 0;
  // The object kept under key; an empty std::any when there is none.
  virtual std::any GetItemData(const QString& key) const = 0;
};
