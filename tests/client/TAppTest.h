#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TQelServerProcess.h"
#include "TTempFolder.h"
#include "TTikoClient.h"

// A real qelTikoServer (fresh SQLite data) for each test of the desktop client, and clients
// with program folders of their own under one temporary folder.
class TAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(Server.Start(error)) << error.toStdString();
  }

  std::unique_ptr<TTikoClient> NewClient(const std::string& name, int emoticons = -1) {
    return std::make_unique<TTikoClient>(Folder.Path() / name, Server.Port(), emoticons);
  }

  TTempFolder Folder{"qel-app"};
  TQelServerProcess Server;
};
