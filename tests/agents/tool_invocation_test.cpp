/*
 * Checks how an agent's command line tool is run and how its output becomes a chat reply. The
 * fixture puts a fake tool on disk and points the process environment at it; a test sets the
 * tool's behaviour, runs it through a coroutine on a private io_context, then compares the reply
 * or error and, where it matters, the recorded call. The environment has to be set before the run,
 * because the child gets it from this process. A separate table feeds raw output straight to the
 * reply reader, with no process involved.
 */
#include "agents/tool_invocation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_agent_tool.hpp"
#include "support/result_value.hpp"

namespace palaverly::agents {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::TextOrError;

// Blocks until the tool's coroutine has ended. The result stays empty if it has not ended in 30
// seconds, and also if it threw, since asio::detached discards the exception; callers therefore
// assert that there is a reply before reading it.
std::optional<TextOrError> runTool(std::string toolPath, std::string agentId, std::string prompt) {
  asio::io_context io;
  std::optional<TextOrError> reply;
  // The coroutine reaches its captures through this closure, and its body first runs inside
  // run_for. The closure must therefore be a named local: a temporary would be gone by then.
  auto run = [&]() -> asio::awaitable<void> {
    reply = testing::textOrError(co_await runAgentTool(std::move(toolPath), std::move(agentId), std::move(prompt)));
  };
  asio::co_spawn(io, run(), asio::detached);
  // Returns as soon as no work is left; the 30 seconds are only a ceiling for a tool that hangs.
  io.run_for(30s);
  return reply;
}

// Sets a variable of the test process for the test's length.
class ScopedVariable {
 public:
  // Keeps the name as a pointer, so it must outlive the object; the fixture passes literals.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after it. A variable that was not set leaves previous_ empty, which is different from
    // one set to an empty string.
    if (const char* old = ::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that did not exist before is removed again rather than left empty, as a program can
  // tell the two apart.
  ~ScopedVariable() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would put the old value back a second time, possibly while the first object is still in
  // use.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The tool finds its plan through the server's environment, as it does under the real server;
// NO_COLOR=0 there shows whether the tool is told otherwise.
class ToolInvocationTest : public ::testing::Test {
 protected:
  // Reads tool_ while setting the variables, so tool_ has to be constructed first. The temporary
  // string behind c_str() lasts until the constructor it is passed to returns, and setenv has
  // copied the value by then.
  ToolInvocationTest()
      : toolDir_("FAKE_TOOL_DIR", directoryOf(tool_).c_str()), noColor_("NO_COLOR", "0") {}

  std::optional<TextOrError> ask(std::string agentId, std::string prompt) {
    return runTool(tool_.path().string(), std::move(agentId), std::move(prompt));
  }

  // Takes what follows the first '=' of an environment entry: "NAME=/tmp/x" gives "/tmp/x". Later
  // '=' signs stay part of the path.
  static std::string directoryOf(const testing::FakeAgentTool& tool) {
    const std::string entry = tool.directoryEntry();
    return entry.substr(entry.find('=') + 1);
  }

  // Members are built in this order and destroyed in reverse: the variables are put back before
  // the tool they point to goes away.
  testing::FakeAgentTool tool_;
  ScopedVariable toolDir_;
  ScopedVariable noColor_;
};

TEST_F(ToolInvocationTest, PassesThePromptAsOneArgumentWithNoColourSet) {
  // Quotes, substitutions, a variable, a glob and line feeds would each be changed or carried out
  // by a shell. The prompt arriving byte for byte shows that none stands in between.
  const std::string prompt =
      "first line\nsecond \"quoted\" 'single' $(touch pwned) `id` $HOME \\ * ; | &&\n";
  tool_.setFor("ovet", testing::ToolBehaviour::reply("hi there"));
  const auto reply = ask("ovet", prompt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "hi there");
  EXPECT_EQ(reply->error, std::nullopt);

  const auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, tool_.path().string());
  EXPECT_EQ(calls[0].arguments,
            (std::vector<std::string>{"agent", "--agent", "ovet", "--message", prompt, "--json"}));
  // The fixture set NO_COLOR to "0" in this process, so the "1" was put there for the child.
  EXPECT_EQ(calls[0].noColor, "1");
  const auto& environment = calls[0].environment;
  ASSERT_FALSE(environment.empty());
  EXPECT_EQ(environment.back(), "NO_COLOR=1");
  // Just one entry may begin with the name: the inherited "0" must be replaced, not followed by a
  // second entry, since programs differ in which duplicate they use.
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const std::string& e) { return e.rfind("NO_COLOR", 0) == 0; }),
            1);
  // The rest of the environment is passed on; without this entry the fake tool would not find its
  // plan.
  EXPECT_NE(std::find(environment.begin(), environment.end(), tool_.directoryEntry()),
            environment.end());
}

