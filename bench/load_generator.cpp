// The load generator of the benchmarks: thousands of WebSocket pages on event loops, one
// single-threaded io_context per core of this process's CPU set, against palaverly or the
// reference peer.
//
//   palaverly_loadgen fanout --port P --pages C --senders S --seconds T [--window W | --rate R]
//                            [--server-pid PID]   (adds the server's CPU per delivery)
//                            [--room R] [--via ws|send] [--names a,b] [--idle N]
//   palaverly_loadgen join   --port P --joins J [--history 100 | --newest TEXT] [--seconds T]
//   palaverly_loadgen idle   --port P --pages N --server-pid PID
//   palaverly_loadgen agents --port P --server-pid PID --gateway-port G --turns N
//   palaverly_loadgen make-log --lines N --out FILE [--multiline K]   (one message in K of 2 to 6 lines)
//   palaverly_loadgen make-chat-log --lines N --out FILE
//   palaverly_loadgen search --port P --q TEXT [--limit 50]
//
// Every mode prints one JSON object on standard output and a readable summary on standard
// error. A fan-out run fails (exit 1) unless every page got every message exactly once in one
// common order.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "histogram.hpp"

namespace palaverly::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBenchRoom = "dm:bench-load";
// Pages connecting at once; more would only overflow the server's accept backlog.
constexpr int kConnectLanes = 128;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Command line

class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string name = argv[i];
      if (name.starts_with("--")) name = name.substr(2);
      values_[name] = argv[i + 1];
    }
  }
  std::string text(const std::string& name, std::string fallback = {}) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  double number(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    return std::stod(it->second);
  }
  long integer(const std::string& name, long fallback) const { return static_cast<long>(number(name, fallback)); }
  bool has(const std::string& name) const { return values_.contains(name); }

 private:
  std::map<std::string, std::string> values_;
};

// ---------------------------------------------------------------------------------------------
// Process figures: our own CPU use, and the server's memory and threads from /proc.

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

unsigned cpuSetSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

struct ProcessSample {
  long rssKiB = 0;
  long threads = 0;
};

// Another process's CPU time (user and system, all its threads) from /proc/PID/stat; -1 if gone.
double processCpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return -1;
  // The command name may hold spaces and parentheses: the fields are counted after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same from the scheduler's nanoseconds on a CPU of each thread (/proc/PID/task/*/schedstat):
// a light load's few milliseconds are far below the 10 ms ticks of /proc/PID/stat.
double processRunSeconds(long pid) {
  if (pid <= 0) return -1;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) {
      total += ns / 1e9;
      any = true;
    }
  }
  return any && !error ? total : processCpuSeconds(pid);
}

std::optional<ProcessSample> sampleProcess(long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessSample sample;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) sample.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) sample.threads = std::stol(line.substr(8));
  }
  return sample;
}

// ---------------------------------------------------------------------------------------------
// Figures gathered by whichever pool thread handles a page, merged at the end.

struct ThreadFigures {
  Histogram latency;
  std::uint64_t deliveries = 0;
};

class Figures {
 public:
  ThreadFigures& local() {
    thread_local ThreadFigures* mine = nullptr;
    thread_local const Figures* owner = nullptr;
    if (owner != this) {
      std::lock_guard lock(mu_);
      all_.push_back(std::make_unique<ThreadFigures>());
      mine = all_.back().get();
      owner = this;
    }
    return *mine;
  }
  ThreadFigures merged() {
    std::lock_guard lock(mu_);
    ThreadFigures sum;
    for (const auto& figures : all_) {
      sum.latency.merge(figures->latency);
      sum.deliveries += figures->deliveries;
    }
    return sum;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ThreadFigures>> all_;
};

// ---------------------------------------------------------------------------------------------
// A page: one WebSocket client on a strand of its own.

// What a bench message carries in its text: "b<run>:<sender>:<sequence>:<send time in ns>"; the
// run tag keeps the messages of earlier runs, replayed as history, out of the count.
struct BenchText {
  std::uint32_t run;
  unsigned sender;
  std::uint32_t sequence;
  std::int64_t sentNs;
};

std::uint32_t runTag() {
  static const std::uint32_t tag = static_cast<std::uint32_t>(nowNs() ^ (static_cast<std::int64_t>(::getpid()) << 20));
  return tag;
}

std::string benchFrame(unsigned sender, std::uint32_t sequence, std::int64_t sentNs, std::string_view room) {
  std::string frame = R"({"text":"b)";
  frame += std::to_string(runTag());
  frame += ':';
  frame += std::to_string(sender);
  frame += ':';
  frame += std::to_string(sequence);
  frame += ':';
  frame += std::to_string(sentNs);
  frame += R"(","room":")";
  frame += room;
  frame += "\"}";
  return frame;
}

template <class T>
bool readNumber(std::string_view& text, T& value, char end) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr == text.data() + text.size() || *ptr != end) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
  return true;
}

std::optional<BenchText> parseBenchText(std::string_view frame) {
  constexpr std::string_view kKey = R"("text":"b)";
  auto at = frame.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = frame.substr(at + kKey.size());
  BenchText text{};
  if (!readNumber(rest, text.run, ':') || text.run != runTag() || !readNumber(rest, text.sender, ':') || !readNumber(rest, text.sequence, ':') ||
      !readNumber(rest, text.sentNs, '"')) {
    return std::nullopt;
  }
  return text;
}

struct RunClock {
  std::atomic<std::int64_t> windowStart{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> windowEnd{std::numeric_limits<std::int64_t>::max()};
  bool inWindow(std::int64_t t) const { return t >= windowStart.load(std::memory_order_relaxed) && t < windowEnd.load(std::memory_order_relaxed); }
};

// A sender's keep-alive connection to POST /api/send, on its page's strand: a window of W is W
// of them, each a sender of its own with one message in flight, so each one's order holds.
struct Poster {
  explicit Poster(const asio::any_io_executor& strand, unsigned id) : socket(strand), wake(strand), id(id) {}
  tcp::socket socket;
  asio::steady_timer wake;
  unsigned id;
  bool inFlight = false;
  std::atomic<std::uint32_t> sent{0};
};

struct Page {
  Page(asio::io_context& ioc, unsigned senders)
      : socket(asio::make_strand(ioc)), wake(socket.get_executor()), nextSequence(senders, 0) {}

