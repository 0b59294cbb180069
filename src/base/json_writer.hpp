#pragma once
// Compact JSON output with the system's own escaping: <, > and & as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, the short escapes for quote, backslash,
// \n \r \t \b \f, other control characters as \u00XX. Members are written in the order the
// caller writes them.
#include <cstdint>
#include <string>
#include <string_view>

namespace palaverly::base {

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The member name of the value that follows.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A value the caller has already written as JSON, such as a message from its own encoder.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

}  // namespace palaverly::base