struct FailedRunCase {
  std::string name;
  testing::ToolBehaviour behaviour;
  std::string error;
};

// Starts from a valid reply, so that a failed run does have text that must not come through.
testing::ToolBehaviour failing(int exitCode, std::string standardError, std::string signal = {}) {
  testing::ToolBehaviour behaviour = testing::ToolBehaviour::reply("dropped");
  behaviour.exitCode = exitCode;
  behaviour.standardError = std::move(standardError);
  behaviour.signal = std::move(signal);
  return behaviour;
}

TEST_F(ToolInvocationTest, FailedRunGivesTheExitAndStandardErrorAndNoText) {
  // Standard error is appended untouched after ": ". The second case thus has three blanks in a
  // row, one from the separator and two from the tool. A signal is named in place of the exit
  // status.
  const FailedRunCase cases[] = {
      {"exit without stderr", failing(1, ""), "exit status 1: "},
      {"exit with stderr", failing(2, "  config broken\n\n"), "exit status 2:   config broken\n\n"},
      {"killed", failing(0, "dying", "KILL"), "signal: killed: dying"},
  };
  for (const FailedRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    tool_.setDefault(c.behaviour);
    const auto reply = ask("zarel", "hello");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, c.error);
    EXPECT_EQ(reply->text, "");
  }
}