  std::string target;       // its own /ws target, when not the run's
  bool idle = false;        // a page of another name: it must get none of the run's messages
  tcp::socket socket;
  std::string pending;      // the start of a frame not yet whole
  std::string fragments;    // a fragmented message so far
  asio::steady_timer wake;  // a sender waiting for room in its window

  // What arrived.
  std::uint64_t otherFrames = 0;    // history and anything that is not a bench message
  std::atomic<std::uint64_t> benchFrames{0};  // also watched by the main thread
  std::uint64_t orderHash = 0;      // over (sender, sequence) in arrival order
  std::uint64_t sequenceFaults = 0; // a message lost, repeated or overtaken within one sender
  std::vector<std::uint32_t> nextSequence;
  std::int64_t connectedNs = 0;     // when the TCP connection was made
  std::int64_t historyDoneNs = 0;   // when the awaited history had arrived
  std::uint64_t historyWanted = 0;
  std::string historyLast;          // or the history ends with the frame that holds this
  std::uint64_t historyBytes = 0;   // the payload bytes of the frames up to its end
  std::uint64_t historyFrames = 0;  // and their count
  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};  // the reader has let go of the page

  // Sending, for the pages that are senders.
  int senderId = -1;
  bool closedLoop = false;  // a returning message of its own frees room in the window
  int inFlight = 0;
  std::atomic<std::uint32_t> sent{0};
  std::vector<std::unique_ptr<Poster>> posters;  // with --via send: they send, not the page
};

struct Shared {
  asio::io_context* ioc = nullptr;
  tcp::endpoint server;
  Figures figures;
  RunClock clock;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> ended{0};
  std::atomic<int> readers{0};
  std::atomic<bool> sending{false};
  std::atomic<int> historyDone{0};
  std::string failure;
  std::mutex failureMu;
};

void noteFailure(Shared& shared, const std::string& text) {
  std::lock_guard lock(shared.failureMu);
  if (shared.failure.empty()) shared.failure = text;
}

// A masked text frame, as a client must send it.
std::string clientFrame(std::string_view payload) {
  static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x81);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

// Beast does the opening handshake; the frames that follow are read here, because Beast's
// per-message read costs about 3 us of this process's CPU per delivery (345,000 deliveries a
// second on one core), which would make the generator the bottleneck.
asio::awaitable<bool> connectPage(Shared& shared, Page& page, std::string target) {
  auto [connectError] = co_await page.socket.async_connect(shared.server, kAwait);
  if (connectError) {
    noteFailure(shared, "connect: " + connectError.message());
    co_return false;
  }
  page.connectedNs = nowNs();
  page.socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, shared.server.address().to_string() + ":" + std::to_string(shared.server.port()));
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  auto [writeError, written] = co_await http::async_write(page.socket, request, kAwait);
  if (writeError) {
    noteFailure(shared, "handshake: " + writeError.message());
    co_return false;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body; what follows it is frames
  auto [readError, read] = co_await http::async_read_header(page.socket, buffer, parser, kAwait);
  if (readError || parser.get().result() != http::status::switching_protocols) {
    noteFailure(shared, "handshake: " + (readError ? readError.message() : std::to_string(parser.get().result_int())));
    co_return false;
  }
  auto rest = buffer.data();
  page.pending.assign(static_cast<const char*>(rest.data()), rest.size());
  page.socket.non_blocking(true);
  page.connected = true;
  co_return true;
}

void onFrame(Shared& shared, Page& page, std::string_view frame) {
  const std::int64_t now = nowNs();
  auto text = parseBenchText(frame);
  if (!text || text->sender >= page.nextSequence.size()) {
    ++page.otherFrames;
    if (page.historyDoneNs == 0) page.historyBytes += frame.size();
    const bool last = page.historyLast.empty() ? page.historyWanted > 0 && page.otherFrames == page.historyWanted
                                               : page.historyDoneNs == 0 && frame.find(page.historyLast) != std::string_view::npos;
    if (last) {
      page.historyFrames = page.otherFrames;
      page.historyDoneNs = now;
      shared.historyDone.fetch_add(1);  // publishes historyDoneNs to the main thread
    }
    return;
  }
  page.benchFrames.store(page.benchFrames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (page.idle) return;
  auto& expected = page.nextSequence[text->sender];
  if (text->sequence != expected) ++page.sequenceFaults;
  expected = text->sequence + 1;
  page.orderHash = page.orderHash * 0x100000001b3ull + ((std::uint64_t{text->sender} << 32) | text->sequence) + 1;

  auto& figures = shared.figures.local();
  if (shared.clock.inWindow(now)) ++figures.deliveries;
  if (shared.clock.inWindow(text->sentNs)) figures.latency.record(static_cast<std::uint64_t>(now - text->sentNs));
  if (page.closedLoop && static_cast<int>(text->sender) == page.senderId) {
    --page.inFlight;
    page.wake.cancel();
  }
  if (page.closedLoop) {
    for (auto& poster : page.posters) {
      if (poster->id != text->sender) continue;
      poster->inFlight = false;
      poster->wake.cancel();
    }
  }
}

enum class Parsed { more, closed };

// Takes every whole frame at the start of `data`; `used` is set to the bytes they took.
Parsed parseFrames(Shared& shared, Page& page, std::string_view data, std::size_t& used) {
  used = 0;
  for (;;) {
    std::string_view rest = data.substr(used);
    if (rest.size() < 2) return Parsed::more;
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
      if (rest.size() < 4) return Parsed::more;
      length = (std::uint64_t{static_cast<unsigned char>(rest[2])} << 8) | static_cast<unsigned char>(rest[3]);
      header = 4;
    } else if (length == 127) {
      if (rest.size() < 10) return Parsed::more;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(rest[i]);
      header = 10;
    }
    if (b1 & 0x80) header += 4;  // a server never masks, but a mask would be skipped
    if (rest.size() < header || rest.size() - header < length) return Parsed::more;
    std::string_view payload = rest.substr(header, static_cast<std::size_t>(length));
    used += header + static_cast<std::size_t>(length);
    const unsigned opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    if (opcode == 0x8) return Parsed::closed;
    if (opcode >= 0x8) continue;  // ping and pong: the servers here send neither unasked
    if (opcode == 0 || !fin) {
      page.fragments.append(payload);
      if (!fin) continue;
      onFrame(shared, page, page.fragments);
      page.fragments.clear();
      continue;
    }
    onFrame(shared, page, payload);
  }
}

