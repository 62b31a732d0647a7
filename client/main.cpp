// qelTiko, the desktop client: the login window, the contact list, conversations and the
// emoticon picker over the client core library qel_imcore. The server's address comes from
// qelTiko.ini next to the program.

#include <QApplication>
#include <QDir>

#include "TqelDataModule.h"
#include "TqelTikoProgram.h"
#include "qel/qelImCore.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("qelTiko");
  // The windows hide rather than close; the client ends only when told to.
  QApplication::setQuitOnLastWindowClosed(false);

  std::shared_ptr<IqelCoreCreator> creator = GetCoreCreator();
  if (!creator)
    return 1;  // the core has said why
  QString appPath = QDir::cleanPath(QCoreApplication::applicationDirPath());
  if (appPath.endsWith('/'))
    appPath.chop(1);
  TqelTikoProgram program(appPath, std::move(creator));
  program.Start();
  return QApplication::exec();
}
