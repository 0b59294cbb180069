#pragma once
// A request answered before any route saw it (a head too large, a framing refused): the
// connection writes the status line and the same text as the body, then closes.
#include <string>

namespace palaverly::net {

struct PlainFailure {
  unsigned status;
  std::string detail;  // what the answer adds to the reason phrase; empty: nothing
};

// "400 Bad Request: too many Host headers": the code, the reason phrase and the detail, which
// are the status line's and the body's text.
std::string statusText(const PlainFailure& failure);

}  // namespace palaverly::net
