#include "TqelTikoProgram.h"

#include <QSystemTrayIcon>

#include "TqelDataModule.h"
#include "TqelFormEmoticon.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoMainForm.h"

TqelTikoProgram::TqelTikoProgram(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator)
    : DataModule(std::make_unique<TqelDataModule>(appPath, std::move(creator))) {
  LoginForm = std::make_unique<TqelTikoLoginForm>(*DataModule);
  MainForm = std::make_unique<TqelTikoMainForm>(*DataModule);
  EmoticonForm = std::make_unique<TqelFormEmoticon>(*DataModule);
  DataModule->SetWindows(*LoginForm, *MainForm, *EmoticonForm);

  // The tray's menu is the login window's; its double click does what the menu's show item
  // does.
  QSystemTrayIcon& tray = DataModule->TrayIcon();
  tray.setContextMenu(&LoginForm->PopupMenu());
  QObject::connect(&tray, &QSystemTrayIcon::activated, LoginForm.get(),
                   [login = LoginForm.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick)
                       login->menuShowClick();
                   });
}

TqelTikoProgram::~TqelTikoProgram() {
  DataModule->TrayIcon().setContextMenu(nullptr);
  EmoticonForm.reset();
  MainForm.reset();
  LoginForm.reset();
}
