// Micro-benchmarks of the hot paths: a message's JSON form (once per broadcast), a log line read
// back (100 per join), the agents' name search (once per group message), and the framing of a
// broadcast (once per broadcast, shared by every page).
#include <benchmark/benchmark.h>

#include <string>

#include "agents/dispatch.hpp"
#include "agents/registry.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"
#include "base/websocket_frame.hpp"

namespace palaverly::bench {
namespace {

chat::Message typicalMessage() {
  chat::Message message;
  message.timestamp = "2025-01-31 09:05:07";
  message.user = "alice";
  message.text = "Did anyone look at the build from this morning? It failed on the second machine.";
  message.room = "group";
  return message;
}

void encodeMessagePlain(benchmark::State& state) {
  const auto message = typicalMessage();
  for (auto _ : state) benchmark::DoNotOptimize(chat::encodeMessage(message));
}
BENCHMARK(encodeMessagePlain);

void encodeMessageEscaped(benchmark::State& state) {
  auto message = typicalMessage();
  message.text = "<b>\"quoted\" & escaped</b>\n\ttab \xC3\xA9t\xC3\xA9 \xE2\x80\xA8 line separator";
  for (auto _ : state) benchmark::DoNotOptimize(chat::encodeMessage(message));
}
BENCHMARK(encodeMessageEscaped);

void parseLogLine(benchmark::State& state) {
  const std::string line = "[2025-01-31 09:05:07] [alice] Did anyone look at the build from this morning?";
  for (auto _ : state) benchmark::DoNotOptimize(chat::parseLogLine(line));
}
BENCHMARK(parseLogLine);

void groupTargets(benchmark::State& state) {
  const agents::AgentRegistry registry("host1", "host2");
  const std::string text = state.range(0) ? "Zarel, could you look at the build from this morning?"
                                          : "Did anyone look at the build from this morning? It failed again.";
  for (auto _ : state) benchmark::DoNotOptimize(agents::groupTargets(registry, text));
}
BENCHMARK(groupTargets)->Arg(0)->Arg(1);

void frameBroadcast(benchmark::State& state) {
  const std::string payload = chat::encodeMessage(typicalMessage());
  for (auto _ : state) {
    std::string frame;
    base::appendTextFrame(frame, payload);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(frameBroadcast);

}  // namespace
}  // namespace palaverly::bench

BENCHMARK_MAIN();
