/*
 * Checks how a gateway call turns a prompt into an HTTP request, and the answer into either a
 * reply text or an error. The body builder is compared with exact JSON first, and then serves as
 * the yardstick for the bodies that a local fake server records. A test that needs a certain
 * answer sets the server's handler, runs one callAgent coroutine to its end on a private
 * io_context, and only then looks at the result and the recorded requests. Some tests build their
 * own pool, for a shorter deadline or for a URL with no fake server behind it.
 */
#include "agents/gateway_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/result_value.hpp"
#include "support/server_process.hpp"

namespace palaverly::agents {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::respond;

constexpr std::string_view kToken = "sk-secret-token";
// The reply when an answer succeeds but its first choice has no text, or when a stream ends
// without any. It is compared exactly, so it must match the pool's wording.
constexpr std::string_view kNoTextReply = "[completed, no text reply]";

using testing::TextOrError;

// Runs one call to its end and returns its result, so that tests can stay free of coroutines. Each
// call gets its own io_context, and run() returns once the call has nothing left to wait for.
TextOrError ask(const GatewayPool& pool, std::string host, std::string image = {}) {
  asio::io_context ioc;
  std::optional<TextOrError> reply;
  // The lambda has a name because the coroutine reaches its captures through the lambda object,
  // which must live until run() returns.
  auto call = [&]() -> asio::awaitable<void> {
    reply = testing::textOrError(
        co_await pool.callAgent(std::move(host), "ovet", "hello", "palaverly-room", std::move(image)));
  };
  asio::co_spawn(ioc, call(), asio::detached);
  ioc.run();
  // With detached, an exception leaving the coroutine is dropped, and reply then stays empty. The
  // fallback turns that into an error a test can see.
  return reply.value_or(TextOrError{{}, "callAgent threw"});
}

std::string describe(const TextOrError& reply) { return reply.error ? "error: " + *reply.error : "text: " + reply.text; }

// --- the request ---

TEST(GatewayRequestBody, PromptAloneOrWithAnImage) {
  EXPECT_EQ(gatewayRequestBody("ovet", "a <b> & \"c\"\n", "room-1", ""),
            R"({"messages":[{"content":"a \u003cb\u003e \u0026 \"c\"\n","role":"user"}],)"
            R"("model":"openclaw:ovet","user":"room-1"})");
  // With an image, content changes from a string to a list of parts, the text first and the image
  // after it. The + / and = of the data URL stay as they are.
  EXPECT_EQ(gatewayRequestBody("zarel", "look <here>", "s", "data:image/png;base64,iVBO+/=="),
            R"({"messages":[{"content":[{"text":"look \u003chere\u003e","type":"text"},)"
            R"({"image_url":{"url":"data:image/png;base64,iVBO+/=="},"type":"image_url"}],"role":"user"}],)"
            R"("model":"openclaw:zarel","user":"s"})");
}

// The model and stream members go in their places; without either the body is today's.
TEST(GatewayRequestBody, ModelAndStreamMembers) {
  struct Case {
    GatewayRequestOptions options;
    std::string_view middle;  // between the messages and "user"
  };
  // An empty model falls back to the agent's "openclaw:main", while a given one is used without
  // that prefix and with its quotes escaped. A stream value of false leaves the member out instead
  // of writing false.
  const Case cases[] = {
      {{}, R"("model":"openclaw:main")"},
      {{"", false}, R"("model":"openclaw:main")"},
      {{"qwen2.5:7b \"q\"", false}, R"("model":"qwen2.5:7b \"q\"")"},
      {{"", true}, R"("model":"openclaw:main","stream":true)"},
      {{"llama", true}, R"("model":"llama","stream":true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayRequestBody("main", "hi", "s", "", c.options),
              R"({"messages":[{"content":"hi","role":"user"}],)" + std::string(c.middle) + R"(,"user":"s"})")
        << c.options.model << " " << c.options.stream;
  }
}

// The conversation goes before the prompt's message, each earlier message with its role.
TEST(GatewayRequestBody, ContextBeforeThePrompt) {
  const std::vector<ContextMessage> context = {{"user", "[group message from alice]\nis 7 prime?"},
                                               {"assistant", "Yes <7>."}};
  // The earlier messages keep their order and get the same escaping as the prompt, which comes
  // last with the role user.
  EXPECT_EQ(gatewayRequestBody("main", "and 9?", "s", "", {.model = "m", .context = context}),
            R"({"messages":[{"content":"[group message from alice]\nis 7 prime?","role":"user"},)"
            R"({"content":"Yes \u003c7\u003e.","role":"assistant"},{"content":"and 9?","role":"user"}],)"
            R"("model":"m","user":"s"})");
}

