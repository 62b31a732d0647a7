#pragma once

#include <QString>
#include <memory>

#include "qel/qelImCore.h"

class TqelDataModule;
class TqelTikoSession;

// One run of the client: the data module, then the session with its windows, living until
// the program ends; the tray's menu and double click lead to them. UI thread only.
class TqelTikoProgram {
 public:
  // appPath: the folder of face/ and emoticons/ (and of qelTiko.ini unless iniFile names
  // another), without a trailing "/".
  TqelTikoProgram(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator,
                  const QString& iniFile = QString());
  ~TqelTikoProgram();
  TqelTikoProgram(const TqelTikoProgram&) = delete;
  TqelTikoProgram& operator=(const TqelTikoProgram&) = delete;

  TqelDataModule& Module() const { return *DataModule; }
  // Shows the login window: minimised when the settings say to start so.
  void Start();

 private:
  std::unique_ptr<TqelDataModule> DataModule;
  std::unique_ptr<TqelTikoSession> Session;
};
