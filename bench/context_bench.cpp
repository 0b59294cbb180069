// What an agent's context costs: the fill of the rooms' recent messages from the end of a chat
// log at start, then, turn after turn, the record of a message and the gathering of the context
// before it, as dispatch does; with the memory the recent messages hold. Run against logs of
// different lengths to see that neither grows with the log.
//   palaverly_context_bench --log FILE [--turns N] [--rooms R]
// prints one JSON line: fill_ms, turn_p50_us, turn_p99_us, context_messages, bytes_held, rooms,
// max_rss_kib.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agents/recent_messages.hpp"
#include "chat/chat_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace palaverly;

std::string argument(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name)) return argv[i + 1];
  }
  return fallback;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

long maxRssKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argument(argc, argv, "log", "chat.log");
  const long turns = std::atol(argument(argc, argv, "turns", "20000").c_str());
  const long rooms = std::atol(argument(argc, argv, "rooms", "1").c_str());
  auto log = chat::ChatLogFile::open(path);
  if (!log) {
    std::cerr << log.error().message << "\n";
    return 1;
  }
  const agents::AgentRegistry registry("here", "there");
  const agents::ContextBounds bounds{agents::kDefaultContextMessages, agents::kDefaultContextBytes};
  agents::RecentMessages recent(registry, bounds);

  const auto fillStart = Clock::now();
  const std::size_t filled = recent.fillFromLog(*log, log->end());
  const double fillMs = std::chrono::duration<double, std::milli>(Clock::now() - fillStart).count();

  // Each turn: a person's message in one of the rooms, and one agent's context before it.
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(turns));
  std::size_t contextMessages = 0;
  chat::Message message;
  message.timestamp = "2025-01-31 09:05:07";
  message.user = "alice";
  for (long i = 0; i < turns; ++i) {
    message.room = rooms <= 1 ? std::string("group") : "dm:alice" + std::to_string(i % rooms) + "-zarel";
    message.text = "a message of an ordinary length, turn " + std::to_string(i);
    const auto start = Clock::now();
    const auto posted = recent.record(message);
    const auto context = recent.contextFor(message.room, posted, "Zarel", bounds);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    contextMessages = context.size();
  }
  std::cout << "{\"log_bytes\":" << log->end() << ",\"filled\":" << filled << ",\"fill_ms\":" << fillMs
            << ",\"turn_p50_us\":" << percentile(micros, 0.5) << ",\"turn_p99_us\":" << percentile(micros, 0.99)
            << ",\"context_messages\":" << contextMessages << ",\"bytes_held\":" << recent.bytesHeld()
            << ",\"rooms\":" << rooms << ",\"max_rss_kib\":" << maxRssKib() << "}\n";
  return 0;
}
