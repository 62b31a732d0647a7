#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TMessageObject;

// One JSON message of the web client to one wire frame and back. The strings travel as UTF-8
// in JSON and as GBK on the wire; a chat's 32-byte font record is the object "font". Thread
// safe (no state).
//
//   {"type":2,"from":"","to":"bob","content":"你好","result":0,"time":46000.5,
//    "font":{"name":"宋体","color":"#ff0000","size":12,"bold":true,...}}
class TWebFrameCodec {
 public:
  enum class TResult {
    Frame,    // frame holds the wire frame
    Refused,  // answer holds the error object to send back; nothing goes on
  };

  // A JSON text from the client. maxFrameLength: the largest FrameLength the frame may have.
  static TResult ToWire(std::string_view json, std::size_t maxFrameLength, std::string& frame,
                        std::string& answer);
  // A parsed wire frame, as the JSON text the client gets.
  static std::string ToJson(const TMessageObject& message);

  // The font record of a chat from the client's JSON font object (null: none chosen), and
  // back. Exposed for tests.
  static bool PackFont(const class TJsonValue* font, std::uint8_t* block);
  static void UnpackFont(const std::uint8_t* block, std::string& out);

  // The error objects (also for the connection's own refusals).
  static std::string BadJson();
  static std::string TooLarge();
};
