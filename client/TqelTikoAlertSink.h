#pragma once

#include <QPixmap>
#include <QString>

class QWidget;

// Where the alerts of TqelTikoAlerts go: the desktop (TqelTikoDesktopAlerts) in the program,
// a recorder in tests. UI thread only.
class TqelTikoAlertSink {
 public:
  virtual ~TqelTikoAlertSink() = default;

  // The tray icon blinks with face until StopBlinking; a later call changes the face.
  virtual void Blink(const QPixmap& face) = 0;
  virtual void StopBlinking() = 0;
  // The window manager's urgency hint on window.
  virtual void Urgent(QWidget& window) = 0;
  // A desktop notification about a chat from code; clicking it calls the alerts' OnOpen with
  // code.
  virtual void Notify(const QString& code, const QString& title, const QString& body,
                      const QPixmap& face) = 0;
  // The short sound of a chat.
  virtual void Sound() = 0;
};
