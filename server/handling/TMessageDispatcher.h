#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TAccountCache.h"
#include "TAccountDirectory.h"
#include "TCluster.h"
#include "TDbOfflineStore.h"
#include "TEngineAccess.h"
#include "TLoginLimiter.h"
#include "TMessageObject.h"
#include "TOfflineStore.h"
#include "TOnlineRegistry.h"
#include "TPresencePacer.h"
#include "TSharedFrame.h"
#include "TSuperTcpHandler.h"
#include "ThreadAnnotations.h"

// The server's behaviour towards its clients: login and the online registry, presence notices,
// chat relay and offline storage, registration and look-ups. Runs on the engine's message
// threads, its presence thread and (PeerLeaving) its loop thread.
//
// EngineLock guards Registry and OfflineStore, and is held whenever a connection's login code
// changes, so the registry and the codes change together. Connections are named by their
// TConnectionId, and reached only through the engine's TEngineAccess, which takes each
// connection's lock inside (after EngineLock when it is held). The database is never asked
// under EngineLock: Directory has a lock of its own, so a slow or frozen database keeps only the
// requests that need it waiting.
//
// Presence goes out in rounds paced by TPresencePacer: a round gives each connection owed a
// notice the list as it then is, one frame shared by all of them, and a connection that has
// not taken its last notice yet gets the newer one instead.
//
// Cluster mode (UseCluster): a login also claims its code cluster-wide, a chat to a user not
// online here is handed to the node where the user is (or stored in the account database's
// offline table), and the online list is the cluster's. Cluster calls are made with no engine
// or peer lock held; PeerLeaving only queues a release (ClaimsLock is innermost).
class TMessageDispatcher : public TSuperTcpHandler, private TClusterSink {
 public:
  // Creates the offline store folder when it is missing (throws when it cannot).
  explicit TMessageDispatcher(const std::filesystem::path& tempDir,
                              std::shared_ptr<TOfflineFileSystem> files = nullptr);

  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override;
  // A chat to a user online here is relayed at once, on the loop thread; anything else (and a
  // chat to be stored or routed, or one that finds EngineLock taken) goes to a message thread.
  bool HandleAtOnce(TEngineAccess& engine, TMessageObject& message) override;
  void NotifyPresence(TEngineAccess& engine) override;
  void PeerLeaving(TEngineAccess& engine, TConnectionId connection, const std::string& loginCode,
                   bool droppedOutput) override REQUIRES(engine.EngineLock());
  void DrainQueuedMessages(TEngineAccess& engine) override;
  // In cluster mode the chats of the batch for users on other nodes were put off until now:
  // they go to the cluster together, in the order handled.
  void FinishBatch(TEngineAccess& engine) override;

  // Owner thread, before Start only: the database settings take effect at first use.
  TAccountDirectory Directory;
  // Presence pacing; change before Start.
  TPresencePacer::TSettings PresencePacing;
  // How fast passwords may be tried and accounts registered; configure before Start.
  TLoginLimiter Limits;

  // Owner thread, before Start: cluster mode over cluster, offline chats in offline (whose
  // table is made when missing; false when it cannot be).
  bool UseCluster(std::unique_ptr<TCluster> cluster, std::unique_ptr<TDbOfflineStore> offline);
  // Owner thread: joins the cluster once the engine listens; leaves it before the engine stops.
  // How many users are logged in on this server (not the cluster's list). Takes EngineLock.
  std::size_t LoggedInHere(TEngineAccess& engine);
  // Bytes in the offline store's files (not the cluster's offline table). Takes EngineLock.
  std::uint64_t OfflineBytes(TEngineAccess& engine);
  void StartCluster(TEngineAccess engine);
  void StopCluster();

  // The operator's actions (the admin command): any thread, no engine or peer lock held.
  struct TOnlineUser {
    std::string Code;
    std::string Address;                            // "" for a user on another node
    std::string Transport;                          // "tcp", "tls"; "" for a user on another node
    std::string Node;                               // cluster mode: the node it is on
    std::chrono::system_clock::time_point Since{};  // its login; unset on another node
  };
  // The users logged in here in login order, then (cluster mode) those of the other nodes.
  std::vector<TOnlineUser> OnlineUsers(TEngineAccess& engine);
  // Tells code's user it is disconnected (mtKicked) and closes its connection, here or on the
  // node it is on. False when it is online nowhere.
  bool Kick(TEngineAccess& engine, const std::string& code);
  // text (GBK) as a chat from kSystemCode to every user online, on every node; returns how
  // many here were sent it.
  std::size_t Broadcast(TEngineAccess& engine, const std::string& text);

