#include "agents/tool_invocation.hpp"

#include <unistd.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/child_process.hpp"
#include "base/json_reader.hpp"
#include "base/metrics.hpp"
#include "base/unicode.hpp"

namespace palaverly::agents {
namespace {

using base::JsonKind;
using base::JsonView;

// A line of output that is not the tool's record is shown cut to this many bytes.
constexpr std::size_t kPlainLineLimit = 200;

bool namesNoColor(std::string_view entry) { return entry.substr(0, entry.find('=')) == "NO_COLOR"; }

// The tool colours its text unless told not to, and the reply goes into a chat message.
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!namesNoColor(*entry)) environment.emplace_back(*entry);
  environment.emplace_back("NO_COLOR=1");
  return environment;
}

// Built outside the coroutine: GCC 12 mishandles a braced initializer list in a coroutine body.
base::ChildProcessSpec toolSpec(std::string toolPath, std::string agentId, std::string prompt) {
  return {std::move(toolPath),
          {"agent", "--agent", std::move(agentId), "--message", std::move(prompt), "--json"},
          toolEnvironment()};
}

// What the tool prints with --json; only these members matter here.
struct ToolRecord {
  std::string status;
  std::string summary;
  std::vector<std::string> payloadTexts;
};

bool decodePayloads(JsonView payloads, std::vector<std::string>& texts) {
  if (payloads.kind() != JsonKind::array) return false;
  texts.clear();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string text;
    const base::JsonTextField fields[] = {{"text", &text}};
    if (!base::decodeTextFields(payloads.element(i), fields)) return false;
    texts.push_back(std::move(text));
  }
  return true;
}

// A later "result" is decoded over an earlier one, as a record's fields are.
bool decodeResult(JsonView result, ToolRecord& record) {
  if (result.kind() == JsonKind::null) return true;
  if (result.kind() != JsonKind::object) return false;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (!base::jsonKeyMatches(result.memberName(i), "payloads")) continue;
    const JsonView payloads = result.memberValue(i);
    if (payloads.kind() == JsonKind::null) continue;
    if (!decodePayloads(payloads, record.payloadTexts)) return false;
  }
  return true;
}

std::optional<ToolRecord> decodeToolRecord(std::string_view output) {
  const auto document = base::JsonDocument::parse(output, base::JsonExtent::wholeText);
  if (!document) return std::nullopt;
  const JsonView root = document->root();
  ToolRecord record;
  const base::JsonTextField fields[] = {{"status", &record.status}, {"summary", &record.summary}};
  if (!base::decodeTextFields(root, fields)) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!base::jsonKeyMatches(root.memberName(i), "result")) continue;
    if (!decodeResult(root.memberValue(i), record)) return std::nullopt;
  }
  return record;
}

// Output that is not the record is most often one line of warning or error.
std::string firstLine(std::string_view output) {
  std::string_view line = base::trimSpace(output);
  line = line.substr(0, line.find('\n'));
  if (line.size() <= kPlainLineLimit) return std::string(line);
  return std::string(line.substr(0, kPlainLineLimit)) + "...";
}

std::string joinNonEmpty(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

// An error reply is shown to everyone in the room: it names the failure, not where the tool is
// installed (a person's home directory, often).
std::string withoutToolPath(std::string message, const std::string& toolPath) {
  const std::string notStarted = "fork/exec " + toolPath + ": ";
  if (message.starts_with(notStarted)) return "cannot run the agent tool: " + message.substr(notStarted.size());
  if (toolPath.empty()) return message;
  for (std::size_t at = message.find(toolPath); at != std::string::npos; at = message.find(toolPath, at)) {
    message.replace(at, toolPath.size(), "the agent tool");
    at += std::string_view("the agent tool").size();
  }
  return message;
}

}  // namespace

std::string replyFromToolOutput(std::string_view standardOutput) {
  const std::optional<ToolRecord> record = decodeToolRecord(standardOutput);
  if (!record) return firstLine(standardOutput);
  std::string text = joinNonEmpty(record->payloadTexts);
  if (!text.empty()) return text;
  if (record->status == "ok") return "[completed \u2014 " + record->summary + ", no text reply]";
  return "[" + record->status + ": " + record->summary + "]";
}

boost::asio::awaitable<AgentReply> runAgentTool(std::string toolPath, std::string agentId,
                                                std::string prompt) {
  base::ChildProcessSpec spec = toolSpec(toolPath, std::move(agentId), std::move(prompt));
  auto outcome = co_await base::runChildProcess(std::move(spec));
  if (!outcome) {
    base::metrics().toolRuns.add("not run");
    co_return base::failure(withoutToolPath(std::move(outcome).error().message, toolPath));
  }
  const auto& result = *outcome;
  base::metrics().toolRuns.add(result.signal != 0 ? "signal" : std::to_string(result.exitCode));
  if (result.exitCode != 0 || result.signal != 0) {
    co_return base::failure(base::exitDescription(result) + ": " + result.standardError);
  }
  co_return replyFromToolOutput(result.standardOutput);
}

}  // namespace palaverly::agents
