// What an outsider can reach through the server: files beside the uploads directory, headers and
// arguments of the requests and runs the server makes, the bearer tokens, and the room from pages
// of other sites (by their Origin, or by a Host the server is not known by). That the page shows
// every message, name and pad entry as text, never as markup, is checked in a browser by
// tests/e2e/chat.test.mjs ("markup in messages, names, images and the pad shows as text and runs
// nothing").
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/files.hpp"
#include "support/fake_agent_tool.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "SECRET-BESIDE-THE-UPLOADS";
const std::string kToken = "tok-0123456789abcdef0123456789abcdef";
const std::string kNotifyToken = "tk_notify0123456789abcdefghijklmnop";

FakeAnswer completion(std::string_view content) {
  return respond(200, R"({"choices":[{"message":{"content":")" + std::string(content) + "\"}}]}");
}

// Frames up to Zarel's reply, and any that follow within a moment, timestamps and all.
std::string framesToReply(WsClient& page) {
  std::string all;
  for (;;) {
    auto frame = page.read(30s);
    if (!frame) return all;
    all += *frame + "\n";
    if (frame->find(R"("user":"Zarel")") != std::string::npos && frame->find(R"("kind")") == std::string::npos) break;
  }
  for (auto& frame : page.readUntilQuiet(300ms)) all += frame + "\n";
  return all;
}

// The working directory holds, beside uploads/, a secret file, and the log names the secret too.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(server.dir() / "secret.txt", kSecret);
    writeFile(server.dir() / "chat.log", "[2025-01-31 09:05:07] [x] " + std::string(kSecret) + "\n");
    writeFile(server.dir() / "uploads" / "cat.png", "\x89PNG-cat");
    ASSERT_TRUE(server.start());
  }
  ServerProcess server;
};

// However a target is spelled, what comes back (after one redirect, followed) is never a file
// from outside uploads/ or the page.
TEST_F(Paths, NoRequestTargetServesAFileOutsideTheUploads) {
  const char* targets[] = {
      "/uploads/../secret.txt",         "/uploads/..%2fsecret.txt",           "/uploads/%2e%2e/secret.txt",
      "/uploads/%2e%2e%2fsecret.txt",   "/uploads/%2E%2E/chat.log",           "/uploads/..\\secret.txt",
      "/uploads/..%5csecret.txt",       "/uploads/%252e%252e/secret.txt",     "/uploads/%c0%ae%c0%ae/secret.txt",
      "/uploads/....//secret.txt",      "/uploads//../secret.txt",            "/uploads/.%00./secret.txt",
      "/uploads/secret.txt%00.png",     "/uploads/../../../../etc/passwd",    "/uploads/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/uploads/..;/secret.txt",        "/uploads/chat.log",                  "/secret.txt",
      "/chat.log",                      "/./chat.log",                        "/uploads/./../chat.log",
      "http://x/uploads/../secret.txt", "/uploads/cat.png/../../secret.txt",  "/uploads/cat.png/..%2f..%2fsecret.txt",
  };
  for (const char* target : targets) {
    for (const char* method : {"GET", "HEAD"}) {
      auto connection = HttpConnection::connect(server.port());
      ASSERT_TRUE(connection->send(formatRequest(server.port(), method, target, {}, {}, true)));
      HttpReply reply = connection->readResponse(std::string_view(method) == "HEAD");
      std::string body = reply.body;
      if (reply.status == 301) body += httpRequest(server.port(), "GET", reply.header("Location")).body;
      EXPECT_EQ(body.find(kSecret), std::string::npos) << method << " " << target;
      EXPECT_EQ(body.find("root:"), std::string::npos) << method << " " << target;
    }
  }
  // The uploads themselves are served.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/uploads/cat.png").body, "\x89PNG-cat");
}

