#pragma once

#include <cstdint>

// Values of TMessageObject::MsgType. Types 1 and 8-255 carry no meaning and are dropped.
enum TMsgType : std::uint8_t {
  mtLogin = 0,
  mtChat = 2,
  mtOfflineChat = 3,
  mtPresence = 4,
  mtUserInfo = 5,
  mtContactList = 6,
  mtRegister = 7,
};

// Packed-text separators used inside ToCode and Content.
inline constexpr char kFieldSeparator = '\x01';
inline constexpr char kRowSeparator = '\x0A';
inline constexpr char kListSeparator = '\xFF';
