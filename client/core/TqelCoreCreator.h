/*
 * The client is built in the constructor, so it exists before any factory method runs. GetImClient
 * returns the same shared pointer on each call, so callers can keep the client alive apart from
 * this creator.
 */
#pragma once

#include "TqelImClient.h"
#include "qel/IqelCoreCreator.h"

// Owns the one client; every contact list widget shows that client's contacts.
class TqelCoreCreator : public IqelCoreCreator {
 public:
  TqelCoreCreator() : Client(std::make_shared<TqelImClient>()) {}

  std::shared_ptr<IqelTikoBar> CreateFriendsBar(QWidget* parent, int left, int top, int width,
                                                int height) override;
  std::shared_ptr<IqelBrowser> CreateBrowser(QWidget* parent, int left, int top, int width,
                                             int height) override;
  std::shared_ptr<IqelRichEditOle> CreateRichEditOle(QTextEdit* input) override;
  std::shared_ptr<IqelImClient> GetImClient() override { return Client; }

 private:
  std::shared_ptr<TqelImClient> Client;
};
