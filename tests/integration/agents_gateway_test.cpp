// Agents reached through chat-completions gateways: the request each gateway receives, every
// way an answer can go wrong, group conversations with their relays, images, and the owner's
// notification.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The tokens differ from each other, so one sent to the wrong gateway, or to the notification
// server, fails a comparison.
const std::string kToken1 = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kToken2 = "fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kNotifyToken = "tk_abcdefghijklmnopqrstuvwxyz0123";

// What one gateway request asks: the agent (its id on that machine) and the prompt.
struct Asked {
  // Tells agents apart only within one gateway: "openclaw:main" is Zarel on the first and Ulvo on
  // the second.
  std::string model;
  std::string prompt;
};

Asked asked(const RecordedRequest& request) {
  json::value body = json::parse(request.body);
  const json::value& content = body.at("messages").at(0).at("content");
  // Content is a plain string, or, when an image goes along, an array of parts with the text
  // first. Either way the prompt comes back alone.
  std::string prompt = content.is_string() ? std::string(content.as_string())
                                           : std::string(content.at(0).at("text").as_string());
  return {std::string(body.at("model").as_string()), prompt};
}

FakeAnswer completion(std::string_view content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object choice{{"index", 0}, {"message", message}};
  json::object body{{"id", "x"}, {"choices", json::array{choice}}};
  return respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
}

// The closing bracket and newline make the sender match whole. Handlers rely on this being false
// for alice in a relayed turn; otherwise they would answer the relay as if she had asked, and the
// chain would not end.
bool from(const Asked& a, std::string_view sender) {
  return a.prompt.find("[group message from " + std::string(sender) + "]\n") != std::string::npos;
}

