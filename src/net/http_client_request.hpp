#pragma once
// Internal to src/net: what the HTTP client makes of a request before it connects: the URL's
// parts, the checks on the caller's fields, the request's head; and the quoting of the failure
// texts, which keep the form operators know (see http_client.hpp).
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_fetch.hpp"
#include "base/result.hpp"

namespace palaverly::net {

// The parts of a URL a request needs.
struct Destination {
  bool tls = false;
  std::string hostHeader;                           // host[:port] as written in the URL
  std::string hostName;                             // for the name lookup, SNI and the certificate check
  std::optional<boost::asio::ip::address> address;  // set for IP-literal hosts
  std::uint16_t port = 0;
  std::string target;
  std::string shownUrl;  // the URL in error texts, any password masked
};

// Fails at the request stage: a URL that is not http or https, has no host or does not parse.
base::Result<Destination> parseDestination(const std::string& url);

// Fails for a field name that is not a token, or a value that would break the head's line.
base::Result<void> checkHeaders(const base::HttpClientRequest& request);

// The request's head: Host, the caller's fields but those the request itself decides,
// Content-Length where owed, a User-Agent unless the caller gave one, and Connection: close.
std::string requestHead(const base::HttpClientRequest& request, const Destination& destination);

// `text` in double quotes: " and \ escaped, control characters as \n, \t and the like or as
// \xNN, bytes that are not UTF-8 as \xNN; so that a URL with odd bytes stays readable in one line.
std::string quoted(std::string_view text);

// A method as error texts name it: the first letter as sent, the rest lower-cased ("Post"); "Get"
// for the default.
std::string operationName(std::string_view method);

}  // namespace palaverly::net
