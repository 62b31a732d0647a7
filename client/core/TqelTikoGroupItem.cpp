#include "TqelTikoGroupItem.h"

#include "TqelImMessage.h"

std::shared_ptr<IqelImMessage> TqelTikoGroupItem::PopMessage() {
  if (Messages.empty())
    return nullptr;
  TQueued oldest = std::move(Messages.front());
  Messages.pop_front();
  MessageBytes -= oldest.Bytes;
  if (OnQueueChanged)
    OnQueueChanged(*this);
  return oldest.Message;
}

void TqelTikoGroupItem::SetItemData(const QString& key, std::any object) {
  if (object.has_value())
    ItemData.insert(key, std::move(object));
  else
    ItemData.remove(key);
}

void TqelTikoGroupItem::SetProfile(const QString& name, const QString& face,
                                   const QString& groupCode) {
  UserName = name;
  UserFace = face;
  GroupCode = groupCode;
}

void TqelTikoGroupItem::PushMessage(std::shared_ptr<TqelImMessage> message, std::size_t bytes) {
  Messages.push_back({std::move(message), bytes});
  MessageBytes += bytes;
  if (OnQueueChanged)
    OnQueueChanged(*this);
}