// The error is shown to the whole room: it says what failed, never where the tool lives.
TEST_F(ToolInvocationTest, ToolThatCannotRunGivesTheStartErrorWithoutItsPath) {
  // The directory exists and only the file is missing, so the error is about the tool itself.
  const std::string missing = directoryOf(tool_) + "/no-such-tool";
  const auto reply = runTool(missing, "zarel", "hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "cannot run the agent tool: no such file or directory");
  EXPECT_EQ(reply->text, "");
}

// White space is trimmed before the first line is taken. The other way round, the leading line
// feed here would make the reply empty.
TEST_F(ToolInvocationTest, PlainOutputOfASuccessfulRunIsItsFirstLine) {
  testing::ToolBehaviour behaviour;
  behaviour.standardOutput = "\n  just words\nmore words\n";
  tool_.setDefault(behaviour);
  const auto reply = ask("zarel", "hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "just words");
  EXPECT_EQ(reply->error, std::nullopt);
}

struct ReplyCase {
  std::string name;
  std::string output;
  std::string reply;
};

// The longest first line that is kept whole; one byte more and it is cut to 200 bytes plus "...".
const std::string kLong200(200, 'x');

TEST(ReplyFromToolOutput, ReadsTheRecordOrElseTheFirstLine) {
  // Output that is one JSON record of the right shape gives its payload texts, or a bracketed note
  // when there are none. Anything else, even a single member of the wrong kind after good text,
  // makes the whole output plain text, of which the trimmed first line counts. The length limit
  // counts bytes, not characters: 199 x and a two-byte é make 201, so the cut after 200 leaves the
  // é's first byte, \xC3, before the dots.
  const ReplyCase cases[] = {
      {"payload texts joined, empty ones skipped",
       R"({"status":"ok","summary":"s","result":{"payloads":[{"text":"one"},{"text":""},)"
       R"({"text":null},null,{},{"text":"two\nlines"}]}})",
       "one\ntwo\nlines"},
      {"ok without text", R"({"status":"ok","summary":"did it","result":{"payloads":[]}})",
       "[completed \u2014 did it, no text reply]"},
      {"ok without summary", R"({"status":"ok"})", "[completed \u2014 , no text reply]"},
      {"only exactly ok is ok", R"({"status":"OK","summary":"did it"})", "[OK: did it]"},
      {"other status", R"({"status":"error","summary":"quota","result":null})", "[error: quota]"},
      {"empty object", "{}", "[: ]"},
      {"null", "null", "[: ]"},
      {"white space around", " \n\t{}\r\n ", "[: ]"},
      {"null members", R"({"status":null,"summary":null,"result":{"payloads":null}})", "[: ]"},
      {"unknown members ignored", R"({"status":"ok","x":[1,{"y":2}],"result":{"z":true}})",
       "[completed \u2014 , no text reply]"},
      {"keys without regard to case",
       R"({"STATUS":"ok","Summary":"s","RESULT":{"PayLoads":[{"TEXT":"hi"}]}})", "hi"},
      {"later status and summary win",
       R"({"status":"error","summary":"a","Status":"ok","summary":"b"})",
       "[completed \u2014 b, no text reply]"},
      {"later payloads win",
       R"({"result":{"payloads":[{"text":"a"}]},"result":{"payloads":[{"text":"b"}]}})", "b"},
      {"later text wins", R"({"result":{"payloads":[{"text":"a","Text":"b"}]}})", "b"},
      {"null leaves an earlier value", R"({"status":"ok","status":null,"summary":"s"})",
       "[completed \u2014 s, no text reply]"},
      {"warning line before the record", "warning: old config\n{\"status\":\"ok\"}\n",
       "warning: old config"},
      {"two records", "{\"a\":1}\n{\"b\":2}", "{\"a\":1}"},
      {"text after the record", R"({"status":"ok"} trailing)", R"({"status":"ok"} trailing)"},
      {"empty", "", ""},
      {"only white space", " \n\t\r\n\u00A0\u2003", ""},
      {"unicode white space trimmed", "\u3000hello\u2003\n", "hello"},
      {"200 bytes kept whole", kLong200 + "\nsecond", kLong200},
      {"201 bytes cut", "  " + kLong200 + "y", kLong200 + "..."},
      {"cut inside a character", std::string(199, 'x') + "\u00E9!",
       std::string(199, 'x') + "\xC3..."},
      {"status not a string", R"({"status":5})", R"({"status":5})"},
      {"summary not a string", R"({"summary":true})", R"({"summary":true})"},
      {"result not an object", R"({"result":[]})", R"({"result":[]})"},
      {"payloads not an array", R"({"result":{"payloads":{}}})", R"({"result":{"payloads":{}}})"},
      {"payload not an object", R"({"result":{"payloads":["hi"]}})",
       R"({"result":{"payloads":["hi"]}})"},
      {"text not a string", R"({"result":{"payloads":[{"text":5}]}})",
       R"({"result":{"payloads":[{"text":5}]}})"},
      {"a wrong kind after good text", R"({"result":{"payloads":[{"text":"a"}]},"status":[]})",
       R"({"result":{"payloads":[{"text":"a"}]},"status":[]})"},
      {"root a string", R"("just text")", R"("just text")"},
      {"root an array", R"([{"status":"ok"}])", R"([{"status":"ok"}])"},
      {"root a number", "42", "42"},
      {"broken JSON", R"({"status":"ok",)", R"({"status":"ok",)"},
  };
  for (const ReplyCase& c : cases) {
    EXPECT_EQ(replyFromToolOutput(c.output), c.reply) << c.name;
  }
}

}  // namespace
}  // namespace palaverly::agents
