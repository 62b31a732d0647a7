#pragma once

#include <QString>
#include <memory>

#include "qel/qelImCore.h"

class TqelDataModule;
class TqelFormEmoticon;
class TqelTikoLoginForm;
class TqelTikoMainForm;

// One run of the client: the data module, then the login window, the contact list window and
// the emoticon picker, in that order, living until the program ends; the tray's menu and
// double click lead to them. UI thread only.
class TqelTikoProgram {
 public:
  // appPath: the folder of qelTiko.ini, face/ and emoticons/, without a trailing "/".
  TqelTikoProgram(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator);
  ~TqelTikoProgram();
  TqelTikoProgram(const TqelTikoProgram&) = delete;
  TqelTikoProgram& operator=(const TqelTikoProgram&) = delete;

  TqelDataModule& Module() const { return *DataModule; }

 private:
  std::unique_ptr<TqelDataModule> DataModule;
  std::unique_ptr<TqelTikoLoginForm> LoginForm;
  std::unique_ptr<TqelTikoMainForm> MainForm;
  std::unique_ptr<TqelFormEmoticon> EmoticonForm;
};
