#pragma once
// Who may post under which name. The agents' display names and "system" are the server's own
// in every mode, so that no person's message is drawn as an agent's or as a notice; with a
// users file a person's name is theirs alone, taken from their session or key.
#include <optional>
#include <string>
#include <string_view>

#include "agents/registry.hpp"
#include "base/result.hpp"
#include "net/http_message.hpp"
#include "routes/access.hpp"

namespace palaverly::routes {

// An agent's display name or "system", in any letter case (Unicode lower-case mapping).
bool reservedName(const agents::AgentRegistry& agents, std::string_view name);
bool isSystemName(std::string_view name);

// The name a page joins under: its person's with a users file (`?user=` absent or the same),
// else `?user=` ("anon" when empty) by the name rule, never the server's own nor, for a script
// with the shared key beside a users file, a person's. Fails with the reason for a 400.
base::Result<std::string> pageUserName(const agents::AgentRegistry& agents, const services::People& people,
                                       const net::HttpRequest& request);

// Why the sender of a request may not post under `from` (a 403), nullopt when it may: a person
// only under their own name, the shared key under any name but a person's, an agent's only with
// the shared key as a bearer token (or in an open room), "system" never.
std::optional<std::string> senderProblem(const agents::AgentRegistry& agents, const Access& access,
                                         const net::HttpRequest& request, std::string_view from);

}  // namespace palaverly::routes