// The reading thread's buffer, looked up after each resumption: a coroutine may move threads.
std::vector<char>& scratchBuffer() {
  thread_local std::vector<char> scratch(256 * 1024);
  return scratch;
}

// Reads with a buffer of the thread's, so that a quiet page holds none.
asio::awaitable<void> readPage(Shared& shared, Page& page) {
  bool open = true;
  if (!page.pending.empty()) {
    std::size_t used = 0;
    std::string carried = std::move(page.pending);
    page.pending.clear();
    open = parseFrames(shared, page, carried, used) == Parsed::more;
    page.pending.assign(carried, used);
  }
  while (open) {
    auto [waitError] = co_await page.socket.async_wait(tcp::socket::wait_read, kAwait);
    if (waitError) break;
    // Whatever waits in the socket, up to the scratch buffer's size, behind what was pending.
    std::vector<char>& scratch = scratchBuffer();
    std::size_t carried = page.pending.size();
    if (carried > scratch.size() / 2) scratch.resize(carried * 2);
    std::copy(page.pending.begin(), page.pending.end(), scratch.begin());
    boost::system::error_code ec;
    std::size_t got = page.socket.read_some(asio::buffer(scratch.data() + carried, scratch.size() - carried), ec);
    if (ec == asio::error::would_block) continue;
    if (ec) break;
    std::size_t used = 0;
    open = parseFrames(shared, page, std::string_view(scratch.data(), carried + got), used) == Parsed::more;
    page.pending.assign(scratch.data() + used, carried + got - used);
  }
  page.wake.cancel();
  shared.ended.fetch_add(1);
  shared.readers.fetch_sub(1);
  page.ended.store(true);  // last: the page may be destroyed from here on
}

asio::awaitable<bool> sendText(Page& page, std::string_view payload) {
  std::string frame = clientFrame(payload);
  auto [ec, n] = co_await asio::async_write(page.socket, asio::buffer(frame), kAwait);
  co_return !ec;
}

// Connects pages[first], pages[first + step], ... one after another and starts each one's reader.
asio::awaitable<void> connectLane(Shared& shared, std::vector<std::unique_ptr<Page>>& pages, std::size_t first,
                                  std::size_t step, std::string target) {
  for (std::size_t i = first; i < pages.size(); i += step) {
    Page& page = *pages[i];
    bool ok = co_await connectPage(shared, page, page.target.empty() ? target : page.target);
    if (!ok) {
      shared.failed.fetch_add(1);
      continue;
    }
    shared.readers.fetch_add(1);
    shared.connected.fetch_add(1);
    asio::co_spawn(page.socket.get_executor(), readPage(shared, page), asio::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// The pool and its shutdown.

// One io_context per thread: pages spread over them, each loop with no lock shared with the
// others, so that the generator's own scheduling does not become the latency it measures.
class Pool {
 public:
  explicit Pool(unsigned threads) : count_(std::max(1u, threads)) {
    for (unsigned i = 0; i < count_; ++i) {
      auto& ioc = *iocs_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ioc.get_executor());
    }
    for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this, i] { iocs_[i]->run(); });
  }
  ~Pool() { stop(); }
  asio::io_context& ioc(std::size_t i = 0) { return *iocs_[i % count_]; }
  unsigned threads() const { return count_; }

  // Lets the threads go once all work is done, or at the deadline whatever is left.
  void stop(std::chrono::milliseconds deadline = 5s) {
    if (threads_.empty()) return;
    for (auto& guard : guards_) guard.reset();
    auto until = Clock::now() + deadline;
    auto allStopped = [&] {
      return std::ranges::all_of(iocs_, [](const auto& ioc) { return ioc->stopped(); });
    };
    while (!allStopped() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  unsigned count_;
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Waits until `done` holds or the deadline passes; true when it held.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::unique_ptr<Page>> makePages(Pool& pool, std::size_t count, unsigned senders) {
  std::vector<std::unique_ptr<Page>> pages;
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pages.push_back(std::make_unique<Page>(pool.ioc(i), senders));
  return pages;
}

void connectAll(Shared& shared, std::vector<std::unique_ptr<Page>>& pages, const std::string& target) {
  const std::size_t lanes = std::min<std::size_t>(kConnectLanes, pages.size());
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    asio::co_spawn(asio::make_strand(pages[lane]->socket.get_executor()), connectLane(shared, pages, lane, lanes, target),
                   asio::detached);
  }
}

// Closes every page's socket on its strand; readers then end.
void closeAll(std::vector<std::unique_ptr<Page>>& pages) {
  for (auto& page : pages) {
    asio::post(page->socket.get_executor(), [&page = *page] {
      beast::error_code ignored;
      page.socket.shutdown(tcp::socket::shutdown_both, ignored);
      page.socket.close(ignored);
      page.wake.cancel();
    });
  }
}

tcp::endpoint serverEndpoint(const Options& options) {
  return {asio::ip::make_address(options.text("host", "127.0.0.1")),
          static_cast<unsigned short>(options.integer("port", 7777))};
}

std::string ms(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
  return text;
}

// A flat JSON object built member by member.
class Report {
 public:
  Report& add(std::string_view name, std::string_view raw) {
    out_ += out_.empty() ? "{" : ",";
    out_ += '"';
    out_ += name;
    out_ += "\":";
    out_ += raw;
    return *this;
  }
  Report& text(std::string_view name, std::string_view value) {
    std::string quoted = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c < 0x20 ? ' ' : c;
    }
    quoted += '"';
    return add(name, quoted);
  }
  template <class T>
  Report& number(std::string_view name, T value) {
    std::ostringstream text;
    text << value;
    return add(name, text.str());
  }
  void print() const { std::cout << out_ << "}" << std::endl; }

 private:
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// fanout: C pages, S of them senders, closed loop (a window per sender) or a fixed rate.

asio::awaitable<void> sendClosedLoop(Shared& shared, Page& page, int window, std::string room) {
  for (;;) {
    if (!shared.sending.load() || page.ended) break;
    if (page.inFlight >= window) {
      page.wake.expires_at(Clock::time_point::max());
      [[maybe_unused]] auto [ignored] = co_await page.wake.async_wait(kAwait);
      continue;
    }
    ++page.inFlight;
    std::string frame = benchFrame(static_cast<unsigned>(page.senderId), page.sent.load(), nowNs(), room);
    bool written = co_await sendText(page, frame);
    if (!written) break;
    page.sent.fetch_add(1);
  }
}

asio::awaitable<void> sendAtRate(Shared& shared, Page& page, double perSecond, std::string room) {
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perSecond));
  // Senders start spread over one interval, so that the room's rate is even.
  auto next = Clock::now() + interval * page.senderId / std::max(1, static_cast<int>(page.nextSequence.size()));
  for (;;) {
    if (!shared.sending.load() || page.ended) break;
    page.wake.expires_at(next);
    [[maybe_unused]] auto [ignored] = co_await page.wake.async_wait(kAwait);
    // The scheduled time is carried, so that a late send counts against the latency.
    std::int64_t scheduled = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    std::string frame = benchFrame(static_cast<unsigned>(page.senderId), page.sent.load(), scheduled, room);
    bool written = co_await sendText(page, frame);
    if (!written) break;
    page.sent.fetch_add(1);
    next += interval;
  }
}

