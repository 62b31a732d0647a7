// qelTiko, the desktop client: the login window, the contact list, conversations and the
// emoticon picker over the client core library qel_imcore. The server's address comes from
// qelTiko.ini next to the program, or, installed, from the user's own (TqelTikoPlaces).

#include <QApplication>
#include <QDir>
#include <QStandardPaths>

#include "TqelDataModule.h"
#include "TqelTikoPlaces.h"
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
  TqelTikoPlaces places =
      TqelTikoPlaces::Find(QCoreApplication::applicationDirPath(),
                           QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
  if (places.AssetFolder.endsWith('/'))
    places.AssetFolder.chop(1);
  TqelTikoProgram program(places.AssetFolder, std::move(creator), places.IniFile);
  program.Start();
  return QApplication::exec();
}
