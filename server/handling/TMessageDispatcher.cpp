#include "TMessageDispatcher.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "AsciiText.h"
#include "DateTime.h"
#include "MessageTypes.h"
#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TServerMetrics.h"

namespace {

using TChatPath = TServerMetrics::TChatPath;

void CountChat(TChatPath path) {
  TServerMetrics::Process().CountChat(path);
}

// A chat for a user on another node, waiting for the end of its message thread's batch.
struct TPutOffRoute {
  std::string Key;
  TMessageObject Chat;
};
// Per message thread: the engine ends each batch of HandleMessage with FinishBatch on the
// same thread, which empties it.
thread_local std::vector<TPutOffRoute> PutOffRoutes;

}  // namespace

TMessageDispatcher::TMessageDispatcher(const std::filesystem::path& tempDir,
                                       std::shared_ptr<TOfflineFileSystem> files)
    : OfflineStore(tempDir, TMessageObject::kMaxFrameLength, std::move(files)) {
  PresenceMessage.MsgType = mtPresence;
  PresenceMessage.FromCode.assign(1, '*');  // not = "*": GCC 12 -Wrestrict false alarm
}

void TMessageDispatcher::HandleMessage(TEngineAccess& engine, TMessageObject& message) {
  try {
    // A password check that has to wait, and whatever its connection sends behind it, comes
    // back through the engine's queue when its time has come.
    const auto requeue = [engine](std::unique_ptr<TMessageObject> waited) {
      engine.QueueMessage(std::move(waited));
    };
    // Only a check is counted against its address.
    const bool check = message.MsgType == mtLogin || message.MsgType == mtChangePassword;
    const std::string address = check ? engine.RemoteAddress(message.Sender) : std::string();
    switch (Limits.Arrive(message, address, requeue)) {
      case TLoginLimiter::TArrival::Now:
        break;
      case TLoginLimiter::TArrival::Later:
        return;
      case TLoginLimiter::TArrival::TooMany:
        engine.Close(message.Sender);
        return;
    }
  } catch (...) {
    return;  // no memory to keep it: dropped, as a frame the engine could not cut
  }
  // Counted as failed unless the handler says otherwise (a login whose connection went).
  if (message.MsgType == mtLogin || message.MsgType == mtChangePassword)
    message.ResultCode = WireByte(TLoginResult::Failed);
  Handle(engine, message);
  try {
    Limits.Handled(message);
  } catch (...) {
    // No memory to schedule what waits behind it: it goes at the connection's end.
  }
}

void TMessageDispatcher::Handle(TEngineAccess& engine, TMessageObject& message) {
  try {
    // Only runs of chats are put off together: anything else, which may wait (a database) or
    // change who is where (a login), comes after the routes before it.
    if (message.MsgType != mtChat && message.MsgType != mtOfflineChat)
      SettleRoutes(engine);
    switch (message.MsgType) {
      case mtLogin:
        Login(engine, message);
        if (Cluster && message.ResultCode == WireByte(TLoginResult::Accepted))
          ReplayOfflineTable(engine, message);
        break;
      case mtChat:
        Chat(engine, message);
        break;
      case mtOfflineChat:
        // Only the store's own replay keeps a stored sender, and it never comes through here:
        // from a connection this is a chat.
        Chat(engine, message);
        break;
      case mtUserInfo:
      case mtContactList:
      case mtRegister:
        Lookup(engine, message);
        break;
      case mtChangePassword:
        ChangePassword(engine, message);
        break;
      case mtUpdateProfile:
        UpdateProfile(engine, message);
        break;
      case mtReplayAck:
        ReplayAcknowledged(engine, message);
        break;
      case mtHeartbeat:
        Heartbeat(engine, message);
        break;
      default:
        break;  // no handler: dropped without a reply
    }
  } catch (...) {
    // A failed request ends here; the message thread carries on with the next one.
  }
}

void TMessageDispatcher::Login(TEngineAccess& engine, TMessageObject& message) {
  // The database may keep us a while: what this thread's batch sent so far leaves first.
  engine.FlushSends();
  const std::string password = message.ToCode;
  if (!RefuseLogin(engine, message)) {
    // Asked without EngineLock, so chats, presence and disconnects never wait for the
    // database; the online check is made again below.
    TLoginResult checked = Directory.CheckLogin(message);
    if (Cluster)
      checked = ClaimLogin(message, password, checked);
    TMutexLock engineLock(engine.EngineLock());
    if (!engine.IsConnected(message.Sender)) {
      UnclaimLogin(message, checked);
      return;  // the connection went meanwhile: nobody to answer
    }
    message.ResultCode = WireByte(checked);
    if (checked == TLoginResult::Accepted &&
        (Registry.Contains(message.FromCode) || !engine.LoginCode(message.Sender).empty())) {
      // Another connection (or this one) logged in with the code while the database was
      // asked: refused as online, with the reply OnlineAlready has.
      UnclaimLogin(message, checked);
      message.ResultCode = WireByte(TLoginResult::OnlineAlready);
      message.ToCode = password;
    }
    FinishLogin(engine, message);
  }
}

