/*
 * Helpers for client tests: waiting on Qt events, registering accounts over a raw connection and
 * skipping unwanted frames.
 */
#include "ClientTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include "MessageTypes.h"
#include "TGbkText.h"
#include "TTestClient.h"

std::string Gbk(const QString& text) {
  return TGbkText::FromQStringLossy(text);
}

bool WaitUntil(const std::function<bool()>& done, int waitMs) {
  const QDeadlineTimer deadline(waitMs);
  // done() is checked before the deadline, so a condition that already holds succeeds even with
  // waitMs 0; each round pumps events for up to 20 ms.
  while (!done()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

bool RegisterRaw(std::uint16_t port, const std::string& code, const QString& name,
                 const std::string& password, const std::string& face, const std::string& group) {
  TTestClient client(port);
  // Each field follows a \x01 byte; only the name is converted to GBK.
  const std::string fields = "\x01UserCode=" + code + "\x01UserName=" + Gbk(name) +
                             "\x01UserPass=" + password + "\x01UserFace=" + face +
                             "\x01GroupCode=" + group;
  const auto reply = client.Request(mtRegister, code, "", fields);
  return reply && reply->ResultCode == 2;
}

std::unique_ptr<TMessageObject> ReadType(TTestClient& peer, std::uint8_t type) {
  // Frames of other types are dropped; a null read is returned.
  for (;;) {
    auto message = peer.ReadMessage();
    if (!message || message->MsgType == type)
      return message;
  }
}
