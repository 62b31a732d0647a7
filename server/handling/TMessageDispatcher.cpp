#include "TMessageDispatcher.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "DateTime.h"
#include "MessageTypes.h"
#include "TFailureLog.h"
#include "TSendBatch.h"
#include "TSuperTcpPeer.h"
#include "TSuperTcpServer.h"

namespace {

void SendLocked(TSuperTcpPeer& peer, TMessageObject& message) {
  std::lock_guard<std::mutex> peerLock(peer.Lock);
  peer.Send(message);
}

}  // namespace

TMessageDispatcher::TMessageDispatcher(const std::filesystem::path& tempDir,
                                       std::shared_ptr<TOfflineFileSystem> files)
    : OfflineStore(tempDir, TSuperTcpServer::kDefaultMaxFrameLength, std::move(files)) {
  PresenceMessage.MsgType = mtPresence;
  PresenceMessage.FromCode.assign(1, '*');  // not = "*": GCC 12 -Wrestrict false alarm
}

void TMessageDispatcher::HandleMessage(TSuperTcpServer& server, TMessageObject& message) {
  try {
    switch (message.MsgType) {
      case mtLogin:
        Login(server, message);
        if (Cluster && message.ResultCode == 2)
          ReplayOfflineTable(server, message);
        break;
      case mtChat:
        Chat(server, message);
        break;
      case mtOfflineChat:
        // Only the store's own replay keeps a stored sender, and it never comes through here:
        // from a connection this is a chat.
        Chat(server, message);
        break;
      case mtUserInfo:
      case mtContactList:
      case mtRegister:
        Lookup(server, message);
        break;
      default:
        break;  // no handler: dropped without a reply
    }
  } catch (...) {
    // A failed request ends here; the message thread carries on with the next one.
  }
}

void TMessageDispatcher::Login(TSuperTcpServer& server, TMessageObject& message) {
  // The database may keep us a while: what this thread's batch sent so far leaves first.
  TSendBatch::FlushCurrent();
  const std::string password = message.ToCode;
  if (!RefuseLogin(server, message)) {
    // Asked without EngineLock, so chats, presence and disconnects never wait for the
    // database; the online check is made again below.
    std::uint8_t checked = Directory.CheckLogin(message);
    if (Cluster)
      checked = ClaimLogin(message, password, checked);
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    const std::shared_ptr<TSuperTcpPeer> sender = server.PeerAt(message.PeerSlot);
    if (!sender || sender->SessionId != message.SessionId) {
      UnclaimLogin(message, checked);
      return;  // the connection went meanwhile: nobody to answer
    }
    message.ResultCode = checked;
    if (checked == 2 && (Registry.Contains(message.FromCode) || !sender->LoginCode.empty())) {
      // Another connection (or this one) logged in with the code while the database was
      // asked: refused as online, with the reply a 254 has.
      UnclaimLogin(message, checked);
      message.ResultCode = kAlreadyLoggedIn;
      message.ToCode = password;
    }
    FinishLogin(server, sender, message);
  }
}

std::uint8_t TMessageDispatcher::ClaimLogin(TMessageObject& message, const std::string& password,
                                            std::uint8_t checked) {
  TCluster::TClaim claim = TCluster::TClaim::Taken;
  if (checked == 2) {
    claim = Cluster->Claim(message.FromCode, ClusterKey(message.FromCode));
  } else if (!Cluster->IsOnline(ClusterKey(message.FromCode))) {
    return checked;
  }
  if (claim == TCluster::TClaim::Claimed)
    return 2;
  // Online anywhere: refused as online, as on one node before anything else (the database may
  // match codes in another letter case than we do), with the reply a 254 has. Not knowing who
  // is online elsewhere: refused, since the login could make a second session.
  message.ToCode = password;
  return claim == TCluster::TClaim::Taken ? kAlreadyLoggedIn : 255;
}

void TMessageDispatcher::UnclaimLogin(const TMessageObject& message, std::uint8_t checked) {
  if (Cluster && checked == 2)
    Cluster->Release(ClusterKey(message.FromCode));
}

bool TMessageDispatcher::RefuseLogin(TSuperTcpServer& server, TMessageObject& message) {
  std::lock_guard<std::mutex> engineLock(server.EngineLock);
  const std::shared_ptr<TSuperTcpPeer> sender = server.PeerAt(message.PeerSlot);
  if (!sender)
    return true;
  if (Registry.Contains(message.FromCode)) {
    message.ResultCode = 254;
  } else if (sender->SessionId != message.SessionId) {
    message.ResultCode = 255;  // the slot now holds another connection
  } else if (!sender->LoginCode.empty()) {
    // A second code on one connection would leave an entry behind when it closes.
    message.ResultCode = kAlreadyLoggedIn;
  } else {
    return false;
  }
  FinishLogin(server, sender, message);
  return true;
}