// Gateways come before the server and page among the members, so they outlive both. Tests set the
// handlers before start(), or between turns once the page is quiet, and then read what the
// gateways recorded.
class AgentsByGateway : public ::testing::Test {
 protected:
  void start(Environment extra = {}) {
    ServerOptions options;
    options.environment = gatewayEnvironment(first.url(), kToken1, second.url(), kToken2);
    // Assigns rather than inserts, so a test can replace a default as well as add to it; the
    // refused-connection test swaps the second gateway's address this way.
    for (auto& [name, value] : extra) options.environment[name] = value;
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // The quiet time must be longer than the longest silence within a turn, or the reply is still to
  // come when this returns. Alice's own message comes back too, so it is the first frame.
  std::vector<std::string> frames(std::chrono::milliseconds quiet = 500ms) {
    std::vector<std::string> masked;
    for (auto& frame : page->readUntilQuiet(quiet, 60s)) masked.push_back(withoutTimestamp(frame));
    return masked;
  }

  // Reads the whole log anew at each call, in binary so that line ends are compared as written.
  std::string chatLog() {
    std::ifstream in(server->dir() / "chat.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  FakeHttpServer first;   // Zarel and Ovet
  FakeHttpServer second;  // Ulvo
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

TEST_F(AgentsByGateway, TheGatewayGetsTheExactRequestAndTheReplyIsPosted) {
  first.setHandler([](const RecordedRequest&) { return completion("hi <alice>"); });
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"a <b> & \"c\"","to":"zarel","room":"dm:alice-zarel"})"));
  ASSERT_TRUE(first.waitForRequests(1));
  RecordedRequest request = first.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  // Comparing with a list of one value also fails if the header is sent twice.
  EXPECT_EQ(request.headerValues("Authorization"), std::vector<std::string>{"Bearer " + kToken1});
  EXPECT_EQ(request.body,
            "{\"messages\":[{\"content\":\"[palaverly from alice \xE2\x80\x94 reply inline, do not use the message "
            "tool]\\na \\u003cb\\u003e \\u0026 \\\"c\\\"\",\"role\":\"user\"}],\"model\":\"openclaw:main\",\"user\":"
            "\"main\"}");
  auto got = frames();
  // Alice's message, the thinking frame and the reply.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"timestamp":"T","user":"Zarel","text":"","room":"dm:alice-zarel","kind":"thinking"})");
  EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Zarel","text":"hi \u003calice\u003e","room":"dm:alice-zarel"})");
  // The log keeps the angle brackets as they are, while the frame above has them escaped. The time
  // at the head of the line differs from run to run, hence ends_with.
  EXPECT_TRUE(chatLog().ends_with("] [Zarel] [room: dm:alice-zarel] hi <alice>\n")) << chatLog();
  EXPECT_EQ(second.requestCount(), 0u);
}

TEST_F(AgentsByGateway, EveryKindOfAnswerBecomesTheReplyItShould) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string posted;  // empty: the turn ends silently
  };
  FakeAnswer slow = completion("too late");
  // Twice the 2 s timeout set below, so the call is given up while it still waits for headers.
  slow.delay = 4s;
  FakeAnswer stalled = completion("never whole");
  // Here the headers do arrive and the body stays incomplete, so the error reads "read body" and
  // not "awaiting headers".
  stalled.stallAfter = 5;
  FakeAnswer closed;
  closed.closeWithoutAnswer = true;
  // "posted" is the start of the text as it stands in the raw frame, so quotes and newlines are in
  // their JSON-escaped form. Some rules the cases fix: only the first choice counts, text is
  // posted with its surrounding white space, blank text ends silently, "_skip." with a full stop
  // is an ordinary reply, and 201 is an error like 500.
  const Case cases[] = {
      {"empty choices", respond(200, R"({"choices":[]})"), "[completed, no text reply]"},
      {"null content first", respond(200, R"({"choices":[{"message":{"content":null}},{"message":{"content":"x"}}]})"),
       "[completed, no text reply]"},
      {"no message", respond(200, R"({"choices":[{}]})"), "[completed, no text reply]"},
      {"null body", respond(200, " null "), "[completed, no text reply]"},
      {"untrimmed", respond(200, R"({"choices":[{"message":{"content":"\n ok \n"}}]})"), R"(\n ok \n)"},
      {"white space only", respond(200, R"({"choices":[{"message":{"content":"  "}}]})"), ""},
      {"skip", completion("_skip"), ""},
      {"skip with a full stop", completion("_skip."), "_skip."},
      {"201", respond(201, R"({"choices":[]})"), R"([error: http 201: {\"choices\":[]}])"},
      {"500 empty", respond(500, ""), "[error: http 500: ]"},
      {"html", respond(200, "<html>oops</html>"), "[error: parse: "},
      {"choices not an array", respond(200, R"({"choices":{}})"), "[error: parse: "},
      {"slow", slow, "[error: http: Post \\\"" + first.url() +
                         "/v1/chat/completions\\\": context deadline exceeded (Client.Timeout exceeded while "
                         "awaiting headers)]"},
      {"body never whole", stalled, "[error: read body: "},
      {"closed", closed, "[error: http: Post "},
  };
  // One server serves all the cases, so each also shows that the failure before it left the agent
  // able to answer.
  start({{"PALAVERLY_GATEWAY_TIMEOUT", "2"}});
  for (const auto& c : cases) {
    // By value: the fake gateway's thread may still answer after the loop has moved on.
    first.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
    // The failures by timeout come after about 2 s of silence. With 500 ms frames() would return
    // after two frames, so those two cases wait for 3 s of quiet.
    auto got = frames(c.answer.delay > 0s || c.answer.stallAfter ? 3s : 500ms);
    // Good or bad, each answer gives three frames: the message, "thinking", and then a reply or
    // "thinking-done".
    ASSERT_EQ(got.size(), 3u) << c.name;
    if (c.posted.empty()) {
      EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Ovet","text":"","room":"group","kind":"thinking-done"})") << c.name;
    } else {
      std::string start = R"({"timestamp":"T","user":"Ovet","text":")" + c.posted;
      // Only the start is compared, since some cases leave the rest of the error open, such as the
      // parser's own words.
      EXPECT_EQ(got[2].substr(0, start.size()), start) << c.name;
    }
  }
  // Checked after the loop so that the log holds the output of the failing calls too.
  EXPECT_EQ(server->processLog().find(kToken1), std::string::npos);
}