// The send API's request for a bench message; without "to" it reaches no agent, in any room.
std::string sendRequest(const tcp::endpoint& server, std::string_view from, std::string_view room, unsigned sender,
                        std::uint32_t sequence, std::int64_t sentNs) {
  std::string text = benchFrame(sender, sequence, sentNs, room);
  std::string body = R"({"from":")";
  body += from;
  body += "\",";
  body += text.substr(1);  // the frame's own "text" and "room"
  std::string request = "POST /api/send HTTP/1.1\r\nHost: " + server.address().to_string() + ":" +
                        std::to_string(server.port()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  return request + body;
}

// Posts one message and reads the answer; false unless it was a 200.
asio::awaitable<bool> postOnce(Poster& poster, std::string request, beast::flat_buffer& buffer) {
  auto [writeError, written] = co_await asio::async_write(poster.socket, asio::buffer(request), kAwait);
  if (writeError) co_return false;
  http::response<http::string_body> response;
  auto [readError, read] = co_await http::async_read(poster.socket, buffer, response, kAwait);
  co_return !readError && response.result() == http::status::ok;
}

// A poster's loop: closed (its one message back on its page before the next) or at a rate.
asio::awaitable<void> sendThroughApi(Shared& shared, Page& page, Poster& poster, std::string from, std::string room,
                                     double perSecond, unsigned posters) {
  beast::flat_buffer buffer;
  const auto interval = std::chrono::nanoseconds(perSecond > 0 ? static_cast<std::int64_t>(1e9 / perSecond) : 0);
  auto next = Clock::now() + interval * poster.id / std::max(1u, posters);
  for (;;) {
    if (!shared.sending.load() || page.ended) break;
    std::int64_t sentNs = nowNs();
    if (perSecond > 0) {
      poster.wake.expires_at(next);
      [[maybe_unused]] auto [ignored] = co_await poster.wake.async_wait(kAwait);
      sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
      next += interval;
    }
    poster.inFlight = perSecond <= 0;
    if (!co_await postOnce(poster, sendRequest(shared.server, from, room, poster.id, poster.sent.load(), sentNs), buffer)) {
      noteFailure(shared, "send: no 200 from /api/send");
      break;
    }
    poster.sent.fetch_add(1);
    while (poster.inFlight && shared.sending.load() && !page.ended) {
      poster.wake.expires_at(Clock::time_point::max());
      [[maybe_unused]] auto [ignored] = co_await poster.wake.async_wait(kAwait);
    }
  }
}

asio::awaitable<void> connectPosters(Shared& shared, Page& page, std::atomic<int>& ready) {
  for (auto& poster : page.posters) {
    auto [error] = co_await poster->socket.async_connect(shared.server, kAwait);
    if (error) {
      noteFailure(shared, "poster connect: " + error.message());
      shared.failed.fetch_add(1);
      continue;
    }
    poster->socket.set_option(tcp::no_delay(true));
    ready.fetch_add(1);
  }
}

std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  if (names.empty()) names.emplace_back("bench");
  return names;
}

