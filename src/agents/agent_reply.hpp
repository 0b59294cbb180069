#pragma once
#include <optional>
#include <string>

namespace palaverly::agents {

// What an agent said, or why it said nothing; on error the text is empty.
struct AgentReply {
  std::string text;
  std::optional<std::string> error;
};

}  // namespace palaverly::agents
