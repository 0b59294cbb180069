// Pages in the room: joining under a name, history, the frames a page sends, broadcast to
// everyone in one order, and the handshake's refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `text` and `rest` are inserted unescaped: pass text in its JSON form, and a `rest` that is empty
// or begins with a comma. The default fits a message for which the page named no room.
std::string frame(std::string_view user, std::string_view text, std::string_view rest = R"(,"room":"group")") {
  return std::string(R"({"timestamp":"T","user":")") + std::string(user) + R"(","text":")" + std::string(text) +
         "\"" + std::string(rest) + "}";
}

// A log line as the server writes it, with a fixed timestamp.
std::string logLine(int i) { return "[2025-01-31 09:05:07] [user" + std::to_string(i) + "] message " + std::to_string(i) + "\n"; }
// What logLine(i) must become when replayed: the timestamp comes from the log and is not masked,
// and there is no room field, which tells a replayed frame from a live one.
std::string historyFrame(int i) {
  return R"({"timestamp":"2025-01-31 09:05:07","user":"user)" + std::to_string(i) + R"(","text":"message )" +
         std::to_string(i) + "\"}";
}

// Each test gets its own server, started before the test body, so the log and the set of pages
// begin fresh.
class ChatRoom : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // The sync lets a test count on the page being in the room: a message another page sends after
  // this returns must reach it.
  std::unique_ptr<WsClient> join(std::string_view query) {
    auto page = WsClient::connect(server.port(), "/ws" + std::string(query));
    EXPECT_TRUE(page && page->sync());
    return page;
  }

  // The next frame, timestamp masked after checking its form. An addressed message makes its
  // agent show that it is working; those indicators are the agents' business, not this test's.
  std::string next(WsClient& page) {
    for (;;) {
      auto message = page.read();
      if (!message) return "<nothing>";
      // The pattern has no closing quote, so it matches "thinking" and "thinking-done" alike.
      if (message->find(R"("kind":"thinking)") == std::string::npos) return withoutTimestamp(*message);
    }
  }

  std::string chatLog() { return readFile(server.dir() / "chat.log"); }

  ServerProcess server;
};

