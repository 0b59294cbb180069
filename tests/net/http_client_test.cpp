#include "net/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/server_process.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeTls;
using testing::respond;

constexpr std::string_view kHeadTimeout = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// The client's trust store is read once per process, so the test CA goes in before any test.
class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }
};
[[maybe_unused]] const auto* const kTrustTestCa = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

const HttpClientError* errorOf(const HttpClientResult& result) { return result ? nullptr : &result.error(); }
const HttpClientResponse* responseOf(const HttpClientResult& result) { return result ? &*result : nullptr; }

std::string describe(const HttpClientResult& result) {
  if (const auto* error = errorOf(result)) {
    return "error stage " + std::to_string(static_cast<int>(error->stage)) + ": " + error->message;
  }
  return "status " + std::to_string(result->status) + ", body \"" + result->body + "\"";
}

// A Result has no empty state to hand to a co_spawn completion handler; the coroutine stores it.
asio::awaitable<void> fetchInto(HttpClientRequest request, std::chrono::milliseconds timeout,
                                std::optional<HttpClientResult>& into) {
  into = co_await fetch(std::move(request), timeout);
}

HttpClientResult runFetch(HttpClientRequest request, std::chrono::milliseconds timeout = 5s) {
  asio::io_context ioc;
  std::optional<HttpClientResult> result;
  asio::co_spawn(ioc, fetchInto(std::move(request), timeout, result), asio::detached);
  ioc.run();
  if (!result) return HttpClientError{HttpClientFailure::request, "fetch threw"};
  return *result;
}

HttpClientRequest post(std::string url, std::string body = "{}") {
  return HttpClientRequest{"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
}

// --- outcomes against a scripted peer ---

struct PeerCase {
  const char* name;
  FakeAnswer answer;
  FakeTls tls = FakeTls::none;
  bool byName = false;  // localhost instead of 127.0.0.1
  std::chrono::milliseconds timeout = 5s;
  // A response is expected when `stage` is unset.
  std::optional<HttpClientFailure> stage = std::nullopt;
  std::string expected;  // the body, or the error's cause after the `Post "URL": ` prefix
  unsigned status = 200;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

FakeAnswer rawAnswer(std::string bytes) {
  FakeAnswer answer;
  answer.raw = std::move(bytes);
  return answer;
}

FakeAnswer delayed(std::chrono::milliseconds delay) {
  FakeAnswer answer = respond(200, "late");
  answer.delay = delay;
  return answer;
}

FakeAnswer stalledAfter(std::size_t bytes) {
  FakeAnswer answer = respond(200, std::string(100, 'x'));
  answer.stallAfter = bytes;
  return answer;
}

FakeAnswer trickled() {
  FakeAnswer answer = respond(200, std::string(40, 'x'));
  answer.trickleBytes = 1;
  answer.trickleInterval = 50ms;
  return answer;
}

FakeAnswer closing() {
  FakeAnswer answer;
  answer.closeWithoutAnswer = true;
  return answer;
}

// A chunked body of `size` bytes in chunks of 1 MiB.
std::string chunkedBody(std::size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  for (std::size_t sent = 0; sent < size; sent += 0x100000) out += chunk;
  return out + "0\r\n\r\n";
}

const std::string kTooLarge = "response body exceeds " + std::to_string(kResponseBodyLimit) + " bytes";

class PeerBehaviour : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerBehaviour, EndsWithTheRightOutcome) {
  const PeerCase& c = GetParam();
  FakeHttpServer server([&](const auto&) { return c.answer; }, c.tls);
  const std::string url = (c.byName ? server.localhostUrl() : server.url()) + "/v1/chat/completions";

  const auto started = std::chrono::steady_clock::now();
  HttpClientResult result = runFetch(post(url), c.timeout);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  if (!c.stage) {
    const auto* response = responseOf(result);
    ASSERT_NE(response, nullptr) << describe(result);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.expected);
  } else {
    const auto* error = errorOf(result);
    ASSERT_NE(error, nullptr) << describe(result);
    EXPECT_EQ(error->stage, *c.stage);
    const std::string prefix = *c.stage == HttpClientFailure::exchange ? "Post \"" + url + "\": " : "";
    EXPECT_EQ(error->message, prefix + c.expected);
  }
  // Timeouts end at the deadline, not when the peer gives up.
  EXPECT_LT(elapsed, c.timeout + 2s);
}

