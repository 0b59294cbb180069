// A request head as the server reads it: the target split and decoded, the path cleaned, a route
// chosen from the server's own table, and for the file routes the handler run, which must never
// serve a byte from outside the page and the uploads directory.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "chat/hub.hpp"
#include "fuzz_check.hpp"
#include "net/http_exchange.hpp"
#include "net/request_target.hpp"
#include "net/router.hpp"
#include "net/url_codec.hpp"
#include "routes/route_table.hpp"
#include "services/ended_sessions.hpp"
#include "services/pad.hpp"
#include "services/people.hpp"

namespace base = palaverly::base;
namespace net = palaverly::net;
namespace fs = std::filesystem;
using palaverly::fuzz::check;

namespace {

// Planted only in files beside the page and the uploads directory, so finding it in served bytes
// proves that a request got out.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-TREE";

// The server's working directory, made once: the page, uploads/ with one image and links
// that lead out, and beside them files that no request may reach.
struct Workdir {
  Workdir() {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
    // string; afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "palaverly-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
    dir = pattern;
    fs::create_directory(dir / "uploads");
    std::ofstream(dir / "index.html") << "<p>page</p>";
    std::ofstream(dir / "uploads" / "cat.png") << "\x89PNG image";
    std::ofstream(dir / "chat.log") << "[2025-01-31 09:05:07] [user] " << kSecret << "\n";
    std::ofstream(dir / "secret.txt") << kSecret;
    // Links in uploads/ that lead out of it, to a file and to a directory.
    fs::create_symlink("../secret.txt", dir / "uploads" / "out.png");
    // Through this link uploads/outside/secret.txt names the planted file without any ".." in the
    // request, so cleaning the path cannot stop it.
    fs::create_symlink(dir, dir / "uploads" / "outside");
    // The change is process-wide: from here on a relative name, such as the one given to the
    // uploads member, resolves inside this directory.
    fs::current_path(dir);
    auto opened = palaverly::chat::openRoom((dir / "chat.log").string(), {.agentKeys = agents.keys()});
    check(opened.ok(), "cannot open the log");
    room = std::move(*opened);
    // Only the file routes run here: no agent is ever asked.
    dispatcher = std::make_unique<palaverly::agents::Dispatcher>(
        *room, agents, palaverly::agents::InvocationSettings{gateways, "", "/nonexistent-tool"}, "", nullptr,
        agentIoc.get_executor());
    // The order matters: the dispatcher is built from the room, the hub from both and the pad from
    // the hub, and the route table dereferences all but the room, so it comes last.
    hub = std::make_unique<palaverly::chat::Hub>(*room, *dispatcher);
    pad = std::make_unique<palaverly::services::Pad>(*hub);
    palaverly::routes::registerRoutes(router, {*hub, *pad, agents, *dispatcher, logScans, access, people, uploads});
  }
  fs::path dir;
  palaverly::agents::AgentRegistry agents{"here", "there"};
  std::unique_ptr<palaverly::chat::Room> room;
  palaverly::agents::GatewayPool gateways{nullptr};
  // Nothing here runs this context, so work handed to its executor would stay queued.
  boost::asio::io_context agentIoc;
  std::unique_ptr<palaverly::agents::Dispatcher> dispatcher;
  std::unique_ptr<palaverly::chat::Hub> hub;
  std::unique_ptr<palaverly::services::Pad> pad;
  palaverly::base::WorkPool logScans{1, 1};
  palaverly::services::People people;  // no users file
  // Must stay declared above access, whose initialiser dereferences it; members are built in
  // declaration order.
  std::unique_ptr<palaverly::services::EndedSessions> ended = std::move(*palaverly::services::EndedSessions::open({}, 0));
  palaverly::base::WorkPool keyChecks{1, 1};
  // The open room: every route's own handling is what is fuzzed.
  palaverly::routes::Access access{"", people, *ended, {}, keyChecks};
  palaverly::services::Uploads uploads{"uploads", 0};
  net::Router router;
};

// Built on the first input and kept for all later ones. The object is never deleted, so the exit
// handler can still read its path. remove_all deletes symbolic links without following them, so
// the link back to the directory does no harm; an abort from a failed check skips the handler and
// leaves the directory behind.
Workdir& workdir() {
  static Workdir* made = [] {
    auto* w = new Workdir;
    std::atexit([] { fs::remove_all(workdir().dir); });
    return w;
  }();
  return *made;
}

// Keeps request and response in memory, so that a handler can run without a connection and its
// response can be examined afterwards.
class Exchange final : public net::HttpExchange {
 public:
  explicit Exchange(net::HttpRequest request) : request_(std::move(request)) {}
  const net::HttpRequest& request() const override { return request_; }
  net::HttpRequest& request() override { return request_; }
  net::HttpResponse& response() override { return response_; }
  boost::asio::awaitable<base::Result<std::shared_ptr<net::WebSocketConnection>>> acceptWebSocket() override {
    co_return base::failure("not here");
  }

