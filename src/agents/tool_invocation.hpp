#pragma once
// Asking an agent through the agent command-line tool: one child process per turn, its answer
// read from the JSON record the tool prints.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "agents/agent_reply.hpp"

namespace palaverly::agents {

// Runs `toolPath agent --agent AGENT_ID --message PROMPT --json`, the prompt one argument
// whatever it holds, with the server's environment at call time but NO_COLOR set to 1 alone.
// A tool that cannot run, exits non-zero or dies of a signal gives an error; its standard
// output is then dropped.
boost::asio::awaitable<AgentReply> runAgentTool(std::string toolPath, std::string agentId,
                                                std::string prompt);

// The reply text of a successful run, from its standard output: the payload texts, else a
// bracketed note of the status and summary; output that is not the tool's record gives its
// first line.
std::string replyFromToolOutput(std::string_view standardOutput);

}  // namespace palaverly::agents