void TMessageDispatcher::FinishLogin(TSuperTcpServer& server,
                                     const std::shared_ptr<TSuperTcpPeer>& sender,
                                     TMessageObject& message) {
  // The file is replayed only where its messages reach their user: an accepted login, or one
  // refused because the code is online already. A refused stranger never touches it.
  bool replay = message.ResultCode == 254 && Registry.Contains(message.FromCode);
  if (message.ResultCode == 2) {
    Registry.Add(message.FromCode, sender);
    message.Content = Registry.OnlineText();
    replay = true;
    server.MarkLoggedIn(*sender);
    std::lock_guard<std::mutex> peerLock(sender->Lock);
    sender->LoginCode = message.FromCode;
  }
  SendLocked(*sender, message);
  if (message.ResultCode == 2 && Registry.Count() > 1)
    server.SignalPresenceMark();
  if (replay && !Cluster)
    ReplayOffline(message.FromCode);
}

void TMessageDispatcher::ReplayOffline(const std::string& code) {
  const std::shared_ptr<TSuperTcpPeer> user = Registry.Find(code);
  // A connection given the file already and not known to have taken it has it queued.
  if (!user || UnconfirmedReplays.contains(user.get()))
    return;
  std::vector<std::unique_ptr<TMessageObject>> stored;
  const std::uint8_t read = OfflineStore.ReadOfflineMessages(code, stored);
  {
    std::lock_guard<std::mutex> peerLock(user->Lock);
    for (const auto& message : stored) {
      message->MsgType = mtChat;  // delivered as the chat it was, with its sender and time
      user->Send(*message);
    }
  }
  if (read != 0)
    return;  // the file stays as it was and is replayed again next time
  // The file goes once its messages are the kernel's to deliver (they are, even if this
  // process dies next); until then a crash only sends them again.
  user->FlushOutput();
  if (user->UnsentBytes() == 0) {
    OfflineStore.ForgetOfflineMessages(code);
  } else {
    UnconfirmedReplays.emplace(user.get(), code);
  }
}

std::shared_ptr<TSuperTcpPeer> TMessageDispatcher::AddresseeOrStore(TMessageObject& message) {
  std::shared_ptr<TSuperTcpPeer> addressee = Registry.Find(message.ToCode);
  if (!addressee)
    OfflineStore.StoreOfflineMessage(message);
  return addressee;
}

void TMessageDispatcher::SignChat(const TSuperTcpServer& server, TMessageObject& message) {
  // While the connection is still there its code now counts, so a chat sent right behind the
  // login frame (cut before the login was handled) is signed with the code it logged in with;
  // once it has gone, or its slot holds another connection, the code it had at the cut.
  const std::shared_ptr<TSuperTcpPeer> sender = server.PeerAt(message.PeerSlot);
  if (sender && sender->SessionId == message.SessionId) {
    message.FromCode = sender->LoginCode;
  } else {
    message.FromCode = message.SenderCode;
  }
  message.SendTime = LocalNowAsDays();
  message.MsgType = mtChat;
}

bool TMessageDispatcher::FitsFrameCap(const TSuperTcpServer& server,
                                      const TMessageObject& message) {
  const std::size_t frameLength = TMessageObject::kMinFrameLength + message.FromCode.size() +
                                  message.ToCode.size() + message.Content.size();
  if (frameLength <= static_cast<std::size_t>(server.MaxFrameLength))
    return true;
  TFailureLog::Process().Report("chat refused: above the frame cap once signed",
                                "from " + message.FromCode + " to " + message.ToCode + ": " +
                                    std::to_string(frameLength) + " bytes, the cap is " +
                                    std::to_string(server.MaxFrameLength));
  return false;
}

void TMessageDispatcher::Chat(TSuperTcpServer& server, TMessageObject& message) {
  std::shared_ptr<TSuperTcpPeer> addressee;
  {
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    SignChat(server, message);
    // Signing adds the sender's code, so a chat received within the cap can leave above it.
    if (!FitsFrameCap(server, message))
      return;
    addressee = Cluster ? Registry.Find(message.ToCode) : AddresseeOrStore(message);
  }
  if (addressee) {
    SendLocked(*addressee, message);
  } else if (Cluster) {
    RouteOrStore(message);
  }
}