// Gives each test a fresh server and a pool that knows it as "alpha". The server is declared
// before the pool, so it is built first and destroyed last.
class GatewayPoolTest : public ::testing::Test {
 protected:
  GatewayPoolTest() { pool_.registerGateway("alpha", {server_.url(), std::string(kToken)}); }

  TextOrError askAlpha(std::string image = {}) { return ask(pool_, "alpha", std::move(image)); }

  FakeHttpServer server_;
  // The second argument is the deadline of a call. Five seconds leave room for slow machines;
  // tests of the deadline itself build a pool with a shorter one.
  GatewayPool pool_{net::fetch, 5s};
};

TEST_F(GatewayPoolTest, SendsTheCompletionRequest) {
  server_.setHandler([](const auto&) { return respond(200, R"({"choices":[{"message":{"content":"hi"}}]})"); });
  // 1 << 20 makes 1,048,576 characters, so the body is over a megabyte and has to arrive whole.
  const std::string image = "data:image/jpeg;base64," + std::string(1 << 20, 'A');
  auto reply = askAlpha(image);
  EXPECT_EQ(reply.text, "hi") << describe(reply);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  // The whole set is compared, so an additional header fails the test as surely as a missing one.
  // Host carries the port, which is known only at run time.
  const testing::FakeHeaders expected{{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                                      {"Content-Type", "application/json"},
                                      {"Authorization", "Bearer " + std::string(kToken)},
                                      {"Content-Length", std::to_string(request.body.size())},
                                      {"User-Agent", "palaverly"},
                                      {"Connection", "close"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(request.body, gatewayRequestBody("ovet", "hello", "palaverly-room", image));
}

// --- the response ---

struct ReplyCase {
  // One case of status and body against its result. Exactly one of text and error is set, which
  // the two helpers below see to.
  const char* name;
  unsigned status;
  std::string body;
  std::optional<std::string> text;   // expected reply text, or
  std::optional<std::string> error;  // expected error
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

ReplyCase text(const char* name, std::string body, std::string expected) {
  return {name, 200, std::move(body), std::move(expected), std::nullopt};
}
ReplyCase error(const char* name, unsigned status, std::string body, std::string expected) {
  return {name, status, std::move(body), std::nullopt, std::move(expected)};
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class ReplyDecoding : public GatewayPoolTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyDecoding, GivesTextOrError) {
  const auto& c = GetParam();
  server_.setHandler([&](const auto&) { return respond(c.status, c.body); });
  auto reply = askAlpha();
  if (c.text) {
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.text, *c.text);
  } else {
    // A failed call must leave the text empty as well, so a caller can't take part of an answer
    // for a reply.
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.text, "");
  }
}

// Only the first choice counts, even when a later one has text. A null content keeps the earlier
// string, so "a" then null gives "a", but a null choices drops the earlier list and gives the
// no-text reply. Any status but 200 tried here is an error quoting the body, even 201 with a good
// answer. The lambda at the end makes test names from the case names, which must therefore be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyDecoding,
    ::testing::Values(
        text("FirstChoice",
             R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hi <b> & co"}},)"
             R"({"message":{"content":"second"}}]})",
             "Hi <b> & co"),
        text("KeysInAnyCase", R"({"Choices":[{"MESSAGE":{"Content":"hi"}}]})", "hi"),
        text("LaterKeyWins", R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})",
             "b"),
        text("RepeatedMessageMerges", R"({"choices":[{"message":{"content":"a"},"message":{"role":"x"}}]})", "a"),
        text("NullContentKeepsEarlier", R"({"choices":[{"message":{"content":"a","content":null}}]})", "a"),
        text("WhitespaceOnlyUnchanged", R"({"choices":[{"message":{"content":"  \n "}}]})", "  \n "),
        text("WhiteSpaceAroundDocument", " \n{\"choices\":[{\"message\":{\"content\":\"ok\"}}]}\r\n\t", "ok"),
        text("EmptyChoices", R"({"choices":[]})", std::string(kNoTextReply)),
        text("NoChoicesMember", R"({"object":"chat.completion"})", std::string(kNoTextReply)),
        text("NullChoicesAfterList", R"({"choices":[{"message":{"content":"a"}}],"choices":null})",
             std::string(kNoTextReply)),
        text("FirstWithoutMessage", R"({"choices":[{"index":0},{"message":{"content":"later"}}]})",
             std::string(kNoTextReply)),
        text("FirstNullContent", R"({"choices":[{"message":{"content":null}},{"message":{"content":"later"}}]})",
             std::string(kNoTextReply)),
        text("FirstEmptyContent", R"({"choices":[{"message":{"content":""}},{"message":{"content":"later"}}]})",
             std::string(kNoTextReply)),
        text("NullChoice", R"({"choices":[null,{"message":{"content":"later"}}]})", std::string(kNoTextReply)),
        text("NullDocument", "null", std::string(kNoTextReply)),
        error("Created", 201, R"({"choices":[{"message":{"content":"hi"}}]})",
              R"(http 201: {"choices":[{"message":{"content":"hi"}}]})"),
        error("ServerErrorEmpty", 500, "", "http 500: "),
        error("Unauthorized", 401, "bad key\n", "http 401: bad key\n"),
        error("HtmlPage", 200, "<html><body>502 Bad Gateway</body></html>", "parse: invalid JSON"),
        error("EmptyBody", 200, "", "parse: invalid JSON"),
        error("TwoDocuments", 200, R"({"choices":[]} {})", "parse: invalid JSON"),
        error("ArrayDocument", 200, "[]", "parse: response is not an object"),
        error("ChoicesObject", 200, R"({"choices":{"message":{"content":"hi"}}})", "parse: choices is not an array"),
        // An earlier bad value fails the decode even when a good one follows.
        error("EarlierBadChoices", 200, R"({"choices":"x","choices":[{"message":{"content":"hi"}}]})",
              "parse: choices is not an array"),
        error("ChoiceString", 200, R"({"choices":["hi"]})", "parse: choice is not an object"),
        error("MessageString", 200, R"({"choices":[{"message":"hi"}]})", "parse: message is not an object"),
        error("ContentNumber", 200, R"({"choices":[{"message":{"content":1}}]})", "parse: content is not a string"),
        error("ContentParts", 200, R"({"choices":[{"message":{"content":[{"text":"hi"}]}}]})",
              "parse: content is not a string")),
    [](const auto& info) { return std::string(info.param.name); });

