#pragma once
// A stand-in for the agent command-line tool: a script that records every call and answers by
// a plan this object writes. The script is copied into a fresh temporary directory, so that
// each test has its own calls and plan and the copy's mode does not depend on the checkout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_process.hpp"

namespace palaverly::testing {

struct ToolBehaviour {
  std::string standardOutput;
  std::string standardError;
  std::size_t extraErrorBytes = 0;  // this many bytes of "e" after standardError
  int exitCode = 0;
  std::string signal;       // "KILL", "TERM": the tool sends it itself, after its output
  double sleepSeconds = 0;  // before any output

  // Standard output a JSON record whose one payload text is `text`, status "ok".
  static ToolBehaviour reply(std::string_view text);
};

struct ToolCall {
  std::string program;                   // argv[0]
  std::vector<std::string> arguments;    // after argv[0], exact bytes
  std::optional<std::string> noColor;    // nullopt when NO_COLOR was unset
  std::vector<std::string> environment;  // every entry, in the order received
};

class FakeAgentTool {
 public:
  // Answers with exit status 0 and no output until told otherwise.
  FakeAgentTool();

  void setDefault(const ToolBehaviour& behaviour);
  // For calls whose --agent value is `agentId` (letters, digits, "_", "-", ".").
  void setFor(std::string_view agentId, const ToolBehaviour& behaviour);

  // The tool to run.
  std::filesystem::path path() const;
  // The entry the script needs in its environment; the tool ignores everything else.
  std::string directoryEntry() const;
  // PALAVERLY_OPENCLAW and FAKE_TOOL_DIR, for ServerOptions::environment.
  Environment serverEnvironment() const;

  // Calls whose record is complete, in the order they started.
  std::vector<ToolCall> calls() const;
  ::testing::AssertionResult waitForCalls(
      std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  void writePlan(const std::filesystem::path& planDir, const ToolBehaviour& behaviour);

  TempDir dir_;
};

}  // namespace palaverly::testing
