#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TSuperTcpDefaultHandler.h"
#include "TSuperTcpServer.h"
#include "TTempFolder.h"
#include "TTestClient.h"
#include "TTlsContext.h"
#include "TTlsSelfSigned.h"

// A certificate for 127.0.0.1 and its key, made once per test program.
struct TTestCertificate {
  TTempFolder Folder{"qel-tls"};
  std::string CertFile = (Folder.Path() / "cert.pem").string();
  std::string KeyFile = (Folder.Path() / "key.pem").string();
  std::shared_ptr<const TTlsContext> Context;

  TTestCertificate() {
    TTlsSelfSigned::Write(CertFile, KeyFile, {"127.0.0.1", "localhost"});
    Context = TTlsContext::Load(CertFile, KeyFile);
  }
  static const TTestCertificate& Shared() {
    static const TTestCertificate certificate;
    return certificate;
  }
};

// What the engine did, as seen by the test: handled and drained messages, events, presence
// wake-ups. Shared between the test and the handler, so it outlives the engine.
struct TEngineRecord {
  struct TEvent {
    bool Connected;
    std::int32_t Slot;
    std::string RemoteIp;
    int RemotePort;
    TConnectionId Id;
  };
  // Open: handle every message. Hold: message threads wait in the handler; a message that is
  // still waiting when the engine is destroyed goes back into MessageQueue for the drain.
  enum class TGate { Open, Hold };

  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::unique_ptr<TMessageObject>> Messages;  // Guarded by Mutex.
  std::vector<std::unique_ptr<TMessageObject>> Drained;   // Guarded by Mutex.
  std::vector<TEvent> Events;                             // Guarded by Mutex.
  // PeerLeaving calls: the connection, whether its handle named nothing any more and whether
  // EngineLock was held (by the caller) at the time.
  struct TLeaving {
    TConnectionId Connection;
    bool Gone;
    bool EngineLockHeld;
  };
  std::vector<TLeaving> Leavings;  // Guarded by Mutex.
  int DrainCalls = 0;              // Guarded by Mutex.
  int Waiting = 0;                 // Guarded by Mutex: messages held right now.
  int PresenceCalls = 0;           // Guarded by Mutex.
  int PresenceWakes = 0;           // Guarded by Mutex.
  TGate Gate = TGate::Open;        // Guarded by Mutex.
  // Messages with this FromCode wait in the handler while it is not empty. Guarded by Mutex.
  std::string HeldCode;
  std::chrono::milliseconds PresenceWait{100};  // Set before the engine starts.
  // Messages of this type are taken by HandleAtOnce on the loop thread (while nothing is held);
  // 0: none. Set before the engine starts.
  std::uint8_t AtOnceType = 0;
  // Messages of this type keep a message thread this long, so a message handled at once
  // behind one would overtake it if the engine let it. Set before the engine starts.
  std::uint8_t SlowType = 0;
  int HandledAtOnce = 0;  // Guarded by Mutex.
  // Messages of this type make the handler throw; 0: none. Set before the engine starts.
  std::uint8_t ThrowType = 0;

  // Waits until pred (called under Mutex) holds; false after the deadline.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Changed.wait_for(lock, deadline, pred);
  }
  void SetGate(TGate gate) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Gate = gate;
    }
    Changed.notify_all();
  }
  void HoldCode(const std::string& code) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      HeldCode = code;
    }
    Changed.notify_all();
  }
  std::size_t MessageCount() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Messages.size();
  }
  std::vector<TEvent> EventsCopy() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Events;
  }
  void AddEvent(bool connected, const TConnectionEvent& connection) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Events.push_back({connected, connection.Id.Slot, std::string(connection.RemoteIp),
                        connection.RemotePort, connection.Id});
    }
    Changed.notify_all();
  }
};

class TRecordingHandler : public TSuperTcpDefaultHandler {
 public:
  explicit TRecordingHandler(std::shared_ptr<TEngineRecord> record) : Record(std::move(record)) {}

  bool HandleAtOnce(TEngineAccess&, TMessageObject& message) override {
    if (Record->AtOnceType == 0 || message.MsgType != Record->AtOnceType)
      return false;
    {
      std::lock_guard<std::mutex> lock(Record->Mutex);
      if (Record->Gate == TEngineRecord::TGate::Hold || !Record->HeldCode.empty())
        return false;
      Record->Messages.push_back(std::make_unique<TMessageObject>(message));
      ++Record->HandledAtOnce;
    }
    Record->Changed.notify_all();
    return true;
  }

  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override {
    if (Record->ThrowType != 0 && message.MsgType == Record->ThrowType)
      throw std::runtime_error("handler failed on purpose");
    if (Record->SlowType != 0 && message.MsgType == Record->SlowType)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_lock<std::mutex> lock(Record->Mutex);
    const auto pass = [&] {
      return Record->Gate != TEngineRecord::TGate::Hold &&
             (Record->HeldCode.empty() || message.FromCode != Record->HeldCode);
    };
    if (!pass()) {
      ++Record->Waiting;
      Record->Changed.notify_all();
      while (!Record->Changed.wait_for(lock, std::chrono::milliseconds(1), pass)) {
        if (engine.IsStopping()) {
          // The engine is going away: the message stays queued, for the drain.
          --Record->Waiting;
          lock.unlock();
          engine.QueueMessage(std::make_unique<TMessageObject>(message));
          return;
        }
      }
      --Record->Waiting;
    }
    Record->Messages.push_back(std::make_unique<TMessageObject>(message));
    lock.unlock();
    Record->Changed.notify_all();
  }

