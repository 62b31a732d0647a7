#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TDbConnection.h"
#include "TFailureLog.h"
#include "TMessageObject.h"
#include "TMutex.h"
#include "TOfflineStore.h"

// The offline store of cluster mode: the same records as an offline file ("[qel]" and the
// whole frame), one row each in the table qel_offline of the account database, so whichever
// node a user logs in to next replays them. Rows are kept in insertion order (id) and keyed by
// the folded code, as the file store names its files.
//
// Bounded as the file store: one addressee's records take no more than Limits.MaxFileBytes and
// the table no more than Limits.MaxFolderBytes; a chat past either is refused and reported.
//
// Thread safe: OfflineDbLock serialises every call over the store's own connection. Callers
// hold no engine or peer lock.
class TDbOfflineStore {
 public:
  explicit TDbOfflineStore(TFailureLog& log = TFailureLog::Process());

  void SetConnectionString(const std::string& text) EXCLUDES(OfflineDbLock);
  // Creates the table when it is missing. False (reported) when it cannot.
  bool Prepare() EXCLUDES(OfflineDbLock);

  // Stores the chat for key's user as mtOfflineChat. 1 stored; 0 refused or failed (reported).
  std::uint8_t Store(const std::string& key, TMessageObject& message) EXCLUDES(OfflineDbLock);
  // key's records in order, each as the chat it was; last: the id to Forget up to; ids, when
  // given, gets the id of each record put in out, so a part of them can be forgotten. 0 done,
  // 255 failed (reported).
  std::uint8_t Read(const std::string& key, std::vector<std::unique_ptr<TMessageObject>>& out,
                    std::int64_t& last, std::vector<std::int64_t>* ids = nullptr)
      EXCLUDES(OfflineDbLock);
  // Deletes key's records up to id last (those Read gave). 0 done, 255 failed.
  std::uint8_t Forget(const std::string& key, std::int64_t last) EXCLUDES(OfflineDbLock);

  // Change only before use.
  TOfflineStore::TLimits Limits;

 private:
  // Runs body(Db, its session) under OfflineDbLock; a failure is reported as cause and gives
  // 255. The body reaches the connection through its argument, where the lock is known held.
  template <class TBody>
  std::uint8_t Run(const char* cause, TBody body) EXCLUDES(OfflineDbLock);

  TFailureLog& Log;
  TMutex OfflineDbLock;
  TDbConnection Db GUARDED_BY(OfflineDbLock);
};
