#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TMessageObject;
class TTestClient;

// Helpers shared by the client's tests.

// The GBK bytes of a text, as the wire carries it.
std::string Gbk(const QString& text);
// Delivers events until done() holds or the wait ends; returns done().
bool WaitUntil(const std::function<bool()>& done, int waitMs = 10000);
// Registers an account over a raw connection (the starter SQL's contact list shows group
// "01"); true when created.
bool RegisterRaw(std::uint16_t port, const std::string& code, const QString& name,
                 const std::string& password, const std::string& face = "1.bmp",
                 const std::string& group = "01");
// Reads frames until one of the type comes; null when none does.
std::unique_ptr<TMessageObject> ReadType(TTestClient& peer, std::uint8_t type);
