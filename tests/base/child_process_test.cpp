/*
 * Runs real programs through runChildProcess and checks their output, how they ended, size limits,
 * start errors, inherited state and cancellation. startRun spawns runInto on an io_context, and
 * runInto writes the outcome into an optional owned by the caller. runAll drives the context up to
 * a deadline, runOne is its single case, and resultOf turns a missing outcome or an error into a
 * test failure. No child starts before the context is run.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "support/fake_agent_tool.hpp"

namespace palaverly::base {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Outcome = Result<ChildProcessResult>;
using namespace std::chrono_literals;

// `spec` is taken by value because the body runs only after the caller has returned, so the
// coroutine must own it. `into` is a plain reference: the caller keeps the optional alive and in
// place.
asio::awaitable<void> runInto(ChildProcessSpec spec, std::size_t errorKeep, std::size_t outputLimit,
                              std::optional<Outcome>& into) {
  into = co_await runChildProcess(std::move(spec), errorKeep, outputLimit);
}

// Starts one run on `io`; `into` holds its outcome once it ends. (A Result has no empty state to
// hand to a co_spawn completion handler, so the outcome is stored from inside.)
void startRun(asio::io_context& io, ChildProcessSpec spec, std::optional<Outcome>& into,
              std::size_t errorKeep = 32 * 1024, std::size_t outputLimit = kStandardOutputLimit) {
  asio::co_spawn(io, runInto(std::move(spec), errorKeep, outputLimit, into), asio::detached);
}

// Runs every spec at once on `threads` threads; nullopt for one that had not finished by the
// deadline.
std::vector<std::optional<Outcome>> runAll(std::vector<ChildProcessSpec> specs,
                                           std::size_t errorKeep = 32 * 1024, int threads = 1,
                                           std::chrono::seconds deadline = 60s) {
  asio::io_context io;
  // Sized once and never grown: each coroutine holds a reference to its slot, which a reallocation
  // would leave dangling.
  std::vector<std::optional<Outcome>> outcomes(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) startRun(io, std::move(specs[i]), outcomes[i], errorKeep);
  std::vector<std::thread> pool;
  // The calling thread runs the context too, so `threads` = 2 adds one thread. run_for returns
  // early once no work is left; the full deadline passes only when a child hangs.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io, deadline] { io.run_for(deadline); });
  io.run_for(deadline);
  for (std::thread& thread : pool) thread.join();
  return outcomes;
}

std::optional<Outcome> runOne(ChildProcessSpec spec, std::size_t errorKeep = 32 * 1024) {
  std::vector<ChildProcessSpec> specs;
  specs.push_back(std::move(spec));
  return runAll(std::move(specs), errorKeep)[0];
}

// The result, or a test failure saying why there is none.
std::optional<ChildProcessResult> resultOf(const std::optional<Outcome>& outcome) {
  // An empty optional means the deadline passed; one holding an error means the run itself failed.
  // ADD_FAILURE does not end the test, so callers check for nullopt.
  if (!outcome) {
    ADD_FAILURE() << "the child was not collected in time";
    return std::nullopt;
  }
  if (!*outcome) {
    ADD_FAILURE() << "the child could not be run: " << outcome->error().message;
    return std::nullopt;
  }
  return outcome->value();
}

std::string numbersUpTo(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Bytes that differ from their neighbours, so that a lost or doubled chunk shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // Each step adds 7 and each row of 26 one more: index 0 gives 'a', 1 gives 'h', and 26 gives 183
  // % 26 = 1, 'b'. The text repeats every 676 bytes, and no power of two is a multiple of that, so
  // losing a 4096 byte block shifts the rest.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // The behaviour is set on the shared tool_, while the spec carries only its path, the arguments
  // and a single environment entry. Run a spec before asking for one with another behaviour.
  ChildProcessSpec fakeTool(const testing::ToolBehaviour& behaviour,
                            std::vector<std::string> arguments = {}) {
    tool_.setDefault(behaviour);
    return {tool_.path().string(), std::move(arguments), {tool_.directoryEntry()}};
  }

  testing::FakeAgentTool tool_;
};

struct ExitCase {
  std::string name;
  ChildProcessSpec spec;
  std::string standardOutput;
  std::string standardError;
  int exitCode;
  int signal;
  std::string description;
};

TEST_F(ChildProcessTest, CollectsOutputAndHowTheChildEnded) {
  testing::ToolBehaviour failing;
  failing.standardOutput = "partial\n";
  failing.standardError = "went wrong\n";
  failing.exitCode = 3;
  testing::ToolBehaviour killed;
  killed.standardError = "about to die";
  killed.signal = "KILL";
  testing::ToolBehaviour terminated;
  terminated.signal = "TERM";

  // No shell stands between, so double spaces, quotes and $HOME reach echo untouched. The
  // environment is exactly the given list: order, the empty value and the repeated A are kept, and
  // nothing of the parent's is added.
  const ExitCase cases[] = {
      {"echo",
       {"/bin/echo", {"hello", "two  words", "\"quoted\" $HOME"}, {}},
       "hello two  words \"quoted\" $HOME\n",
       "",
       0,
       0,
       "exit status 0"},
      {"false", {"/bin/false", {}, {}}, "", "", 1, 0, "exit status 1"},
      {"exact environment",
       {"/usr/bin/env", {}, {"A=1", "B=two words", "EMPTY=", "A=again"}},
       "A=1\nB=two words\nEMPTY=\nA=again\n",
       "",
       0,
       0,
       "exit status 0"},
      {"empty environment", {"/usr/bin/env", {}, {}}, "", "", 0, 0, "exit status 0"},
      {"exit status and both streams", fakeTool(failing), "partial\n", "went wrong\n", 3, 0,
       "exit status 3"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resultOf(runOne(c.spec));
    if (!result) continue;
    EXPECT_EQ(result->standardOutput, c.standardOutput);
    EXPECT_EQ(result->standardError, c.standardError);
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(exitDescription(*result), c.description);
  }

  const std::tuple<testing::ToolBehaviour, int, std::string> signalCases[] = {
      {killed, SIGKILL, "signal: killed"}, {terminated, SIGTERM, "signal: terminated"}};
  for (const auto& [behaviour, signal, description] : signalCases) {
    SCOPED_TRACE(description);
    const auto result = resultOf(runOne(fakeTool(behaviour)));
    if (!result) continue;
    EXPECT_EQ(result->standardError, behaviour.standardError);
    // -1 stands for no exit status, as the child was ended by a signal.
    EXPECT_EQ(result->exitCode, -1);
    EXPECT_EQ(result->signal, signal);
    EXPECT_FALSE(result->coreDumped);
    EXPECT_EQ(exitDescription(*result), description);
  }
}

ChildProcessResult ended(int exitCode, int signal = 0, bool coreDumped = false) {
  ChildProcessResult result;
  result.exitCode = exitCode;
  result.signal = signal;
  result.coreDumped = coreDumped;
  return result;
}

TEST(ExitDescription, NamesTheStatusOrTheSignal) {
  const std::pair<ChildProcessResult, std::string> cases[] = {
      {ended(0), "exit status 0"},
      {ended(255), "exit status 255"},
      {ended(-1, SIGKILL), "signal: killed"},
      {ended(-1, SIGTERM), "signal: terminated"},
      {ended(-1, SIGABRT), "signal: aborted"},
      {ended(-1, SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {ended(-1, 200), "signal: signal 200"},
  };
  for (const auto& [result, description] : cases) EXPECT_EQ(exitDescription(result), description);
}

TEST(ChildProcess, KeepsABigStandardOutputWhole) {
  const auto result = resultOf(runOne({"/usr/bin/seq", {"1", "800000"}, {}}));
  ASSERT_TRUE(result);
  // The numbers up to 800000 take 5,488,895 bytes with their newlines, far more than a pipe
  // usually holds, so the output has to be gathered over many reads.
  ASSERT_GT(result->standardOutput.size(), 5'000'000u);
  EXPECT_TRUE(result->standardOutput == numbersUpTo(800000));
}

// Output without end stops at the limit: the child is killed, also when a child of its own holds
// the pipes, and the run is an error rather than a result cut short.
TEST(ChildProcess, StandardOutputPastTheLimitKillsTheChildAndFails) {
  constexpr std::size_t kLimit = 1024 * 1024;
  // The first program writes without end itself. In the second the shell must fork, because a
  // command follows yes, so killing the shell alone would leave a writer on the pipe. The third
  // writes one byte over 1048576 and then falls silent, so the byte count alone must trigger the
  // failure.
  const ChildProcessSpec specs[] = {
      {"/usr/bin/yes", {}, {}},
      {"/bin/sh", {"-c", "/usr/bin/yes; echo never"}, {}},
      {"/bin/sh", {"-c", "head -c 1048577 /dev/zero; sleep 20"}, {}},
  };
  for (const auto& spec : specs) {
    // Each spec gets a fresh context, since one that ran out of work stays stopped until it is
    // restarted.
    asio::io_context io;
    std::optional<Outcome> outcome;
    startRun(io, spec, outcome, 32 * 1024, kLimit);
    io.run_for(60s);
    ASSERT_TRUE(outcome) << spec.program << ": not collected in time";
    ASSERT_FALSE(*outcome) << spec.program << ": ran to a result";
    EXPECT_EQ(outcome->error().message, "reading standard output of " + spec.program + ": more than 1048576 bytes");
  }
  // Exactly the limit is still a result.
  asio::io_context io;
  std::optional<Outcome> outcome;
  startRun(io, {"/bin/sh", {"-c", "head -c 1048576 /dev/zero"}, {}}, outcome, 32 * 1024, kLimit);
  io.run_for(60s);
  const auto result = resultOf(outcome);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standardOutput.size(), kLimit);
}

struct ErrorCutCase {
  std::size_t keep;
  std::string standardError;
};

TEST_F(ChildProcessTest, KeepsTheHeadAndTailOfStandardError) {
  // `keep` counts for each end separately. Of ten bytes, keep 3 leaves 3 + 3 and omits 4; keep 5
  // covers all ten, so no note is added; keep 0 leaves the note alone with its newlines.
  const ErrorCutCase cases[] = {
      {3, "abc\n... [4 bytes omitted] ...\nhij"},
      {4, "abcd\n... [2 bytes omitted] ...\nghij"},
      {5, "abcdefghij"},  // nothing between the two ends
      {10, "abcdefghij"},
      {0, "\n... [10 bytes omitted] ...\n"},
  };
  testing::ToolBehaviour behaviour;
  behaviour.standardError = "abcdefghij";
  for (const ErrorCutCase& c : cases) {
    SCOPED_TRACE(c.keep);
    const auto result = resultOf(runOne(fakeTool(behaviour), c.keep));
    if (result) {
      EXPECT_EQ(result->standardError, c.standardError);
    }
  }
}

TEST_F(ChildProcessTest, CutsAHugeStandardErrorReadInManyPieces) {
  constexpr std::size_t kKeep = 32 * 1024;
  testing::ToolBehaviour behaviour;
  // Both streams are larger than a usual pipe buffer, so they must be drained together: reading
  // one to its end first could leave the child blocked writing the other.
  behaviour.standardOutput = patterned(300'000);
  behaviour.standardError = patterned(200'000) + "<end>";
  const std::string& written = behaviour.standardError;
  const auto result = resultOf(runOne(fakeTool(behaviour), kKeep));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->standardOutput == behaviour.standardOutput);
  const std::string expected = written.substr(0, kKeep) + "\n... [" +
                               std::to_string(written.size() - 2 * kKeep) +
                               " bytes omitted] ...\n" + written.substr(written.size() - kKeep);
  EXPECT_TRUE(result->standardError == expected)
      << "got " << result->standardError.size() << " bytes, wanted " << expected.size();
}

TEST_F(ChildProcessTest, MegabytesOfStandardErrorLeaveOnlyTheNote) {
  testing::ToolBehaviour behaviour;
  behaviour.standardError = "first line\n";
  behaviour.extraErrorBytes = 20'000'000;
  const auto result = resultOf(runOne(fakeTool(behaviour), 16));
  ASSERT_TRUE(result);
  // 11 + 20,000,000 bytes are written and 2 * 16 kept, so 19,999,979 are omitted. The first 16 are
  // the line of 11 bytes and five of the extra 'e' bytes.
  EXPECT_EQ(result->standardError,
            "first line\neeeee\n... [19999979 bytes omitted] ...\n" + std::string(16, 'e'));
}

// Standard input is a pipe nobody writes to, as it is for a server started by a supervisor: a
// child that inherited it would wait forever.
class HeldStandardInput : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    savedInput_ = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    // The write end stays open for the whole test. Closing it would give end of file on the pipe,
    // and a child that inherited the pipe would then pass unnoticed.
    writeEnd_ = ends[1];
  }
  void TearDown() override {
    ::dup2(savedInput_, STDIN_FILENO);
    ::close(savedInput_);
    ::close(writeEnd_);
  }

  // TearDown also runs when SetUp fails at pipe(). With -1 its calls only fail with EBADF and
  // standard input stays as it was.
  int savedInput_ = -1;
  int writeEnd_ = -1;
};

TEST_F(HeldStandardInput, ChildReadsAnEmptyStandardInput) {
  // cat without arguments ends only at end of file, so on an inherited pipe it would miss the 20
  // second deadline. readlink then shows what descriptor 0 really is.
  const auto outcomes =
      runAll({{"/bin/cat", {}, {}}, {"/bin/readlink", {"/proc/self/fd/0"}, {}}}, 32 * 1024, 1, 20s);
  const auto cat = resultOf(outcomes[0]);
  const auto link = resultOf(outcomes[1]);
  ASSERT_TRUE(cat && link);
  EXPECT_EQ(cat->standardOutput, "");
  EXPECT_EQ(cat->exitCode, 0);
  EXPECT_EQ(link->standardOutput, "/dev/null\n");
}

TEST(ChildProcess, NoOtherDescriptorOfTheParentReachesTheChild) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  ASSERT_GE(inheritable, 0);
  // test -e exits with 0 if the path exists and with 1 if not. The second run is the control:
  // descriptor 2 must be found, which shows that a 1 from the first means a closed descriptor and
  // not an unreadable /proc.
  const auto outcomes =
      runAll({{"/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(inheritable)}, {}},
              {"/usr/bin/test", {"-e", "/proc/self/fd/2"}, {}}});
  ::close(inheritable);
  const auto leaked = resultOf(outcomes[0]);
  const auto standardError = resultOf(outcomes[1]);
  ASSERT_TRUE(leaked && standardError);
  EXPECT_EQ(leaked->exitCode, 1) << "descriptor " << inheritable << " is open in the child";
  EXPECT_EQ(standardError->exitCode, 0);
}

TEST(ChildProcess, ChildStartsWithNoSignalIgnoredOrBlocked) {
  // Ignored signals and the signal mask both survive exec, so a child would inherit them unless
  // they are reset. The mask belongs to the calling thread, which is also the one that runs the
  // io_context in runOne.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, previousMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

  const auto outcome = runOne({"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}});

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Mask and disposition are already restored here, because a failing ASSERT leaves the test at
  // once.
  const auto result = resultOf(outcome);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standardOutput, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcess, StartFailuresAreErrorTexts) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const fs::path notExecutable = dir.path() / "plain.txt";
  std::ofstream(notExecutable) << "#!/bin/echo\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);

  // Linux refuses to execute a directory with the same error as a file without execute permission.
  // Strings with a NUL need the explicit length here, and passed on to exec they would be cut
  // short at it, hence an error. With 4 KiB pages one argument may take 131072 bytes including its
  // final NUL, so 128 * 1024 letters are one byte too many.
  const std::pair<ChildProcessSpec, std::string> cases[] = {
      {{missing.string(), {}, {}}, "fork/exec " + missing.string() + ": no such file or directory"},
      {{notExecutable.string(), {}, {}},
       "fork/exec " + notExecutable.string() + ": permission denied"},
      {{dir.path().string(), {}, {}}, "fork/exec " + dir.path().string() + ": permission denied"},
      {{"/bin/echo", {"ok", std::string("a\0b", 3)}, {}}, "fork/exec /bin/echo: invalid argument"},
      {{"/bin/echo", {}, {std::string("A=a\0b", 5)}}, "fork/exec /bin/echo: invalid argument"},
      {{"/bin/echo", {std::string(128 * 1024, 'a')}, {}},
       "fork/exec /bin/echo: argument list too long"},
  };
  for (const auto& [spec, error] : cases) {
    SCOPED_TRACE(error);
    const auto outcome = runOne(spec);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome) << "the program ran";
    EXPECT_EQ(outcome->error().message, error);
  }
}

TEST_F(ChildProcessTest, HundredChildrenAtOnceHoldNoThreadWhileTheyRun) {
  constexpr int kChildren = 100;
  testing::ToolBehaviour behaviour;
  behaviour.sleepSeconds = 1;
  behaviour.standardOutput = "answer\n";
  std::vector<ChildProcessSpec> specs;
  // The same behaviour is set each time, so sharing tool_ does no harm. The number passed to each
  // child lets the recorded calls be told apart at the end.
  for (int i = 0; i < kChildren; ++i) specs.push_back(fakeTool(behaviour, {std::to_string(i)}));

  const auto start = std::chrono::steady_clock::now();
  const auto outcomes = runAll(std::move(specs), 32 * 1024, 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  int collected = 0;
  for (const auto& outcome : outcomes) {
    const auto result = resultOf(outcome);
    if (result && result->exitCode == 0 && result->standardOutput == "answer\n") ++collected;
  }
  EXPECT_EQ(collected, kChildren);
  // Two threads waiting on one child each would need fifty seconds.
  EXPECT_LT(elapsed, 25s);
  std::set<std::string> seen;
  for (const auto& call : tool_.calls())
    if (call.arguments.size() == 1) seen.insert(call.arguments[0]);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kChildren));
}

TEST(ChildProcess, ChildIsKilledAndReapedWhenTheIoContextGoesFirst) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::optional<Outcome> outcome;
    // Declared after `outcome`, so it is destroyed first, while the optional that the suspended
    // coroutine refers to still exists. Destroying it destroys that coroutine, and this has to
    // kill the child.
    asio::io_context io;
    startRun(io, {"/bin/sleep", {"30"}, {}}, outcome);
    io.run_for(300ms);
    EXPECT_FALSE(outcome) << "the child finished";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // waitpid(-1) fails with ECHILD only if the process has no child at all, neither running nor a
  // zombie. errno is cleared so that an older value cannot pass for it.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left over";
  EXPECT_EQ(errno, ECHILD);
}

// A caller that gives up on a run (a stopped agent turn) has the program asked to end, made
// to end five seconds later, and reaped; a child of the program that keeps the pipes open does
// not hold the run up.
struct GiveUpCase {
  const char* name;
  ChildProcessSpec spec;
  int signal;  // what ended the program
  // Both bounds are measured from the start of the run and so include the 300 ms before
  // cancellation.
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class GivingUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(GivingUp, TerminatesThenKillsAndReaps) {
  const GiveUpCase& c = GetParam();
  asio::io_context io;
  asio::cancellation_signal giveUp;
  std::optional<Outcome> outcome;
  // Not done through startRun, because co_spawn takes the cancellation slot from its completion
  // token and startRun passes a plain detached.
  asio::co_spawn(io, runInto(c.spec, 32 * 1024, kStandardOutputLimit, outcome),
                 asio::bind_cancellation_slot(giveUp.slot(), asio::detached));
  asio::steady_timer soon(io, 300ms);
  // The delay gives the program time to start and the shell to set its trap. By default a
  // coroutine started with co_spawn reacts to terminal cancellation only, so a weaker type would
  // do nothing here.
  soon.async_wait([&](boost::system::error_code) { giveUp.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run_for(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto result = resultOf(outcome);
  // A run given up still ends in a result, not in an error.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->signal, c.signal) << exitDescription(*result);
  EXPECT_GE(took, c.atLeast);
  EXPECT_LT(took, c.below);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left over";
}

// A program that ignores SIGTERM ends no sooner than 300 + 5000 ms, hence 5300ms. In the last case
// the background sleep keeps the output pipes open after the program itself has died of SIGTERM; a
// run that waited for end of file would take about thirty seconds and break the 3s bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, GivingUp,
    ::testing::Values(GiveUpCase{"EndsOnSigterm", {"/bin/sleep", {"30"}, {}}, SIGTERM, 300ms, 3s},
                      // An ignored disposition survives exec: this sleep ignores SIGTERM.
                      GiveUpCase{"IgnoresSigterm", {"/bin/sh", {"-c", "trap '' TERM; exec /bin/sleep 30"}, {}},
                                 SIGKILL, 5300ms, 12s},
                      GiveUpCase{"ItsChildHoldsThePipes",
                                 {"/bin/sh", {"-c", "/bin/sleep 30 & exec /bin/sleep 31"}, {}}, SIGTERM, 300ms, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::base
