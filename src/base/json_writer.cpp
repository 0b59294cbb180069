/*
 * Builds JSON text by appending to one string. The escaper copies stretches of plain text whole
 * and breaks off only where an escape is due; member names and string values both go through it.
 * The writer remembers just whether a comma is due, not the nesting, so balanced begin and end
 * calls and a key before each object member are up to the caller.
 */
#include "base/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/unicode.hpp"

namespace palaverly::base {
namespace {

enum ByteClass : std::uint8_t { plain, escaped, nonAscii };

// Computed at compile time, so the scan classes a byte with one lookup. Bytes not set here stay
// plain, the zero value.
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = escaped;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = escaped;
  for (int c = 0x80; c < 0x100; ++c) table[c] = nonAscii;
  return table;
}();

void appendEscape(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* const end = text.data() + text.size();
  // The first byte not yet copied to out. A branch that writes an escape must first flush the run
  // up to p, then restart it past the bytes replaced.
  const char* runStart = text.data();
  const char* p = runStart;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    const ByteClass byteClass = kByteClass[c];
    if (byteClass == plain) {
      ++p;
      continue;
    }
    if (byteClass == escaped) {
      out.append(runStart, p);
      appendEscape(out, c);
      runStart = ++p;
      continue;
    }
    const DecodedRune rune = decodeRune({p, static_cast<std::size_t>(end - p)});
    if (rune.size == 1) {
      out.append(runStart, p);
      out.append("\\ufffd");
      runStart = ++p;
    } else if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      // Valid JSON, but they end a line in JavaScript.
      out.append(runStart, p);
      out.append(rune.rune == 0x2028 ? "\\u2028" : "\\u2029");
      runStart = p += rune.size;
    } else {
      p += rune.size;
    }
  }
  out.append(runStart, end);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  // Keeps the value's own separate() from putting a comma after the colon.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for every
  // input.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

}  // namespace palaverly::base
