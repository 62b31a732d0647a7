#include "ReportLostMessage.h"

#include <cstdio>
#include <string>

#include "TMessageObject.h"

void ReportLostMessage(const TMessageObject& message, std::exception_ptr error) {
  std::string why = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  std::fprintf(stderr,
               "qelTikoServer: message type %u of connection %d.%llu lost: the handler threw: "
               "%s\n",
               static_cast<unsigned>(message.MsgType), static_cast<int>(message.Sender.Slot),
               static_cast<unsigned long long>(message.Sender.Generation), why.c_str());
}
