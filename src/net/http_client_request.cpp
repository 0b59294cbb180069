/*
 * Prepares a request before any connection exists: it splits the URL into a Destination, checks
 * the caller's header fields and writes the head as one string. requestHead copies field names and
 * values as they are, so checkHeaders has to pass first. The Destination owns copies of its parts
 * and outlives the parsed URL view. Caller text that goes into a failure message passes through
 * quoted, which keeps the message on one line.
 */
#include "net/http_client_request.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "net/http_token.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
using base::HttpClientRequest;

bool breaksHeaderLine(std::string_view value) {
  // The length is given because the set contains a NUL, at which a plain literal would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Headers whose values follow from the request itself.
bool isClientManaged(std::string_view name) {
  for (std::string_view managed : {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection"}) {
    if (base::equalsIgnoringAsciiCase(name, managed)) return true;
  }
  return false;
}

std::string badEscapeReason(std::string_view url) {
  for (std::size_t i = url.find('%'); i != std::string_view::npos; i = url.find('%', i + 1)) {
    if (!base::percentEscapeAt(url, i)) return "invalid URL escape " + quoted(url.substr(i, 3));
  }
  return "invalid URL";
}

std::string maskedPassword(const urls::url_view& url) {
  if (!url.has_password()) return std::string(url.buffer());
  urls::url copy(url);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

std::optional<asio::ip::address> literalAddress(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return asio::ip::address_v4(url.host_ipv4_address().to_uint());
    case urls::host_type::ipv6: {
      auto bytes = url.host_ipv6_address().to_bytes();
      asio::ip::address_v6::bytes_type copy;
      std::ranges::copy(bytes, copy.begin());
      return asio::ip::address_v6(copy);
    }
    default:
      return std::nullopt;
  }
}

// POST, PUT and PATCH announce even an empty body, as Content-Length: 0; a GET without a body
// sends no such field. The method is compared exactly, in upper case.
bool sendsContentLength(const HttpClientRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  char hex[8];
  while (!text.empty()) {
    const auto [rune, size] = base::decodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    // A valid character above ASCII takes at least two bytes, so a high byte of size 1 is one that
    // did not decode. 0xff comes out as \xff, and the loop moves on by that one byte.
    if (byte >= 0x80 && size == 1) {
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune < 0x20 || rune == 0x7f) {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
      }
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string name(method.substr(0, 1));
  name += base::lowerAscii(method.substr(1));
  return name;
}

base::Result<Destination> parseDestination(const std::string& url) {
  const auto parseFailure = [&](std::string_view reason) {
    return base::failure("parse " + quoted(url) + ": " + std::string(reason));
  };
  if (base::hasAsciiControl(url)) return parseFailure("net/url: invalid control character in URL");
  // A reference may lack a scheme, so example.com/x parses here and is turned down by the scheme
  // check below, with a clearer reason than a parse error.
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return parseFailure(badEscapeReason(url));
  const urls::url_view& view = *parsed;

  const std::string scheme = base::lowerAscii(view.scheme());
  if (scheme != "http" && scheme != "https") return base::failure("unsupported protocol scheme " + quoted(scheme));
  if (!view.has_authority() || view.encoded_host().empty()) return base::failure("http: no Host in request URL");

  Destination destination;
  destination.tls = scheme == "https";
  destination.port = destination.tls ? 443 : 80;
  if (view.has_port() && !view.port().empty()) {
    const auto text = view.port();
    unsigned long number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // 70000 fits the number but fails the range check; a run of digits too long for unsigned long
    // fails through ec. Both give the same text, with the port as written.
    if (ec != std::errc{} || end != text.data() + text.size() || number > 65535) {
      return parseFailure("invalid port " + quoted(":" + std::string(text)) + " after host");
    }
    destination.port = static_cast<std::uint16_t>(number);
  }
  destination.hostHeader = std::string(view.encoded_host_and_port());
  // Drops the colon of an empty port, so h: is sent as h.
  if (destination.hostHeader.ends_with(':')) destination.hostHeader.pop_back();
  destination.address = literalAddress(view);
  // A literal loses its brackets here, [::1] becoming ::1, while hostHeader keeps them. A name is
  // percent-decoded.
  destination.hostName = destination.address ? destination.address->to_string() : view.host();

  destination.target = std::string(view.encoded_path());
  if (destination.target.empty()) destination.target = "/";
  // A bare question mark counts as a query and is kept. The fragment is left out: /a?b=1#c gives
  // /a?b=1.
  if (view.has_query()) {
    destination.target += '?';
    destination.target += view.encoded_query();
  }
  destination.shownUrl = maskedPassword(view);
  return destination;
}

base::Result<void> checkHeaders(const HttpClientRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return base::failure("net/http: invalid header field name " + quoted(name));
    if (breaksHeaderLine(value)) return base::failure("net/http: invalid header field value for " + quoted(name));
  }
  return {};
}

std::string requestHead(const HttpClientRequest& request, const Destination& destination) {
  std::string head = request.method.empty() ? "GET" : request.method;
  head += ' ';
  head += destination.target;
  head += " HTTP/1.1\r\nHost: ";
  head += destination.hostHeader;
  head += "\r\n";
  bool callerAgent = false;
  for (const auto& [name, value] : request.headers) {
    // Dropped without an error: a second Host, or a length that disagrees with the body, would
    // make the message ambiguous to the server.
    if (isClientManaged(name)) continue;
    callerAgent = callerAgent || base::equalsIgnoringAsciiCase(name, "User-Agent");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (sendsContentLength(request)) head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  if (!callerAgent) head += "User-Agent: palaverly\r\n";
  // The empty line ends the head. The body is not part of the string and has to be sent after it.
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace palaverly::net