 private:
  // HandleMessage once Limits has let the message through.
  void Handle(TEngineAccess& engine, TMessageObject& message);
  void Login(TEngineAccess& engine, TMessageObject& message);
  // Answers a login that needs no database (code online, connection replaced or logged in
  // already) and returns true; false when the database has to be asked.
  bool RefuseLogin(TEngineAccess& engine, TMessageObject& message);
  // REQUIRES: EngineLock held. Enters an accepted login, sends the reply and replays the
  // offline file where its messages reach their user.
  void FinishLogin(TEngineAccess& engine, TMessageObject& message) REQUIRES(engine.EngineLock());
  // REQUIRES: EngineLock held. Whether the reply to an accepted login, with the online list
  // once it is in, stays within the frame cap (so every presence frame of that list does too);
  // says why not in the failure log.
  bool OnlineListFits(const TEngineAccess& engine, const TMessageObject& message) const
      REQUIRES(engine.EngineLock());
  void Chat(TEngineAccess& engine, TMessageObject& message);
  // REQUIRES: EngineLock held. Sends code's offline file to its online connection, behind
  // what was queued for it, and empties the file once the connection has taken it all (at
  // once, or when it closes without leaving anything unsent).
  void ReplayOffline(TEngineAccess& engine, const std::string& code) REQUIRES(engine.EngineLock());
  void Lookup(TEngineAccess& engine, TMessageObject& message);
  // Types 8 and 9, no lock held: the sender's own account, through the directory. Answered
  // NotLoggedIn unless the connection is logged in as FromCode.
  void ChangePassword(TEngineAccess& engine, TMessageObject& message);
  void UpdateProfile(TEngineAccess& engine, TMessageObject& message);
  // The code the sender's connection is logged in with when FromCode names it (compared as
  // codes are), otherwise "".
  static std::string LoggedInAs(const TEngineAccess& engine, const TMessageObject& message);
  // Sends every client online here a user info notice (FromCode "*") with row, a user row.
  // In cluster mode UpdateProfile also hands it to the other nodes (TCluster::Announce).
  void AnnounceProfile(TEngineAccess& engine, const std::string& row);
  // message to every connection logged in here (with addressed, ToCode set to each one's code);
  // how many took it. Takes EngineLock only to read the registry.
  std::size_t SendToEveryoneHere(TEngineAccess& engine, TMessageObject& message, bool addressed);
  // REQUIRES: EngineLock held. The addressee's connection when online; otherwise stores the
  // message and returns an invalid handle, with kept false when it could not be stored.
  TConnectionId AddresseeOrStore(TMessageObject& message, bool& kept);
  // Tells the sender of a signed chat that it could be neither delivered nor kept (type 11).
  static void TellNotKept(TEngineAccess& engine, const TMessageObject& chat);
  // Type 10 from a client: the first Content chats of the replay it was sent have been taken.
  void ReplayAcknowledged(TEngineAccess& engine, TMessageObject& message);
  // Type 12: the connection is alive, and from now on watched for silence.
  static void Heartbeat(TEngineAccess& engine, const TMessageObject& message);
  // Whether a login request announces that its client acknowledges replays.
  static bool AnnouncesReplayAck(const TMessageObject& login);
  // The replay as an acknowledging client gets it: a type 10 frame telling how many chats
  // follow, then the chats.
  static std::vector<std::unique_ptr<TMessageObject>> AnnouncedReplay(
      std::vector<std::unique_ptr<TMessageObject>> stored);
  // REQUIRES: EngineLock held. Signs a chat (type 2, or 3 from a connection) as the server
  // delivers it: the sending connection's login code, the time it is handled and type 2;
  // whatever the client wrote there is dropped. Works for a sender that has gone.
  static void SignChat(const TEngineAccess& engine, TMessageObject& message)
      REQUIRES(engine.EngineLock());
  // Signs a chat as sent by code, now.
  static void SignChatAs(TMessageObject& message, const std::string& code);
  // Whether the signed chat's frame is within the engine's MaxFrameLength; says why not in
  // the failure log.
  static bool FitsFrameCap(const TEngineAccess& engine, const TMessageObject& message);
  // Whether a signed chat has a sender: a connection that never logged in sends nothing to
  // anybody (it would be from nobody, and fill offline files). Says why not in the failure log.
  static bool SignedBySomeone(const TMessageObject& message);
  // No lock held. Whether the chat's addressee has an account, from KnownAccounts or the
  // database (true when the database cannot say); says why not in the failure log.
  bool AddresseeExists(const TMessageObject& message);
  // How much of a code a log line shows.
  static constexpr std::size_t kLoggedCodeBytes = 40;

