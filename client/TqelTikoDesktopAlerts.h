#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <functional>

#include "TqelTikoAlertSink.h"
#include "TqelTikoChime.h"

class QSystemTrayIcon;

// The alerts on the desktop: the tray icon blinks between the sender's face and an empty
// picture; the urgency hint through QApplication::alert; notifications through the
// freedesktop notification service on the session bus (D-Bus), or the tray's balloon where
// there is no such service, or none at all without either; the chime through ALSA. UI thread
// only.
class TqelTikoDesktopAlerts : public QObject, public TqelTikoAlertSink {
  Q_OBJECT

 public:
  static constexpr int kBlinkIntervalMs = 500;

  // open: called with the code of a notification the user clicked.
  TqelTikoDesktopAlerts(QSystemTrayIcon& tray, std::function<void(const QString&)> open);
  ~TqelTikoDesktopAlerts() override;

  void Blink(const QPixmap& face) override;
  void StopBlinking() override;
  void Urgent(QWidget& window) override;
  void Notify(const QString& code, const QString& title, const QString& body,
              const QPixmap& face) override;
  void Sound() override;

 private slots:
  // The notification service's signals.
  void NotificationAction(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  void BlinkRound();

  QSystemTrayIcon& Tray;
  const std::function<void(const QString&)> Open;
  const QIcon Normal;  // the tray's own icon, put back when the blinking ends
  QIcon Face;
  QIcon Blank;
  bool FaceShown = false;
  QTimer BlinkTimer;
  bool BusWatched = false;        // the service's signals are connected
  QHash<uint, QString> Notified;  // notification id -> code
  QString BalloonCode;            // of the tray balloon last shown
  TqelTikoChime Chime;
};