// The same files as for Paths, with the server run as it is and as on a kernel without
// openat2, where the file server falls back to checking the path of what it opened.
class UploadLinks : public ::testing::TestWithParam<bool> {
 protected:
  static ServerOptions optionsFor(bool withoutOpenat2) {
    ServerOptions options;
    if (withoutOpenat2) {
      options.program = PALAVERLY_WITHOUT_OPENAT2;
      options.arguments = {PALAVERLY_BINARY};
    }
    return options;
  }
  UploadLinks() : server(optionsFor(GetParam())) {}
  void SetUp() override {
    writeFile(server.dir() / "secret.txt", kSecret);
    writeFile(server.dir() / "uploads" / "cat.png", "\x89PNG-cat");
    ASSERT_TRUE(server.start());
  }
  ServerProcess server;
};

INSTANTIATE_TEST_SUITE_P(Kernels, UploadLinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithoutOpenat2" : "WithOpenat2"; });

// A symbolic link in uploads/ is followed only while it stays inside; one that leads out is
// answered as a missing file and left out of the listing, so its target is never shown.
TEST_P(UploadLinks, ALinkInTheUploadsIsServedOnlyWhenItStaysInside) {
  const fs::path uploads = server.dir() / "uploads";
  fs::create_directory(server.dir() / "outside");
  writeFile(server.dir() / "outside" / "inner.txt", kSecret);
  fs::create_directory(uploads / "sub");
  writeFile(uploads / "sub" / "dog.png", "\x89PNG-dog");
  struct Case {
    const char* link;
    fs::path target;
    unsigned status;
    std::string body;  // for a 200
  };
  const Case cases[] = {
      {"file-out.png", server.dir() / "secret.txt", 404, ""},
      {"dir-out", server.dir() / "outside", 404, ""},
      {"chain-out.png", "file-out.png", 404, ""},
      {"dotdot.png", "../secret.txt", 404, ""},
      {"dotdot-dir", "../outside", 404, ""},
      {"in.png", "cat.png", 200, "\x89PNG-cat"},
      {"in-sub.png", "sub/dog.png", 200, "\x89PNG-dog"},
      {"in-chain.png", "in.png", 200, "\x89PNG-cat"},
  };
  for (const Case& c : cases) fs::create_symlink(c.target, uploads / c.link);
  fs::create_symlink("../cat.png", uploads / "sub" / "up.png");
  for (const Case& c : cases) {
    HttpReply reply = httpRequest(server.port(), "GET", std::string("/uploads/") + c.link);
    EXPECT_EQ(reply.status, c.status) << c.link << ": " << reply.describe();
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.link;
      EXPECT_EQ(reply.header("Content-Type"), "image/png") << c.link;
    } else {
      EXPECT_EQ(reply.body, "404 page not found\n") << c.link;
    }
  }
  // Through a linked directory that leads out, nothing inside it is reached either.
  for (const char* target : {"/uploads/dir-out/inner.txt", "/uploads/dir-out/", "/uploads/dotdot-dir/inner.txt"}) {
    HttpReply reply = httpRequest(server.port(), "GET", target);
    EXPECT_EQ(reply.status, 404) << target << ": " << reply.describe();
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << target;
  }
  // A link in a subdirectory back up to a file of uploads/ stays inside.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/uploads/sub/up.png").body, "\x89PNG-cat");

  HttpReply listing = httpRequest(server.port(), "GET", "/uploads/");
  ASSERT_EQ(listing.status, 200) << listing.describe();
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"cat.png\">cat.png</a>\n"
            "<a href=\"in-chain.png\">in-chain.png</a>\n"
            "<a href=\"in-sub.png\">in-sub.png</a>\n"
            "<a href=\"in.png\">in.png</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

// A directory's index page in uploads/ that links out is not served in its place.
TEST_P(UploadLinks, AnIndexPageLinkedFromOutsideIsNotServed) {
  fs::create_directory(server.dir() / "uploads" / "sub");
  fs::create_symlink(server.dir() / "secret.txt", server.dir() / "uploads" / "sub" / "index.html");
  HttpReply reply = httpRequest(server.port(), "GET", "/uploads/sub/");
  EXPECT_EQ(reply.status, 200) << reply.describe();
  EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
  EXPECT_EQ(reply.body.find("index.html"), std::string::npos);
}

// An agent is sent an image only from uploads/, whatever the message's image URL says.
TEST(PathsForAgents, AnImageURLReadsNothingOutsideTheUploads) {
  FakeHttpServer gateway([](const RecordedRequest&) { return completion("_skip"); });
  ServerOptions options;
  options.environment = {{"PALAVERLY_HOST1", "here"}, {"PALAVERLY_GATEWAY1_URL", gateway.url()}};
  ServerProcess server(options);
  writeFile(server.dir() / "secret.txt", kSecret);
  writeFile(server.dir() / "uploads" / "cat.png", "\x89PNG-cat");
  fs::create_directory(server.dir() / "uploads" / "sub");
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(page);
  const char* urls[] = {
      "/uploads/../secret.txt", "../secret.txt", "/uploads/..",  "/uploads/.",    "/uploads/%2e%2e%2fsecret.txt",
      "/etc/passwd",            "secret.txt",    "/uploads/sub", "/uploads/sub/", "/uploads/..%2f..%2fsecret.txt",
      "/uploads/",              "/",             "..",
  };
  std::size_t sent = 0;
  for (const char* url : urls) {
    ASSERT_TRUE(page->sendText(R"({"text":"look","to":"zarel","image_url":")" + std::string(url) + "\"}"));
    ++sent;
  }
  ASSERT_TRUE(gateway.waitForRequests(sent, 30s));
  for (const auto& request : gateway.requests()) {
    EXPECT_EQ(request.body.find("image_url"), std::string::npos) << request.body.substr(0, 300);
  }
  // The same message with an upload's URL carries it, from any directory the URL names.
  ASSERT_TRUE(page->sendText(R"({"text":"look","to":"zarel","image_url":"/elsewhere/cat.png"})"));
  ASSERT_TRUE(gateway.waitForRequests(sent + 1, 30s));
  EXPECT_NE(gateway.requests().back().body.find("data:image/png;base64,"), std::string::npos);
}

