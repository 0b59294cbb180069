#pragma once
#include <string>

#include "base/result.hpp"

namespace palaverly::agents {

// What an agent said, or why it said nothing; the error's text becomes the "[error: ...]" reply.
using AgentReply = base::Result<std::string>;

}  // namespace palaverly::agents
