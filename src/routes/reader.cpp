/*
 * Settles the name under which a request reads messages, putting the admitted person ahead of the
 * query's claim.
 */
#include "routes/reader.hpp"

namespace palaverly::routes {

std::string readerOf(const net::HttpRequest& request, const services::People& people) {
  if (!request.person.empty()) return request.person;
  std::string claimed = request.queryValue("user").value_or("");
  if (people.active() && people.namesPerson(claimed)) return {};
  return claimed;
}

}  // namespace palaverly::routes
