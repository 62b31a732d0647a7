#pragma once

#include <QPixmap>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "TqelTikoAlertSink.h"

class QWidget;

// Tells the user of chats nobody has seen yet. A chat for a conversation that is closed or
// hidden blinks the tray icon with the sender's face (until that conversation is opened),
// sets the urgency hint on the contact-list window, shows a desktop notification with the
// sender and the first line, and plays the sound; one for a conversation shown but not
// focused only marks that window urgent and plays the sound; one for the focused
// conversation does nothing. qelTiko.ini's section "Settings" switches them off, read at each
// chat: "Alerts" (0: no blinking, urgency or notification) and "Sound" (0: no sound); both
// are on when missing. The unread count itself is the contact list's. UI thread only.
class TqelTikoAlerts {
 public:
  enum class TView { Closed, Shown, Focused };
  struct TChat {
    QString Code;
    QString Name;
    QString Text;
    QPixmap Face;
  };
  struct TSettings {
    bool Alerts = true;
    bool Sound = true;
  };

  TqelTikoAlerts(QString iniFile, std::unique_ptr<TqelTikoAlertSink> sink);

  // Tests observe the alerts through a sink of their own.
  void SetSink(std::unique_ptr<TqelTikoAlertSink> sink);

  // A chat came; view is how its conversation window is. The urgency hint goes on
  // conversation when it is shown, else on contactList.
  void Chat(const TChat& chat, TView view, QWidget& contactList, QWidget* conversation);
  // The conversation with code was opened: it blinks no more.
  void Seen(const QString& code);
  // The codes whose chats still blink the tray, oldest first.
  const std::vector<QString>& Unseen() const { return Blinking; }

  // A notification was clicked: open the conversation with code.
  std::function<void(const QString& code)> OnOpen;

  static TSettings ReadSettings(const QString& iniFile);
  // The first line of a chat's text, cut to a notification's length.
  static QString FirstLine(const QString& text);

 private:
  const QString IniFile;
  std::unique_ptr<TqelTikoAlertSink> Sink;
  std::vector<QString> Blinking;
  std::vector<QPixmap> Faces;  // of Blinking, in the same order
};
