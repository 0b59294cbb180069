/*
 * Parses header values with parameters and splits a form body into parts without copying their
 * content. MultipartReader::next() drives the reading: the first call finds the opening boundary,
 * then each call reads one header block and the content up to the next delimiter, whose tail
 * decides whether another part follows. The helpers hand over through pos_ and state_, so they
 * work only in that order. The free consume functions cut what they read off the front of the view
 * passed to them. The same media type parser serves the request's Content-Type and each part's
 * disposition.
 */
#include "net/multipart.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "net/http_token.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isPadding(char c) { return c == ' ' || c == '\t'; }

// These characters end a token, and they are also the ones a backslash can escape in a quoted
// string.
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// The token of MIME parameters, which allows more than an HTTP token: "{" and "}" among others.
bool isMimeTokenChar(char c) { return c > 0x20 && c < 0x7F && !isSpecial(c); }

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trimLeft(text);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimPadding(std::string_view text) {
  while (!text.empty() && isPadding(text.front())) text.remove_prefix(1);
  while (!text.empty() && isPadding(text.back())) text.remove_suffix(1);
  return text;
}

// Takes the longest run of token characters. The result may be empty, with `text` unchanged, so
// callers test for that.
std::string_view consumeToken(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && isMimeTokenChar(text[length])) ++length;
  std::string_view token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// A quoted string, quotes included in `text`. A backslash escapes only a special character:
// Windows clients send paths such as "C:\dir\cat.png" with their backslashes unescaped.
std::optional<std::string> consumeQuoted(std::string_view& text) {
  std::string value;
  // Starts at 1 because the caller has already seen the opening quote at 0. `text` moves only once
  // the closing quote is found.
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < text.size() && isSpecial(text[i + 1])) c = text[++i];
    value.push_back(c);
  }
  return std::nullopt;
}