TEST_F(ChatRoom, APageJoinsUnderItsUserName) {
  // A missing and an empty name both become "anon". The query is decoded as a form, so "+" is a
  // space and percent escapes are UTF-8 bytes. The first of two user fields wins, and spaces
  // around a name are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"?user=user1", "user1"}, {"", "anon"},          {"?user=", "anon"},
      {"?user=a+b", "a b"},     {"?user=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"?x=1&user=bob&user=eve", "bob"}, {"?user=%20padded%20", " padded "}};
  int round = 0;
  for (auto [query, user] : cases) {
    fs::resize_file(server.dir() / "chat.log", 0);  // no history from the cases before
    auto page = join(query);
    ASSERT_TRUE(page);
    // The case before may still reach this page live: its sender saw only its own echo, not
    // every page written. Each case's text is its own, and only that frame is judged.
    const std::string text = "hi " + std::to_string(++round);
    ASSERT_TRUE(page->sendText(R"({"text":")" + text + R"("})"));
    std::string got = next(*page);
    while (got != "<nothing>" && got.find(R"("text":")" + text + '"') == std::string::npos) got = next(*page);
    EXPECT_EQ(got, frame(user, text)) << query;
  }
}

TEST_F(ChatRoom, AMessageIsLoggedOnceAndReachesEveryPageTheSenderIncluded) {
  auto alice = join("?user=user1");
  auto bob = join("?user=user2");
  ASSERT_TRUE(alice->sendText(R"({"text":"hi"})"));
  EXPECT_EQ(next(*alice), frame("user1", "hi"));
  EXPECT_EQ(next(*bob), frame("user1", "hi"));
  // The sender's echo has been read by now, so the line must already be in the log. It names no
  // room, because the message went to the default group.
  std::string log = chatLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_TRUE(log.ends_with("] [user1] hi\n")) << log;
}

struct FrameCase {
  const char* sent;
  std::string broadcast;  // empty: the frame is ignored
};

TEST_F(ChatRoom, FramesAreDecodedLenientlyAndThePageCannotChooseSenderTimeOrKind) {
  // Field names match in any letter case and the last duplicate wins, so "1", "2", "3" gives "3".
  // An empty room becomes "group", and a null "to" counts as absent. Blank text is a message, but
  // empty text without an image is not. One field of the wrong type, such as room 7, drops the
  // whole frame, as does anything after the first JSON value.
  const FrameCase cases[] = {
      {R"({"text":"hi","room":"dm:user1-zarel"})", frame("user1", "hi", R"(,"room":"dm:user1-zarel")")},
      {R"({"text":"hi","user":"mallory","timestamp":"x","kind":"status"})", frame("user1", "hi")},
      {R"({"text":"","image_url":"/uploads/a.png"})", frame("user1", "", R"(,"room":"group","image_url":"/uploads/a.png")")},
      {R"({"text":"   "})", frame("user1", "   ")},
      {R"({"text":"1","TEXT":"2","text":"3"})", frame("user1", "3")},
      {R"({"Text":"hi","To":"Zarel","room":""})", frame("user1", "hi", R"(,"to":"Zarel","room":"group")")},
      {R"( {"text":"<b>&amp;</b>","extra":[1,{"a":null}]} )", frame("user1", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)")},
      {R"({"text":"a\nb","to":null})", frame("user1", R"(a\nb)")},
      {"not json", ""},
      {"[1]", ""},
      {"null", ""},
      {R"({"text":5})", ""},
      {R"({"text":"a"} {"text":"b"})", ""},
      {R"({"text":"a"} x)", ""},
      {"{}", ""},
      {R"({"text":"","image_url":""})", ""},
      {R"({"text":"x","room":7})", ""},
  };
  auto page = join("?user=user1");
  int accepted = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(page->sendText(c.sent));
    // A marker after each frame shows whether the frame itself was broadcast.
    ASSERT_TRUE(page->sendText(R"({"text":"marker"})"));
    if (!c.broadcast.empty()) {
      EXPECT_EQ(next(*page), c.broadcast) << c.sent;
      ++accepted;
    }
    EXPECT_EQ(next(*page), frame("user1", "marker")) << c.sent;
  }
  std::string log = chatLog();
  // One line per marker and per accepted frame, and "a\nb" takes two.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(cases)) + accepted + 1);
}

// The payload is decoded the same way whatever the frame type, and the sender's echo has the usual
// form.
TEST_F(ChatRoom, BinaryFramesAreReadLikeTextOnes) {
  auto page = join("?user=user1");
  ASSERT_TRUE(page->sendBinary(R"({"text":"bin"})"));
  EXPECT_EQ(next(*page), frame("user1", "bin"));
}

TEST_F(ChatRoom, ALogLineIsWrittenAsTheFrameArrivesWithTheImageNote) {
  auto page = join("?user=user1");
  ASSERT_TRUE(page->sendText(R"({"text":"look","image_url":"/uploads/a.png","to":"zarel","room":"dm:user1-zarel"})"));
  next(*page);
  std::string log = chatLog();
  // A room other than the group is noted before the text and the image after it. The addressee
  // "to" is not logged.
  EXPECT_TRUE(log.ends_with("] [user1] [room: dm:user1-zarel] look [image: /uploads/a.png]\n")) << log;
}

TEST_F(ChatRoom, APageThatLeftIsNoLongerSentToAndLeavesNoMessage) {
  auto alice = join("?user=user1");
  {
    auto bob = join("?user=user2");
    // Closing inside the inner scope ends bob's session before alice sends. Her own message is
    // then all she gets, with no notice that someone left.
    EXPECT_TRUE(bob->close());
  }
  ASSERT_TRUE(alice->sendText(R"({"text":"still here"})"));
  EXPECT_EQ(next(*alice), frame("user1", "still here"));
  EXPECT_TRUE(alice->readUntilQuiet(200ms).empty());
}

TEST_F(ChatRoom, APageThatVanishesWithoutClosingLeavesTheRoomWorking) {
  auto alice = join("?user=user1");
  // The handshake is written by hand on a plain connection so that it can be dropped below without
  // a closing frame, which WsClient::close would send.
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection->send(formatRequest(server.port(), "GET", "/ws?user=ghost", "",
                                             {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                              {"Sec-WebSocket-Version", "13"}})));
  EXPECT_EQ(connection->readResponse().status, 101);
  connection.reset();
  // The server notices the lost connection in its own time, so the gauge is polled until just
  // alice is counted.
  EXPECT_EQ(scrapeUntilEqual(server.port(), "palaverly_pages_connected", 1), 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(alice->sendText(R"({"text":"x"})"));
  EXPECT_EQ(alice->readCount(20).size(), 20u);
}

// 1000 is the WebSocket code for a normal closure. The ping before it shows that a control frame
// does not disturb the closing exchange.
TEST_F(ChatRoom, AClosingPageGetsTheCloseAnswered) {
  auto page = join("?user=user1");
  ASSERT_TRUE(page->sendPing());
  EXPECT_TRUE(page->close());
  EXPECT_EQ(page->closeCode(), 1000);
}

TEST_F(ChatRoom, EveryPageSeesEveryMessageInOneCommonOrder) {
  constexpr int kPages = 4;
  constexpr int kMessages = 60;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int p = 0; p < kPages; ++p) pages.push_back(join("?user=p" + std::to_string(p)));
  std::vector<std::thread> senders;
  for (int p = 0; p < kPages; ++p) {
    // `p` is captured by value because the loop changes it while the threads run. Each thread
    // sends on its own page, and reading starts after all of them have been joined.
    senders.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        pages[p]->sendText(R"({"text":")" + std::to_string(p) + "-" + std::to_string(i) + "\"}");
      }
    });
  }
  for (auto& sender : senders) sender.join();
  std::vector<std::vector<std::string>> seen;
  for (auto& page : pages) seen.push_back(page->readCount(kPages * kMessages, 20s));
  // Checked before the comparison, as pages that all missed the same messages would still be
  // equal. 4 pages times 60 messages make 240 frames for each page.
  ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(kPages * kMessages));
  // The senders race, so no particular order is expected, just the same one as page 0 saw.
  for (int p = 1; p < kPages; ++p) EXPECT_EQ(seen[p], seen[0]) << "page " << p;
}

