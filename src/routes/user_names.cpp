/*
 * Decides which name a request may act under, for pages that join and for messages that are sent.
 * A request that carries a person passes only with that exact name; any other is held against the
 * server's own names and the people of the users file. Reserved names are matched in lower case.
 */
#include "routes/user_names.hpp"

#include "base/unicode.hpp"
#include "chat/names.hpp"

namespace palaverly::routes {
namespace {

constexpr std::string_view kSystem = "system";

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

bool isSystemName(std::string_view name) { return base::toLower(name) == kSystem; }

bool reservedName(const agents::AgentRegistry& agents, std::string_view name) {
  // With an agent whose lowered name is "nova", both "Nova" and "NOVA" are reserved.
  const std::string lowered = base::toLower(name);
  if (lowered == kSystem) return true;
  for (const auto& entry : agents.entries()) {
    if (entry.loweredName == lowered) return true;
  }
  return false;
}

base::Result<std::string> pageUserName(const agents::AgentRegistry& agents, const services::People& people,
                                       const net::HttpRequest& request) {
  std::string user = request.queryValue("user").value_or("");
  if (!request.person.empty()) {
    // The comparison is exact: for the person "Ann", ?user=ann is refused, while an empty or
    // absent one passes.
    if (!user.empty() && user != request.person) {
      return base::failure(base::ErrorKind::badRequest, "this session is " + inQuotes(request.person) +
                                                            "'s: the page cannot join as " + inQuotes(user));
    }
    return request.person;
  }
  // Returns before the checks below, so the default name is not held against them.
  if (user.empty()) return std::string("anon");
  if (auto problem = chat::userNameProblem(user)) return base::failure(base::ErrorKind::badRequest, *problem);
  if (reservedName(agents, user)) {
    return base::failure(base::ErrorKind::badRequest,
                         inQuotes(user) + " is the server's own name (an agent's or the system's); choose another");
  }
  if (people.namesPerson(user)) {
    return base::failure(base::ErrorKind::badRequest, inQuotes(user) + " is a person here: log in with their key");
  }
  return user;
}

std::optional<std::string> senderProblem(const agents::AgentRegistry& agents, const Access& access,
                                         const net::HttpRequest& request, std::string_view from) {
  // Comes before the person's own check, so that even a person of that name could not post as the
  // system.
  if (isSystemName(from)) return inQuotes(from) + " is the server's own name";
  if (!request.person.empty()) {
    if (from != request.person) return "a person's key or session posts only under their own name";
    return std::nullopt;
  }
  // All three must hold for a refusal; in an open room, or with the shared key, an agent's name
  // goes on to the next check.
  if (reservedName(agents, from) && access.required() && !request.sharedKey) {
    return "only the access key as a bearer token may post under an agent's name";
  }
  // The shared key gets this far too: it does not open a person's name.
  if (access.people.namesPerson(from)) return inQuotes(from) + " is a person here: post with their own key";
  return std::nullopt;
}

}  // namespace palaverly::routes