  void NotifyPresence(TEngineAccess& engine) override {
    {
      std::lock_guard<std::mutex> lock(Record->Mutex);
      ++Record->PresenceCalls;
    }
    Record->Changed.notify_all();
    engine.WaitPresenceMark(Record->PresenceWait);
    {
      std::lock_guard<std::mutex> lock(Record->Mutex);
      ++Record->PresenceWakes;
    }
    Record->Changed.notify_all();
  }

  void PeerLeaving(TEngineAccess& engine, TConnectionId connection, const std::string&,
                   bool) override {
    bool held = false;
    // Asked from another thread: try_lock on a mutex this thread holds is undefined.
    std::thread([&] {
      if (engine.EngineLock().TryLock()) {
        engine.EngineLock().Unlock();
      } else {
        held = true;
      }
    }).join();
    const bool gone = !engine.IsConnected(connection);
    {
      std::lock_guard<std::mutex> lock(Record->Mutex);
      Record->Leavings.push_back({connection, gone, held});
    }
    Record->Changed.notify_all();
  }

  void DrainQueuedMessages(TEngineAccess& engine) override {
    std::lock_guard<std::mutex> lock(Record->Mutex);
    ++Record->DrainCalls;
    while (auto message = engine.TakeQueuedMessage())
      Record->Drained.push_back(std::move(message));
  }

 private:
  std::shared_ptr<TEngineRecord> Record;
};

// Relays every chat to one connection, as the request half relays a chat to its addressee:
// on the loop thread at once, or on the message threads.
class TRelayHandler : public TSuperTcpDefaultHandler {
 public:
  explicit TRelayHandler(bool atOnce) : AtOnce(atOnce) {}

  void SetTarget(TConnectionId target) {
    std::lock_guard<std::mutex> lock(Mutex);
    Target = target;
  }
  bool HandleAtOnce(TEngineAccess& engine, TMessageObject& message) override {
    if (!AtOnce)
      return false;
    Relay(engine, message);
    return true;
  }
  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override {
    Relay(engine, message);
  }

 private:
  void Relay(TEngineAccess& engine, const TMessageObject& message) {
    TConnectionId target;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      target = Target;
    }
    engine.Send(target, message);
  }

  const bool AtOnce;
  std::mutex Mutex;
  TConnectionId Target;  // Guarded by Mutex.
};

// A real engine on 127.0.0.1 and an ephemeral port, with a recording handler and events.
class TEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { Engine.reset(); }

  TSuperTcpServer& StartEngine(std::int32_t capacity = 16,
                               const std::function<void(TEngineOptions&)>& configure = {}) {
    return StartEngineWith(std::make_unique<TRecordingHandler>(Record), capacity, configure);
  }
  // As StartEngine, with another handler; the events are recorded all the same.
  TSuperTcpServer& StartEngineWith(std::unique_ptr<TSuperTcpHandler> handler,
                                   std::int32_t capacity = 16,
                                   const std::function<void(TEngineOptions&)>& configure = {}) {
    TEngineOptions options;
    options.BindAddress = "127.0.0.1";
    options.Capacity = capacity;
    options.OnPeerConnect = [record = Record](const TConnectionEvent& connection) {
      record->AddEvent(true, connection);
    };
    options.OnPeerDisconnect = [record = Record](const TConnectionEvent& connection) {
      record->AddEvent(false, connection);
    };
    if (OverTls)
      options.Tls = TTestCertificate::Shared().Context;
    if (configure)
      configure(options);
    Engine = std::make_unique<TSuperTcpServer>(std::move(options), std::move(handler));
    EXPECT_TRUE(Engine->Start()) << Engine->LastError();
    EXPECT_NE(Engine->BoundPort(), 0);
    return *Engine;
  }

  // Connects and waits until the engine has raised the connect event; the slot it got.
  std::int32_t Connect(TTestClient& client, int receiveBuffer = 0) {
    const std::size_t before = Record->EventsCopy().size();
    if (OverTls) {
      EXPECT_TRUE(client.ConnectTls(Engine->BoundTlsPort(), TTestCertificate::Shared().CertFile,
                                    receiveBuffer))
          << client.TlsError();
    } else {
      EXPECT_TRUE(client.Connect(Engine->BoundPort(), receiveBuffer));
    }
    const std::uint16_t port = client.LocalPort();
    std::int32_t slot = -1;
    EXPECT_TRUE(Record->WaitFor([&] {
      for (std::size_t i = before; i < Record->Events.size(); ++i) {
        if (Record->Events[i].Connected && Record->Events[i].RemotePort == port) {
          slot = Record->Events[i].Slot;
          return true;
        }
      }
      return false;
    })) << "no connect event";
    return slot;
  }

  // Bytes a peer received and has not cut yet.
  static std::size_t BufferedOf(const std::shared_ptr<TSuperTcpPeer>& peer) {
    return peer->UncutBytes();
  }

  std::shared_ptr<TEngineRecord> Record = std::make_shared<TEngineRecord>();
  std::unique_ptr<TSuperTcpServer> Engine;
  // Connect goes to the engine's TLS listener, which StartEngine opens.
  bool OverTls = false;
};

// The same test over plain TCP and over TLS: everything above the socket must not notice.
class TEngineTransportTest : public TEngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { OverTls = GetParam(); }
};

inline std::string TransportName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Tls" : "Plain";
}