TLoginResult TMessageDispatcher::ClaimLogin(TMessageObject& message, const std::string& password,
                                            TLoginResult checked) {
  TCluster::TClaim claim = TCluster::TClaim::Taken;
  if (checked == TLoginResult::Accepted) {
    claim = Cluster->Claim(message.FromCode, ClusterKey(message.FromCode));
  } else if (!Cluster->IsOnline(ClusterKey(message.FromCode))) {
    return checked;
  }
  if (claim == TCluster::TClaim::Claimed)
    return TLoginResult::Accepted;
  // Online anywhere: refused as online, as on one node before anything else (the database may
  // match codes in another letter case than we do), with the reply OnlineAlready has. Not knowing
  // who is online elsewhere: refused, since the login could make a second session.
  message.ToCode = password;
  return claim == TCluster::TClaim::Taken ? TLoginResult::OnlineAlready : TLoginResult::Failed;
}

void TMessageDispatcher::UnclaimLogin(const TMessageObject& message, TLoginResult checked) {
  if (Cluster && checked == TLoginResult::Accepted)
    Cluster->Release(ClusterKey(message.FromCode));
}

bool TMessageDispatcher::RefuseLogin(TEngineAccess& engine, TMessageObject& message) {
  TMutexLock engineLock(engine.EngineLock());
  // Gone, or its slot holds a later connection, which must not take the answer for its own.
  if (!engine.IsConnected(message.Sender))
    return true;
  if (Registry.Contains(message.FromCode)) {
    message.ResultCode = WireByte(TLoginResult::OnlineAlready);
  } else if (!engine.LoginCode(message.Sender).empty()) {
    // A second code on one connection would leave an entry behind when it closes.
    message.ResultCode = WireByte(TLoginResult::OnlineAlready);
  } else {
    return false;
  }
  FinishLogin(engine, message);
  return true;
}

void TMessageDispatcher::FinishLogin(TEngineAccess& engine, TMessageObject& message) {
  // The file is replayed only where its messages reach their user: an accepted login, or one
  // refused because the code is online already. A refused stranger never touches it.
  const bool accepted = message.ResultCode == WireByte(TLoginResult::Accepted);
  bool replay = message.ResultCode == WireByte(TLoginResult::OnlineAlready) &&
                Registry.Contains(message.FromCode);
  if (accepted && !OnlineListFits(engine, message)) {
    UnclaimLogin(message, TLoginResult::Accepted);
    message.ResultCode = WireByte(TLoginResult::Failed);
    message.ToCode.clear();
    engine.Send(message.Sender, message);
    return;
  }
  if (accepted && !engine.MarkLoggedIn(message.Sender)) {
    // Its address holds as many logged-in connections as it may: the engine closes it.
    UnclaimLogin(message, TLoginResult::Accepted);
    return;
  }
  if (accepted) {
    if (AnnouncesReplayAck(message))
      AckedReplays.try_emplace(message.Sender);
    Registry.Add(message.FromCode, message.Sender);
    message.Content = Registry.OnlineText();
    replay = true;
    engine.SetLoginCode(message.Sender, message.FromCode);
  }
  TServerMetrics::Process().CountLogin(message.ResultCode);
  engine.Send(message.Sender, message);
  if (accepted && Registry.Count() > 1)
    engine.SignalPresenceMark();
  if (replay && !Cluster)
    ReplayOffline(engine, message.FromCode);
}

bool TMessageDispatcher::OnlineListFits(const TEngineAccess& engine,
                                        const TMessageObject& message) const {
  // The reply carries the code twice (FromCode, and last in the list with CR LF) and the
  // profile; every presence frame of the list is smaller than this reply.
  const std::size_t reply = TMessageObject::kMinFrameLength + 2 * message.FromCode.size() + 2 +
                            message.ToCode.size() + Registry.OnlineText().size();
  if (reply <= static_cast<std::size_t>(engine.MaxFrameLength()))
    return true;
  TFailureLog::Process().Report(
      TFailureLog::TLevel::Warning, "login refused: the online list would not fit a frame",
      message.FromCode.substr(0, kLoggedCodeBytes) + ": " + std::to_string(Registry.Count()) +
          " online, the reply would be " + std::to_string(reply) + " bytes, the cap is " +
          std::to_string(engine.MaxFrameLength()));
  return false;
}