INSTANTIATE_TEST_SUITE_P(
    Plain, PeerBehaviour,
    ::testing::Values(
        PeerCase{.name = "Ok", .answer = respond(200, "hello", {{"X-Test", "1"}}), .expected = "hello"},
        PeerCase{.name = "Chunked",
                 .answer = rawAnswer(
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
                 .expected = "hello world"},
        PeerCase{.name = "EndsAtClose",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\n\r\nuntil the close"),
                 .expected = "until the close"},
        PeerCase{
            .name = "InterimFirst",
            .answer = rawAnswer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"),
            .expected = "ok",
            .status = 201},
        PeerCase{.name = "ByName", .answer = respond(200, "hello"), .byName = true, .expected = "hello"},
        PeerCase{.name = "ServerErrorEmpty", .answer = respond(500, ""), .expected = "", .status = 500},
        PeerCase{.name = "TimeoutBeforeHead",
                 .answer = delayed(10s),
                 .timeout = 300ms,
                 .stage = HttpClientFailure::exchange,
                 .expected = std::string(kHeadTimeout)},
        PeerCase{.name = "TimeoutWithBodyStalled",
                 .answer = stalledAfter(10),
                 .timeout = 300ms,
                 .stage = HttpClientFailure::body,
                 .expected = std::string(kBodyTimeout)},
        // Each byte comes well within the timeout; the whole body does not.
        PeerCase{.name = "TimeoutWithBodyTrickling",
                 .answer = trickled(),
                 .timeout = 500ms,
                 .stage = HttpClientFailure::body,
                 .expected = std::string(kBodyTimeout)},
        PeerCase{
            .name = "ClosedBeforeAnswer", .answer = closing(), .stage = HttpClientFailure::exchange, .expected = "EOF"},
        PeerCase{.name = "ClosedInsideHead",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\nContent-"),
                 .stage = HttpClientFailure::exchange,
                 .expected = "unexpected EOF"},
        PeerCase{.name = "BodyCutShort",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                 .stage = HttpClientFailure::body,
                 .expected = "unexpected EOF"},
        PeerCase{.name = "Garbage",
                 .answer = rawAnswer("garbage\r\n\r\n"),
                 .stage = HttpClientFailure::exchange,
                 .expected = "malformed HTTP response"},
        // A peer that sends without end cannot take the memory of the process.
        PeerCase{.name = "DeclaredPastTheLimit",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kResponseBodyLimit + 1) +
                                     "\r\n\r\nabc"),
                 .stage = HttpClientFailure::body,
                 .expected = kTooLarge},
        PeerCase{.name = "BadChunk",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"),
                 .stage = HttpClientFailure::body,
                 .expected = "malformed chunked encoding"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Tls, PeerBehaviour,
    ::testing::Values(
        PeerCase{.name = "ByAddress", .answer = respond(200, "secure"), .tls = FakeTls::trusted, .expected = "secure"},
        PeerCase{.name = "ByName",
                 .answer = respond(200, "secure"),
                 .tls = FakeTls::trusted,
                 .byName = true,
                 .expected = "secure"},
        // No TLS goodbye before the close: the end of a close-delimited body all the same.
        PeerCase{.name = "EndsAtClose",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\n\r\nuntil the close"),
                 .tls = FakeTls::trusted,
                 .expected = "until the close"},
        PeerCase{.name = "BodyCutShort",
                 .answer = rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                 .tls = FakeTls::trusted,
                 .stage = HttpClientFailure::body,
                 .expected = "unexpected EOF"},
        PeerCase{.name = "TimeoutBeforeHead",
                 .answer = delayed(10s),
                 .tls = FakeTls::trusted,
                 .timeout = 300ms,
                 .stage = HttpClientFailure::exchange,
                 .expected = std::string(kHeadTimeout)},
        PeerCase{.name = "WrongAddress",
                 .answer = respond(200, ""),
                 .tls = FakeTls::otherHost,
                 .stage = HttpClientFailure::exchange,
                 .expected = "tls: failed to verify certificate: IP address mismatch"},
        PeerCase{.name = "WrongName",
                 .answer = respond(200, ""),
                 .tls = FakeTls::otherHost,
                 .byName = true,
                 .stage = HttpClientFailure::exchange,
                 .expected = "tls: failed to verify certificate: hostname mismatch"},
        PeerCase{.name = "Untrusted",
                 .answer = respond(200, ""),
                 .tls = FakeTls::untrusted,
                 .stage = HttpClientFailure::exchange,
                 .expected = "tls: failed to verify certificate: self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, TlsHandshakeWithSilentPeerEndsAtDeadline) {
  // A plain server waits for a request head that a TLS hello never completes.
  FakeHttpServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto result = runFetch(post(url), 300ms);
  const auto* error = errorOf(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->message, "Post \"" + url + "\": " + std::string(kHeadTimeout));
}

TEST(HttpClient, RefusedConnection) {
  const testing::ClosedPort closed;
  const std::uint16_t port = closed.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto result = runFetch(HttpClientRequest{"GET", url, {}, {}});
  const auto* error = errorOf(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->stage, HttpClientFailure::exchange);
  EXPECT_EQ(error->message,
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(HttpClient, UnknownHost) {
  auto result = runFetch(post("http://nosuch.invalid/v1"));
  const auto* error = errorOf(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->stage, HttpClientFailure::exchange);
  // The reason is the resolver's: "no such host", or on a machine without DNS another one.
  EXPECT_TRUE(error->message.starts_with("Post \"http://nosuch.invalid/v1\": dial tcp: lookup nosuch.invalid: "))
      << error->message;
}

TEST(HttpClient, PasswordInUrlIsMaskedInErrors) {
  const testing::ClosedPort closed;
  const std::uint16_t port = closed.port();
  auto result = runFetch(post("http://user:secret@127.0.0.1:" + std::to_string(port) + "/"));
  const auto* error = errorOf(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->message.find("secret"), std::string::npos) << error->message;
  EXPECT_NE(error->message.find("user:xxxxx@"), std::string::npos) << error->message;
}

// --- requests refused before anything is sent ---

struct RefusedCase {
  HttpClientRequest request;
  std::string message;
};

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, FailsAtRequestStage) {
  const auto& c = GetParam();
  auto result = runFetch(c.request);
  const auto* error = errorOf(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->stage, HttpClientFailure::request);
  EXPECT_EQ(error->message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RefusedRequest,
    ::testing::Values(
        RefusedCase{post("ht tp://x/v1/chat/completions"), "parse \"ht tp://x/v1/chat/completions\": invalid URL"},
        RefusedCase{post("ftp://x/"), "unsupported protocol scheme \"ftp\""},
        RefusedCase{post("FTP://x/"), "unsupported protocol scheme \"ftp\""},
        RefusedCase{post("/v1/chat/completions"), "unsupported protocol scheme \"\""},
        RefusedCase{post(""), "unsupported protocol scheme \"\""},
        RefusedCase{post("http:///v1"), "http: no Host in request URL"},
        RefusedCase{post("http:opaque"), "http: no Host in request URL"},
        RefusedCase{post("http://x:99999/"), "parse \"http://x:99999/\": invalid port \":99999\" after host"},
        RefusedCase{post("http://x/%zz"), "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
        RefusedCase{post("http://x/\n"), "parse \"http://x/\\n\": net/url: invalid control character in URL"},
        RefusedCase{post("http://x/\xff"), "parse \"http://x/\\xff\": invalid URL"}));

INSTANTIATE_TEST_SUITE_P(
    Heads, RefusedRequest,
    ::testing::Values(
        // The value may be a secret: only the name is told.
        RefusedCase{HttpClientRequest{"POST", "http://127.0.0.1:9/", {{"Authorization", "Bearer a\r\nX: b"}}, {}},
                    "net/http: invalid header field value for \"Authorization\""},
        RefusedCase{HttpClientRequest{"POST", "http://127.0.0.1:9/", {{"X", "a\nb"}}, {}},
                    "net/http: invalid header field value for \"X\""},
        RefusedCase{HttpClientRequest{"POST", "http://127.0.0.1:9/", {{"X Bad", "v"}}, {}},
                    "net/http: invalid header field name \"X Bad\""},
        RefusedCase{HttpClientRequest{"POST", "http://127.0.0.1:9/", {{"", "v"}}, {}},
                    "net/http: invalid header field name \"\""},
        RefusedCase{HttpClientRequest{"PO ST", "http://127.0.0.1:9/", {}, {}}, "net/http: invalid method \"PO ST\""}));

// --- the bytes of a request ---

struct BytesCase {
  const char* name;
  std::string method;
  std::string path;  // appended to the server's URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string expectedHead;  // HOST stands for 127.0.0.1:port
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class RequestBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(RequestBytes, AreExactlyThese) {
  const auto& c = GetParam();
  FakeHttpServer server;
  auto result = runFetch(HttpClientRequest{c.method, server.url() + c.path, c.headers, c.body});
  ASSERT_TRUE(result.ok()) << describe(result);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string expected = c.expectedHead;
  expected.replace(expected.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].head, expected);
  EXPECT_EQ(requests[0].body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBytes,
    ::testing::Values(
        BytesCase{"PostWithRawUtf8Header",
                  "POST",
                  "/v1/x?q=1#frag",
                  {{"Title", "palaverly \xe2\x80\x94 Zo\xc3\xab"}, {"Authorization", "Bearer t0k"}},
                  "{\"a\":1}",
                  "POST /v1/x?q=1 HTTP/1.1\r\nHost: HOST\r\nTitle: palaverly \xe2\x80\x94 Zo\xc3\xab\r\n"
                  "Authorization: Bearer t0k\r\nContent-Length: 7\r\nUser-Agent: palaverly\r\n"
                  "Connection: close\r\n\r\n"},
        BytesCase{"EmptyPost",
                  "POST",
                  "",
                  {},
                  "",
                  "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\nUser-Agent: palaverly\r\n"
                  "Connection: close\r\n\r\n"},
        // The client's own fields are not the caller's to set twice; its agent name is.
        BytesCase{
            "GetKeepsDoubleSlash",
            "GET",
            "//v1/chat",
            {{"host", "elsewhere"}, {"User-Agent", "other"}, {"Connection", "keep-alive"}, {"Content-Length", "9"}},
            "",
            "GET //v1/chat HTTP/1.1\r\nHost: HOST\r\nUser-Agent: other\r\nConnection: close\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that pass the limit as they arrive, built here rather than in the table above: every
// run of this program would otherwise make them.
TEST(HttpClient, BodiesPastTheLimitFailAtTheBodyStage) {
  const FakeAnswer answers[] = {
      rawAnswer(chunkedBody(kResponseBodyLimit + 1)),
      rawAnswer("HTTP/1.1 200 OK\r\n\r\n" + std::string(kResponseBodyLimit + 1, 'x')),
  };
  for (const auto& answer : answers) {
    FakeHttpServer server([&](const auto&) { return answer; });
    HttpClientResult result = runFetch(post(server.url() + "/"), 60s);  // 32 MiB through a sanitizer
    const auto* error = errorOf(result);
    ASSERT_NE(error, nullptr) << describe(result);
    EXPECT_EQ(error->stage, HttpClientFailure::body);
    EXPECT_EQ(error->message, kTooLarge);
  }
}

TEST(HttpClient, LargeBodyArrivesWhole) {
  FakeHttpServer server([](const testing::RecordedRequest& request) { return respond(200, request.body); });
  std::string body(14 << 20, 'b');
  auto result = runFetch(post(server.url() + "/", body));
  const auto* response = responseOf(result);
  ASSERT_NE(response, nullptr) << describe(result);
  EXPECT_EQ(response->body.size(), body.size());
  EXPECT_EQ(response->body, body);
}

TEST(HttpClient, ResponseHeadersKeepEveryValueInOrder) {
  FakeHttpServer server([](const auto&) { return respond(200, "", {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}); });
  auto result = runFetch(post(server.url()));
  const auto* response = responseOf(result);
  ASSERT_NE(response, nullptr) << describe(result);
  std::vector<std::pair<std::string, std::string>> expected{
      {"X-B", "2"}, {"X-B", "3"}, {"X-A", "1"}, {"Content-Length", "0"}};
  EXPECT_EQ(response->headers, expected);
}

int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

TEST(HttpClient, TimeoutsLeaveNoDescriptorsOpen) {
  const int before = openDescriptors();
  {
    FakeHttpServer server([](const testing::RecordedRequest& request) {
      FakeAnswer answer = request.target == "/head" ? delayed(10s) : stalledAfter(5);
      return answer;
    });
    for (const char* path : {"/head", "/body", "/head", "/body"}) {
      auto result = runFetch(post(server.url() + path), 100ms);
      EXPECT_TRUE(!result.ok()) << describe(result);
    }
    auto result = runFetch(post(server.localhostUrl() + "/head"), 100ms);
    EXPECT_TRUE(!result.ok()) << describe(result);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A server that shuts down drops the calls still in flight; the sanitizers see what is left.
TEST(HttpClient, StoppingTheContextMidCallIsClean) {
  FakeHttpServer server([](const auto&) { return delayed(10s); });
  auto ioc = std::make_unique<asio::io_context>();
  std::vector<std::optional<HttpClientResult>> results(3);
  int call = 0;
  for (const std::string& url : {server.url(), server.localhostUrl(), server.url()}) {
    asio::co_spawn(*ioc, fetchInto(post(url + "/"), 10s, results[call++]), asio::detached);
  }
  ioc->run_for(200ms);
  ioc.reset();
  for (const auto& result : results) EXPECT_FALSE(result) << "a call completed";
}

// Slow answers overlap: neither the client nor the pool threads wait on one another.
TEST(HttpClient, ManyCallsInFlightAtOnce) {
  constexpr int kCalls = 200;
  FakeHttpServer server([](const testing::RecordedRequest& request) {
    FakeAnswer answer = respond(200, request.body);
    answer.delay = 300ms;
    return answer;
  });
  asio::io_context ioc;
  std::vector<std::optional<HttpClientResult>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(ioc, fetchInto(post(server.url() + "/", std::to_string(i)), 10s, results[i]), asio::detached);
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  for (auto& thread : pool) thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i;
    const auto* response = responseOf(*results[i]);
    ASSERT_NE(response, nullptr) << describe(*results[i]);
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

}  // namespace
}  // namespace palaverly::net