// --- streamed answers ---

struct Streamed {
  TextOrError reply;
  std::vector<std::string> told;  // each text so far the caller was told
};

// Like ask, but passes a callback, and that alone makes the request a streaming one: the model is
// left empty. The callback gets the text so far, not the new piece, and each view is copied into a
// string of its own.
Streamed askStreaming(const GatewayPool& pool) {
  asio::io_context ioc;
  Streamed streamed;
  auto call = [&]() -> asio::awaitable<void> {
    GatewayCall options{"", [&](std::string_view soFar) { streamed.told.emplace_back(soFar); }};
    streamed.reply = testing::textOrError(
        co_await pool.callAgent("alpha", "ovet", "hello", "palaverly-room", "", std::move(options)));
  };
  asio::co_spawn(ioc, call(), asio::detached);
  ioc.run();
  return streamed;
}

// Makes one complete event, with the empty line that ends it. The content is pasted in without
// escaping, so it must not hold quotes, backslashes or line ends.
std::string delta(std::string_view content) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n\n";
}

// "Grüß dich" in pieces cut inside the ü, inside a line and between CR and LF, with a comment
// and empty lines between events.
std::vector<std::string> greetingPieces() {
  const std::string all = ": ping\r\n\r\n" + delta("Gr\xC3\xBC\xC3\x9F") + "\n" + delta(" dich") + "data: [DONE]\r\n\r\n";
  // One past the start of the two-byte ü, so the first piece ends with \xC3 and the second begins
  // with \xBC.
  const std::size_t insideU = all.find("\xC3\xBC") + 1;
  // The 11 bytes before " dich" are "content":" with its quotes, so going back 10 cuts just after
  // the opening quote of the key.
  const std::size_t insideLine = all.find(" dich") - 10;
  // "[DONE]\r" is 7 bytes long, so the last piece begins with the \n of that line end.
  const std::size_t insideCrLf = all.find("[DONE]\r") + 7;
  // The three cuts must stay in rising order, because the piece lengths are unsigned differences.
  return {all.substr(0, insideU), all.substr(insideU, insideLine - insideU),
          all.substr(insideLine, insideCrLf - insideLine), all.substr(insideCrLf)};
}