void TMessageDispatcher::ReplayOffline(TEngineAccess& engine, const std::string& code) {
  const TConnectionId user = Registry.Find(code);
  // A connection given the file already and not known to have taken it has it queued.
  if (!user.IsValid() || UnconfirmedReplays.contains(user))
    return;
  const auto acked = AckedReplays.find(user);
  if (acked != AckedReplays.end() && acked->second.Sent != 0)
    return;
  std::vector<std::unique_ptr<TMessageObject>> stored;
  // A failure has been logged by the store.
  const bool read = OfflineStore.ReadOfflineMessages(code, stored);
  for (const auto& message : stored)
    message->MsgType = mtChat;  // delivered as the chat it was, with its sender and time
  if (acked != AckedReplays.end()) {
    // The file stays until the client says what it has taken; a client that dies first gets
    // it all again at its next login.
    if (stored.empty())
      return;
    acked->second = {code, stored.size(), {}};
    engine.SendAll(user, AnnouncedReplay(std::move(stored)));
    return;
  }
  engine.SendAll(user, stored);
  if (!read)
    return;  // the file stays as it was and is replayed again next time
  // The file goes once its messages are the kernel's to deliver (they are, even if this
  // process dies next); until then a crash only sends them again. The connection cannot
  // leave meanwhile: that takes EngineLock.
  if (engine.FlushOutput(user)) {
    OfflineStore.ForgetOfflineMessages(code);
  } else {
    UnconfirmedReplays.emplace(user, code);
  }
}

TConnectionId TMessageDispatcher::AddresseeOrStore(TMessageObject& message, bool& kept) {
  const TConnectionId addressee = Registry.Find(message.ToCode);
  // A chat the store cannot keep is lost; the store has logged why.
  if (addressee.IsValid()) {
    kept = true;
  } else {
    kept = OfflineStore.StoreOfflineMessage(message);
    CountChat(kept ? TChatPath::Stored : TChatPath::Refused);
  }
  return addressee;
}

void TMessageDispatcher::TellNotKept(TEngineAccess& engine, const TMessageObject& chat) {
  TMessageObject notice = chat;
  notice.MsgType = mtChatNotKept;
  // Dropped when the sender has gone meanwhile: there is nobody to tell.
  engine.Send(chat.Sender, notice);
}

bool TMessageDispatcher::AnnouncesReplayAck(const TMessageObject& login) {
  const std::string field = std::string(1, kFieldSeparator) + kReplayAckField;
  for (std::size_t at = login.Content.find(field); at != std::string::npos;
       at = login.Content.find(field, at + 1)) {
    const std::size_t end = at + field.size();
    if (end == login.Content.size() || login.Content[end] == kFieldSeparator)
      return true;
  }
  return false;
}

std::vector<std::unique_ptr<TMessageObject>> TMessageDispatcher::AnnouncedReplay(
    std::vector<std::unique_ptr<TMessageObject>> stored) {
  auto announcement = std::make_unique<TMessageObject>();
  announcement->MsgType = mtReplayAck;
  announcement->FromCode.assign(1, '*');
  announcement->Content = std::to_string(stored.size());
  stored.insert(stored.begin(), std::move(announcement));
  return stored;
}

void TMessageDispatcher::ReplayAcknowledged(TEngineAccess& engine, TMessageObject& message) {
  // Only digits, and no more of them than a count of chats can have: anything else
  // acknowledges nothing.
  const std::string& text = message.Content;
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  const std::size_t taken = std::stoul(text);
  if (taken == 0)
    return;
  TAckedReplay replay;
  {
    TMutexLock engineLock(engine.EngineLock());
    const auto acked = AckedReplays.find(message.Sender);
    if (acked == AckedReplays.end() || acked->second.Sent == 0 ||
        !engine.IsConnected(message.Sender)) {
      return;
    }
    replay = std::move(acked->second);
    acked->second = {};
    replay.Sent = std::min(replay.Sent, taken);
    // What was not taken is sent again at the next login, or when another login of the code
    // asks for a replay meanwhile.
    if (!Cluster) {
      OfflineStore.ForgetFirstOfflineMessages(replay.Code, replay.Sent);
      return;
    }
  }
  // The database is asked with no engine lock held, and not while a replay reads the table.
  if (replay.Rows.size() >= replay.Sent) {
    TMutexLock replayLock(TableReplayLock);
    OfflineTable->Forget(ClusterKey(replay.Code), replay.Rows[replay.Sent - 1]);
  }
}

