// A request's head and body as the connection reads them: Beast's parser, then the framing
// check. Whatever the bytes, a head that passes has one framing only, the one the parser reads:
// a length, or chunked last and alone, never with a length and never with a coding we do not
// decode; so no body is taken for less or more than the client meant.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "fuzz_check.hpp"
#include "net/http_message.hpp"
#include "net/request_framing.hpp"

namespace http = boost::beast::http;
using palaverly::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = palaverly::fuzz::asText(data, size);
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // In two reads, as a head and body that arrive in pieces; each read is parsed as far as it goes.
  for (const std::size_t end : {size / 2, size}) {
    while (!parser.is_done() && used < end) {
      const std::size_t taken = parser.put(boost::asio::buffer(bytes.data() + used, end - used), ec);
      used += taken;
      if (ec || taken == 0) break;
    }
    if (ec && ec != http::error::need_more) break;
    ec = {};
  }
  if (!parser.is_header_done()) return 0;

  const auto& head = parser.get();
  palaverly::net::HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  for (const auto& field : head) request.headers.add(field.name_string(), std::string(field.value()));

  const auto framing = palaverly::net::checkRequestFraming(request, parser.chunked());
  const auto codings = request.headers.values("Transfer-Encoding");
  if (!framing) {
    const unsigned status = framing.error().status;
    check(status == 400 || status == 501, "an odd refusal");
    return 0;
  }
  if (codings.empty()) {
    check(!parser.chunked(), "chunked without a Transfer-Encoding");
    return 0;
  }
  check(parser.chunked(), "a Transfer-Encoding passed that the parser does not read as chunked");
  check(!request.headers.has("Content-Length"), "a Transfer-Encoding passed beside a Content-Length");
  check(request.version >= 11, "a Transfer-Encoding passed in HTTP/1.0");
  // Every element of the list, blanks around it dropped, is empty or chunked, and chunked is there once.
  std::size_t chunked = 0;
  for (auto field : codings) {
    const std::string lowered = palaverly::base::lowerAscii(field);
    std::size_t start = 0;
    while (start <= lowered.size()) {
      const std::size_t comma = std::min(lowered.find(',', start), lowered.size());
      std::string_view element(lowered.data() + start, comma - start);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
      check(element.empty() || element == "chunked", "a coding passed that is not decoded");
      chunked += element == "chunked" ? 1 : 0;
      start = comma + 1;
    }
  }
  check(chunked == 1, "a Transfer-Encoding passed without chunked once");
  return 0;
}
