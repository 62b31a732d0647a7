#pragma once

#include <exception>

class TMessageObject;

// One line on standard error: the handler threw on message (naming its type and connection),
// which is lost. The engine goes on with the next message.
void ReportLostMessage(const TMessageObject& message, std::exception_ptr error);