void TMessageDispatcher::Heartbeat(TEngineAccess& engine, const TMessageObject& message) {
  engine.ExpectHeartbeats(message.Sender);
}

void TMessageDispatcher::SignChat(const TEngineAccess& engine, TMessageObject& message) {
  // While the connection is still there its code now counts, so a chat sent right behind the
  // login frame (cut before the login was handled) is signed with the code it logged in with;
  // once it has gone, or its slot holds another connection, the code it had at the cut.
  SignChatAs(message, engine.IsConnected(message.Sender) ? engine.LoginCode(message.Sender)
                                                         : message.SenderCode);
}

void TMessageDispatcher::SignChatAs(TMessageObject& message, const std::string& code) {
  message.FromCode = code;
  message.SendTime = LocalNowAsDays();
  message.MsgType = mtChat;
}

bool TMessageDispatcher::FitsFrameCap(const TEngineAccess& engine, const TMessageObject& message) {
  const std::size_t frameLength = TMessageObject::kMinFrameLength + message.FromCode.size() +
                                  message.ToCode.size() + message.Content.size();
  if (frameLength <= static_cast<std::size_t>(engine.MaxFrameLength()))
    return true;
  CountChat(TChatPath::Refused);
  TFailureLog::Process().Report(
      TFailureLog::TLevel::Warning, "chat refused: above the frame cap once signed",
      "from " + message.FromCode + " to " + message.ToCode + ": " + std::to_string(frameLength) +
          " bytes, the cap is " + std::to_string(engine.MaxFrameLength()));
  return false;
}

void TMessageDispatcher::Chat(TEngineAccess& engine, TMessageObject& message) {
  TConnectionId addressee;
  {
    TMutexLock engineLock(engine.EngineLock());
    SignChat(engine, message);
    // Signing adds the sender's code, so a chat received within the cap can leave above it.
    if (!SignedBySomeone(message) || !FitsFrameCap(engine, message))
      return;
    addressee = Registry.Find(message.ToCode);
  }
  if (addressee.IsValid()) {
    // The addressee may have come here since a chat to it was put off: that one goes first.
    if (!PutOffRoutes.empty()) {
      const std::string key = ClusterKey(message.ToCode);
      if (std::any_of(PutOffRoutes.begin(), PutOffRoutes.end(),
                      [&](const TPutOffRoute& route) { return route.Key == key; })) {
        SettleRoutes(engine);
      }
    }
    if (engine.Send(addressee, message))
      CountChat(TChatPath::Relayed);
    return;
  }
  // Kept only for an account that can log in to take it; the database is asked with no lock
  // held.
  if (!AddresseeExists(message))
    return;
  if (Cluster) {
    PutOffRoute(message);
    return;
  }
  bool kept = true;
  {
    TMutexLock engineLock(engine.EngineLock());
    // The addressee may have logged in while the database was asked.
    addressee = AddresseeOrStore(message, kept);
  }
  if (addressee.IsValid()) {
    if (engine.Send(addressee, message))
      CountChat(TChatPath::Relayed);
  } else if (!kept) {
    TellNotKept(engine, message);
  }
}

bool TMessageDispatcher::SignedBySomeone(const TMessageObject& message) {
  if (!message.FromCode.empty())
    return true;
  CountChat(TChatPath::Refused);
  TFailureLog::Process().Report(TFailureLog::TLevel::Notice,
                                "chat refused: the sender has not logged in",
                                "to " + message.ToCode.substr(0, kLoggedCodeBytes));
  return false;
}

bool TMessageDispatcher::AddresseeExists(const TMessageObject& message) {
  const auto now = TAccountCache::TClock::now();
  std::optional<bool> exists = KnownAccounts.Find(message.ToCode, now);
  if (!exists) {
    exists = Directory.AccountExists(message.ToCode);
    // A database that cannot say keeps the chat: better kept for nobody than lost.
    if (!exists)
      return true;
    KnownAccounts.Remember(message.ToCode, *exists, now);
  }
  if (!*exists) {
    CountChat(TChatPath::Refused);
    TFailureLog::Process().Report(
        TFailureLog::TLevel::Notice, "chat refused: no such account",
        "from " + message.FromCode + " to " + message.ToCode.substr(0, kLoggedCodeBytes));
  }
  return *exists;
}

