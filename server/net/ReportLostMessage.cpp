/*
 * Turns a handler's exception into one error line in the process failure log, naming the message
 * type and the sender as slot.generation.
 */
#include "ReportLostMessage.h"

#include <string>

#include "TFailureLog.h"
#include "TMessageObject.h"

void ReportLostMessage(const TMessageObject& message, std::exception_ptr error) {
  // This text is kept when the thrown object is not a std::exception.
  std::string why = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  TFailureLog::Process().Write(
      TFailureLog::TLevel::Error,
      "qelTikoServer: message type " + std::to_string(static_cast<unsigned>(message.MsgType)) +
          " of connection " + std::to_string(static_cast<int>(message.Sender.Slot)) + "." +
          std::to_string(static_cast<unsigned long long>(message.Sender.Generation)) +
          " lost: the handler threw: " + why);
}