// A quoted empty string is a valid empty value, while a missing unquoted value is a failure.
std::optional<std::string> consumeValue(std::string_view& text) {
  if (!text.empty() && text.front() == '"') return consumeQuoted(text);
  std::string_view token = consumeToken(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

struct Param {
  std::string name;
  std::string value;
};

// One "; name=value" at the start of `text`, which is left unchanged when there is none.
std::optional<Param> consumeParam(std::string_view& text) {
  // Works on a copy and commits it at the end, because parseMediaType inspects the untouched text
  // after a failure.
  std::string_view rest = trimLeft(text);
  if (!rest.starts_with(';')) return std::nullopt;
  rest = trimLeft(rest.substr(1));
  std::string name = base::lowerAscii(consumeToken(rest));
  if (name.empty()) return std::nullopt;
  rest = trimLeft(rest);
  if (!rest.starts_with('=')) return std::nullopt;
  rest = trimLeft(rest.substr(1));
  auto value = consumeValue(rest);
  if (!value) return std::nullopt;
  text = rest;
  return Param{std::move(name), std::move(*value)};
}

// A bare disposition ("form-data") or a type/subtype, nothing else.
bool isMediaTypeName(std::string_view name) {
  // `name` is a local view, so consuming it does not affect the caller. "form-data" and
  // "text/plain" pass; "text/" and "text/plain/x" do not.
  if (consumeToken(name).empty()) return false;
  if (name.empty()) return true;
  if (!name.starts_with('/')) return false;
  name.remove_prefix(1);
  if (consumeToken(name).empty()) return false;
  return name.empty();
}

// charset'language'%XX-encoded text; only UTF-8 and US-ASCII are understood.
base::Result<std::string> decodeExtendedValue(std::string_view value) {
  std::size_t first = value.find('\'');
  // A missing first quote is passed on as npos, since npos + 1 would wrap to 0 and search from the
  // start. One check then covers both quotes.
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return base::failure("mime: extended parameter value without charset'language'");
  // For utf-8''a%20b the quotes are at 5 and 6, so the charset is the first 5 characters and
  // decoding starts at 7. The language between the quotes is ignored.
  std::string charset = base::lowerAscii(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return base::failure("mime: unsupported charset " + charset);
  return decodePath(value.substr(second + 1));
}

// Stores a parameter; a name given twice must carry the same value.
bool addParam(std::map<std::string, std::string>& params, Param param) {
  // The value is copied rather than moved, since the comparison below still needs it when the name
  // was already there.
  auto [it, inserted] = params.try_emplace(std::move(param.name), param.value);
  return inserted || it->second == param.value;
}

}  // namespace

base::Result<MediaType> parseMediaType(std::string_view value) {
  std::string_view typeText = value.substr(0, value.find(';'));
  MediaType media{base::lowerAscii(trim(typeText)), {}};
  if (!isMediaTypeName(media.type)) return base::failure("mime: no media type");

  std::map<std::string, std::string> extended;  // names with a "*", kept apart
  std::string_view rest = value.substr(typeText.size());
  // Each parameter read shortens `rest`, so the loop ends.
  while (!(rest = trimLeft(rest)).empty()) {
    auto param = consumeParam(rest);
    if (!param) {
      // Only a single semicolon may be left over: "a=1;" is accepted, "a=1;;" is not.
      if (trim(rest) == ";") break;
      return base::failure("mime: invalid media parameter");
    }
    auto& into = param->name.find('*') == std::string::npos ? media.params : extended;
    if (!addParam(into, std::move(*param))) return base::failure("mime: duplicate parameter name");
  }
  // Applied after the loop so that the extended value wins whichever order the two forms came in.
  for (const auto& [name, encoded] : extended) {
    // The first star must be the last character: "filename*" has it at 8 of 9 and passes, while
    // "filename*0" and "filename*0*" are skipped.
    if (name.find('*') != name.size() - 1) continue;
    // A value that cannot be decoded is not an error; the plain parameter, if given, stays in
    // force.
    if (auto decoded = decodeExtendedValue(encoded)) {
      media.params[name.substr(0, name.size() - 1)] = std::move(*decoded);
    }
  }
  return media;
}

base::Result<std::string> multipartBoundary(std::string_view contentType) {
  auto media = parseMediaType(contentType);
  if (!media) return std::move(media).error();
  if (media->type != "multipart/form-data") return base::failure("request Content-Type isn't multipart/form-data");
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return base::failure("no multipart boundary param in Content-Type");
  if (boundary->second.empty() || boundary->second.size() > kMaxBoundaryLength) {
    return base::failure("multipart: invalid boundary length");
  }
  return boundary->second;
}

// The body is only viewed, so it must outlive the reader and the content views of its parts.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary) : body_(body) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength) {
    state_ = State::failed;
    return;
  }
  // With the leading CRLF in the delimiter, the line break before a boundary is not counted as
  // part content.
  delimiter_.append(kCrlf).append("--").append(boundary);
}

std::optional<MultipartPart> MultipartReader::fail() {
  state_ = State::failed;
  return std::nullopt;
}

