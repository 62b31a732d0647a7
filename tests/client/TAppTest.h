#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "ClientTestSupport.h"
#include "TQelServerProcess.h"
#include "TTempFolder.h"
#include "TTikoClient.h"

// A real qelTikoServer (fresh SQLite data) for each test of the desktop client, and clients
// with program folders of their own under one temporary folder, which is also the user's data
// folder ($XDG_DATA_HOME, where the history goes).
class TAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clients keep their history under the user's data folder: one of this test's own.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((Folder.Path() / "data-home").string()));
    QString error;
    ASSERT_TRUE(Server.Start(error)) << error.toStdString();
  }

  std::unique_ptr<TTikoClient> NewClient(const std::string& name, int emoticons = -1) {
    return std::make_unique<TTikoClient>(Folder.Path() / name, Server.Port(), emoticons);
  }

  // Accounts (code, nickname) made over a raw connection, each with the password "pw" and
  // face 2.bmp; false when one could not be made.
  bool CreateAccounts(std::initializer_list<std::pair<const char*, QString>> users) {
    for (const auto& [code, name] : users) {
      if (!RegisterRaw(Server.Port(), code, name, "pw", "2.bmp"))
        return false;
    }
    return true;
  }

  // A client logged in as code (password "pw") once its contact list holds contact; null,
  // with a failure, when it does not get there.
  std::unique_ptr<TTikoClient> LogInAs(const std::string& name, const QString& code,
                                       const QString& contact, int emoticons = -1) {
    auto client = NewClient(name, emoticons);
    const QString outcome = client->LogIn(code, "pw");
    if (outcome != QStringLiteral("用户登录成功.") ||
        !WaitUntil([&] { return client->Contact(contact) != nullptr; })) {
      ADD_FAILURE() << code.toStdString() << ": " << outcome.toStdString();
      return nullptr;
    }
    return client;
  }

  TTempFolder Folder{"qel-app"};
  TQelServerProcess Server;
};