TEST_F(AgentsByGateway, AGatewayThatRefusesConnectionsGivesTheDialError) {
  const ClosedPort refusing;
  const std::uint16_t closed = refusing.port();
  start({{"PALAVERLY_GATEWAY2_URL", "http://127.0.0.1:" + std::to_string(closed)}});
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ulvo"})"));
  auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  std::string url = "http://127.0.0.1:" + std::to_string(closed);
  // In the raw strings the backslash before each quote stays, as in the frame, where the quoted
  // URL sits inside a JSON string. The error names the port twice, in the URL and in the dialled
  // address.
  EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Ulvo","text":"[error: http: Post \")" + url +
                        R"(/v1/chat/completions\": dial tcp 127.0.0.1:)" + std::to_string(closed) +
                        R"(: connect: connection refused]","room":"group"})");
}

TEST_F(AgentsByGateway, GroupRepliesRelayUntilSkipAndAtDepthZeroStop) {
  // Zarel and Ovet always answer each other by name: the chain runs from depth 999 down to 0,
  // a thousand turns, and the last reply is posted without a relay.
  first.setHandler([](const RecordedRequest& request) {
    Asked a = asked(request);
    // Each reply names the other agent, so exactly one relay follows it and Ulvo is left out.
    return completion(a.model == "openclaw:main" ? "Ovet, over to you" : "Zarel, back to you");
  });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  start();
  // Naming Zarel alone starts a single chain; naming nobody would start three.
  ASSERT_TRUE(page->sendText(R"({"text":"zarel, start"})"));
  ASSERT_TRUE(first.waitForRequests(1000, 120s));
  // One message from alice and a thousand replies. Group turns without "to" send no thinking
  // frames, or there would be more.
  auto got = page->readCount(1001, 120s);
  EXPECT_EQ(got.size(), 1001u);
  // A further second without a frame shows that the reply at depth 0 was not relayed.
  EXPECT_TRUE(page->readUntilQuiet(1s).empty());
  EXPECT_EQ(first.requestCount(), 1000u);
  EXPECT_EQ(second.requestCount(), 0u);  // each reply names the other agent only
  std::string log = chatLog();
  // One line for each message, the same 1001 as the frames.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1001);

  auto requests = first.requests();
  EXPECT_TRUE(from(asked(requests[0]), "alice"));
  EXPECT_TRUE(asked(requests[1]).prompt.ends_with("[group message from Zarel]\nOvet, over to you"));
  EXPECT_TRUE(asked(requests[2]).prompt.ends_with("[group message from Ovet]\nZarel, back to you"));
}

TEST_F(AgentsByGateway, AReplyThatNamesNobodyGoesToBothOthersAndTwoRelaysStartTwoTurns) {
  first.setHandler([](const RecordedRequest& request) {
    Asked a = asked(request);
    // Only Zarel's answer to alice is a real one. Had he answered relays too, the counts below
    // would keep growing.
    return completion(a.model == "openclaw:main" && from(a, "alice") ? "hi all" : "_skip");
  });
  second.setHandler([](const RecordedRequest& request) { return completion(from(asked(request), "alice") ? "hey" : "_skip"); });
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"Zarel and Ulvo?"})"));
  // Zarel's reply goes to Ovet and Ulvo, Ulvo's to Zarel and Ovet: Ovet is asked twice.
  ASSERT_TRUE(first.waitForRequests(4, 10s));
  ASSERT_TRUE(second.waitForRequests(2, 10s));
  // The frames are not looked at; the wait gives a surplus request time to arrive before the exact
  // counts are taken.
  frames();
  int ovet = 0;
  for (const auto& request : first.requests()) ovet += asked(request).model == "openclaw:ovet";
  EXPECT_EQ(ovet, 2);
  EXPECT_EQ(first.requestCount(), 4u);
  EXPECT_EQ(second.requestCount(), 2u);
}

