/*
 * Judges a head's Transfer-Encoding fields against how the parser read the body, and gives the
 * refusal to send when the two cannot be squared. The fields are first walked as one list that
 * only sets flags; the verdict comes after, so it does not depend on which fault came first.
 */
#include "net/request_framing.hpp"

#include <cstddef>
#include <vector>

#include "base/ascii.hpp"
#include "net/http_token.hpp"

namespace palaverly::net {
base::Result<void, PlainFailure> checkRequestFraming(const HttpRequest& request, bool parsedChunked) {
  const std::vector<std::string_view> fields = request.headers.values("Transfer-Encoding");
  if (fields.empty()) {
    if (parsedChunked) return PlainFailure{400, "bad transfer coding"};
    // Content-Length alone is not examined here.
    return {};
  }
  if (request.headers.has("Content-Length")) {
    return PlainFailure{400, "both Transfer-Encoding and Content-Length"};
  }
  if (request.version < 11) return PlainFailure{400, "Transfer-Encoding in HTTP/1.0"};

  // Every field counts, in order, as one list; empty elements are allowed by the list's grammar.
  std::size_t chunked = 0;
  bool chunkedLast = false;
  bool unknown = false;
  bool malformed = false;
  for (std::string_view field : fields) {
    while (true) {
      const std::size_t comma = field.find(',');
      // Without a comma the count is npos, so substr takes the rest of the field as the last
      // element.
      const std::string_view element = trimBlanks(field.substr(0, comma));
      if (!element.empty()) {
        const std::size_t semicolon = element.find(';');
        const std::string_view coding = trimBlanks(element.substr(0, semicolon));
        if (!isToken(coding)) {
          malformed = true;
        } else if (base::equalsIgnoringAsciiCase(coding, "chunked")) {
          ++chunked;
          malformed = malformed || semicolon != std::string_view::npos;
          chunkedLast = true;
        } else {
          unknown = true;
          chunkedLast = false;
        }
      }
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  // Malformed outranks unknown: "gzip, chunked;x" is answered 400, not 501.
  if (malformed) return PlainFailure{400, "bad transfer coding"};
  if (unknown) return PlainFailure{501, "transfer coding not supported"};
  // A field of nothing but commas ends here with a count of 0.
  if (chunked != 1 || !chunkedLast || !parsedChunked) return PlainFailure{400, "bad chunked framing"};
  return {};
}

}  // namespace palaverly::net