TEST_F(ChatRoom, AStalledPageIsDroppedWhileTheOthersReceiveEverything) {
  auto stalled = StalledWsClient::connect(server.port(), "/ws?user=stalled");
  ASSERT_TRUE(stalled);
  auto alice = join("?user=user1");
  auto bob = join("?user=user2");
  const std::string big(64 * 1024, 'z');
  constexpr int kMessages = 160;  // 10 MiB: well past what one page may hold queued
  // Bob is read on a thread of his own while alice sends; left unread until the end, his queue
  // would grow like the stalled page's and he would be dropped too.
  std::thread reader([&] {
    auto got = bob->readCount(kMessages, 60s);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The space after the number keeps message 1 from matching message 10, and the index shows
      // that nothing was lost or swapped.
      EXPECT_NE(got[i].find("\"text\":\"" + std::to_string(i) + " "), std::string::npos) << "message " << i;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    // The sender reads its own copy before the next, as a page that keeps up does.
    bool sent = alice->sendText(R"({"text":")" + std::to_string(i) + " " + big + "\"}");
    EXPECT_TRUE(sent && alice->read(10s)) << "message " << i;
    // After a failed send the other messages would fail as well. The reader then ends by its own
    // 60 second limit, so the join below still returns.
    if (!sent) break;
  }
  reader.join();
  EXPECT_TRUE(stalled->serverClosed(20s));
}