bool TMessageDispatcher::HandleAtOnce(TEngineAccess& engine, TMessageObject& message) {
  // A connection not logged in (as far as the cut knew) is judged on the long way.
  if ((message.MsgType != mtChat && message.MsgType != mtOfflineChat) ||
      message.SenderCode.empty()) {
    return false;
  }
  // Behind a slowed password change of its connection, a chat waits its turn like any frame.
  if (Limits.Holds(message.Sender))
    return false;
  // EngineLock is held across offline file work and database answers' bookkeeping: the loop
  // thread that serves every connection does not wait for it.
  if (!engine.EngineLock().TryLock())
    return false;
  TConnectionId addressee;
  bool fits = false;
  try {
    addressee = Registry.Find(message.ToCode);
    if (addressee.IsValid()) {
      // Without looking the sender up: the code stamped at the cut is current.
      SignChatAs(message, message.SenderCode);
      fits = FitsFrameCap(engine, message);
    }
  } catch (...) {
    engine.EngineLock().Unlock();
    throw;
  }
  engine.EngineLock().Unlock();
  if (!addressee.IsValid())
    return false;
  if (fits && engine.Send(addressee, message))
    CountChat(TChatPath::Relayed);
  return true;
}

void TMessageDispatcher::Lookup(TEngineAccess& engine, TMessageObject& message) {
  engine.FlushSends();  // as for a login: the database may keep us a while
  // Only to drop requests whose connection has gone before the database is asked.
  if (!engine.IsConnected(message.Sender))
    return;
  // Without EngineLock: the directory serialises its own work.
  switch (message.MsgType) {
    case mtUserInfo:
      message.ResultCode = WireByte(Directory.LoadUserInfo(message));
      break;
    case mtContactList:
      message.ResultCode = WireByte(Directory.LoadContactList(message.FromCode, message));
      break;
    default:
      // Past its address's share: refused without a word to the database.
      if (!Limits.TakeRegistration(engine.RemoteAddress(message.Sender))) {
        message.ResultCode = WireByte(TRegisterResult::Failed);
        break;
      }
      message.ResultCode = WireByte(Directory.RegisterUser(message.FromCode, message.Content));
      if (message.ResultCode == WireByte(TRegisterResult::Created))
        KnownAccounts.Forget(message.FromCode);
      break;
  }
  // Dropped when the connection has gone meanwhile.
  engine.Send(message.Sender, message);
}

std::string TMessageDispatcher::LoggedInAs(const TEngineAccess& engine,
                                           const TMessageObject& message) {
  std::string code = engine.LoginCode(message.Sender);
  if (code.empty() || !SameCode(code, message.FromCode))
    return {};
  return code;
}

void TMessageDispatcher::ChangePassword(TEngineAccess& engine, TMessageObject& message) {
  engine.FlushSends();  // as for a login: the database may keep us a while
  const std::string code = LoggedInAs(engine, message);
  TChangePasswordResult result = TChangePasswordResult::NotLoggedIn;
  if (!code.empty()) {
    // Without EngineLock: the directory serialises its own work.
    result = Directory.ChangePassword(code, message.ToCode, message.Content);
    // A wrong current password is a failed login: Limits counts it once this is answered.
  }
  // Neither password travels back.
  message.ToCode.clear();
  message.Content.clear();
  message.ResultCode = WireByte(result);
  engine.Send(message.Sender, message);
}

void TMessageDispatcher::UpdateProfile(TEngineAccess& engine, TMessageObject& message) {
  engine.FlushSends();
  const std::string code = LoggedInAs(engine, message);
  TUpdateProfileResult result = TUpdateProfileResult::NotLoggedIn;
  std::string row;
  if (!code.empty())
    result = Directory.UpdateProfile(code, message.Content, row);
  message.ResultCode = WireByte(result);
  engine.Send(message.Sender, message);
  if (result == TUpdateProfileResult::Updated) {
    AnnounceProfile(engine, row);
    if (Cluster)
      Cluster->Announce(row);
  }
}

void TMessageDispatcher::AnnounceProfile(TEngineAccess& engine, const std::string& row) {
  TMessageObject notice;
  notice.MsgType = mtUserInfo;
  notice.FromCode.assign(1, '*');
  notice.ResultCode = WireByte(TUserInfoResult::Done);
  notice.Content = row;
  SendToEveryoneHere(engine, notice, false);
}

