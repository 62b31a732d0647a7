// The web client's JSON and the wire's frames: the strict JSON reader, the GBK edge, the font
// record and the contact list's two parts.

#include <gtest/gtest.h>

#include <string>

#include "TGbkConverter.h"
#include "TJsonValue.h"
#include "TMessageObject.h"
#include "TWebConnection.h"
#include "TWebFrameCodec.h"

namespace {

// The frame a JSON text makes, parsed; fails the test when it is refused.
TMessageObject Wire(const std::string& json) {
  std::string frame;
  std::string answer;
  TMessageObject message;
  EXPECT_EQ(TWebFrameCodec::ToWire(json, TMessageObject::kMaxFrameLength, frame, answer),
            TWebFrameCodec::TResult::Frame)
      << json << " -> " << answer;
  message.LoadFromBuffer(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  return message;
}

// The answer to a JSON text that is refused; empty when it made a frame.
std::string Refusal(const std::string& json) {
  std::string frame;
  std::string answer;
  if (TWebFrameCodec::ToWire(json, TMessageObject::kMaxFrameLength, frame, answer) ==
      TWebFrameCodec::TResult::Frame)
    return {};
  return answer;
}

TEST(TJsonValueTest, ReadsOnlyStrictJson) {
  const struct {
    const char* Text;
    bool Valid;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {R"(  {"a" : -0.5e+3 }  )", true},
      {R"("\u4f60\ud83d\ude00")", true},
      {R"({"a":1,})", false},                          // trailing comma
      {R"({'a':1})", false},                           // single quotes
      {R"({"a":01})", false},                          // leading zero
      {R"({"a":1.})", false},                          // no digits after the point
      {R"({"a":+1})", false},                          // plus sign
      {R"({"a":1} x)", false},                         // something after the value
      {R"({"a":tru})", false},                         // a word cut short
      {R"("\ud83d")", false},                          // a high surrogate alone
      {R"("\ude00")", false},                          // a low surrogate alone
      {R"("\x41")", false},                            // no such escape
      {"\"a\tb\"", false},                             // a raw control character
      {R"({"a":1e999})", false},                       // not a finite number
      {"[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]", false},  // nested too deep
      {"", false},
  };
  for (const auto& c : cases) {
    TJsonValue value;
    EXPECT_EQ(TJsonValue::Parse(c.Text, value), c.Valid) << c.Text;
  }
  TJsonValue value;
  ASSERT_TRUE(TJsonValue::Parse(R"("\u4f60\ud83d\ude00\n\"\\")", value));
  EXPECT_EQ(*value.String(), "你😀\n\"\\");
}

TEST(TJsonValueTest, WritesWhatItReadsBack) {
  const std::string text = "引号\" 反斜杠\\ 控制\x01\x1f 换行\r\n 表情😀";
  std::string json;
  TJsonValue(TJsonValue::TObject{{"t", TJsonValue(text)}, {"n", TJsonValue(46000.123456789)}})
      .Write(json);
  TJsonValue back;
  ASSERT_TRUE(TJsonValue::Parse(json, back)) << json;
  EXPECT_EQ(*back.Member("t")->String(), text);
  EXPECT_EQ(*back.Member("n")->Number(), 46000.123456789);  // the wire's time, bit for bit
}

TEST(TWebFrameCodecTest, TextCrossesBetweenUtf8AndGbk) {
  const struct {
    const char* Utf8;
    const char* Gbk;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"你好，世界", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7"},
      {"\x01UserName=张三\n", "\x01UserName=\xD5\xC5\xC8\xFD\n"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    std::string gbk;
    ASSERT_TRUE(TGbkConverter::FromUtf8(c.Utf8, gbk)) << c.Utf8;
    EXPECT_EQ(gbk, c.Gbk) << c.Utf8;
    EXPECT_EQ(TGbkConverter::ToUtf8(gbk), c.Utf8);
  }
  // What GBK cannot hold is refused, never replaced.
  for (const char* text : {"😀", "a😀b", "𠀀", "\xED\xA0\x80"}) {
    std::string gbk = "untouched";
    EXPECT_FALSE(TGbkConverter::FromUtf8(text, gbk)) << text;
    EXPECT_EQ(gbk, "untouched");
  }
  // Bytes a hostile desktop client sends that are not GBK: one U+FFFD each, the rest kept.
  EXPECT_EQ(TGbkConverter::ToUtf8("a\xFF"
                                  "b\xC4\xE3"
                                  "\x81"),
            "a\xEF\xBF\xBD"
            "b你\xEF\xBF\xBD");
}

TEST(TWebFrameCodecTest, RefusalsSayWhyAndMakeNoFrame) {
  const struct {
    const char* Json;
    const char* Error;
    const char* Field;
  } cases[] = {
      {R"({"type":2,"to":"bob","content":"笑😀"})", "not-gbk", "content"},
      {R"({"type":2,"to":"b😀b","content":"x"})", "not-gbk", "to"},
      {R"({"type":0,"from":"😀","to":"pw"})", "not-gbk", "from"},
      {R"({"type":2,"to":"bob","content":"x","font":{"name":"😀体"}})", "not-gbk", "font"},
      {"not json", "bad-json", nullptr},
      {"[2]", "bad-json", nullptr},
      {R"({"type":"2"})", "bad-json", nullptr},
      {R"({"type":256})", "bad-json", nullptr},
      {R"({"type":2.5})", "bad-json", nullptr},
      {R"({"type":-1})", "bad-json", nullptr},
      {R"({"type":2,"content":5})", "bad-json", nullptr},
      {R"({"type":2,"time":"now"})", "bad-json", nullptr},
      {R"({"type":2,"font":"宋体"})", "bad-json", nullptr},
      {R"({"type":2,"font":{"color":"red"}})", "bad-json", nullptr},
      {R"({"type":2,"font":{"size":300}})", "bad-json", nullptr},
      {R"({"type":2,"font":{"bold":1}})", "bad-json", nullptr},
  };
  for (const auto& c : cases) {
    TJsonValue answer;
    ASSERT_TRUE(TJsonValue::Parse(Refusal(c.Json), answer)) << c.Json;
    ASSERT_NE(answer.Member("error"), nullptr) << c.Json;
    EXPECT_EQ(*answer.Member("error")->String(), c.Error) << c.Json;
    ASSERT_NE(answer.Member("message"), nullptr);
    EXPECT_FALSE(answer.Member("message")->String()->empty());
    if (c.Field != nullptr) {
      EXPECT_EQ(*answer.Member("field")->String(), c.Field) << c.Json;
      EXPECT_EQ(*answer.Member("request")->Number(), 2 * (std::string(c.Field) != "from"));
    }
  }
}

TEST(TWebFrameCodecTest, ChatAndFontSurviveTheRoundTrip) {
  const TMessageObject chat =
      Wire(R"({"type":2,"to":"bob","content":"你好\n/{e:smile.gif}","time":46000.5,)"
           R"("font":{"name":"微软雅黑","color":"#12ab7f","size":14,"bold":true,"strike":true}})");
  EXPECT_EQ(chat.MsgType, 2);
  EXPECT_EQ(chat.ToCode, "bob");
  EXPECT_EQ(chat.Content, "\xC4\xE3\xBA\xC3\n/{e:smile.gif}");
  EXPECT_EQ(chat.ExtraBlock[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&chat.ExtraBlock[1]), 8),
            "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA");
  // 0x00BBGGRR, little-endian.
  EXPECT_EQ(chat.ExtraBlock[24], 0x12);
  EXPECT_EQ(chat.ExtraBlock[25], 0xAB);
  EXPECT_EQ(chat.ExtraBlock[26], 0x7F);
  EXPECT_EQ(chat.ExtraBlock[27], 0x00);
  EXPECT_EQ(chat.ExtraBlock[28], 14);
  EXPECT_EQ(chat.ExtraBlock[29], 1 | 8);

  TJsonValue back;
  ASSERT_TRUE(TJsonValue::Parse(TWebFrameCodec::ToJson(chat), back));
  EXPECT_EQ(*back.Member("content")->String(), "你好\n/{e:smile.gif}");
  EXPECT_EQ(*back.Member("time")->Number(), 46000.5);
  const TJsonValue* font = back.Member("font");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(*font->Member("name")->String(), "微软雅黑");
  EXPECT_EQ(*font->Member("color")->String(), "#12ab7f");
  EXPECT_EQ(*font->Member("size")->Number(), 14);
  EXPECT_TRUE(*font->Member("bold")->Bool());
  EXPECT_FALSE(*font->Member("italic")->Bool());
  EXPECT_FALSE(*font->Member("underline")->Bool());
  EXPECT_TRUE(*font->Member("strike")->Bool());
}

TEST(TWebFrameCodecTest, FontEdges) {
  // No font: what a desktop client sends when none was chosen; and the system colour is null.
  const TMessageObject plain = Wire(R"({"type":2,"to":"bob","content":"x"})");
  EXPECT_EQ(plain.ExtraBlock[0], 0);
  EXPECT_EQ(plain.ExtraBlock[24], 0x08);
  EXPECT_EQ(plain.ExtraBlock[27], 0xFF);
  TJsonValue back;
  ASSERT_TRUE(TJsonValue::Parse(TWebFrameCodec::ToJson(plain), back));
  EXPECT_TRUE(back.Member("font")->Member("color")->IsNull());

  // Names are cut at 20 bytes at a whole character.
  const struct {
    const char* Name;
    int Bytes;
  } names[] = {
      {"一二三四五六七八九十", 20},
      {"一二三四五六七八九十一", 20},
      {"a一二三四五六七八九十", 19},
      {"abcdefghijklmnopqrstuvwxyz", 20},
  };
  for (const auto& c : names) {
    const TMessageObject chat =
        Wire(std::string(R"({"type":3,"font":{"name":")") + c.Name + R"("}})");
    EXPECT_EQ(chat.ExtraBlock[0], c.Bytes) << c.Name;
  }

  // Only chats carry a font; other types keep the block zero and show none.
  const TMessageObject login = Wire(R"({"type":0,"from":"a","to":"pw","font":{"size":9}})");
  EXPECT_EQ(login.ExtraBlock, (std::array<std::uint8_t, TMessageObject::kExtraBlockSize>{}));
  ASSERT_TRUE(TJsonValue::Parse(TWebFrameCodec::ToJson(login), back));
  EXPECT_EQ(back.Member("font"), nullptr);
}

TEST(TWebFrameCodecTest, ContactListReplyComesInTwoParts) {
  TMessageObject reply;
  reply.MsgType = 6;
  reply.ResultCode = 2;
  reply.Content =
      "01\x01\xC5\xF3\xD3\xD1\n02\x01Work\xFF"
      "alice\x01\xB0\xAE\x01"
      "1.bmp\x01"
      "01";
  TJsonValue json;
  ASSERT_TRUE(TJsonValue::Parse(TWebFrameCodec::ToJson(reply), json));
  EXPECT_EQ(json.Member("content"), nullptr);
  EXPECT_EQ(*json.Member("groups")->String(), "01\x01朋友\n02\x01Work");
  EXPECT_EQ(*json.Member("users")->String(),
            "alice\x01爱\x01"
            "1.bmp\x01"
            "01");
  EXPECT_EQ(*json.Member("result")->Number(), 2);
}

TEST(TWebFrameCodecTest, AcceptKeyIsTheProtocolsOwnExample) {
  EXPECT_EQ(TWebConnection::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
