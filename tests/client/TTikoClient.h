#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TqelDataModule.h"
#include "TqelTikoProgram.h"

class QModelIndex;
class QTreeView;
class TqelTikoTaskForm;

// One desktop client inside the test process, started as the program starts: a program
// folder of its own (qelTiko.ini naming the test server's port, the built face pictures and
// emoticons), its own core (not the process's shared one, so two clients can talk to each
// other), the data module and its windows, the login window shown. UI thread only.
class TTikoClient {
 public:
  // folder: the program folder to make. emoticons: how many of the built emoticons to copy
  // (-1: all of them). settings: more lines of qelTiko.ini's section.
  TTikoClient(const std::filesystem::path& folder, int port, int emoticons = -1,
              const std::string& settings = {});
  ~TTikoClient();

  TqelDataModule& Module() const { return Program->Module(); }
  // A control of one of the client's windows, by object name; null when there is none.
  template <typename T>
  T* Find(QWidget& window, const char* name) const {
    return window.findChild<T*>(QString::fromLatin1(name));
  }

  // Registers through the registration dialog, answering its message box; returns the box's
  // text, or the dialog's red message when it showed no box.
  QString Register(const QString& code, const QString& name, const QString& password);
  // Logs in through the login window; returns the status label's text afterwards.
  QString LogIn(const QString& code, const QString& password);
  // The contact whose code is code, as the core knows it; null when unknown.
  std::shared_ptr<IqelTikoGroupItem> Contact(const QString& code) const;
  // Opens the contact as the contact list window does; its conversation window, or null.
  TqelTikoTaskForm* Open(const QString& code);

  // The folders of the built pictures, copied into each client's program folder.
  static std::filesystem::path BuiltPictures();

 private:
  std::unique_ptr<TqelTikoProgram> Program;
};

// The text of the message view of a conversation window, and its pieces.
QString BrowserText(TqelTikoTaskForm& form);
// Puts text into a conversation window's input and clicks its send button.
void SendFrom(TqelTikoTaskForm& form, const QString& text);
// The contact list widget's row of the user with code; invalid when there is none.
QModelIndex UserRow(QTreeView& view, const QString& code);