 private:
  net::HttpRequest request_;
  net::HttpResponse response_;
};

// A file response is read through its own descriptor, offset and length, which tests the file
// really opened rather than its name. The read stops at 1 MiB, and a failed one gives an empty
// string.
std::string servedBytes(const net::HttpResponse& response) {
  if (!response.file) return response.body;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(response.file->length, 1 << 20)), '\0');
  const ssize_t got = ::pread(response.file->fd, bytes.data(), bytes.size(), static_cast<off_t>(response.file->offset));
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

void checkCleanPath(std::string_view path) {
  const std::string cleaned = net::cleanPath(path);
  check(cleaned.starts_with('/'), "a clean path is not rooted");
  check(net::cleanPath(cleaned) == cleaned, "cleaning is not idempotent");
  check(cleaned.find("//") == std::string::npos, "a clean path repeats a slash");
  // The ending needs its own test: "/a/.." climbs but does not contain "/../".
  check(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."), "a clean path climbs");
  check(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."), "a clean path keeps a dot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "DELETE"};
  Workdir& w = workdir();
  std::string_view rest = palaverly::fuzz::asText(data + 1, size - 1);
  net::HttpRequest request;
  // The first byte picks the method: 6 % 4 is 2, a POST. The divisor must match the length of the
  // array.
  request.method = kMethods[data[0] % 4];
  request.target = std::string(palaverly::fuzz::takeLine(rest));
  request.headers.add("Host", "127.0.0.1:7777");
  while (!rest.empty()) {
    const std::string_view line = palaverly::fuzz::takeLine(rest);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.add(line.substr(0, colon), std::string(line.substr(colon + 1)));
  }
  if (!net::fillRequestTarget(request)) return 0;
  checkCleanPath(request.path);
  // A decoded path may itself hold a percent sign, as "/a%25b" decodes to "/a%b"; unless escaping
  // protects it, the second decoding gives another path or fails.
  if (auto escaped = net::decodePath(net::escapePath(request.path))) {
    check(*escaped == request.path, "escaping a path does not decode back");
  } else {
    check(false, "an escaped path does not decode");
  }
  // The value is dropped: the call is there to run the query lookup on arbitrary input.
  request.queryValue("user");

  const auto match = w.router.match(request);
  if (match.redirect || !match.route) return 0;
  // Checked only once a route is chosen, since an unclean path may still end in a redirect or in
  // no route.
  check(net::cleanPath(request.path) == request.path, "an unclean path reached a route");
  if (request.method != "GET" && request.method != "HEAD") return 0;
  if (match.route->pattern != "/" && match.route->pattern != "/uploads/") return 0;

  Exchange exchange(request);
  // A context that has run out of work stays stopped until restarted, so each input gets a new
  // one. co_spawn only starts the handler on it; run() carries it through, and the exchange, held
  // by reference, must outlive that.
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, match.route->handler(exchange), boost::asio::detached);
  ioc.run();
  check(servedBytes(exchange.response()).find(kSecret) == std::string::npos, "a file outside the tree was served");
  return 0;
}
