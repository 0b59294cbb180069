#pragma once
// Where a request's body ends (RFC 9112, section 6). A client and a proxy in front of us must
// agree on it, or the bytes one takes for a body the other serves as a request of its own: so
// every framing the parser would read in a way of its own is refused, and the connection closed.
#include <string_view>

#include "base/result.hpp"
#include "net/http_message.hpp"
#include "net/plain_failure.hpp"

namespace palaverly::net {

// Fails, with the answer's status and detail, for a head whose body cannot be framed soundly:
// Transfer-Encoding together with Content-Length, in HTTP/1.0, or with chunked missing,
// repeated, not last or given parameters is 400; a transfer coding other than chunked is 501. `parsedChunked` says whether the parser
// reads the body as chunked: a Transfer-Encoding that passes here and is not read so is refused.
base::Result<void, PlainFailure> checkRequestFraming(const HttpRequest& request, bool parsedChunked);

}  // namespace palaverly::net