void TMessageDispatcher::Lookup(TSuperTcpServer& server, TMessageObject& message) {
  TSendBatch::FlushCurrent();  // as for a login: the database may keep us a while
  {
    // Only to drop requests whose connection has gone before the database is asked.
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    const std::shared_ptr<TSuperTcpPeer> sender = server.PeerAt(message.PeerSlot);
    if (!sender || sender->SessionId != message.SessionId)
      return;
  }
  // Without EngineLock: the directory serialises its own work.
  switch (message.MsgType) {
    case mtUserInfo:
      message.ResultCode = Directory.LoadUserInfo(message);
      break;
    case mtContactList:
      message.ResultCode = Directory.LoadContactList(message.FromCode, message);
      break;
    default:
      message.ResultCode = Directory.RegisterUser(message.FromCode, message.Content);
      break;
  }
  std::shared_ptr<TSuperTcpPeer> sender;
  {
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    sender = server.PeerAt(message.PeerSlot);
    if (!sender || sender->SessionId != message.SessionId)
      return;
  }
  SendLocked(*sender, message);
}

void TMessageDispatcher::NotifyPresence(TSuperTcpServer& server) {
  std::uint64_t version;
  {
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    version = Registry.TextVersion();
  }
  const TPresencePacer::TDecision decision = Pacer.Decide(version, TPresencePacer::TClock::now());
  if (decision.Due) {
    SendPresenceRound(server);
  } else {
    // A change of the list wakes us sooner: it may make a round due.
    server.WaitPresenceMark(decision.Wait);
  }
}

void TMessageDispatcher::SendPresenceRound(TSuperTcpServer& server) {
  std::vector<std::shared_ptr<TSuperTcpPeer>> owed;
  bool listChanged = false;
  std::uint64_t version;
  std::size_t online;
  {
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    version = Registry.TextVersion();
    online = Registry.Count();
    if (version != FrameVersion) {
      PresenceMessage.Content = Registry.OnlineText();
      FrameVersion = version;
      listChanged = true;
    }
    Registry.TakeOwed(owed);
  }
  if (listChanged) {
    // Outside EngineLock: the message is this thread's own.
    PresenceMessage.Serialize();
    PresenceFrame = std::make_shared<const std::vector<std::uint8_t>>(PresenceMessage.FrameBuffer);
  }
  for (const auto& peer : owed) {
    std::lock_guard<std::mutex> peerLock(peer->Lock);
    peer->SendPresence(PresenceFrame);
  }
  Pacer.RoundSent(version, online, owed.empty() ? 0 : owed.size() * PresenceFrame->size(),
                  TPresencePacer::TClock::now());
}

void TMessageDispatcher::PeerLeaving(TSuperTcpServer& server, TSuperTcpPeer& peer) {
  if (const auto replay = UnconfirmedReplays.find(&peer); replay != UnconfirmedReplays.end()) {
    bool dropped;
    {
      std::lock_guard<std::mutex> peerLock(peer.Lock);
      dropped = peer.DroppedOutput();
    }
    // Everything queued for the connection left before it closed, the replay with it.
    if (!dropped)
      OfflineStore.ForgetOfflineMessages(replay->second);
    UnconfirmedReplays.erase(replay);
  }
  if (peer.LoginCode.empty())
    return;
  const bool removed = Registry.Remove(peer.LoginCode, peer);
  if (removed && Cluster)
    Cluster->Release(ClusterKey(peer.LoginCode));
  if (removed && Registry.Count() != 0)
    server.SignalPresenceMark();
}

void TMessageDispatcher::DrainQueuedMessages(TSuperTcpServer& server) {
  // Nobody is served any more: every chat still queued goes to its addressee's file, signed
  // as it would have been when handled.
  std::lock_guard<std::mutex> engineLock(server.EngineLock);
  while (const std::unique_ptr<TMessageObject> message = server.MessageQueue.Pop()) {
    try {
      if (message->MsgType == mtChat || message->MsgType == mtOfflineChat) {
        SignChat(server, *message);
        if (FitsFrameCap(server, *message))
          StoreOnStop(*message);
      }
    } catch (...) {
      // One unstorable message must not cost the others.
    }
  }
}

void TMessageDispatcher::StoreOnStop(TMessageObject& message) {
  // The offline table under EngineLock only here: every thread that takes it has ended.
  if (OfflineTable) {
    OfflineTable->Store(ClusterKey(message.ToCode), message);
  } else {
    OfflineStore.StoreOfflineMessage(message);
  }
}