// pos_ and state_ change only on success, which lets findFirstBoundary go on to another candidate
// after a false result.
bool MultipartReader::consumeBoundaryTail() {
  std::string_view rest = body_.substr(pos_);
  bool closing = rest.starts_with("--");
  if (closing) rest.remove_prefix(2);
  while (!rest.empty() && isPadding(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with(kCrlf)) {
    rest.remove_prefix(kCrlf.size());
  } else if (!(closing && rest.empty())) {
    return false;
  }
  // `rest` is a suffix of the body, so its length gives the new position.
  pos_ = body_.size() - rest.size();
  state_ = closing ? State::finished : State::inPart;
  return true;
}

bool MultipartReader::findFirstBoundary() {
  // Any line that is not a boundary line is preamble.
  const std::string_view dashBoundary = std::string_view(delimiter_).substr(kCrlf.size());
  // Searches without the leading CRLF, because the first boundary may stand at the very start of
  // the body.
  for (std::size_t at = body_.find(dashBoundary); at != std::string_view::npos;
       at = body_.find(dashBoundary, at + 1)) {
    // A match in the middle of a line is preamble text, not a boundary.
    if (at != 0 && body_[at - 1] != '\n') continue;
    pos_ = at + dashBoundary.size();
    if (consumeBoundaryTail()) return true;
  }
  return false;
}

// Expects pos_ just after a boundary line and leaves it just after the blank line, where the
// content starts. A body that ends before the blank line fails.
bool MultipartReader::readHeaders(MultipartPart& part) {
  std::string disposition;
  bool haveDisposition = false;
  bool inDisposition = false;  // the latest line belongs to the disposition, for folded lines
  bool first = true;
  while (true) {
    std::size_t end = body_.find(kCrlf, pos_);
    if (end == std::string_view::npos) return false;
    std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end + kCrlf.size();
    if (line.empty()) break;
    // Lines are split at CRLF, so a CR or LF still inside one stands alone and is refused.
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    if (isPadding(line.front())) {
      // A folded line needs a header before it to continue.
      if (first) return false;
      // Continuations of the disposition are joined by one blank; those of other headers are
      // skipped.
      if (inDisposition) disposition.append(" ").append(trimPadding(line));
      continue;
    }
    first = false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (!std::ranges::all_of(name, net::isTokenChar)) return false;
    // The first disposition counts; a later one is checked for form but otherwise ignored.
    inDisposition = !haveDisposition && base::equalsIgnoringAsciiCase(name, "Content-Disposition");
    if (inDisposition) {
      haveDisposition = true;
      disposition = trimPadding(line.substr(colon + 1));
    }
  }
  // A disposition that does not parse leaves the part without a name, as if it had none.
  if (auto media = parseMediaType(disposition)) {
    // Indexing the map yields an empty string for a parameter that is absent, so no separate check
    // is needed.
    if (media->type == "form-data") part.name = media->params["name"];
    part.fileName = lastPathElement(media->params["filename"]);
  }
  return true;
}

bool MultipartReader::readContent(MultipartPart& part) {
  // The blank line that ended the headers is also the CRLF of a delimiter right after it.
  const std::size_t start = pos_;
  // Stepping back over the blank line's CRLF finds the delimiter of an empty part. readHeaders has
  // just consumed those two bytes, so the subtraction cannot go below zero.
  for (std::size_t at = body_.find(delimiter_, start - kCrlf.size()); at != std::string_view::npos;
       at = body_.find(delimiter_, at + 1)) {
    pos_ = at + delimiter_.size();
    // "--foobar" does not end a part whose boundary is "foo".
    std::string_view after = body_.substr(pos_);
    // The end of the body counts as a delimiter here, but consumeBoundaryTail then refuses it for
    // lack of a closing "--".
    bool isDelimiter = after.empty() || after.starts_with("--") || after.front() == ' ' ||
                       after.front() == '\t' || after.front() == '\r' || after.front() == '\n';
    if (!isDelimiter) continue;
    // For an empty part with start at 100 the match is at 98; max keeps the length at 0 instead of
    // wrapping below it.
    part.content = body_.substr(start, std::max(at, start) - start);
    // Unlike in the preamble, a bad tail here fails the form rather than continuing the search.
    return consumeBoundaryTail();
  }
  return false;
}

std::optional<MultipartPart> MultipartReader::next() {
  if (state_ == State::start) {
    if (!findFirstBoundary()) return fail();
  }
  // Also reached when the first boundary was already the closing one: the form then has no parts
  // and counts as finished.
  if (state_ != State::inPart) return std::nullopt;
  MultipartPart part;
  // A part that fails halfway is dropped. The last good part is still returned although state_ is
  // finished by then.
  if (!readHeaders(part) || !readContent(part)) return fail();
  return part;
}

}  // namespace palaverly::net