TEST_F(GatewayPoolTest, AStreamedAnswerIsTheSameReplyAsAWholeOne) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F dich";
  // Sends the same pieces once in chunked encoding and once with a length, as the end of the body
  // is found differently in each.
  for (bool chunked : {true, false}) {
    server_.setHandler([&](const auto&) { return testing::eventStream(greetingPieces(), chunked, 20ms); });
    Streamed got = askStreaming(pool_);
    EXPECT_EQ(got.reply.error, std::nullopt) << chunked;
    EXPECT_EQ(got.reply.text, text) << chunked;
    // Told once per piece of text, never a cut character.
    EXPECT_EQ(got.told, (std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F", text})) << chunked;
  }
  server_.setHandler([&](const auto&) {
    return respond(200, R"({"choices":[{"message":{"content":"Gr\u00fc\u00df dich"}}]})",
                   {{"Content-Type", "application/json"}});
  });
  EXPECT_EQ(askAlpha().text, text);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            gatewayRequestBody("ovet", "hello", "palaverly-room", "", {.model = "", .stream = true}));
  EXPECT_EQ(requests[2].body, gatewayRequestBody("ovet", "hello", "palaverly-room", ""));
}

TEST_F(GatewayPoolTest, EveryWayAStreamEnds) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    TextOrError reply;
  };
  auto cut = [](bool chunked) {
    FakeAnswer answer = testing::eventStream({delta("half"), delta(" way")}, chunked);
    answer.cutShort = true;
    return answer;
  };
  // The reply must come at [DONE] without waiting for the connection to close, or this case would
  // run into the deadline.
  FakeAnswer heldOpen = testing::eventStream({delta("done"), "data: [DONE]\n\n"}, true);
  heldOpen.stallAfter = 0;
  // Five pieces 150 ms apart take at least 600 ms, past the 400 ms of the pool below. Pieces that
  // keep arriving do not extend the deadline.
  FakeAnswer slow = testing::eventStream({delta("a"), delta("b"), delta("c"), delta("d"), delta("e")}, true, 150ms);
  // A body that ends properly without [DONE] is still a reply, but one cut short is an error. On
  // failure the text is empty even if "half" had already been told. An error status wins over the
  // event-stream content type, and a plain JSON answer to a streaming request is still read as a
  // whole reply.
  const Case cases[] = {
      {"without [DONE]", testing::eventStream({delta("half"), delta(" way")}, true), {"half way", {}}},
      {"without [DONE], by length", testing::eventStream({delta("half"), delta(" way")}, false), {"half way", {}}},
      {"cut midway", cut(true), {"", "read body: unexpected EOF"}},
      {"cut midway, by length", cut(false), {"", "read body: unexpected EOF"}},
      {"an error after starting",
       testing::eventStream({delta("half"), "data: {\"error\":{\"message\":\"model overloaded\"}}\n\n"}, true),
       {"", "stream: model overloaded"}},
      {"not JSON", testing::eventStream({"data: <html>\n\n"}, false), {"", "stream: invalid JSON in an event"}},
      {"nothing but [DONE]", testing::eventStream({": hi\n\n", "data: [DONE]\n\n"}, true), {std::string(kNoTextReply), {}}},
      {"[DONE] and the connection kept open", heldOpen, {"done", {}}},
      {"an error status", respond(503, "{\"error\":\"busy\"}", {{"Content-Type", "text/event-stream"}}),
       {"", "http 503: {\"error\":\"busy\"}"}},
      {"plain JSON", respond(200, R"({"choices":[{"message":{"content":"whole"}}]})"), {"whole", {}}},
      {"past the deadline", slow,
       {"", "read body: context deadline exceeded (Client.Timeout or context cancellation while reading body)"}},
  };
  GatewayPool pool(net::fetch, 400ms);
  pool.registerGateway("alpha", {server_.url(), std::string(kToken)});
  for (const auto& c : cases) {
    server_.setHandler([answer = c.answer](const auto&) { return answer; });
    Streamed got = askStreaming(pool);
    EXPECT_EQ(got.reply.error, c.reply.error) << c.name;
    EXPECT_EQ(got.reply.text, c.reply.text) << c.name;
  }
}

// --- failures before a response ---