bool TMessageDispatcher::UseCluster(std::unique_ptr<TCluster> cluster,
                                    std::unique_ptr<TDbOfflineStore> offline) {
  offline->Limits = OfflineStore.Limits;
  if (!offline->Prepare())
    return false;
  Cluster = std::move(cluster);
  OfflineTable = std::move(offline);
  return true;
}

void TMessageDispatcher::StartCluster(TSuperTcpServer& server) {
  if (!Cluster)
    return;
  ClusterServer = &server;
  Cluster->Start(*this);
}

void TMessageDispatcher::StopCluster() {
  if (Cluster)
    Cluster->Stop();
}

std::string TMessageDispatcher::ClusterKey(const std::string& code) {
  std::string key = code;
  for (char& c : key)
    c = TOnlineRegistry::FoldCodeByte(c);
  return key;
}

void TMessageDispatcher::RouteOrStore(TMessageObject& chat) {
  const std::string key = ClusterKey(chat.ToCode);
  const TCluster::TRoute route = Cluster->Route(key, chat);
  if (route == TCluster::TRoute::Routed)
    return;
  OfflineTable->Store(key, chat);
  // The user may be online on a node we could not ask: that node replays once it can be told.
  if (route == TCluster::TRoute::Unreachable)
    Cluster->StoredWhileAway(key);
}

void TMessageDispatcher::ReplayOfflineTable(TSuperTcpServer& server, const TMessageObject& login) {
  std::shared_ptr<TSuperTcpPeer> sender;
  {
    std::lock_guard<std::mutex> engineLock(server.EngineLock);
    sender = server.PeerAt(login.PeerSlot);
    // Only for the connection that logged in, while it is still the code's.
    if (!sender || sender->SessionId != login.SessionId || Registry.Find(login.FromCode) != sender)
      return;
  }
  ReplayOfflineTable(sender, login.FromCode);
}

void TMessageDispatcher::ReplayOfflineTable(const std::shared_ptr<TSuperTcpPeer>& sender,
                                            const std::string& code) {
  // One replay at a time (a login, a rejoin and a nudge may come together): two would send the
  // same rows twice, interleaved.
  std::lock_guard<std::mutex> replayLock(TableReplayLock);
  const std::string key = ClusterKey(code);
  std::vector<std::unique_ptr<TMessageObject>> stored;
  std::int64_t last = 0;
  if (OfflineTable->Read(key, stored, last) != 0 || last == 0)
    return;  // kept for the next login
  {
    std::lock_guard<std::mutex> peerLock(sender->Lock);
    for (const auto& message : stored) {
      message->MsgType = mtChat;  // delivered as the chat it was, with its sender and time
      sender->Send(*message);
    }
  }
  // As with the offline files: the records go once the kernel has the chats. A connection
  // that cannot take them within a few seconds keeps them for its next login (sent twice
  // rather than lost).
  for (int attempt = 0; attempt < 200; ++attempt) {
    sender->FlushOutput();
    if (sender->UnsentBytes() == 0) {
      OfflineTable->Forget(key, last);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TMessageDispatcher::TakeRoutedChat(TMessageObject& chat) {
  std::shared_ptr<TSuperTcpPeer> addressee;
  {
    std::lock_guard<std::mutex> engineLock(ClusterServer->EngineLock);
    addressee = Registry.Find(chat.ToCode);
  }
  chat.MsgType = mtChat;
  if (addressee) {
    SendLocked(*addressee, chat);
  } else {
    RouteOrStore(chat);  // gone from here meanwhile
  }
}

void TMessageDispatcher::OnlineListChanged(std::string text) {
  std::lock_guard<std::mutex> engineLock(ClusterServer->EngineLock);
  Registry.ReplaceText(std::move(text));
  ClusterServer->SignalPresenceMark();
}

void TMessageDispatcher::Rejoined() {
  std::vector<std::pair<std::string, std::shared_ptr<TSuperTcpPeer>>> online;
  {
    std::lock_guard<std::mutex> engineLock(ClusterServer->EngineLock);
    for (auto& peer : Registry.Peers())
      online.emplace_back(peer->LoginCode, std::move(peer));
  }
  for (const auto& [code, peer] : online)
    ReplayOfflineTable(peer, code);
}

void TMessageDispatcher::ReplayStored(const std::string& key) {
  std::shared_ptr<TSuperTcpPeer> user;
  std::string code;
  {
    std::lock_guard<std::mutex> engineLock(ClusterServer->EngineLock);
    // A key is its code folded as codes compare, so it finds the code in any letter case.
    user = Registry.Find(key);
    if (!user)
      return;
    code = user->LoginCode;
  }
  ReplayOfflineTable(user, code);
}
