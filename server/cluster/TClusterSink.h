#pragma once

#include <string>
#include <vector>

#include "TMessageObject.h"

// What a cluster node needs from the server it belongs to. Called on the node's own threads
// with no engine or peer lock held.
class TClusterSink {
 public:
  virtual ~TClusterSink() = default;
  // Signed chats another node handed to this one (or left behind by a node that has gone), in
  // the order they came: each delivered to its addressee when online here, else routed on or
  // stored offline.
  virtual void TakeRoutedChats(std::vector<TMessageObject>& chats) = 0;
  // The cluster's online list changed: its codes in login order, each followed by CR LF.
  virtual void OnlineListChanged(std::string text) = 0;
  // The node has joined again after Redis was away: chats stored meanwhile for users online
  // here can reach them now.
  virtual void Rejoined() = 0;
  // Chats for the user of key were stored while another node could not reach Redis; if that
  // user is online here, they are replayed now.
  virtual void ReplayStored(const std::string& key) = 0;
  // Another node's users changed a profile: row goes to every user online here as a user info
  // notice.
  virtual void TakeNotice(const std::string& row) = 0;
  // The operator's notice: text goes to every user online here as a chat from the server.
  virtual void TakeOperatorNotice(const std::string& text) = 0;
  // The operator disconnects the user of key, if online here.
  virtual void TakeKick(const std::string& key) = 0;
};
