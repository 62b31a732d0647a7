#include "TqelTikoGroupItem.h"

#include <iterator>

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
  // In order of the server's time stamps: the server may hand over the messages of one replay
  // (or two messages of one sender) in another order than it stamped them.
  auto place = Messages.end();
  while (place != Messages.begin() &&
         std::prev(place)->Message->GetSendTime() > message->GetSendTime())
    --place;
  Messages.insert(place, {std::move(message), bytes});
  MessageBytes += bytes;
  if (OnQueueChanged)
    OnQueueChanged(*this);
}
