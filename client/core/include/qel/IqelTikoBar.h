#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "IqelTikoGroupItem.h"

// The contact list widget: the user's own entry apart at the top, then the groups of the
// contact list, each captioned with its online and total counts, each user with face,
// nickname and code, online users first and offline ones greyed, and the count of messages
// waiting.
// Releasing the interface destroys the widget; when the parent goes first, the calls do
// nothing. UI thread only.
class IqelTikoBar {
 public:
  virtual ~IqelTikoBar() = default;

  virtual void SetBounds(int left, int top, int width, int height) = 0;
  // The folder of the face pictures that the items' "UserFace" values name. A missing or
  // unreadable picture is drawn as a placeholder.
  virtual void SetFacePath(const QString& folder) = 0;
  // Called when a user is opened by double click or Enter.
  virtual void SetOnOpenItem(std::function<void(std::shared_ptr<IqelTikoGroupItem>)> handler) = 0;
  // Marks online the users whose codes the text lists (one per line, as GetUsersStatus gives
  // them), every other user offline. Returns the codes that came online, each followed by
  // CR LF.
  virtual QString UpdateUsersStatus(const QString& text) = 0;
  // Shows only the users whose code or nickname holds text (ignoring case), and the groups
  // that have such users; an empty text shows everybody.
  virtual void SetFilter(const QString& text) = 0;

  // The widget, for layouts; null once its parent destroyed it.
  virtual QWidget* GetWidget() const = 0;
};
