/*
 * Drives a fake command-line tool through a temporary directory that holds the script, a plan
 * folder and a calls folder. Behaviour set by a test is written as small files into a plan
 * directory, either the default one or one named after an agent. In the other direction, each
 * subdirectory of calls is read back as one recorded call. The tool runs as a separate process, so
 * the files are the only link: a call counts once its "complete" file exists, and waiting for
 * calls means polling the folder.
 */
#include "fake_agent_tool.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/json_writer.hpp"
#include "support/files.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script sits beside this file in the source tree.
fs::path scriptSource() { return fs::path(__FILE__).parent_path() / "fake_agent_tool.sh"; }

// nullopt for a file the tool did not write.
std::optional<std::string> readIfWritten(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries end at a NUL, and a last one without it is kept too: "A=1", NUL, "B=2" gives two
// entries. A NUL at the very end adds no empty entry.
std::vector<std::string> splitAtNul(const std::string& bytes) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    entries.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The id becomes part of a directory name, so a slash must not get through.
bool validAgentName(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

struct RecordedCall {
  std::string started;
  ToolCall call;
};

std::optional<RecordedCall> readCall(const fs::path& callDir) {
  // Without this file the tool may still be writing the record, and a half-filled call would be
  // returned.
  if (!fs::exists(callDir / "complete")) return std::nullopt;
  RecordedCall recorded;
  recorded.started = readIfWritten(callDir / "started").value_or("");
  // argc counts the arguments after argv.0, so the loop below includes it: argc 2 reads argv.1 and
  // argv.2. A missing file counts as none.
  const int argc = std::stoi(readIfWritten(callDir / "argc").value_or("0"));
  recorded.call.program = readIfWritten(callDir / "argv.0").value_or("");
  for (int i = 1; i <= argc; ++i)
    recorded.call.arguments.push_back(
        readIfWritten(callDir / ("argv." + std::to_string(i))).value_or(""));
  // Left as an optional: an empty file means NO_COLOR was set to nothing, a missing one that it
  // was unset.
  recorded.call.noColor = readIfWritten(callDir / "no_color");
  recorded.call.environment = splitAtNul(readIfWritten(callDir / "environ").value_or(""));
  return recorded;
}

// "1700000000.123456" read as a number without floating point: longer is later.
bool startedBefore(const RecordedCall& a, const RecordedCall& b) {
  // As plain text "999.5" would sort after "1000.5"; comparing the lengths first puts it before.
  // This needs the same number of decimals in both.
  if (a.started.size() != b.started.size()) return a.started.size() < b.started.size();
  return a.started < b.started;
}

}  // namespace

ToolBehaviour ToolBehaviour::reply(std::string_view text) {
  // For the text "hi" this writes
  // {"status":"ok","summary":"done","result":{"payloads":[{"text":"hi"}]}} and a newline.
  base::JsonWriter json;
  json.beginObject().key("status").string("ok").key("summary").string("done");
  json.key("result").beginObject().key("payloads").beginArray();
  json.beginObject().key("text").string(text).endObject();
  json.endArray().endObject().endObject();
  ToolBehaviour behaviour;
  behaviour.standardOutput = json.take() + "\n";
  return behaviour;
}

FakeAgentTool::FakeAgentTool() {
  std::error_code error;
  fs::create_directories(dir_.path() / "calls", error);
  // An empty plan directory stands for the default answer: exit status 0 and no output.
  fs::create_directories(dir_.path() / "plan" / "default", error);
  fs::copy_file(scriptSource(), path(), fs::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "cannot copy " << scriptSource() << ": " << error.message();
  fs::permissions(path(), fs::perms::owner_all, fs::perm_options::replace, error);
}

fs::path FakeAgentTool::path() const { return dir_.path() / "fake_agent_tool.sh"; }

std::string FakeAgentTool::directoryEntry() const {
  return "FAKE_TOOL_DIR=" + dir_.path().string();
}

Environment FakeAgentTool::serverEnvironment() const {
  return {{"PALAVERLY_OPENCLAW", path().string()}, {"FAKE_TOOL_DIR", dir_.path().string()}};
}

void FakeAgentTool::setDefault(const ToolBehaviour& behaviour) {
  writePlan(dir_.path() / "plan" / "default", behaviour);
}

void FakeAgentTool::setFor(std::string_view agentId, const ToolBehaviour& behaviour) {
  // A bad id fails the test at once and writes no plan, rather than leaving the tool to answer by
  // some other one.
  if (!validAgentName(agentId)) {
    ADD_FAILURE() << "the fake tool cannot plan for agent id " << ::testing::PrintToString(agentId);
    return;
  }
  writePlan(dir_.path() / "plan" / ("agent-" + std::string(agentId)), behaviour);
}

void FakeAgentTool::writePlan(const fs::path& planDir, const ToolBehaviour& behaviour) {
  std::error_code error;
  // The old plan has to go first, because default values are not written. After a plan with exit
  // code 3, one with exit code 0 writes no "exit" file, and the old one would still apply.
  fs::remove_all(planDir, error);
  fs::create_directories(planDir, error);
  if (error) ADD_FAILURE() << "cannot create " << planDir << ": " << error.message();
  if (!behaviour.standardOutput.empty()) writeFile(planDir / "stdout", behaviour.standardOutput);
  if (!behaviour.standardError.empty()) writeFile(planDir / "stderr", behaviour.standardError);
  if (behaviour.extraErrorBytes > 0)
    writeFile(planDir / "stderr_bytes", std::to_string(behaviour.extraErrorBytes));
  if (behaviour.exitCode != 0) writeFile(planDir / "exit", std::to_string(behaviour.exitCode));
  if (!behaviour.signal.empty()) writeFile(planDir / "signal", behaviour.signal);
  if (behaviour.sleepSeconds > 0) {
    // A stream writes 0.5 as "0.5", where std::to_string would give "0.500000".
    std::ostringstream seconds;
    seconds << behaviour.sleepSeconds;
    writeFile(planDir / "sleep", seconds.str());
  }
}

std::vector<ToolCall> FakeAgentTool::calls() const {
  std::vector<RecordedCall> recorded;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "calls", error)) {
    if (auto call = readCall(entry.path())) recorded.push_back(std::move(*call));
  }
  // Directory iteration has no fixed order, so the start times decide.
  std::sort(recorded.begin(), recorded.end(), startedBefore);
  std::vector<ToolCall> calls;
  for (RecordedCall& call : recorded) calls.push_back(std::move(call.call));
  return calls;
}

::testing::AssertionResult FakeAgentTool::waitForCalls(std::size_t count,
                                                       std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t seen = 0;
  while (true) {
    seen = calls().size();
    // The count is checked before the clock, so even a deadline of zero gets one look. More calls
    // than asked for also succeed.
    if (seen >= count) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "the fake tool saw " << seen << " complete calls, not "
                                       << count << ", within " << deadline.count() << " ms";
}

}  // namespace palaverly::testing