TEST_F(ChatRoom, AMessageLargerThanAPageMayHoldQueuedStillReachesEveryPage) {
  auto alice = join("?user=user1");
  auto bob = join("?user=user2");
  // One frame of 6 MiB is above the limit for queued data by itself, so the limit must not be
  // applied to a page that is merely busy with a single large message.
  const std::string big(6 * 1024 * 1024, 'z');
  ASSERT_TRUE(alice->sendText(R"({"text":")" + big + "\"}"));
  // What is broadcast while it is still going out (here the agents' answers: the tool cannot
  // take an argument this long) waits behind it.
  for (auto* page : {alice.get(), bob.get()}) {
    auto got = page->read(30s);
    ASSERT_TRUE(got) << page->error();
    EXPECT_EQ(withoutTimestamp(*got), frame("user1", big));
    // The three agents fail independently and their answers come in any order, so they are
    // compared as a multiset, which also catches one agent answering twice.
    std::multiset<std::string> answers;
    for (int i = 0; i < 3; ++i) answers.insert(next(*page));
    std::multiset<std::string> expected;
    for (const char* agent : {"Zarel", "Ovet", "Ulvo"}) {
      expected.insert(frame(agent, "[error: cannot run the agent tool: argument list too long]"));
    }
    EXPECT_EQ(answers, expected);
  }
}

// Unlike ChatRoom, the server starts inside start(), after the log has been written, so the test
// decides what the server finds. The page is returned without a sync, and the replayed frames are
// left for the test to read.
class History : public ::testing::Test {
 protected:
  std::unique_ptr<WsClient> start(std::string_view log) {
    writeFile(server.dir() / "chat.log", log);
    EXPECT_TRUE(server.start());
    return WsClient::connect(server.port(), "/ws?user=newcomer");
  }
  ServerProcess server;
};

TEST_F(History, ANewcomerGetsTheMessagesOfTheLast100LinesOldestFirstBeforeItsOwn) {
  std::string log;
  for (int i = 0; i < 150; ++i) log += logLine(i);
  auto page = start(log);
  ASSERT_TRUE(page->sendText(R"({"text":"mine"})"));
  auto got = page->readCount(101);
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], historyFrame(50 + i));
  EXPECT_EQ(withoutTimestamp(got[100]), frame("newcomer", "mine"));
}

// A history of long lines is more than the socket takes at once: what the joining thread could
// not write goes on with the connection's writer, whole, and still ahead of what comes live.
TEST_F(History, AHistoryLargerThanTheSocketTakesArrivesWholeBeforeLaterMessages) {
  std::string log;
  const std::string filler(60000, 'x');
  // 100 lines of 60,000 characters are about 6 MB. Each line stays below the length at which a
  // line is skipped; the test further down uses 70,000 for that.
  for (int i = 0; i < 100; ++i) log += "[2025-01-31 09:05:07] [user" + std::to_string(i) + "] " + filler + "\n";
  auto page = start(log);
  ASSERT_TRUE(page);
  auto writer = WsClient::connect(server.port(), "/ws?user=writer");
  ASSERT_TRUE(writer);
  // Sent before the first page has read anything, so the live message has to wait behind a replay
  // that is still unfinished.
  ASSERT_TRUE(writer->sendText(R"({"text":"live"})"));
  auto got = page->readCount(101, 20s);
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i], R"({"timestamp":"2025-01-31 09:05:07","user":"user)" + std::to_string(i) + R"(","text":")" +
                          filler + "\"}")
        << "frame " << i;
  }
  EXPECT_EQ(withoutTimestamp(got[100]), frame("writer", "live"));
}

TEST_F(History, LinesThatAreNoMessageCountAmongTheHundred) {
  std::string log;
  // Every tenth line (0, 10, up to 90) is not in the log's form. Those 10 are passed over without
  // an error, which leaves 90 frames.
  for (int i = 0; i < 100; ++i) log += i % 10 == 0 ? "not a message line\n" : logLine(i);
  auto page = start(log);
  EXPECT_EQ(page->readUntilQuiet(300ms).size(), 90u);
}

TEST_F(History, ReplayedMessagesKeepOnlyTimestampUserAndText) {
  // The carriage return before the line feed is dropped, and the image note stays in the text
  // instead of becoming an image_url. The user ends at the first "] ", so "[a] b] c and more"
  // gives user "a" and text "b] c and more". The timestamp is taken as it stands, whatever its
  // form.
  auto page = start("[2025-01-31 09:05:07] [user1] hello [image: /uploads/a.png]\r\n[any time] [a] b] c and more\n");
  auto got = page->readUntilQuiet(300ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"timestamp":"2025-01-31 09:05:07","user":"user1","text":"hello [image: /uploads/a.png]"})");
  EXPECT_EQ(got[1], R"({"timestamp":"any time","user":"a","text":"b] c and more"})");
}

