#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// One JSON value, and the strict reader and the writer of the web client's messages. The
// reader takes RFC 8259 text only (no comments, no trailing commas, no bare words, nothing
// after the value, escapes checked, surrogates paired), nested at most kMaxDepth deep; the
// text it is given is UTF-8 already (the WebSocket layer checked it). Object members keep
// their order; a name given twice keeps its last value.
class TJsonValue {
 public:
  using TArray = std::vector<TJsonValue>;
  using TObject = std::vector<std::pair<std::string, TJsonValue>>;

  static constexpr int kMaxDepth = 16;

  TJsonValue() = default;
  TJsonValue(bool value) : Value(value) {}
  TJsonValue(double value) : Value(value) {}
  TJsonValue(int value) : Value(static_cast<double>(value)) {}
  TJsonValue(std::string value) : Value(std::move(value)) {}
  TJsonValue(const char* value) : Value(std::string(value)) {}
  TJsonValue(TObject value) : Value(std::move(value)) {}
  TJsonValue(TArray value) : Value(std::move(value)) {}

  // False (value left null) when text is not one JSON value.
  static bool Parse(std::string_view text, TJsonValue& value);

  bool IsNull() const { return std::holds_alternative<std::monostate>(Value); }
  const bool* Bool() const { return std::get_if<bool>(&Value); }
  const double* Number() const { return std::get_if<double>(&Value); }
  const std::string* String() const { return std::get_if<std::string>(&Value); }
  const TObject* Object() const { return std::get_if<TObject>(&Value); }
  const TArray* Array() const { return std::get_if<TArray>(&Value); }
  // The member of an object named name; null when there is none (or this is no object).
  const TJsonValue* Member(std::string_view name) const;

  // Appends the value as compact JSON. Strings are written as they are (UTF-8), with only
  // what JSON requires escaped; numbers that are not finite are written as 0.
  void Write(std::string& out) const;
  static void WriteString(std::string_view text, std::string& out);

 private:
  std::variant<std::monostate, bool, double, std::string, TArray, TObject> Value;
};