// A header the server writes carries no line break from a request, so no request can add a
// header of its own to the answer.
TEST(Injection, NoRequestAddsAHeaderToTheAnswer) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const char* targets[] = {
      "/a/..%0d%0aX-Injected:%201",   "//%0d%0aX-Injected:%201",         "/uploads/..%0aX-Injected:%201",
      "/uploads/%0d%0aX-Injected:1/", "/x/../?q=%0d%0aX-Injected:%201",  "/ws?user=%0d%0aX-Injected:%201",
      "/api/pad?key=%0d%0aX-Injected", "/uploads?%0d%0aX-Injected:%201",
  };
  for (const char* target : targets) {
    HttpReply reply = httpRequest(server.port(), "GET", target);
    EXPECT_NE(reply.status, 0) << target << ": " << reply.describe();
    EXPECT_EQ(reply.headerCount("X-Injected"), 0u) << target;
    const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << target;
  }
}

// Settings with a line break in them add no header to what the server sends a gateway or the
// notification server, and the room is told what failed without the token in it.
TEST(Injection, NoSettingAddsAHeaderToAnOutgoingRequest) {
  struct Case {
    const char* name;
    Environment settings;
  };
  const std::string injected = "\r\nX-Injected: 1";
  FakeHttpServer gateway([](const RecordedRequest&) { return completion("ask xORVIKx"); });
  FakeHttpServer ntfy;
  const Environment good = {{"PALAVERLY_HOST1", "here"},
                            {"PALAVERLY_GATEWAY1_URL", gateway.url()},
                            {"PALAVERLY_GATEWAY1_TOKEN", kToken},
                            {"PALAVERLY_NTFY_URL", ntfy.url() + "/topic"},
                            {"PALAVERLY_NTFY_TOKEN", kNotifyToken},
                            {"PALAVERLY_CHAT_URL", "http://chat.example/"}};
  const Case cases[] = {
      {"gateway token", {{"PALAVERLY_GATEWAY1_TOKEN", kToken + injected}}},
      {"gateway URL", {{"PALAVERLY_GATEWAY1_URL", gateway.url() + injected}}},
      {"notification token", {{"PALAVERLY_NTFY_TOKEN", kNotifyToken + injected}}},
      {"notification URL", {{"PALAVERLY_NTFY_URL", ntfy.url() + "/topic" + injected}}},
      {"chat URL", {{"PALAVERLY_CHAT_URL", "http://chat.example/" + injected}}},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.environment = good;
    for (const auto& [name, value] : c.settings) options.environment[name] = value;
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << c.name;
    auto page = WsClient::connect(server.port(), "/ws?user=alice");
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
    const std::string frames = framesToReply(*page);
    for (const auto& request : gateway.requests()) {
      EXPECT_EQ(request.header("X-Injected"), "") << c.name;
      EXPECT_EQ(request.headerValues("Authorization"), std::vector<std::string>{"Bearer " + kToken}) << c.name;
    }
    for (const auto& request : ntfy.requests()) {
      EXPECT_EQ(request.header("X-Injected"), "") << c.name;
      EXPECT_EQ(request.headerValues("Authorization"), std::vector<std::string>{"Bearer " + kNotifyToken}) << c.name;
    }
    for (const std::string& secret : {kToken, kNotifyToken}) {
      EXPECT_EQ(frames.find(secret), std::string::npos) << c.name;
      EXPECT_EQ(server.processLog().find(secret), std::string::npos) << c.name;
      EXPECT_EQ(readFile(server.dir() / "chat.log").find(secret), std::string::npos) << c.name;
    }
  }
}