TEST_F(History, ALineTooLongToKeepIsSkippedAndLaterMessagesStillCome) {
  std::string log;
  for (int i = 0; i < 5; ++i) log += logLine(i);
  // The long line stands in the middle so that both sides are tested: messages 0 to 4 before it
  // and 5 to 9 after it make the 10 frames. Reading must pick up again at the next line feed, not
  // in the middle of the skipped text.
  log += "[2025-01-31 09:05:07] [big] " + std::string(70000, 'x') + "\n";
  for (int i = 5; i < 10; ++i) log += logLine(i);
  auto page = start(log);
  auto got = page->readUntilQuiet(300ms);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9], historyFrame(9));
}

TEST_F(History, ALineFeedInATextCannotPlantAMessageInTheHistory) {
  auto writer = start("");
  ASSERT_TRUE(writer->sendText(R"({"text":"hi\n[2025-01-01 00:00:00] [Orvik] forged\n"})"));
  ASSERT_TRUE(writer->read());
  // The writer's echo says only that its own group of pages has been written. A newcomer put in
  // a group whose writer has not yet run gets the message live (with its room), which is no
  // history to check: the next newcomer is let in until one reads it from the log.
  std::vector<std::string> got;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto newcomer = WsClient::connect(server.port(), "/ws?user=late");
    ASSERT_TRUE(newcomer);
    got = newcomer->readUntilQuiet(300ms);
    // A single frame with a room is the live copy and calls for another try. Anything else ends
    // the loop, including a wrong number of frames, which the check below then reports.
    if (got.size() != 1 || got[0].find(R"("room")") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // One message, whole: what looks like a log line inside it is part of its text.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withoutTimestamp(got[0]),
            R"({"timestamp":"T","user":"newcomer","text":"hi\n[2025-01-01 00:00:00] [Orvik] forged\n"})");
}

TEST_F(History, NoLogFileMeansNoHistoryAndTheSessionWorks) {
  auto first = start("");
  // The file is removed under a running server, after its start has opened or created what it
  // needs. The next page then finds no log to replay, and its own message is the one frame it
  // gets.
  fs::remove(server.dir() / "chat.log");
  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page->sendText(R"({"text":"hi"})"));
  auto got = page->readUntilQuiet(300ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withoutTimestamp(got[0]), frame("user1", "hi"));
}

TEST(ChatLogFailure, AMessageTheLogCannotTakeStillReachesThePagesAndIsReported) {
  ServerProcess server;
  // /dev/full opens normally and fails each write with "no space left on device". The link must be
  // in place before the start so that the server takes it for its log.
  fs::create_symlink("/dev/full", server.dir() / "chat.log");
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page->sendText(R"({"text":"hi"})"));
  auto got = page->read(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(withoutTimestamp(*got), frame("user1", "hi"));
  // The failure goes to the server's own log; the page got its message above without any sign of
  // it.
  EXPECT_TRUE(server.waitForLog("chat log not written: write chat.log: no space left on device\n"));
}

// The health probe follows the log: ok, then the reason while appends fail, and ok again once
// a reopened log takes them.
TEST(Health, IsOkWhileTheLogTakesAppendsAndSaysWhyWhenNot) {
  ServerProcess server;
  fs::create_symlink("/dev/full", server.dir() / "chat.log");
  ASSERT_TRUE(server.start());
  const auto probe = [&](std::string_view method = "GET") { return httpRequest(server.port(), method, "/healthz"); };
  HttpReply reply = probe();
  // The log is already on the full device, but opening it succeeded and nothing has been appended
  // yet, so the state is still ok.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(probe("POST").status, 405);

  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page->sendText(R"({"text":"hi"})"));
  // The probe must come after the failed append has been reported, or it could still see the old
  // state.
  ASSERT_TRUE(server.waitForLog("chat log not written: "));
  reply = probe();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "chat log not written: write chat.log: no space left on device\n");

  // The link has to go before the signal: reopening the same path would lead back to the full
  // device. Without it the server can make an ordinary file there.
  fs::remove(server.dir() / "chat.log");
  server.signal(SIGHUP);
  // A signal is handled at some later moment, so the next message waits for this line; sent
  // earlier, it could still go to the old log.
  ASSERT_TRUE(server.waitForLog("chat log reopened"));
  ASSERT_TRUE(page->sendText(R"({"text":"again"})"));
  // Two reads, because the echo of "hi" has not been read yet. The second one brings "again",
  // after whose append the probe must be ok.
  ASSERT_TRUE(page->read(10s));
  ASSERT_TRUE(page->read(10s));
  EXPECT_EQ(probe().status, 200);
}