std::size_t TMessageDispatcher::SendToEveryoneHere(TEngineAccess& engine, TMessageObject& message,
                                                   bool addressed) {
  std::vector<std::pair<std::string, TConnectionId>> online;
  {
    TMutexLock engineLock(engine.EngineLock());
    online = Registry.Peers();
  }
  std::size_t sent = 0;
  for (const auto& [code, connection] : online) {
    if (addressed)
      message.ToCode = code;
    // A connection that left meanwhile is skipped by Send.
    sent += engine.Send(connection, message) ? 1 : 0;
  }
  return sent;
}

void TMessageDispatcher::NotifyPresence(TEngineAccess& engine) {
  std::uint64_t version;
  {
    TMutexLock engineLock(engine.EngineLock());
    version = Registry.TextVersion();
  }
  const TPresencePacer::TDecision decision = Pacer.Decide(version, TPresencePacer::TClock::now());
  if (decision.Due) {
    SendPresenceRound(engine);
  } else {
    // A change of the list wakes us sooner: it may make a round due.
    engine.WaitPresenceMark(decision.Wait);
  }
}

void TMessageDispatcher::SendPresenceRound(TEngineAccess& engine) {
  std::vector<TConnectionId> owed;
  bool listChanged = false;
  std::uint64_t version;
  std::size_t online;
  {
    TMutexLock engineLock(engine.EngineLock());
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
  for (const TConnectionId connection : owed)
    engine.SendPresence(connection, PresenceFrame);
  Pacer.RoundSent(version, online, owed.empty() ? 0 : owed.size() * PresenceFrame->size(),
                  TPresencePacer::TClock::now());
}

void TMessageDispatcher::PeerLeaving(TEngineAccess& engine, TConnectionId connection,
                                     const std::string& loginCode, bool droppedOutput) {
  Limits.Forget(connection);
  if (const auto replay = UnconfirmedReplays.find(connection); replay != UnconfirmedReplays.end()) {
    // Everything queued for the connection left before it closed, the replay with it.
    if (!droppedOutput)
      OfflineStore.ForgetOfflineMessages(replay->second);
    UnconfirmedReplays.erase(replay);
  }
  // What it did not acknowledge stays in the store for its next login.
  AckedReplays.erase(connection);
  if (loginCode.empty())
    return;
  const bool removed = Registry.Remove(loginCode, connection);
  if (removed && Cluster)
    Cluster->Release(ClusterKey(loginCode));
  if (removed && Registry.Count() != 0)
    engine.SignalPresenceMark();
}

void TMessageDispatcher::DrainQueuedMessages(TEngineAccess& engine) {
  // Nobody is served any more: every chat still queued goes to its addressee's file, signed
  // as it would have been when handled.
  // Frames that waited behind a slowed login are drained with the rest, after what was queued.
  std::vector<std::unique_ptr<TMessageObject>> parked;
  Limits.Stop(parked);
  std::size_t nextParked = 0;
  TMutexLock engineLock(engine.EngineLock());
  for (;;) {
    std::unique_ptr<TMessageObject> message = engine.TakeQueuedMessage();
    if (!message && nextParked < parked.size())
      message = std::move(parked[nextParked++]);
    if (!message)
      break;
    try {
      if (message->MsgType == mtChat || message->MsgType == mtOfflineChat) {
        SignChat(engine, *message);
        // The addressee's account is not looked up here: the database is never asked under
        // EngineLock.
        if (SignedBySomeone(*message) && FitsFrameCap(engine, *message))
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

void TMessageDispatcher::StartCluster(TEngineAccess engine) {
  if (!Cluster)
    return;
  ClusterEngine = std::make_unique<TEngineAccess>(engine);
  Cluster->Start(*this);
}

void TMessageDispatcher::StopCluster() {
  if (Cluster)
    Cluster->Stop();
}

std::string TMessageDispatcher::ClusterKey(const std::string& code) {
  return FoldCode(code);
}

void TMessageDispatcher::PutOffRoute(const TMessageObject& chat) {
  PutOffRoutes.push_back({ClusterKey(chat.ToCode), chat});
}

void TMessageDispatcher::FinishBatch(TEngineAccess& engine) {
  SettleRoutes(engine);
}

void TMessageDispatcher::SettleRoutes(TEngineAccess& engine) {
  if (PutOffRoutes.empty())
    return;
  std::vector<TPutOffRoute> routes;
  routes.swap(PutOffRoutes);
  std::vector<TCluster::TRouting> routing;
  routing.reserve(routes.size());
  for (TPutOffRoute& route : routes)
    routing.push_back({route.Key, &route.Chat});
  try {
    Cluster->RouteAll(routing);
  } catch (...) {
    // No memory to route them: each is still Unreachable, so stored here rather than lost.
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!DeliverOrStore(engine, routes[i].Key, routes[i].Chat, routing[i].Result))
      TellNotKept(engine, routes[i].Chat);
  }
}

bool TMessageDispatcher::DeliverOrStore(const TEngineAccess& engine, const std::string& key,
                                        TMessageObject& chat, TCluster::TRoute route) {
  if (route == TCluster::TRoute::Routed) {
    CountChat(TChatPath::Cluster);
    return true;
  }
  if (route == TCluster::TRoute::NotOnline) {
    // Held by this node: the user has logged in here since the chat was found not to be here.
    TConnectionId addressee;
    {
      TMutexLock engineLock(engine.EngineLock());
      addressee = Registry.Find(chat.ToCode);
    }
    if (addressee.IsValid()) {
      chat.MsgType = mtChat;
      if (engine.Send(addressee, chat)) {
        CountChat(TChatPath::Relayed);
        return true;
      }
    }
  }
  const bool stored = OfflineTable->Store(key, chat) == 1;
  CountChat(stored ? TChatPath::Stored : TChatPath::Refused);
  if (!stored)
    return false;
  // The user may be online on a node we could not ask: that node replays once it can be told.
  if (route == TCluster::TRoute::Unreachable)
    Cluster->StoredWhileAway(key);
  return true;
}

void TMessageDispatcher::ReplayOfflineTable(TEngineAccess& engine, const TMessageObject& login) {
  {
    TMutexLock engineLock(engine.EngineLock());
    // Only for the connection that logged in, while it is still the code's.
    if (!engine.IsConnected(login.Sender) || Registry.Find(login.FromCode) != login.Sender)
      return;
  }
  ReplayOfflineTable(engine, login.Sender, login.FromCode);
}

void TMessageDispatcher::ReplayOfflineTable(const TEngineAccess& engine, TConnectionId user,
                                            const std::string& code) {
  // One replay at a time (a login, a rejoin and a nudge may come together): two would send the
  // same rows twice, interleaved.
  TMutexLock replayLock(TableReplayLock);
  bool acknowledges = false;
  {
    TMutexLock engineLock(engine.EngineLock());
    const auto acked = AckedReplays.find(user);
    acknowledges = acked != AckedReplays.end();
    // One replay awaits its acknowledgement already: the rows stay for the next login.
    if (acknowledges && acked->second.Sent != 0)
      return;
  }
  const std::string key = ClusterKey(code);
  std::vector<std::unique_ptr<TMessageObject>> stored;
  std::vector<std::int64_t> rows;
  std::int64_t last = 0;
  if (OfflineTable->Read(key, stored, last, &rows) != 0 || last == 0)
    return;  // kept for the next login
  for (const auto& message : stored)
    message->MsgType = mtChat;  // delivered as the chat it was, with its sender and time
  if (acknowledges) {
    if (stored.empty())
      return;
    TMutexLock engineLock(engine.EngineLock());
    const auto acked = AckedReplays.find(user);
    // Sent under EngineLock, so the acknowledgement finds its rows recorded.
    if (acked != AckedReplays.end()) {
      acked->second = {code, stored.size(), std::move(rows)};
      engine.SendAll(user, AnnouncedReplay(std::move(stored)));
    }
    return;
  }
  if (!engine.SendAll(user, stored))
    return;  // gone: kept for the next login
  // As with the offline files: the records go once the kernel has the chats. A connection
  // that cannot take them within a few seconds, or leaves meanwhile, keeps them for its next
  // login (sent twice rather than lost).
  for (int attempt = 0; attempt < 200 && engine.IsConnected(user); ++attempt) {
    if (engine.FlushOutput(user)) {
      OfflineTable->Forget(key, last);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TMessageDispatcher::TakeRoutedChats(std::vector<TMessageObject>& chats) {
  std::vector<TEngineAccess::TAddressed> sends;
  std::vector<TCluster::TRouting> onward;
  {
    TMutexLock engineLock(ClusterEngine->EngineLock());
    for (TMessageObject& chat : chats) {
      chat.MsgType = mtChat;
      const TConnectionId addressee = Registry.Find(chat.ToCode);
      if (addressee.IsValid())
        sends.push_back({addressee, &chat});
      else
        onward.push_back({ClusterKey(chat.ToCode), &chat});  // gone from here meanwhile
    }
  }
  const std::size_t sent = ClusterEngine->SendEach(sends);
  for (std::size_t i = 0; i < sent; ++i)
    CountChat(TChatPath::Relayed);
  if (onward.empty())
    return;
  Cluster->RouteAll(onward);
  for (const TCluster::TRouting& routing : onward)
    DeliverOrStore(*ClusterEngine, routing.Key, *routing.Chat, routing.Result);
}

void TMessageDispatcher::OnlineListChanged(std::string text) {
  TMutexLock engineLock(ClusterEngine->EngineLock());
  Registry.ReplaceText(std::move(text));
  ClusterEngine->SignalPresenceMark();
}

void TMessageDispatcher::Rejoined() {
  std::vector<std::pair<std::string, TConnectionId>> online;
  {
    TMutexLock engineLock(ClusterEngine->EngineLock());
    online = Registry.Peers();
  }
  for (const auto& [code, connection] : online)
    ReplayOfflineTable(*ClusterEngine, connection, code);
}

void TMessageDispatcher::ReplayStored(const std::string& key) {
  TConnectionId user;
  std::string code;
  {
    TMutexLock engineLock(ClusterEngine->EngineLock());
    // A key is its code folded as codes compare, so it finds the code in any letter case.
    user = Registry.Find(key);
    if (!user.IsValid())
      return;
    code = ClusterEngine->LoginCode(user);
  }
  ReplayOfflineTable(*ClusterEngine, user, code);
}

void TMessageDispatcher::TakeNotice(const std::string& row) {
  AnnounceProfile(*ClusterEngine, row);
}

void TMessageDispatcher::TakeOperatorNotice(const std::string& text) {
  BroadcastHere(*ClusterEngine, text);
}

void TMessageDispatcher::TakeKick(const std::string& key) {
  // The key is the code folded; the registry compares codes the same way.
  KickHere(*ClusterEngine, key);
}

std::vector<TMessageDispatcher::TOnlineUser> TMessageDispatcher::OnlineUsers(
    TEngineAccess& engine) {
  std::vector<TOnlineRegistry::TLogin> logins;
  {
    TMutexLock engineLock(engine.EngineLock());
    logins = Registry.Logins();
  }
  std::vector<TOnlineUser> users;
  for (const TOnlineRegistry::TLogin& login : logins) {
    TOnlineUser user{login.Code, engine.RemoteAddress(login.Connection),
                     engine.TransportName(login.Connection), "", login.Since};
    // Gone since the registry was read.
    if (!user.Address.empty())
      users.push_back(std::move(user));
  }
  if (Cluster) {
    if (auto elsewhere = Cluster->OnlineElsewhere()) {
      for (auto& [code, node] : *elsewhere)
        users.push_back({std::move(code), "", "", std::move(node), {}});
    }
  }
  return users;
}

bool TMessageDispatcher::Kick(TEngineAccess& engine, const std::string& code) {
  if (KickHere(engine, code))
    return true;
  return Cluster && Cluster->Kick(ClusterKey(code)) == TCluster::TRoute::Routed;
}

bool TMessageDispatcher::KickHere(TEngineAccess& engine, const std::string& code) {
  TConnectionId user;
  {
    TMutexLock engineLock(engine.EngineLock());
    user = Registry.Find(code);
  }
  if (!user.IsValid())
    return false;
  TMessageObject kicked;
  kicked.MsgType = mtKicked;
  engine.Send(user, kicked);
  // Written before the close, which drops what is still queued.
  engine.FlushOutput(user);
  engine.Close(user);
  return true;
}

std::size_t TMessageDispatcher::Broadcast(TEngineAccess& engine, const std::string& text) {
  if (Cluster)
    Cluster->Notice(text);
  return BroadcastHere(engine, text);
}

std::size_t TMessageDispatcher::BroadcastHere(TEngineAccess& engine, const std::string& text) {
  TMessageObject notice;
  notice.MsgType = mtChat;
  notice.FromCode = kSystemCode;
  notice.Content = text;
  notice.SendTime = LocalNowAsDays();
  return SendToEveryoneHere(engine, notice, true);
}

std::size_t TMessageDispatcher::LoggedInHere(TEngineAccess& engine) {
  TMutexLock engineLock(engine.EngineLock());
  return Registry.Count();
}

std::uint64_t TMessageDispatcher::OfflineBytes(TEngineAccess& engine) {
  TMutexLock engineLock(engine.EngineLock());
  return OfflineStore.FolderBytes();
}
