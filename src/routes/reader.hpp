#pragma once
// Whose direct rooms a request for the log's messages may read.
#include <string>

#include "net/http_message.hpp"
#include "services/people.hpp"

namespace palaverly::routes {

// The person the door let in; without one, the query's `user` (a page's own name, as
// unverified as every name in a room without a users file), but never a person's name for a
// request that is no person's beside a users file. Empty: no direct room at all.
std::string readerOf(const net::HttpRequest& request, const services::People& people);

}  // namespace palaverly::routes