TEST_F(GatewayPoolTest, TimeoutEndsTheCall) {
  GatewayPool pool(net::fetch, 300ms);
  pool.registerGateway("alpha", {server_.url(), std::string(kToken)});
  server_.setHandler([](const auto&) {
    FakeAnswer answer = respond(200, "{}");
    // Far beyond the 300 ms deadline, so no headers arrive in time. The message then says
    // "awaiting headers", where a deadline passed during the body says "while reading body".
    answer.delay = 10s;
    return answer;
  });
  auto reply = ask(pool, "alpha");
  EXPECT_EQ(reply.error, "http: Post \"" + server_.url() +
                             "/v1/chat/completions\": context deadline exceeded (Client.Timeout exceeded while "
                             "awaiting headers)");
}

TEST_F(GatewayPoolTest, BodyCutShort) {
  server_.setHandler([](const auto&) {
    FakeAnswer answer;
    // Promises 50 bytes and sends 11. The shortfall must be reported as a read error, before the
    // partial JSON is parsed.
    answer.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"choices\":";
    return answer;
  });
  EXPECT_EQ(askAlpha().error, "read body: unexpected EOF");
}

TEST(GatewayPool, UnreachableGateway) {
  const testing::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
  GatewayPool pool(net::fetch);
  pool.registerGateway("alpha", {url, std::string(kToken)});
  auto reply = ask(pool, "alpha");
  // Stops the test here if there is no error, since the next lines dereference it.
  ASSERT_TRUE(reply.error) << describe(reply);
  EXPECT_TRUE(reply.error->starts_with("http: Post \"" + url + "/v1/chat/completions\": dial tcp 127.0.0.1:"))
      << *reply.error;
  EXPECT_TRUE(reply.error->ends_with(": connect: connection refused")) << *reply.error;
}

TEST(GatewayPool, UnparsableUrlGivesTheParseError) {
  GatewayPool pool(net::fetch);
  pool.registerGateway("alpha", {"ht tp://x", std::string(kToken)});
  // The message quotes the URL with the path already added, so the two are joined before the
  // parse.
  EXPECT_EQ(ask(pool, "alpha").error, "parse \"ht tp://x/v1/chat/completions\": invalid URL");
}

// A token that would break the request line is refused without being shown.
TEST(GatewayPool, BadTokenIsNotShown) {
  GatewayPool pool(net::fetch);
  pool.registerGateway("alpha", {"http://127.0.0.1:9", "secret\r\nX-Injected: 1"});
  auto reply = ask(pool, "alpha");
  // The exact comparison shows that the message names the header and holds nothing of its value.
  EXPECT_EQ(reply.error, "net/http: invalid header field value for \"Authorization\"");
}

// --- the table of gateways ---

TEST_F(GatewayPoolTest, HostsMatchExactly) {
  EXPECT_EQ(pool_.get("Alpha"), nullptr);
  EXPECT_EQ(pool_.get("alpha "), nullptr);
  // The host is quoted as it was given, so an empty one leaves the message ending in a blank.
  EXPECT_EQ(ask(pool_, "Alpha").error, "no gateway configured for host Alpha");
  EXPECT_EQ(ask(pool_, "").error, "no gateway configured for host ");
  // An unknown host fails before anything is sent, and does not fall back to the one gateway there
  // is.
  EXPECT_EQ(server_.requestCount(), 0u);
}

// Registering a host again replaces both its URL and its token. The next call goes to the second
// server with the new token, and the first server sees nothing.
TEST_F(GatewayPoolTest, RegisterReplaces) {
  FakeHttpServer second([](const auto&) { return respond(200, R"({"choices":[{"message":{"content":"second"}}]})"); });
  pool_.registerGateway("alpha", {second.url(), "other"});
  ASSERT_NE(pool_.get("alpha"), nullptr);
  EXPECT_EQ(pool_.get("alpha")->url, second.url());
  EXPECT_EQ(pool_.get("alpha")->token, "other");
  EXPECT_EQ(askAlpha().text, "second");
  EXPECT_EQ(server_.requestCount(), 0u);
  ASSERT_EQ(second.requestCount(), 1u);
  EXPECT_EQ(second.requests()[0].header("Authorization"), "Bearer other");
}

TEST_F(GatewayPoolTest, UrlEndingInSlashKeepsBoth) {
  // The path is appended as it stands, so a URL ending in a slash gives a target with two. The
  // answer does not matter here, only the recorded target.
  pool_.registerGateway("alpha", {server_.url() + "/", std::string(kToken)});
  askAlpha();
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "//v1/chat/completions");
}

}  // namespace
}  // namespace palaverly::agents
