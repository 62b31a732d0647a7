/*
 * Turns the alerts into desktop effects. Blinking swaps the tray icon between Face and Blank on a
 * 500 ms timer and puts back the icon captured at construction when it stops. A notification goes
 * over D-Bus when the service is registered; once the asynchronous reply arrives, its id is mapped
 * to the chat's code, so the service's ActionInvoked signal can call open with that code.
 * Otherwise the tray balloon is used, and clicking it opens BalloonCode.
 */
#include "TqelTikoDesktopAlerts.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>

#include "TqelDataModule.h"

namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

QIcon BlankIcon() {
  QPixmap blank(16, 16);
  blank.fill(Qt::transparent);
  return QIcon(blank);
}

}  // namespace

TqelTikoDesktopAlerts::TqelTikoDesktopAlerts(QSystemTrayIcon& tray,
                                             std::function<void(const QString&)> open)
    : Tray(tray), Open(std::move(open)), Normal(tray.icon()), Blank(BlankIcon()) {
  BlinkTimer.setInterval(kBlinkIntervalMs);
  connect(&BlinkTimer, &QTimer::timeout, this, &TqelTikoDesktopAlerts::BlinkRound);
  connect(&Tray, &QSystemTrayIcon::messageClicked, this, [this] {
    if (!BalloonCode.isEmpty() && Open)
      Open(BalloonCode);
  });
}

TqelTikoDesktopAlerts::~TqelTikoDesktopAlerts() {
  StopBlinking();
}

void TqelTikoDesktopAlerts::Blink(const QPixmap& face) {
  // A sender without a face blinks with the tray's normal icon.
  Face = face.isNull() ? Normal : QIcon(face);
  if (!BlinkTimer.isActive()) {
    // Starting from false, the round below shows the face at once rather than after the first 500
    // ms.
    FaceShown = false;
    BlinkTimer.start();
  }
  BlinkRound();
}

void TqelTikoDesktopAlerts::BlinkRound() {
  FaceShown = !FaceShown;
  Tray.setIcon(FaceShown ? Face : Blank);
}

void TqelTikoDesktopAlerts::StopBlinking() {
  BlinkTimer.stop();
  Tray.setIcon(Normal);
}

void TqelTikoDesktopAlerts::Urgent(QWidget& window) {
  QApplication::alert(&window);
}

void TqelTikoDesktopAlerts::Notify(const QString& code, const QString& title, const QString& body,
                                   const QPixmap&) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService)) {
    // The service's signals are connected once per object, not once per notification.
    if (!BusWatched) {
      BusWatched = true;
      bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                  SLOT(NotificationAction(uint, QString)));
      bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                  SLOT(NotificationClosed(uint, uint)));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // app name, replaces id, icon, summary, body, actions (key, label), hints, timeout (-1:
    // the server's own).
    call << QString("qelTiko") << uint(0) << QString() << title << body
         << QStringList{"default", "打开"} << QVariantMap() << int(-1);
    // Asynchronous: a slow notification service must not hold up the client.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, code](QDBusPendingCallWatcher* done) {
              // Only a successful call carries an id; a failed one records nothing.
              const QDBusPendingReply<uint> reply = *done;
              if (reply.isValid())
                Notified.insert(reply.value(), code);
              done->deleteLater();
            });
    return;
  }
  if (TqelDataModule::HasTray() && QSystemTrayIcon::supportsMessages()) {
    // Only one balloon's code is kept: a click opens the conversation of the balloon shown last.
    BalloonCode = code;
    Tray.showMessage(title, body);
  }
}

void TqelTikoDesktopAlerts::NotificationAction(uint id, const QString&) {
  // take also drops the id, so a second action on the same notification opens nothing.
  const QString code = Notified.take(id);
  if (!code.isEmpty() && Open)
    Open(code);
}

void TqelTikoDesktopAlerts::NotificationClosed(uint id, uint) {
  // Drops the code of a notification dismissed without a click, so Notified does not keep it.
  Notified.remove(id);
}

void TqelTikoDesktopAlerts::Sound() {
  Chime.Play();
}
