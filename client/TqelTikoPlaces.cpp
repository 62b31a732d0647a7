#include "TqelTikoPlaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TqelTikoPlaces TqelTikoPlaces::Find(const QString& programFolder, const QString& configFolder) {
  const QString program = QDir::cleanPath(programFolder);
  if (QFileInfo(program + "/face").isDir())
    return {program, program + "/qelTiko.ini"};
  const QString shared = QDir::cleanPath(program + "/../share/qeltiko");
  const QString iniFile = QDir::cleanPath(configFolder) + "/qelTiko.ini";
  if (!QFileInfo::exists(iniFile) && QDir().mkpath(configFolder)) {
    // A copy of a file the package owns is read-only like it; the user's must be writable.
    if (QFile::copy(shared + "/qelTiko.ini", iniFile))
      QFile::setPermissions(iniFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ReadOther);
  }
  return {shared, iniFile};
}
