/*
 * Converts between the web client's JSON messages and the engine's wire frames, one message at a
 * time, with no state between calls. ToWire parses the JSON and reads each field leniently: a
 * missing or null field becomes 0 or empty, and a wrongly typed one refuses the whole message. It
 * then converts every string to GBK, packs the 32-byte font record through PackFont for the types
 * CarriesFont names, and checks the frame size before anything is serialised. ToJson goes the
 * other way for a parsed TMessageObject, turning GBK back into UTF-8 and the font record into an
 * object through UnpackFont. Refusals are answered with small JSON error objects instead of a
 * frame.
 */
#include "TWebFrameCodec.h"

#include <cmath>
#include <cstring>

#include "TGbkConverter.h"
#include "TJsonValue.h"
#include "TMessageObject.h"

namespace {

// The font record's layout (docs/protocol.md): name length, 20 bytes of name, 3 of padding,
// colour 0x00BBGGRR or 0xFF0000nn (a system colour), size, style bits, 2 of padding.
constexpr std::size_t kNameLength = 0;
constexpr std::size_t kName = 1;
constexpr std::size_t kNameBytes = 20;
constexpr std::size_t kColour = 24;
constexpr std::size_t kSize = 28;
constexpr std::size_t kStyle = 29;
// What a desktop client sends when no colour was chosen: the system's window-text colour.
constexpr std::uint32_t kWindowText = 0xFF000008;
constexpr std::uint8_t kBold = 1;
constexpr std::uint8_t kItalic = 2;
constexpr std::uint8_t kUnderline = 4;
constexpr std::uint8_t kStrike = 8;
// The separator of the contact list reply's two parts; not a GBK byte.
constexpr char kPartSeparator = '\xFF';
constexpr std::uint8_t kContactList = 6;

// Only these message types have their ExtraBlock sent as a font record, both in ToWire and in
// ToJson.
bool CarriesFont(std::uint8_t type) {
  return type == 2 || type == 3 || type == 11;
}

// An integer 0..255 or nothing (missing: 0).
bool ByteField(const TJsonValue& object, std::string_view name, std::uint8_t& out) {
  const TJsonValue* value = object.Member(name);
  if (value == nullptr || value->IsNull()) {
    out = 0;
    return true;
  }
  const double* number = value->Number();
  // Accepts only whole numbers in 0..255. For example, 12 passes, while 12.5, -1 and 256 are
  // refused, as is a string.
  if (number == nullptr || *number < 0 || *number > 255 || std::floor(*number) != *number)
    return false;
  out = static_cast<std::uint8_t>(*number);
  return true;
}

// A string or nothing (missing: empty).
const std::string* TextField(const TJsonValue& object, std::string_view name, bool& ok) {
  // A static empty string, so the returned pointer stays valid after the call whether the field is
  // missing or of the wrong type.
  static const std::string kEmpty;
  const TJsonValue* value = object.Member(name);
  if (value == nullptr || value->IsNull())
    return &kEmpty;
  const std::string* text = value->String();
  // Only sets ok to false and never back to true, so the callers can chain several fields through
  // one flag and check it once.
  if (text == nullptr)
    ok = false;
  return text != nullptr ? text : &kEmpty;
}

bool FlagField(const TJsonValue& font, std::string_view name, bool& ok) {
  const TJsonValue* value = font.Member(name);
  if (value == nullptr || value->IsNull())
    return false;
  const bool* flag = value->Bool();
  if (flag == nullptr) {
    ok = false;
    return false;
  }
  return *flag;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string NotGbk(std::string_view field, std::uint8_t type) {
  // The request member is the refused message's type, so the client can tell which of its messages
  // the error is about.
  TJsonValue answer(TJsonValue::TObject{
      {"error", TJsonValue("not-gbk")},
      {"field", TJsonValue(std::string(field))},
      {"message", TJsonValue("文本含有GBK无法表示的字符，未发送")},
      {"request", TJsonValue(static_cast<int>(type))},
  });
  std::string out;
  answer.Write(out);
  return out;
}

}  // namespace

std::string TWebFrameCodec::BadJson() {
  return R"({"error":"bad-json","message":"无法解析的消息"})";
}

std::string TWebFrameCodec::TooLarge() {
  return R"({"error":"too-large","message":"消息太长，未发送"})";
}

bool TWebFrameCodec::PackFont(const TJsonValue* font, std::uint8_t* block) {
  // Zeroing the block first leaves the name, padding, size and style at 0 when no font is given;
  // in that case only the colour is set, to kWindowText.
  std::memset(block, 0, TMessageObject::kExtraBlockSize);
  std::uint32_t colour = kWindowText;
  if (font != nullptr && !font->IsNull()) {
    if (font->Object() == nullptr)
      return false;
    bool ok = true;
    const std::string* name = TextField(*font, "name", ok);
    std::string gbkName;
    // A name that is not a string, or that GBK cannot hold, refuses the whole font. ToWire then
    // tells these two cases apart.
    if (!ok || !TGbkConverter::FromUtf8(*name, gbkName))
      return false;
    // The name is cut to the byte count WholeCharacters gives for the 20-byte field, and that
    // count is stored as its length byte.
    const std::size_t kept = TGbkConverter::WholeCharacters(gbkName, kNameBytes);
    block[kNameLength] = static_cast<std::uint8_t>(kept);
    std::memcpy(block + kName, gbkName.data(), kept);
    if (const TJsonValue* value = font->Member("color"); value != nullptr && !value->IsNull()) {
      const std::string* text = value->String();
      // Only the form "#rrggbb" is accepted: exactly 7 characters, a leading '#' and six hex
      // digits in either case.
      if (text == nullptr || text->size() != 7 || (*text)[0] != '#')
        return false;
      std::uint32_t rgb = 0;
      for (std::size_t i = 1; i < 7; ++i) {
        const int digit = HexDigit((*text)[i]);
        if (digit < 0)
          return false;
        rgb = (rgb << 4) | static_cast<std::uint32_t>(digit);
      }
      // 0xRRGGBB as written to 0x00BBGGRR as stored.
      colour = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
    }
    std::uint8_t size = 0;
    if (!ByteField(*font, "size", size))
      return false;
    block[kSize] = size;
    std::uint8_t style = 0;
    // The four flags share ok with the name lookup, so a non-boolean flag is caught by the single
    // check that follows them.
    if (FlagField(*font, "bold", ok))
      style |= kBold;
    if (FlagField(*font, "italic", ok))
      style |= kItalic;
    if (FlagField(*font, "underline", ok))
      style |= kUnderline;
    if (FlagField(*font, "strike", ok))
      style |= kStrike;
    if (!ok)
      return false;
    block[kStyle] = style;
  }
  for (int i = 0; i < 4; ++i)
    block[kColour + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(colour >> (8 * i));
  return true;
}

void TWebFrameCodec::UnpackFont(const std::uint8_t* block, std::string& out) {
  // The stored length is clamped to 20, so a bad length byte can never read past the name field
  // into the colour.
  const std::size_t nameLength = std::min<std::size_t>(block[kNameLength], kNameBytes);
  const std::string name = TGbkConverter::ToUtf8(
      std::string_view(reinterpret_cast<const char*>(block + kName), nameLength));
  std::uint32_t colour = 0;
  for (int i = 0; i < 4; ++i)
    colour |= std::uint32_t{block[kColour + static_cast<std::size_t>(i)]} << (8 * i);
  TJsonValue colourValue;
  // Only a colour whose top byte is zero becomes "#rrggbb". A system colour such as kWindowText
  // leaves colourValue default-constructed.
  if ((colour & 0xFF000000) == 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    // This reverses PackFont's swap: stored 0x000000FF comes back as rgb 0xFF0000, written out as
    // "#ff0000".
    const std::uint32_t rgb = ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
    std::string text = "#";
    for (int shift = 20; shift >= 0; shift -= 4)
      text.push_back(kHex[(rgb >> shift) & 0xF]);
    colourValue = TJsonValue(std::move(text));
  }
  const std::uint8_t style = block[kStyle];
  const TJsonValue font(TJsonValue::TObject{
      {"name", TJsonValue(name)},
      {"color", std::move(colourValue)},
      {"size", TJsonValue(static_cast<int>(block[kSize]))},
      {"bold", TJsonValue((style & kBold) != 0)},
      {"italic", TJsonValue((style & kItalic) != 0)},
      {"underline", TJsonValue((style & kUnderline) != 0)},
      {"strike", TJsonValue((style & kStrike) != 0)},
  });
  font.Write(out);
}

TWebFrameCodec::TResult TWebFrameCodec::ToWire(std::string_view json, std::size_t maxFrameLength,
                                               std::string& frame, std::string& answer) {
  TJsonValue object;
  // Both input that is not JSON and valid JSON that is not an object, such as an array, get the
  // bad-json answer.
  if (!TJsonValue::Parse(json, object) || object.Object() == nullptr) {
    answer = BadJson();
    return TResult::Refused;
  }
  TMessageObject message;
  bool ok =
      ByteField(object, "type", message.MsgType) && ByteField(object, "result", message.ResultCode);
  const std::string* from = TextField(object, "from", ok);
  const std::string* to = TextField(object, "to", ok);
  const std::string* content = TextField(object, "content", ok);
  // A missing or null time sends 0. Any JSON number is taken as it stands, fractions included.
  message.SendTime = 0;
  if (const TJsonValue* time = object.Member("time"); time != nullptr && !time->IsNull()) {
    if (time->Number() == nullptr)
      ok = false;
    else
      message.SendTime = *time->Number();
  }
  if (!ok) {
    answer = BadJson();
    return TResult::Refused;
  }
  // The fields are converted in the order from, to, content, and the first one that fails is the
  // one named in the not-gbk answer.
  if (!TGbkConverter::FromUtf8(*from, message.FromCode)) {
    answer = NotGbk("from", message.MsgType);
    return TResult::Refused;
  }
  if (!TGbkConverter::FromUtf8(*to, message.ToCode)) {
    answer = NotGbk("to", message.MsgType);
    return TResult::Refused;
  }
  if (!TGbkConverter::FromUtf8(*content, message.Content)) {
    answer = NotGbk("content", message.MsgType);
    return TResult::Refused;
  }
  if (CarriesFont(message.MsgType)) {
    const TJsonValue* font = object.Member("font");
    if (!PackFont(font, message.ExtraBlock.data())) {
      // A font whose name GBK cannot hold is refused like such a text; any other fault in it
      // is a malformed message.
      const TJsonValue* name = font != nullptr ? font->Member("name") : nullptr;
      std::string ignored;
      if (name != nullptr && name->String() != nullptr &&
          !TGbkConverter::FromUtf8(*name->String(), ignored)) {
        answer = NotGbk("font", message.MsgType);
      } else {
        answer = BadJson();
      }
      return TResult::Refused;
    }
  }
  // FrameLength leaves out the length field itself, hence the subtraction. The check runs before
  // Serialize, so an oversized message is never built.
  if (message.WireSize() - TMessageObject::kLengthFieldSize > maxFrameLength) {
    answer = TooLarge();
    return TResult::Refused;
  }
  message.Serialize();
  frame.assign(reinterpret_cast<const char*>(message.FrameData()), message.FrameSize());
  return TResult::Frame;
}

std::string TWebFrameCodec::ToJson(const TMessageObject& message) {
  std::string out;
  // Reserves room for the content growing when it is converted from GBK to UTF-8. This only avoids
  // reallocations and does not limit the output.
  out.reserve(64 + message.FromCode.size() + message.ToCode.size() + message.Content.size() * 2);
  out += "{\"type\":";
  out += std::to_string(message.MsgType);
  out += ",\"from\":";
  TJsonValue::WriteString(TGbkConverter::ToUtf8(message.FromCode), out);
  out += ",\"to\":";
  TJsonValue::WriteString(TGbkConverter::ToUtf8(message.ToCode), out);
  // For the contact list, the content splits at the first 0xFF byte into the groups and users
  // members; without a separator it goes out as plain content.
  const std::size_t separator = message.Content.find(kPartSeparator);
  if (message.MsgType == kContactList && separator != std::string::npos) {
    out += ",\"groups\":";
    TJsonValue::WriteString(
        TGbkConverter::ToUtf8(std::string_view(message.Content).substr(0, separator)), out);
    out += ",\"users\":";
    TJsonValue::WriteString(
        TGbkConverter::ToUtf8(std::string_view(message.Content).substr(separator + 1)), out);
  } else {
    out += ",\"content\":";
    TJsonValue::WriteString(TGbkConverter::ToUtf8(message.Content), out);
  }
  out += ",\"result\":";
  out += std::to_string(message.ResultCode);
  out += ",\"time\":";
  // time goes through TJsonValue as a number, so a fractional SendTime keeps its fraction.
  TJsonValue(message.SendTime).Write(out);
  if (CarriesFont(message.MsgType)) {
    out += ",\"font\":";
    UnpackFont(message.ExtraBlock.data(), out);
  }
  out.push_back('}');
  return out;
}