TEST_F(AgentsByGateway, AnImageGoesInlineAsADataURLOfItsType) {
  start();
  // Written straight into the server's directory, without an upload. The three bytes become
  // exactly four base64 letters, "/9j/", and the type comes out as image/jpeg although the ending
  // is in capitals.
  std::ofstream(server->dir() / "uploads" / "cat.JPEG", std::ios::binary) << "\xff\xd8\xff";
  ASSERT_TRUE(page->sendText(R"({"text":"look","image_url":"/uploads/cat.JPEG","to":"zarel"})"));
  // No such file exists. The turn still goes out, with plain string content instead of parts.
  ASSERT_TRUE(page->sendText(R"({"text":"gone","image_url":"/uploads/gone.png","to":"zarel"})"));
  ASSERT_TRUE(first.waitForRequests(2));
  auto requests = first.requests();
  // The doubled backslash is meant: the raw body is compared, where the newline is the two
  // characters \n.
  std::string prompt = "[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\\n";
  std::string withImage = "{\"messages\":[{\"content\":[{\"text\":\"" + prompt +
                          "look\",\"type\":\"text\"},{\"image_url\":{\"url\":\"data:image/jpeg;base64,/9j/\"},"
                          "\"type\":\"image_url\"}],\"role\":\"user\"}],\"model\":\"openclaw:main\",\"user\":\"main\"}";
  std::string without = "{\"messages\":[{\"content\":\"" + prompt +
                        "gone\",\"role\":\"user\"}],\"model\":\"openclaw:main\",\"user\":\"main\"}";
  // The two turns run at once; their requests may come in either order.
  std::vector<std::string> bodies{requests[0].body, requests[1].body};
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected{withImage, without};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
}

TEST_F(AgentsByGateway, AnUploadedImageReachesTheAgentInline) {
  first.setHandler([](const RecordedRequest&) { return completion("a cat"); });
  start();
  // The length is given because the data holds zero bytes, at which a plain C string would end: 6
  // bytes of header, 7 that follow and the semicolon make 14.
  const std::string image("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  // The line break before the closing boundary belongs to the form and not to the file; taken
  // along, it would change the base64 below.
  std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Cat.GIF\"\r\n"
                     "Content-Type: image/gif\r\n\r\n" + image + "\r\n--XyZ--\r\n";
  HttpReply upload = httpRequest(server->port(), "POST", "/api/upload", form,
                                 {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(upload.status, 200) << upload.describe();
  // The address is taken from the reply because the test knows only its start and its ending,
  // which is ".gif" for an upload named "Cat.GIF".
  std::string url = std::string(json::parse(upload.body).at("url").as_string());
  ASSERT_TRUE(url.starts_with("/uploads/") && url.ends_with(".gif")) << url;

  ASSERT_TRUE(page->sendText(R"({"text":"what is this?","to":"zarel","image_url":")" + url + "\"}"));
  ASSERT_TRUE(first.waitForRequests(1));
  json::value body = json::parse(first.requests()[0].body);
  const json::value& parts = body.at("messages").at(0).at("content");
  EXPECT_EQ(parts.at(1).at("type").as_string(), "image_url");
  // 14 bytes are four groups of three and two left over, hence 20 letters with one "=" at the end.
  EXPECT_EQ(std::string(parts.at(1).at("image_url").at("url").as_string()),
            "data:image/gif;base64,R0lGODlhAQABAAAAADs=");
  auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"({"timestamp":"T","user":"alice","text":"what is this?","to":"zarel","room":"group","image_url":")" +
                        url + "\"}");
}

