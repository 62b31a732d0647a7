#pragma once

#include <QTextEdit>
#include <QWidget>
#include <memory>

#include "IqelBrowser.h"
#include "IqelImClient.h"
#include "IqelRichEditOle.h"
#include "IqelTikoBar.h"

// Makes the widgets and hands out the one client. A QApplication must exist before widgets
// are made, a QCoreApplication before the client is used. UI thread only.
class IqelCoreCreator {
 public:
  virtual ~IqelCoreCreator() = default;

  // A contact list widget on parent at the given place, showing the client's contacts.
  virtual std::shared_ptr<IqelTikoBar> CreateFriendsBar(QWidget* parent, int left, int top,
                                                        int width, int height) = 0;
  // A message view on parent at the given place.
  virtual std::shared_ptr<IqelBrowser> CreateBrowser(QWidget* parent, int left, int top, int width,
                                                     int height) = 0;
  // Picture support for input, which stays the caller's.
  virtual std::shared_ptr<IqelRichEditOle> CreateRichEditOle(QTextEdit* input) = 0;
  // The one client of this creator.
  virtual std::shared_ptr<IqelImClient> GetImClient() = 0;
};
