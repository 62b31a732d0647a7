#pragma once

#include <QString>

// Where the client's pictures and settings are. Run from a build tree (face/ beside the
// program) both are beside the program, as they always were. Installed, the pictures are in
// the shared data folder (../share/qeltiko from the program's folder) and qelTiko.ini is the
// user's own, in their configuration folder, made from the installed one at the first start
// and never overwritten after.
class TqelTikoPlaces {
 public:
  // programFolder: the program's folder; configFolder: the user's configuration folder for
  // the client (~/.config/qelTiko). Creates the user's qelTiko.ini when it is missing.
  static TqelTikoPlaces Find(const QString& programFolder, const QString& configFolder);

  QString AssetFolder;  // of face/ and emoticons/, without a trailing "/"
  QString IniFile;
};