int runFanout(const Options& options) {
  const auto pageCount = static_cast<std::size_t>(options.integer("pages", 1000));
  const auto senders = static_cast<unsigned>(std::min<long>(options.integer("senders", 10), static_cast<long>(pageCount)));
  const double seconds = options.number("seconds", 5);
  const double warmup = options.number("warmup", 1);
  const int window = static_cast<int>(options.integer("window", 1));
  const double rate = options.number("rate", 0);  // messages per second in the room; 0: closed loop
  const std::string room = options.text("room", std::string(kBenchRoom));
  const long serverPid = options.integer("server-pid", 0);  // to report the server's CPU per delivery
  // The send API's messages reach no agent, so a room every page gets ("group") costs no turn.
  const bool viaSend = options.text("via", "ws") == "send";
  // The counted pages' names, in turn (the senders' too); the default is one of the load room's people.
  const std::vector<std::string> names = splitNames(options.text("names", "bench"));
  // Pages of other names that are in the room and must get none of a direct room's messages.
  const auto idleCount = static_cast<std::size_t>(options.integer("idle", 0));
  const unsigned postersEach = viaSend && rate <= 0 ? static_cast<unsigned>(std::max(1, window)) : 1;
  const unsigned logicalSenders = viaSend ? senders * postersEach : senders;

  Pool pool(static_cast<unsigned>(options.integer("threads", cpuSetSize())));
  Shared shared;
  shared.ioc = &pool.ioc();
  shared.server = serverEndpoint(options);
  auto pages = makePages(pool, pageCount, logicalSenders);
  for (std::size_t i = 0; i < pageCount; ++i) pages[i]->target = "/ws?user=" + names[i % names.size()];
  for (unsigned s = 0; s < senders; ++s) {
    Page& sender = *pages[s * (pageCount / senders)];
    sender.senderId = static_cast<int>(s);
    if (!viaSend) continue;
    for (unsigned k = 0; k < postersEach; ++k) {
      sender.posters.push_back(std::make_unique<Poster>(sender.socket.get_executor(), s * postersEach + k));
    }
  }
  auto idlePages = makePages(pool, idleCount, logicalSenders);
  for (std::size_t i = 0; i < idleCount; ++i) {
    idlePages[i]->target = "/ws?user=idle" + std::to_string(i + 1);
    idlePages[i]->idle = true;
  }

  const auto connectStart = Clock::now();
  if (idleCount > 0) {
    connectAll(shared, idlePages, "/ws?user=idle");
    waitFor([&] { return shared.connected + shared.failed >= static_cast<int>(idleCount); }, 120s);
  }
  connectAll(shared, pages, "/ws?user=bench");
  std::atomic<int> postersReady{0};
  for (auto& page : pages) {
    if (!page->posters.empty()) asio::co_spawn(page->socket.get_executor(), connectPosters(shared, *page, postersReady), asio::detached);
  }
  const int everyone = static_cast<int>(pageCount + idleCount);
  const int posterCount = static_cast<int>(viaSend ? senders * postersEach : 0);
  waitFor([&] { return (shared.connected + shared.failed >= everyone && postersReady.load() >= posterCount) || shared.failed > 0; }, 120s);
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  if (shared.failed > 0 || shared.connected < everyone || postersReady.load() < posterCount) {
    std::cerr << "fanout: " << shared.connected << " of " << everyone << " pages connected: " << shared.failure << "\n";
    Report().text("mode", "fanout").number("pages", pageCount).number("connected", shared.connected.load())
        .text("error", shared.failure).print();
    closeAll(pages);
    closeAll(idlePages);
    pool.stop();
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // the history frames, if any, are read by now

  const std::int64_t start = nowNs();
  shared.clock.windowStart = start + static_cast<std::int64_t>(warmup * 1e9);
  shared.clock.windowEnd = start + static_cast<std::int64_t>((warmup + seconds) * 1e9);
  shared.sending = true;
  for (auto& page : pages) {
    if (page->senderId < 0) continue;
    Page& sender = *page;
    sender.closedLoop = rate <= 0;
    if (viaSend) {
      for (auto& poster : sender.posters) {
        asio::co_spawn(sender.socket.get_executor(),
                       sendThroughApi(shared, sender, *poster, names[0], room, rate / senders, logicalSenders), asio::detached);
      }
    } else if (rate > 0) {
      asio::co_spawn(sender.socket.get_executor(), sendAtRate(shared, sender, rate / senders, room), asio::detached);
    } else {
      asio::co_spawn(sender.socket.get_executor(), sendClosedLoop(shared, sender, window, room), asio::detached);
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double cpuStart = cpuSeconds();
  const double serverCpuStart = processRunSeconds(serverPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpuUsed = cpuSeconds() - cpuStart;
  const double serverCpuEnd = processRunSeconds(serverPid);
  shared.sending = false;
  for (auto& page : pages) {
    if (page->senderId < 0) continue;
    asio::post(page->socket.get_executor(), [&page = *page] {
      page.wake.cancel();
      for (auto& poster : page.posters) poster->wake.cancel();
    });
  }

  // Let every page take in what was sent, then compare.
  std::this_thread::sleep_for(50ms);
  std::uint64_t totalSent = 0;
  auto sentSoFar = [&] {
    std::uint64_t sum = 0;
    for (auto& page : pages) {
      if (page->senderId >= 0) sum += page->sent;
      for (auto& poster : page->posters) sum += poster->sent;
    }
    return sum;
  };
  auto allReceived = [&] {
    totalSent = sentSoFar();
    for (auto& page : pages) {
      if (!page->ended && page->benchFrames < totalSent) return false;
    }
    return true;
  };
  // Reads of the counters race with the pool threads here only as a benign wait; the
  // verdict below is taken after the pool has stopped.
  waitFor(allReceived, 30s);
  std::this_thread::sleep_for(idleCount > 0 ? 200ms : 0ms);  // a frame an idle page should not get has time to come
  closeAll(pages);
  closeAll(idlePages);
  pool.stop();
  totalSent = sentSoFar();
  std::uint64_t idleReached = 0, idleFrames = 0;
  for (auto& page : idlePages) {
    idleReached += page->benchFrames > 0 ? 1 : 0;
    idleFrames += page->benchFrames;
  }

  std::uint64_t lost = 0, faults = 0, orderMismatches = 0, dropped = 0;
  std::optional<std::uint64_t> commonHash;
  for (auto& page : pages) {
    if (page->benchFrames < totalSent) lost += totalSent - page->benchFrames;
    faults += page->sequenceFaults + (page->benchFrames > totalSent ? page->benchFrames - totalSent : 0);
    if (page->benchFrames != totalSent) {
      ++dropped;
      continue;
    }
    if (!commonHash) commonHash = page->orderHash;
    if (page->orderHash != *commonHash) ++orderMismatches;
  }
  const bool correct = lost == 0 && faults == 0 && orderMismatches == 0 && totalSent > 0 && idleReached == 0;

  auto figures = shared.figures.merged();
  const double deliveriesPerSecond = static_cast<double>(figures.deliveries) / seconds;
  Report report;
  if (serverCpuStart >= 0 && serverCpuEnd >= serverCpuStart) {
    const double serverCpu = serverCpuEnd - serverCpuStart;
    report.number("server_cpu_cores", serverCpu / seconds);
    if (figures.deliveries > 0) {
      report.number("server_us_per_delivery", serverCpu * 1e6 / static_cast<double>(figures.deliveries));
      // What one message costs whatever the pages it reaches: the figure of a direct room's.
      report.number("server_us_per_message",
                    serverCpu * 1e6 * static_cast<double>(pageCount) / static_cast<double>(figures.deliveries));
    }
  }
  report
      .text("mode", "fanout")
      .number("pages", pageCount)
      .number("senders", senders)
      .text("load", rate > 0 ? "rate" : "closed")
      .number("rate", rate)
      .number("window", window)
      .number("seconds", seconds)
      .number("connect_seconds", connectSeconds)
      .number("messages", totalSent)
      .number("deliveries_per_second", static_cast<std::uint64_t>(deliveriesPerSecond))
      .number("messages_per_second", static_cast<std::uint64_t>(deliveriesPerSecond / static_cast<double>(pageCount)))
      .add("p50_ms", ms(figures.latency.percentile(0.50)))
      .add("p99_ms", ms(figures.latency.percentile(0.99)))
      .add("p999_ms", ms(figures.latency.percentile(0.999)))
      .number("lost", lost)
      .number("sequence_faults", faults)
      .number("order_mismatches", orderMismatches)
      .number("incomplete_pages", dropped)
      .text("room", room)
      .text("via", viaSend ? "send" : "ws")
      .number("idle_pages", idleCount)
      .number("idle_pages_reached", idleReached)
      .number("idle_frames", idleFrames)
      .add("correct", correct ? "true" : "false")
      .number("generator_threads", pool.threads())
      .number("generator_cpu_cores", cpuUsed / seconds)
      .print();
  std::cerr << "fanout " << pageCount << " pages, " << senders << " senders, "
            << (rate > 0 ? "rate " + std::to_string(static_cast<long>(rate)) + "/s" : "window " + std::to_string(window))
            << ": " << static_cast<std::uint64_t>(deliveriesPerSecond) << " deliveries/s, p50 "
            << ms(figures.latency.percentile(0.5)) << " ms, p99 " << ms(figures.latency.percentile(0.99))
            << " ms, p99.9 " << ms(figures.latency.percentile(0.999)) << " ms; " << totalSent << " messages, lost "
            << lost << ", faults " << faults << ", order mismatches " << orderMismatches << ", idle pages reached "
            << idleReached << " of " << idleCount << "; generator "
            << cpuUsed / seconds << " of " << pool.threads() << " cores\n";
  return correct ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// join: one page after another, each timed from its connect to its last history frame: the
// history-th frame, or with --newest the frame of the log's newest message (whose text starts
// with that), when how many frames a history holds depends on how the server reads the log.

int runJoins(const Options& options) {
  const long joins = options.integer("joins", 200);
  const auto history = static_cast<std::uint64_t>(options.integer("history", 100));
  const std::string newest = options.has("newest") ? "\"text\":\"" + options.text("newest") : std::string();
  const double budget = options.number("seconds", 60);

  Pool pool(1);
  Shared shared;
  shared.ioc = &pool.ioc();
  shared.server = serverEndpoint(options);
  Histogram times;
  Histogram afterConnect;  // the same without the client's connect, which the server does not control
  long done = 0, failed = 0;
  std::uint64_t worst = 0, historyFrames = 0, historyBytes = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(budget);
  // The first joins of a fresh server also pay for what is made once per thread (allocator
  // caches, pages of code and of the log faulted in); they are made but not counted.
  const long warmup = options.integer("warmup", 10);
  for (long j = -warmup; j < joins && Clock::now() < until; ++j) {
    auto page = std::make_unique<Page>(pool.ioc(), 0);
    page->historyWanted = history;
    page->historyLast = newest;
    const std::int64_t start = nowNs();
    std::vector<std::unique_ptr<Page>> one;
    one.push_back(std::move(page));
    shared.historyDone = 0;
    connectAll(shared, one, "/ws?user=bench");  // one of the load room's people: its history holds that room
    bool complete = waitFor([&] { return shared.historyDone.load() > 0 || shared.failed.load() > 0; }, 30s);
    if (complete && shared.historyDone.load() > 0 && j < 0) {
      // warming up
    } else if (complete && shared.historyDone.load() > 0) {
      auto elapsed = static_cast<std::uint64_t>(one[0]->historyDoneNs - start);
      times.record(elapsed);
      afterConnect.record(static_cast<std::uint64_t>(one[0]->historyDoneNs - one[0]->connectedNs));
      worst = std::max(worst, elapsed);
      historyFrames = one[0]->historyFrames;
      historyBytes = one[0]->historyBytes;
      ++done;
    } else {
      ++failed;
      shared.failed = 0;
    }
    closeAll(one);
    waitFor([&] { return one[0]->ended || !one[0]->connected; }, 5s);
    // The page's strand may still hold its last handlers; give them back before it goes.
    std::this_thread::sleep_for(1ms);
  }
  pool.stop();
  Report()
      .text("mode", "join")
      .number("joins", done)
      .number("failed", failed)
      .number("history", history)
      .number("history_frames", historyFrames)
      .number("history_bytes", historyBytes)
      .add("p50_ms", ms(times.percentile(0.5)))
      .add("p99_ms", ms(times.percentile(0.99)))
      .add("max_ms", ms(worst))
      .add("after_connect_p50_ms", ms(afterConnect.percentile(0.5)))
      .add("after_connect_p99_ms", ms(afterConnect.percentile(0.99)))
      .print();
  std::cerr << "join: " << done << " joins (" << failed << " failed), histories of " << historyFrames << " frames ("
            << historyBytes << " bytes), to the last frame p50 "
            << ms(times.percentile(0.5)) << " ms, p99 " << ms(times.percentile(0.99)) << " ms, max " << ms(worst)
            << " ms; from the connect made p50 " << ms(afterConnect.percentile(0.5)) << " ms, p99 "
            << ms(afterConnect.percentile(0.99)) << " ms\n";
  return done > 0 && failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// idle: as many pages as asked, connected and silent, and the server's memory for them.

int runIdle(const Options& options) {
  const auto pageCount = static_cast<std::size_t>(options.integer("pages", 1000));
  const long pid = options.integer("server-pid", 0);
  const double settle = options.number("settle", 2);

  auto before = sampleProcess(pid);
  Pool pool(static_cast<unsigned>(options.integer("threads", std::min(4u, cpuSetSize()))));
  Shared shared;
  shared.ioc = &pool.ioc();
  shared.server = serverEndpoint(options);
  auto pages = makePages(pool, pageCount, 0);
  connectAll(shared, pages, "/ws?user=idle");
  waitFor([&] { return shared.connected + shared.failed >= static_cast<int>(pageCount); }, 180s);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  auto after = sampleProcess(pid);
  const int connected = shared.connected.load();
  const int stillOpen = connected - shared.ended.load();
  closeAll(pages);
  pool.stop();

  Report report;
  report.text("mode", "idle").number("pages", stillOpen).number("failed", shared.failed.load());
  if (before && after && stillOpen > 0) {
    const double perPage = static_cast<double>(after->rssKiB - before->rssKiB) * 1024.0 / stillOpen;
    report.number("rss_before_kib", before->rssKiB)
        .number("rss_after_kib", after->rssKiB)
        .number("bytes_per_page", static_cast<long>(perPage))
        .number("server_threads", after->threads);
    std::cerr << "idle: " << stillOpen << " pages open (" << shared.failed << " failed: " << shared.failure
              << "), server RSS " << before->rssKiB << " -> " << after->rssKiB << " KiB, " << static_cast<long>(perPage)
              << " bytes per page\n";
  }
  if (!shared.failure.empty()) report.text("error", shared.failure);
  report.print();
  return stillOpen > 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// agents: group messages whose turns wait a second each on a fake gateway, with pages
// measuring the room's latency meanwhile, and the server's memory and threads sampled.

std::string httpGet(const tcp::endpoint& endpoint, const std::string& target) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(endpoint);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.body();
  } catch (const std::exception& e) {
    return std::string("{\"error\":\"") + e.what() + "\"}";
  }
}

asio::awaitable<void> sendGroupMessages(Shared& shared, Page& page, long count, double perSecond) {
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perSecond));
  auto next = Clock::now();
  for (long i = 0; i < count && !page.ended; ++i) {
    page.wake.expires_at(next);
    [[maybe_unused]] auto [ignored] = co_await page.wake.async_wait(kAwait);
    std::string frame = R"({"text":"agents bench )" + std::to_string(i) + "\"}";
    bool written = co_await sendText(page, frame);
    if (!written) break;
    next += interval;
  }
  (void)shared;
}

int runAgents(const Options& options) {
  const long pid = options.integer("server-pid", 0);
  const long turns = options.integer("turns", 10000);
  const long agentsPerMessage = options.integer("agents-per-message", 3);
  const double groupRate = options.number("group-rate", 10000);  // group messages per second
  const double probeRate = options.number("probe-rate", 200);
  const double seconds = options.number("seconds", 6);
  const auto pageCount = static_cast<std::size_t>(options.integer("pages", 100));
  const tcp::endpoint gateway{asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(options.integer("gateway-port", 7779))};

  Pool pool(static_cast<unsigned>(options.integer("threads", std::min(4u, cpuSetSize()))));
  Shared shared;
  shared.ioc = &pool.ioc();
  shared.server = serverEndpoint(options);
  // Page 0 sends the group messages, page 1 the probes; every page measures the probes.
  auto pages = makePages(pool, std::max<std::size_t>(pageCount, 2), 1);
  pages[1]->senderId = 0;
  connectAll(shared, pages, "/ws?user=bench");
  waitFor([&] { return shared.connected + shared.failed >= static_cast<int>(pages.size()); }, 60s);
  if (shared.failed > 0) {
    Report().text("mode", "agents").text("error", shared.failure).print();
    closeAll(pages);
    pool.stop();
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  auto baseline = sampleProcess(pid);

  const std::int64_t start = nowNs();
  shared.clock.windowStart = start;
  shared.clock.windowEnd = start + static_cast<std::int64_t>(seconds * 1e9);
  shared.sending = true;
  const long groupMessages = (turns + agentsPerMessage - 1) / agentsPerMessage;
  asio::co_spawn(pages[0]->socket.get_executor(), sendGroupMessages(shared, *pages[0], groupMessages, groupRate),
                 asio::detached);
  asio::co_spawn(pages[1]->socket.get_executor(), sendAtRate(shared, *pages[1], probeRate, std::string(kBenchRoom)),
                 asio::detached);

  ProcessSample peak = baseline.value_or(ProcessSample{});
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (auto sample = sampleProcess(pid)) {
      peak.rssKiB = std::max(peak.rssKiB, sample->rssKiB);
      peak.threads = std::max(peak.threads, sample->threads);
    }
    std::this_thread::sleep_for(20ms);
  }
  shared.sending = false;
  asio::post(pages[1]->socket.get_executor(), [&page = *pages[1]] { page.wake.cancel(); });
  std::this_thread::sleep_for(200ms);
  const std::string gatewayStats = httpGet(gateway, "/stats");
  closeAll(pages);
  pool.stop();

  auto figures = shared.figures.merged();
  const long baseKiB = baseline ? baseline->rssKiB : 0;
  Report()
      .text("mode", "agents")
      .number("group_messages", groupMessages)
      .add("gateway", gatewayStats.empty() ? "null" : gatewayStats)
      .number("rss_baseline_kib", baseKiB)
      .number("rss_peak_kib", peak.rssKiB)
      .number("rss_growth_mib", static_cast<double>(peak.rssKiB - baseKiB) / 1024.0)
      .number("threads_peak", peak.threads)
      .number("probe_latencies", figures.latency.count())
      .add("p50_ms", ms(figures.latency.percentile(0.5)))
      .add("p99_ms", ms(figures.latency.percentile(0.99)))
      .add("p999_ms", ms(figures.latency.percentile(0.999)))
      .print();
  std::cerr << "agents: " << groupMessages << " group messages, gateway " << gatewayStats << "; server RSS "
            << baseKiB << " -> peak " << peak.rssKiB << " KiB, threads peak " << peak.threads << "; page p50 "
            << ms(figures.latency.percentile(0.5)) << " ms, p99 " << ms(figures.latency.percentile(0.99)) << " ms\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// make-log: a chat log of N lines, written in large blocks. With --multiline K, one message in K
// has 2 to 6 lines (continuation lines as the log writes a line feed: a blank, then the rest),
// and the join's window of the last 100 lines starts inside a message (the one before it takes
// one line more when it would end just before), so that a reader of whole messages has to reach
// back to its first line. The newest message's first line is printed as "newest", for
// join --newest.
int makeLog(const Options& options) {
  const long lines = options.integer("lines", 10000);
  const long every = options.integer("multiline", 0);
  constexpr long kJoinWindow = 100;
  const std::string path = options.text("out", "chat.log");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    std::cerr << "make-log: cannot open " << path << "\n";
    return 1;
  }
  std::string block;
  block.reserve(8 << 20);
  std::string newest;
  long messages = 0, several = 0;
  for (long line = 0, i = 0; line < lines; ++i) {
    long count = 1;
    if (every > 0) {
      if (i % every == every - 1) count = 2 + (i / every) % 5;
      // A message that would end just before the window's first line takes that line too.
      if (lines > kJoinWindow && line < lines - kJoinWindow && line + count == lines - kJoinWindow) ++count;
      count = std::min(count, lines - line);
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
    const std::string_view number(digits, static_cast<std::size_t>(end - digits));
    block += "[2025-01-31 09:05:07] [user";
    block += static_cast<char>('0' + i % 10);
    block += "] line ";
    block += number;
    block += '\n';
    for (long k = 2; k <= count; ++k) {
      block += " - item ";
      block += static_cast<char>('0' + k);
      block += " of line ";
      block += number;
      block += '\n';
    }
    line += count;
    ++messages;
    several += count > 1;
    if (line >= lines) newest = "line " + std::string(number);
    if (block.size() > (8 << 20) - 512) {
      std::fwrite(block.data(), 1, block.size(), out);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), out);
  const bool ok = std::fclose(out) == 0;
  Report()
      .text("mode", "make-log")
      .number("lines", lines)
      .number("messages", messages)
      .number("messages_of_several_lines", several)
      .text("newest", newest)
      .print();
  return ok ? 0 : 1;
}

// make-chat-log: a chat log that reads like a conversation, for the search: names and texts of
// varying length, about one line in ten with a non-ASCII name or word, a few multi-line
// messages, and "tangerine" in one line of 100,000. The same file for the same N.
int makeChatLog(const Options& options) {
  const long lines = options.integer("lines", 10000);
  const std::string path = options.text("out", "chat.log");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    std::cerr << "make-chat-log: cannot open " << path << "\n";
    return 1;
  }
  static const char* const kUsers[] = {"alice", "bob", "carol", "dave", "Zarel", "Ovet", "Ulvo", "mallory",
                                       "trent", "peggy", "victor", "walter", "judy", "oscar", "zoë", "Bjørn"};
  static const char* const kWords[] = {
      "the", "a", "to", "and", "of", "is", "it", "that", "for", "on", "we", "you", "this", "with", "build",
      "test", "deploy", "server", "page", "log", "message", "agent", "please", "check", "thanks", "looks",
      "good", "merge", "branch", "error", "fixed", "tomorrow", "meeting", "coffee", "lunch", "review", "ok",
      "sure", "why", "because", "timeout", "latency", "release", "notes", "queue", "retry", "cache", "again"};
  static const char* const kNonAscii[] = {"grüße", "naïve", "café", "Straße", "ΣΟΦΙΑ", "日本語", "🙂", "İstanbul",
                                          "Øresund", "façade", "Ελένη", "żółw"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  std::string block;
  block.reserve(8 << 20);
  long written = 0;
  for (long i = 0; written < lines; ++i) {
    const long second = i / 3;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[2025-%02ld-%02ld %02ld:%02ld:%02ld] [", 1 + second / 2419200 % 12,
                  1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60);
    block += stamp;
    block += kUsers[next(std::size(kUsers))];
    block += "] ";
    const std::uint64_t words = 3 + next(28);
    for (std::uint64_t w = 0; w < words; ++w) {
      if (w > 0) block += ' ';
      block += next(160) == 0 ? kNonAscii[next(std::size(kNonAscii))] : kWords[next(std::size(kWords))];
    }
    if (i % 100000 == 77777) block += " tangerine";
    ++written;
    if (next(100) == 0 && written < lines) {
      block += "\n  and a second line";  // a line feed in the text: a continuation line
      ++written;
    }
    block += '\n';
    if (block.size() > (8 << 20) - 1024) {
      std::fwrite(block.data(), 1, block.size(), out);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), out);
  const bool ok = std::fclose(out) == 0;
  Report().text("mode", "make-chat-log").number("lines", written).print();
  return ok ? 0 : 1;
}

// search: one search walked from the log's end to its start, each request going on from the
// previous answer's "next", on one keep-alive connection. Times the whole walk and each request.
int searchWalk(const Options& options) {
  const auto port = static_cast<std::uint16_t>(options.integer("port", 7777));
  const std::string query = options.text("q", "tangerine");
  const long limit = options.integer("limit", 50);
  std::string escaped;
  for (const unsigned char c : query) {
    if (std::isalnum(c)) {
      escaped += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::flat_buffer buffer;
  std::vector<double> requestMs;
  long hits = 0;
  std::uint64_t bodyBytes = 0;
  std::string before;
  const auto start = Clock::now();
  for (;;) {
    std::string target = "/api/search?q=" + escaped + "&limit=" + std::to_string(limit);
    if (!before.empty()) target += "&before=" + before;
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    const auto sent = Clock::now();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    requestMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (response.result_int() != 200) {
      std::cerr << "search: " << response.result_int() << " " << response.body() << "\n";
      return 1;
    }
    const std::string& body = response.body();
    bodyBytes += body.size();
    for (std::size_t at = body.find("\"cursor\":"); at != std::string::npos; at = body.find("\"cursor\":", at + 1)) ++hits;
    const std::size_t next = body.rfind("\"next\":");
    if (next == std::string::npos) return 1;
    const std::size_t digits = next + 7;
    std::size_t end = digits;
    while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
    if (end == digits) break;  // null: the scan reached the log's start
    before = body.substr(digits, end - digits);
  }
  const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double maxMs = *std::max_element(requestMs.begin(), requestMs.end());
  std::cerr << "search \"" << query << "\": " << requestMs.size() << " requests, " << hits << " hits, "
            << totalMs << " ms in all, the longest request " << maxMs << " ms\n";
  Report()
      .text("mode", "search")
      .number("requests", requestMs.size())
      .number("hits", hits)
      .number("total_ms", totalMs)
      .number("max_request_ms", maxMs)
      .number("body_bytes", bodyBytes)
      .print();
  return 0;
}

}  // namespace
}  // namespace palaverly::bench

int main(int argc, char** argv) {
  using namespace palaverly::bench;
  if (argc < 2) {
    std::cerr << "usage: palaverly_loadgen fanout|join|idle|agents|make-log|make-chat-log|search [--name value]...\n";
    return 2;
  }
  const std::string mode = argv[1];
  const Options options(argc, argv);
  try {
    if (mode == "fanout") return runFanout(options);
    if (mode == "join") return runJoins(options);
    if (mode == "idle") return runIdle(options);
    if (mode == "agents") return runAgents(options);
    if (mode == "make-log") return makeLog(options);
    if (mode == "make-chat-log") return makeChatLog(options);
    if (mode == "search") return searchWalk(options);
  } catch (const std::exception& e) {
    std::cerr << mode << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