  // Cluster mode, no lock held: the result of a login the database answered with checked.
  // An accepted login claims its code (Accepted when claimed, OnlineAlready when online
  // elsewhere, Failed when the cluster cannot be asked); any other is OnlineAlready when the
  // code is online on any node.
  TLoginResult ClaimLogin(TMessageObject& message, const std::string& password,
                          TLoginResult checked);
  // REQUIRES: EngineLock held, every engine thread ended. Stores a chat left queued at the stop.
  void StoreOnStop(TMessageObject& message);
  // Gives the claim ClaimLogin made back, when the login is not entered after all.
  void UnclaimLogin(const TMessageObject& message, TLoginResult checked);
  // Cluster mode, no lock held: replays code's offline records to its connection user, and
  // deletes them once the connection has taken them all.
  void ReplayOfflineTable(const TEngineAccess& engine, TConnectionId user, const std::string& code);
  // The same for the connection of an accepted login, if it is still there.
  void ReplayOfflineTable(TEngineAccess& engine, const TMessageObject& login);
  // Cluster mode, no lock held: a signed chat for the user of key, which the cluster has
  // routed as route: counted when handed on; otherwise delivered when that user is online here
  // now (logged in here since), else stored in the offline table. False when it could be none.
  bool DeliverOrStore(const TEngineAccess& engine, const std::string& key, TMessageObject& chat,
                      TCluster::TRoute route);
  // Message thread, cluster mode, no lock held: a copy of a signed chat for a user not online
  // here waits for the end of the thread's batch (SettleRoutes).
  void PutOffRoute(const TMessageObject& chat);
  // Message thread, no lock held: the chats put off go to the cluster in one exchange, in the
  // order they were handled; those it does not take are stored, and their senders told of
  // those that cannot be.
  void SettleRoutes(TEngineAccess& engine);
  static std::string ClusterKey(const std::string& code);
  // TClusterSink, on the cluster's threads.
  void TakeRoutedChats(std::vector<TMessageObject>& chats) override;
  void OnlineListChanged(std::string text) override;
  void Rejoined() override;
  void ReplayStored(const std::string& key) override;
  void TakeNotice(const std::string& row) override;
  void TakeOperatorNotice(const std::string& text) override;
  void TakeKick(const std::string& key) override;
  bool KickHere(TEngineAccess& engine, const std::string& code);
  std::size_t BroadcastHere(TEngineAccess& engine, const std::string& text);

  // Set before Start; null on a single node.
  std::unique_ptr<TCluster> Cluster;
  std::unique_ptr<TDbOfflineStore> OfflineTable;
  std::unique_ptr<TEngineAccess> ClusterEngine;  // set by StartCluster
  // Serialises the replays of the offline table; taken with no engine or peer lock held.
  TMutex TableReplayLock;

  // Answers of Directory.AccountExists for chats to users not online; its own lock.
  TAccountCache KnownAccounts;
  TOfflineStore OfflineStore;  // Guarded by EngineLock.
  TOnlineRegistry Registry;    // Guarded by EngineLock.
  // Guarded by EngineLock: connections given an offline file whose output had not all left
  // yet, with the code of the file; settled in PeerLeaving.
  std::unordered_map<TConnectionId, std::string> UnconfirmedReplays;
  // A connection whose login announced that it acknowledges replays, and the replay it has not
  // acknowledged yet: its kept chats stay in the store until it does, and go to its next login
  // when it leaves first.
  struct TAckedReplay {
    std::string Code;                // the code whose file or table rows were sent
    std::size_t Sent = 0;            // chats sent and not acknowledged; 0: nothing awaited
    std::vector<std::int64_t> Rows;  // cluster mode: the table rows of those chats, in order
  };
  // Guarded by EngineLock.
  std::unordered_map<TConnectionId, TAckedReplay> AckedReplays;
  // Presence thread only: one round of notices.
  void SendPresenceRound(TEngineAccess& engine);

  // Presence thread only: the notice, serialised once per version of the online list into a
  // frame that every connection owed it shares.
  TMessageObject PresenceMessage;
  TSharedFrame PresenceFrame;
  std::uint64_t FrameVersion = ~std::uint64_t{0};
  TPresencePacer Pacer{PresencePacing};  // Presence thread only.
};