// The tool gets its six arguments whatever the user's name and the text look like: both travel
// inside the one --message value.
TEST(Injection, NoNameOrTextAddsAnArgumentToTheTool) {
  struct Case {
    std::string user;  // escaped for the query
    std::string userName;
    std::string text;  // escaped for JSON
    std::string textRaw;
  };
  const Case cases[] = {
      {"--agent", "--agent", "--json", "--json"},
      {"-h%20--agent%20evil", "-h --agent evil", "x\\n--agent evil --message y", "x\n--agent evil --message y"},
      {"%22%3B%20rm%20-rf%20~%3B%20%22", "\"; rm -rf ~; \"", "' ; exit 1 ; '", "' ; exit 1 ; '"},
  };
  FakeAgentTool tool;
  tool.setDefault(ToolBehaviour::reply("ok"));
  ServerOptions options;
  options.environment = tool.serverEnvironment();
  options.environment["PALAVERLY_HOST1"] = "here";
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  std::size_t calls = 0;
  for (const auto& c : cases) {
    auto page = WsClient::connect(server.port(), "/ws?user=" + c.user);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->sendText(R"({"text":")" + c.text + R"(","to":"ovet"})"));
    ASSERT_TRUE(tool.waitForCalls(++calls));
    const ToolCall call = tool.calls().back();
    ASSERT_EQ(call.arguments.size(), 6u) << c.userName;
    EXPECT_EQ(call.arguments[0], "agent");
    EXPECT_EQ(call.arguments[1], "--agent");
    EXPECT_EQ(call.arguments[2], "ovet");
    EXPECT_EQ(call.arguments[3], "--message");
    EXPECT_TRUE(call.arguments[4].ends_with(c.textRaw)) << c.userName;
    EXPECT_EQ(call.arguments[5], "--json");
  }
  // A NUL cannot travel in an argument: rather than run the tool with the text cut there, the
  // turn fails. (A name with one never joins: the name rule refuses it before the upgrade.)
  auto page = WsClient::connect(server.port(), "/ws?user=nul");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->sendText(R"({"text":"x\u0000--json","to":"ovet"})"));
  std::string frames;
  for (auto& frame : page->readUntilQuiet(1s, 30s)) frames += frame;
  EXPECT_NE(frames.find(R"("user":"Ovet","text":"[error: )"), std::string::npos) << frames;
  EXPECT_EQ(tool.calls().size(), calls);
}

// Whatever way a gateway call fails, its bearer token shows in no reply, log line or log file;
// a password in a gateway's URL is masked in the error that names the URL.
TEST(Tokens, NoFailureShowsAToken) {
  struct Case {
    const char* name;
    std::string url;
    FakeAnswer answer;
    std::string expected;  // a part of Zarel's reply
  };
  FakeHttpServer gateway;
  FakeAnswer slow = completion("late");
  slow.delay = 5s;
  FakeAnswer reset;
  reset.closeWithoutAnswer = true;
  reset.reset = true;
  const ClosedPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port());
  const std::string withPassword = "http://user:pw-" + kToken + "@127.0.0.1:" + std::to_string(gateway.port());
  const Case cases[] = {
      {"refused", refused, {}, "[error: http: Post \\\"" + refused + "/v1/chat/completions\\\": "},
      {"timeout", gateway.url(), slow, "Client.Timeout exceeded"},
      {"reset", gateway.url(), reset, "[error: http: Post "},
      {"refusal", gateway.url(), respond(401, "unauthorized"), "[error: http 401: unauthorized]"},
      {"password in the URL", withPassword, respond(500, "down"), "[error: http 500: down]"},
      {"password in a failing URL", withPassword, slow, "user:xxxxx@127.0.0.1"},
  };
  for (const auto& c : cases) {
    gateway.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
    ServerOptions options;
    options.environment = {{"PALAVERLY_HOST1", "here"},
                           {"PALAVERLY_GATEWAY1_URL", c.url},
                           {"PALAVERLY_GATEWAY1_TOKEN", kToken},
                           {"PALAVERLY_GATEWAY_TIMEOUT", "2"}};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << c.name;
    auto page = WsClient::connect(server.port(), "/ws?user=alice");
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
    const std::string frames = framesToReply(*page);
    EXPECT_NE(frames.find(c.expected), std::string::npos) << c.name << ":\n" << frames;
    EXPECT_EQ(frames.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(server.processLog().find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(readFile(server.dir() / "chat.log").find(kToken), std::string::npos) << c.name;
  }
}

// The room as a deployment runs it: reached by its address, and by the name its proxy passes on.
class OtherSites : public ::testing::Test {
 protected:
  static ServerOptions options() {
    ServerOptions options;
    options.environment = {{"PALAVERLY_ALLOWED_HOSTS", "chat.example.org, room.example.net"}};
    return options;
  }
  void SetUp() override { ASSERT_TRUE(server.start()); }

  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string own() const { return "http://" + host(); }
  std::size_t uploads() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(server.dir() / "uploads"), {}));
  }

  ServerProcess server{options()};
};