TEST_F(AgentsByGateway, AReplyThatMentionsTheOwnerNotifiesHimWhateverTheNotificationServerDoes) {
  FakeHttpServer ntfy([](const RecordedRequest&) {
    FakeAnswer never;
    never.delay = 30s;  // a server that never answers holds up nothing
    return never;
  });
  first.setHandler([](const RecordedRequest& request) {
    // The owner's name counts in capitals and in the middle of a word. Ovet says it to alice
    // alone, so there is one notification.
    return completion(from(asked(request), "alice") ? "ask xORVIKx" : "_skip");
  });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  start({{"PALAVERLY_NTFY_URL", ntfy.url() + "/palaverly"},
         {"PALAVERLY_NTFY_TOKEN", kNotifyToken},
         {"PALAVERLY_CHAT_URL", "http://chat.example:7777/"}});
  ASSERT_TRUE(page->sendText(R"({"text":"ovet?"})"));
  // The request is recorded here although its answer is 30 s away. The two waits that follow would
  // run out if the relay waited for that answer.
  ASSERT_TRUE(ntfy.waitForRequests(1));
  // The relay of the reply went on meanwhile.
  ASSERT_TRUE(first.waitForRequests(2));
  // Ovet's reply names no agent, so it goes to both others: Zarel on the first gateway, its second
  // request, and Ulvo on this one.
  ASSERT_TRUE(second.waitForRequests(1));
  RecordedRequest note = ntfy.requests()[0];
  EXPECT_EQ(note.method, "POST");
  EXPECT_EQ(note.target, "/palaverly");
  EXPECT_EQ(note.headerValues("Title"), std::vector<std::string>{"palaverly \xE2\x80\x94 Ovet"});
  EXPECT_EQ(note.headerValues("Authorization"), std::vector<std::string>{"Bearer " + kNotifyToken});
  EXPECT_EQ(note.headerValues("Click"), std::vector<std::string>{"http://chat.example:7777/"});
  // The note is sent as bare text with no type given.
  EXPECT_TRUE(note.headerValues("Content-Type").empty());
  EXPECT_EQ(note.body, "Ovet: ask xORVIKx");
  EXPECT_EQ(server->processLog().find(kNotifyToken), std::string::npos);
}

// The owner is the deployment's: named in the system prompt, and the one whose mention notifies.
TEST_F(AgentsByGateway, TheOwnerSettingNamesWhoIsNotified) {
  FakeHttpServer ntfy([](const RecordedRequest&) { return respond(200, "{}"); });
  first.setHandler([](const RecordedRequest& request) {
    const Asked a = asked(request);
    if (!from(a, "alice")) return completion("_skip");
    // Each reply names one possible owner. With the setting at "Mira" the default owner's name no
    // longer counts, and "mira" matches in lower case.
    return completion(a.model == "openclaw:ovet" ? "Orvik would know" : "ask mira");
  });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  start({{"PALAVERLY_OWNER", "Mira"}, {"PALAVERLY_NTFY_URL", ntfy.url() + "/t"}});
  ASSERT_TRUE(page->sendText(R"({"text":"zarel and ovet?"})"));
  ASSERT_TRUE(first.waitForRequests(2));
  // Either agent's request may be the first; both carry the system prompt with the owner's name.
  EXPECT_NE(asked(first.requests()[0]).prompt.find("plus humans (Mira and others).\n"), std::string::npos);
  ASSERT_TRUE(ntfy.waitForRequests(1));
  ASSERT_TRUE(second.waitForRequests(2));  // both replies relayed to Ulvo
  // Counted after both replies have been relayed, so that Ovet's has had its chance to notify as
  // well.
  EXPECT_EQ(ntfy.requestCount(), 1u);
  EXPECT_EQ(ntfy.requests()[0].body, "Zarel: ask mira");
}