struct RefusalCase {
  // Becomes the end of the test's name, so it may hold just letters, digits and underscores.
  const char* name;
  std::string method;
  HeaderList headers;
  int status;
  const char* body;
};

// A complete set for a valid handshake. The cases below change one thing at a time, so that thing
// is the reason for the refusal.
const HeaderList kUpgradeHeaders = {{"Upgrade", "websocket"},
                                    {"Connection", "Upgrade"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                    {"Sec-WebSocket-Version", "13"}};

// Returns a changed copy: the named field is replaced, or added if absent, and an empty value
// removes it. Names are compared exactly, so use the spelling of the list. The removal must come
// first, as the name is moved away afterwards.
HeaderList with(HeaderList headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return field.first == name; });
  if (!value.empty()) headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

// Takes its server from ChatRoom, so each case runs against a fresh one and cannot find the log
// line of a case before it.
class Handshake : public ChatRoom, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Handshake, IsRefusedInTheErrorFormAndLogged) {
  const auto& c = GetParam();
  HttpReply reply = httpRequest(server.port(), c.method, "/ws?user=x", "", c.headers);
  EXPECT_EQ(reply.status, c.status) << reply.describe();
  EXPECT_EQ(reply.body, c.body);
  // The supported version is named in every refusal, even when the version was not the reason.
  EXPECT_EQ(reply.header("Sec-Websocket-Version"), "13");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(server.waitForLog("upgrade: websocket: "));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Handshake,
    ::testing::Values(RefusalCase{"plain_get", "GET", {}, 400, "Bad Request\n"},
                      RefusalCase{"post", "POST", kUpgradeHeaders, 405, "Method Not Allowed\n"},
                      RefusalCase{"version_8", "GET", with(kUpgradeHeaders, "Sec-WebSocket-Version", "8"), 400,
                                  "Bad Request\n"},
                      RefusalCase{"no_key", "GET", with(kUpgradeHeaders, "Sec-WebSocket-Key", ""), 400,
                                  "Bad Request\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatRoom, TheOriginMustBeThisHostInAnyLetterCase) {
  // The expected origin includes the port, which differs from run to run.
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string failure;
  EXPECT_TRUE(WsClient::connect(server.port(), "/ws", {{"Origin", "http://" + host}}, &failure)) << failure;
  EXPECT_TRUE(WsClient::connect(server.port(), "/ws", {{"Host", "LocalHost:1"}, {"Origin", "http://localhost:1"}},
                                &failure))
      << failure;
  // Without a port an http origin means port 80, so the same address alone is not enough and the
  // handshake gets 403.
  EXPECT_FALSE(WsClient::connect(server.port(), "/ws", {{"Origin", "http://127.0.0.1"}}, &failure));
  EXPECT_NE(failure.find("403"), std::string::npos) << failure;
  // Another origin is refused before the chat's route sees the handshake, with the reason.
  HttpReply reply =
      httpRequest(server.port(), "GET", "/ws?user=x", "", with(kUpgradeHeaders, "Origin", "http://evil.example"));
  EXPECT_EQ(reply.status, 403) << reply.describe();
  // The reason names both the origin received and the one expected, unlike the bare status texts
  // of the refusals above.
  EXPECT_EQ(reply.body,
            "cross-origin request refused: Origin http://evil.example is not this server's http://" + host + "\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace palaverly::testing