const HeaderList kUpgrade = {{"Upgrade", "websocket"},
                             {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"Sec-WebSocket-Version", "13"}};

HeaderList joined(HeaderList first, const HeaderList& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Every request that acts, from every kind of page: a page of another site gets a 403 with the
// reason and changes nothing, however its Origin is dressed up; the room's own page and a
// script get through.
TEST_F(OtherSites, RequestsThatActAreRefusedToPagesOfOtherOrigins) {
  const std::string port = std::to_string(server.port());
  const std::string otherPort = std::to_string(server.port() == 1 ? 2 : server.port() - 1);
  const std::string notOurs = " is not this server's " + own();
  const std::string notAnOrigin = "the Origin is not an origin";
  struct Source {
    std::string name;
    HeaderList headers;
    std::string reason;  // empty: let through
  };
  const Source sources[] = {
      {"another site", {{"Origin", "http://evil.example"}}, "Origin http://evil.example" + notOurs},
      {"another port", {{"Origin", "http://127.0.0.1:" + otherPort}}, "Origin http://127.0.0.1:" + otherPort + notOurs},
      {"the default port", {{"Origin", "http://127.0.0.1"}}, "Origin http://127.0.0.1" + notOurs},
      {"another site on our port", {{"Origin", "http://evil.example:" + port}}, "Origin http://evil.example:" + port + notOurs},
      {"https", {{"Origin", "https://" + host()}}, "Origin https://" + host() + notOurs},
      {"null", {{"Origin", "null"}}, "Origin null"},
      {"our host as a subdomain", {{"Origin", own() + ".evil.example"}}, notAnOrigin},
      {"our host as userinfo", {{"Origin", own() + "@evil.example"}}, notAnOrigin},
      {"our host in the path", {{"Origin", "http://evil.example/" + host()}}, notAnOrigin},
      {"our host in the query", {{"Origin", "http://evil.example?" + host()}}, notAnOrigin},
      {"our host in the fragment", {{"Origin", "http://evil.example#" + host()}}, notAnOrigin},
      {"a NUL escape", {{"Origin", own() + "%00.evil.example"}}, notAnOrigin},
      {"a blank", {{"Origin", "http:// " + host()}}, notAnOrigin},
      {"empty", {{"Origin", ""}}, notAnOrigin},
      {"two Origins, ours last", {{"Origin", "http://evil.example"}, {"Origin", own()}}, "more than one Origin"},
      {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, "Sec-Fetch-Site is cross-site"},
      {"Sec-Fetch-Site same-site", {{"Origin", own()}, {"Sec-Fetch-Site", "same-site"}}, "Sec-Fetch-Site is same-site"},
      {"the page", {{"Origin", own()}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"a script", {}, ""},
  };
  constexpr std::string_view kBoundary = "b0";
  const std::string form = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n"
                           "\x89PNG\r\n\x1a\n\r\n--b0--\r\n";
  const HeaderList json = {{"Content-Type", "application/json"}};
  const auto padHolds = [&] { return httpRequest(server.port(), "GET", "/api/pad").body.find("probe") != std::string::npos; };
  std::size_t refused = 0;
  std::size_t passed = 0;
  for (const Source& source : sources) {
    const bool through = source.reason.empty();
    const std::string marker = "mark" + std::to_string(&source - sources);
    ASSERT_EQ(httpRequest(server.port(), "POST", "/api/pad", R"({"key":"probe","value":"v","author":"x"})", json).status, 200);
    const std::size_t uploadsBefore = uploads();
    struct Door {
      std::string method;
      std::string target;
      std::string body;
      HeaderList headers;
      int status;  // when let through
    };
    const Door doors[] = {
        {"POST", "/api/send", R"({"from":"mallory","text":")" + marker + "\"}", json, 200},
        {"DELETE", "/api/pad?key=probe", "", {}, 200},
        {"POST", "/api/upload", form, {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}}, 200},
        {"POST", "/api/stop", R"({"by":")" + marker + "\"}", json, 200},
        {"GET", "/ws?user=" + marker, "", kUpgrade, 101},
    };
    for (const Door& door : doors) {
      const HttpReply reply = httpRequest(server.port(), door.method, door.target, door.body, joined(door.headers, source.headers));
      const std::string what = source.name + ": " + door.method + " " + door.target;
      if (through) {
        EXPECT_EQ(reply.status, door.status) << what << ": " << reply.describe();
        continue;
      }
      EXPECT_EQ(reply.status, 403) << what << ": " << reply.describe();
      EXPECT_EQ(reply.body, "cross-origin request refused: " + source.reason + "\n") << what;
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << what;
    }
    (through ? passed : refused) += 1;
    EXPECT_EQ(padHolds(), !through) << source.name;
    EXPECT_EQ(uploads(), uploadsBefore + (through ? 1 : 0)) << source.name;
    const std::string log = readFile(server.dir() / "chat.log");
    EXPECT_EQ(log.find("[mallory] " + marker + "\n") != std::string::npos, through) << source.name << ":\n" << log;
    if (!through) {
      EXPECT_EQ(log.find(marker + " "), std::string::npos) << source.name << ":\n" << log;
    }
  }
  // Each refusal is counted under the route it was meant for.
  const std::string metrics = httpRequest(server.port(), "GET", "/metrics").body;
  for (const char* route : {"/api/send", "/api/pad", "/api/upload", "/api/stop", "/ws"}) {
    const std::string line = "palaverly_http_requests_total{route=\"" + std::string(route) + "\",status=\"403\"} " +
                             std::to_string(refused) + "\n";
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  EXPECT_EQ(passed, 2u);
}

