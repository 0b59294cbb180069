/*
 * Weighs a request's conditional fields against a file's modification time, and says whether to
 * send the file, answer that it is unchanged or refuse. Each check yields a Condition, where none
 * means the field is absent or cannot be used, so the next one in precedence gets its say. The
 * Range is decided apart from that verdict, with If-Range as its only condition.
 */
#include "net/request_preconditions.hpp"

#include <utility>

#include "net/http_date.hpp"
#include "net/http_token.hpp"

namespace palaverly::net {
namespace {

bool isGetOrHead(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

// The entity tag that starts `text` (W/"x" or "x") and what follows it; an empty tag when
// there is none.
std::pair<std::string_view, std::string_view> scanEntityTag(std::string_view text) {
  // For W/"a", "b" the opening quote is at 2 and the closing one at 4, so the tag is W/"a" and the
  // rest starts at the comma.
  text = trimBlanks(text, kFieldBlanks);
  const std::size_t start = text.starts_with("W/") ? 2 : 0;
  // Two quotes must fit behind the prefix; this also keeps text[start] in bounds.
  if (text.size() < start + 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags holds "*" before anything malformed.
bool listHasWildcard(std::string_view list) {
  // Each turn drops a comma or a whole tag, so the loop ends. "a", * finds the wildcard; "a" b, *
  // stops at b and does not.
  while (true) {
    list = trimBlanks(list, kFieldBlanks);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanEntityTag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

Condition checkIfMatch(const HttpRequest& request) {
  const std::string_view value = field(request, "If-Match");
  if (value.empty()) return Condition::none;
  // A listed tag cannot match, so any value without a reachable "*" fails, a malformed one
  // included.
  return listHasWildcard(value) ? Condition::holds : Condition::fails;
}

Condition checkIfUnmodifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
  const std::string_view value = field(request, "If-Unmodified-Since");
  if (value.empty() || !modified) return Condition::none;
  const auto date = parseHttpDate(value);
  // A date that does not parse is ignored, as if the field were absent.
  if (!date) return Condition::none;
  return *modified <= *date ? Condition::holds : Condition::fails;
}

Condition checkIfNoneMatch(const HttpRequest& request) {
  const std::string_view value = field(request, "If-None-Match");
  if (value.empty()) return Condition::none;
  return listHasWildcard(value) ? Condition::fails : Condition::holds;
}

Condition checkIfRange(const HttpRequest& request, std::optional<std::time_t> modified) {
  if (!isGetOrHead(request)) return Condition::none;
  const std::string_view value = field(request, "If-Range");
  if (value.empty()) return Condition::none;
  if (!scanEntityTag(value).first.empty() || !modified) return Condition::fails;
  const auto date = parseHttpDate(value);
  // The dates must be equal: unlike in the other date checks, a later one fails too.
  return date && *date == *modified ? Condition::holds : Condition::fails;
}

}  // namespace

std::string_view field(const HttpRequest& request, std::string_view name) {
  return trimBlanks(request.headers.get(name).value_or(std::string_view{}), kFieldBlanks);
}

Condition checkIfModifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
  if (!isGetOrHead(request)) return Condition::none;
  const std::string_view value = field(request, "If-Modified-Since");
  if (value.empty() || !modified) return Condition::none;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::none;
  // Fails means unchanged since that date, equal times included, and leads to notModified.
  return *modified <= *date ? Condition::fails : Condition::holds;
}

Verdict checkPreconditions(const HttpRequest& request, std::optional<std::time_t> modified) {
  Condition match = checkIfMatch(request);
  if (match == Condition::none) match = checkIfUnmodifiedSince(request, modified);
  if (match == Condition::fails) return Verdict::preconditionFailed;
  switch (checkIfNoneMatch(request)) {
    // A match tells a reader its copy is current, but stops any other method.
    case Condition::fails: return isGetOrHead(request) ? Verdict::notModified : Verdict::preconditionFailed;
    case Condition::none:
      if (checkIfModifiedSince(request, modified) == Condition::fails) return Verdict::notModified;
      break;
    // If-None-Match has decided, so If-Modified-Since is not consulted even when its date would
    // say unchanged.
    case Condition::holds: break;
  }
  return Verdict::proceed;
}

std::string_view rangeToHonour(const HttpRequest& request, std::optional<std::time_t> modified) {
  const std::string_view range = field(request, "Range");
  // Without If-Range the condition is none and the range stands; an empty result means the whole
  // file.
  if (range.empty() || checkIfRange(request, modified) == Condition::fails) return {};
  return range;
}

}  // namespace palaverly::net
