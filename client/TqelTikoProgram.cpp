/*
 * Wires one run of the client together. The data module is built first, because the session is
 * built on it. The tray icon borrows the login window's menu, and the destructor undoes this in
 * reverse order.
 */
#include "TqelTikoProgram.h"

#include <QSystemTrayIcon>

#include "TqelDataModule.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoSettings.h"

TqelTikoProgram::TqelTikoProgram(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator,
                                 const QString& iniFile)
    : DataModule(std::make_unique<TqelDataModule>(appPath, std::move(creator), iniFile)) {
  Session = std::make_unique<TqelTikoSession>(*DataModule);

  // The tray's menu is the login window's; its double click does what the menu's show item
  // does.
  QSystemTrayIcon& tray = DataModule->TrayIcon();
  tray.setContextMenu(&Session->LoginForm().PopupMenu());
  // Session is the context object, so the connection is dropped when the session is destroyed, and
  // the raw pointer is never used after that.
  QObject::connect(&tray, &QSystemTrayIcon::activated, Session.get(),
                   [session = Session.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick)
                       session->ShowCurrentWindow();
                   });
}

TqelTikoProgram::~TqelTikoProgram() {
  // The menu belongs to the login window inside the session, so the tray lets go of it before the
  // session is destroyed.
  DataModule->TrayIcon().setContextMenu(nullptr);
  // The session goes before the data module it was built on.
  Session.reset();
}

void TqelTikoProgram::Start() {
  TqelTikoLoginForm& login = Session->LoginForm();
  if (DataModule->Settings().StartMinimised())
    login.showMinimized();
  else
    login.show();
}