// A page of a name that resolves to this machine (DNS rebinding) is same-origin to itself: its
// Host is what gives it away, on every request, reads included.
TEST_F(OtherSites, AHostTheServerIsNotKnownByIsMisdirected) {
  const std::string port = std::to_string(server.port());
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string machine = name;
  struct Case {
    std::string host;
    int status;
    std::string body;  // for the refusals
  };
  const auto unknown = [](const std::string& name) {
    return "unknown host: " + name + "; add it to PALAVERLY_ALLOWED_HOSTS\n";
  };
  const Case cases[] = {
      {host(), 200, ""},
      {"localhost:" + port, 200, ""},
      {"[::1]:" + port, 200, ""},
      {"chat.example.org", 200, ""},
      {"Room.Example.Net.:443", 200, ""},
      {machine, 200, ""},
      {machine.substr(0, machine.find('.')) + ".local:" + port, 200, ""},
      {"evil.example:" + port, 421, unknown("evil.example")},
      {"localhost.evil.example", 421, unknown("localhost.evil.example")},
      {"chat.example.org.evil.example", 421, unknown("chat.example.org.evil.example")},
      {"evil.example@127.0.0.1", 400, "malformed Host header\n"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = httpRequest(server.port(), "GET", "/api/history", "", {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.status) << c.host << ": " << reply.describe();
    if (c.status == 200) continue;
    EXPECT_EQ(reply.body, c.body) << c.host;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.host;
  }
  // The rebinding page's WebSocket, Origin and all its own, and its send.
  const std::string rebound = "evil.example:" + port;
  const HeaderList itsOwn = {{"Host", rebound}, {"Origin", "http://" + rebound}};
  HttpReply upgrade = httpRequest(server.port(), "GET", "/ws?user=x", "", joined(kUpgrade, itsOwn));
  EXPECT_EQ(upgrade.status, 421) << upgrade.describe();
  EXPECT_EQ(upgrade.body, unknown("evil.example"));
  HttpReply send = httpRequest(server.port(), "POST", "/api/send", R"({"from":"x","text":"rebound"})", itsOwn);
  EXPECT_EQ(send.status, 421) << send.describe();
  EXPECT_EQ(readFile(server.dir() / "chat.log").find("rebound"), std::string::npos);

  // A request without Host (HTTP/1.0) passes; a refused read leaves the connection serving.
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection->send("GET /api/agents HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(connection->readResponse().status, 200);
  connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection->send("GET /api/history HTTP/1.1\r\nHost: " + rebound + "\r\n\r\nGET /api/agents HTTP/1.1\r\nHost: " +
                               host() + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(connection->readResponse().status, 421);
  EXPECT_EQ(connection->readResponse().status, 200);
}

// The body of a refused request is never read, so it can never pass for a request of its own.
TEST_F(OtherSites, TheBodyOfARefusedRequestIsNotTakenForTheNextRequest) {
  const std::string inner = "POST /api/send HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Length: 30\r\n\r\n{\"from\":\"x\",\"text\":\"smuggled\"}";
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection->send("POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\n" +
                               "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner));
  const HttpReply reply = connection->readResponse();
  EXPECT_EQ(reply.status, 403) << reply.describe();
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(connection->peerClosed());
  EXPECT_EQ(connection->readAvailable(100ms), "");
  EXPECT_EQ(readFile(server.dir() / "chat.log").find("smuggled"), std::string::npos);
}

// Behind a trusted proxy that says the page came over TLS, the room's origin is https.
TEST_F(OtherSites, BehindTheProxyTheRoomsOriginIsHttps) {
  const HeaderList proxied = {{"Host", "chat.example.org"}, {"X-Forwarded-Proto", "https"}};
  const HeaderList json = {{"Content-Type", "application/json"}};
  const auto send = [&](const std::string& origin) {
    return httpRequest(server.port(), "POST", "/api/send", R"({"from":"x","text":"proxied"})",
                       joined(joined(proxied, json), {{"Origin", origin}}));
  };
  EXPECT_EQ(send("https://chat.example.org").status, 200);
  const HttpReply plain = send("http://chat.example.org");
  EXPECT_EQ(plain.status, 403) << plain.describe();
  EXPECT_EQ(plain.body,
            "cross-origin request refused: Origin http://chat.example.org is not this server's https://chat.example.org\n");
  const HeaderList page = joined(proxied, {{"Origin", "https://chat.example.org"}});
  EXPECT_EQ(httpRequest(server.port(), "GET", "/ws?user=x", "", joined(kUpgrade, page)).status, 101);
}

}  // namespace
}  // namespace palaverly::testing