// A topic that is no URL: nothing is sent and nothing logged, and the turn goes on as before.
TEST_F(AgentsByGateway, ANotificationThatCannotBeSentChangesNothingElse) {
  first.setHandler([](const RecordedRequest& request) {
    return completion(from(asked(request), "alice") && asked(request).model == "openclaw:ovet" ? "ask orvik" : "_skip");
  });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  // The spaces make the address invalid, so the failure comes before any connection is tried.
  start({{"PALAVERLY_NTFY_URL", "ht tp://bad topic"}});
  ASSERT_TRUE(page->sendText(R"({"text":"ovet?"})"));
  ASSERT_TRUE(second.waitForRequests(1));  // the reply was relayed
  ASSERT_TRUE(first.waitForRequests(2));
  auto got = frames();
  // Alice's message and Ovet's reply. The two relayed turns end in "_skip" and, being group turns,
  // leave no frame.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"timestamp":"T","user":"Ovet","text":"ask orvik","room":"group"})");
  // Looks for the address as well as for the word "failed", so a message that quotes only one of
  // them is caught too.
  EXPECT_EQ(server->processLog().find("bad topic"), std::string::npos) << server->processLog();
  EXPECT_EQ(server->processLog().find("failed"), std::string::npos) << server->processLog();
}

// Each agent's requests name its own model; one left unset, or set empty, keeps the default.
TEST_F(AgentsByGateway, AModelSettingNamesTheModelOfThatAgentOnly) {
  first.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  struct Case {
    Environment settings;
    std::string zarel, ovet, ulvo;
  };
  const Case cases[] = {
      {{}, "openclaw:main", "openclaw:ovet", "openclaw:main"},
      {{{"PALAVERLY_MODEL_ZAREL", "qwen2.5:7b"}, {"PALAVERLY_MODEL_OVET", ""}, {"PALAVERLY_MODEL_ULVO", "gpt-4o"}},
       "qwen2.5:7b", "openclaw:ovet", "gpt-4o"},
      {{{"PALAVERLY_MODEL_OVET", "llama-3.1-8b-instruct"}}, "openclaw:main", "llama-3.1-8b-instruct", "openclaw:main"},
  };
  for (const auto& c : cases) {
    // The old server has to be gone before the counts are read, or a late request of its own would
    // shift the indexes of the next case. The page goes first, as it is connected to that server.
    page.reset();
    server.reset();
    // The gateways live through all the cases and their records keep growing, so each case counts
    // from where the last one ended.
    const std::size_t before = first.requestCount();
    const std::size_t beforeSecond = second.requestCount();
    start(c.settings);
    for (const char* agent : {"zarel", "ovet", "ulvo"}) {
      ASSERT_TRUE(page->sendText(std::string(R"({"text":"x","to":")") + agent + "\"}"));
      // Waiting for each request before sending the next fixes the order on the first gateway:
      // Zarel at "before", Ovet at "before + 1". The std::string is needed because == on two char
      // pointers compares addresses, not text.
      ASSERT_TRUE(agent == std::string("ulvo") ? second.waitForRequests(beforeSecond + 1)
                                               : first.waitForRequests(before + (agent == std::string("ovet") ? 2 : 1)));
    }
    auto requests = first.requests();
    EXPECT_EQ(asked(requests[before]).model, c.zarel);
    EXPECT_EQ(asked(requests[before + 1]).model, c.ovet);
    EXPECT_EQ(asked(second.requests()[beforeSecond]).model, c.ulvo);
    // Nothing else of the request changes.
    EXPECT_EQ(first.requests()[before].body.find("\"stream\""), std::string::npos);
  }
}

TEST_F(AgentsByGateway, TheListingNamesEveryAgentWithItsHostForAnyMethod) {
  // A model setting must leave the listing as it is: neither the id nor the name follows it.
  start({{"PALAVERLY_MODEL_ZAREL", "qwen2.5:7b"}});
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The query and the body are sent to show that they make no difference, just like the method.
    HttpReply reply = httpRequest(server->port(), method, "/api/agents?x=1", "ignored");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body,
              R"([{"host":"here","id":"zarel","name":"Zarel"},{"host":"here","id":"ovet","name":"Ovet"},)"
              R"({"host":"there","id":"ulvo","name":"Ulvo"}])"
              "\n");
  }
}

}  // namespace
}  // namespace palaverly::testing
