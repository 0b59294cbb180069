// The log's history and search over HTTP: the answers' form, paging with the cursors they give,
// and that a message comes back exactly as a joining page's history frame carries it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;

// Every line gets the same timestamp, so only the place in the file tells messages apart in time.
std::string logLine(const std::string& user, const std::string& text) {
  return "[2025-01-31 09:05:07] [" + user + "] " + text + "\n";
}

class HistoryAndSearch : public ::testing::Test {
 protected:
  // The log is written before the server starts, so its messages are there for the first request.
  // ASSERT_TRUE returns from this helper only; the test body still runs on after a failed start.
  void start(const std::string& log) {
    writeFile(server.dir() / "chat.log", log);
    ASSERT_TRUE(server.start());
  }

  // The answer's body as JSON; a failed request or a body that is not JSON fails the test.
  json::object get(const std::string& target) {
    const HttpReply reply = httpRequest(server.port(), "GET", target);
    // EXPECT rather than ASSERT here: gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    boost::system::error_code error;
    json::value body = json::parse(reply.body, error);
    EXPECT_FALSE(error) << reply.body;
    // After a failure the caller gets an empty object, and its next at() throws, which ends the
    // test.
    return body.is_object() ? body.as_object() : json::object();
  }

  static std::vector<std::string> texts(const json::object& page) {
    std::vector<std::string> out;
    for (const auto& message : page.at("messages").as_array()) out.emplace_back(message.at("text").as_string());
    return out;
  }

  // gtest builds the fixture anew for each test, so no two tests share a server process.
  ServerProcess server;
};

TEST_F(HistoryAndSearch, MessagesAreTheJoinsHistoryFrames) {
  // Four lines but two messages: " continued" and "garbage" have no timestamp head, so neither
  // counts as a message of its own. The quotes, the tab and the non-ASCII name put the escaping to
  // the test.
  start(logLine("ann", "a <b> & \"c\"") + " continued\n" + logLine("zoë", "tab\there") + "garbage\n");
  auto page = WsClient::connect(server.port(), "/ws?user=newcomer");
  ASSERT_TRUE(page);
  const auto frames = page->readCount(2);
  ASSERT_EQ(frames.size(), 2u);
  const HttpReply reply = httpRequest(server.port(), "GET", "/api/history");
  // The expected body is glued from the raw frames, so a difference in key order, spacing or
  // escaping fails too.
  EXPECT_EQ(reply.body, R"({"messages":[)" + frames[0] + "," + frames[1] + R"(],"next":null})" + "\n");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
}

TEST_F(HistoryAndSearch, PagingBackAndForthGivesEveryMessageOnce) {
  std::string log;
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) {
    log += logLine("u", "message " + std::to_string(i));
    all.push_back("message " + std::to_string(i));
  }
  start(log);
  std::vector<std::string> back;
  json::object page = get("/api/history?limit=7");
  // Pages come newest first but each runs oldest to newest, so a whole page goes in at the front:
  // 33 to 39, then 26 to 32, and 0 to 4 as the sixth. The bound of 20 ends the loop if the cursors
  // never do.
  for (int pages = 0; pages < 20; ++pages) {
    const auto got = texts(page);
    back.insert(back.begin(), got.begin(), got.end());
    if (page.at("next").is_null()) break;
    page = get("/api/history?limit=7&before=" + std::to_string(page.at("next").as_int64()));
  }
  EXPECT_EQ(back, all);

  std::vector<std::string> forth;
  // Going forward from 0, forty messages make four pages of nine and one of four.
  page = get("/api/history?limit=9&after=0");
  for (int pages = 0; pages < 20; ++pages) {
    const auto got = texts(page);
    forth.insert(forth.end(), got.begin(), got.end());
    if (page.at("next").is_null()) break;
    page = get("/api/history?limit=9&after=" + std::to_string(page.at("next").as_int64()));
  }
  EXPECT_EQ(forth, all);
}

TEST_F(HistoryAndSearch, ASearchResultsCursorOpensTheConversationAroundIt) {
  start(logLine("ann", "one") + logLine("Bjørn", "two") + logLine("cy", "three") + logLine("bjørn", "four"));
  // %C3%98 is "Ø" in UTF-8. No text holds the query, so the hits come from the user names, with
  // case ignored beyond ASCII, and the newest is first.
  const json::object found = get("/api/search?q=BJ%C3%98RN");
  EXPECT_EQ(texts(found), (std::vector<std::string>{"four", "two"}));
  EXPECT_TRUE(found.at("next").is_null());
  // Index 1 is the older hit, "two". As a cursor, `after` includes that message and `before`
  // leaves it out, so the two pages meet without gap or overlap.
  const auto cursor = std::to_string(found.at("messages").as_array().at(1).at("cursor").as_int64());
  EXPECT_EQ(texts(get("/api/history?after=" + cursor + "&limit=2")), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(texts(get("/api/history?before=" + cursor)), (std::vector<std::string>{"one"}));
}

TEST_F(HistoryAndSearch, RefusalsAreInTheErrorForm) {
  start(logLine("ann", "one"));
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  // after=0 alone is accepted in the paging test, so the refusal with both is about the pair. The
  // query of 1001 letters is one byte over the limit.
  const Case cases[] = {
      {"POST", "/api/history", 405, "GET only\n"},
      {"DELETE", "/api/search?q=a", 405, "GET only\n"},
      {"GET", "/api/history?before=3", 400, "bad cursor\n"},
      {"GET", "/api/history?after=x", 400, "bad cursor\n"},
      {"GET", "/api/history?limit=501", 400, "bad limit\n"},
      {"GET", "/api/history?before=0&after=0", 400, "before and after together\n"},
      {"GET", "/api/search", 400, "missing q\n"},
      {"GET", "/api/search?q=", 400, "missing q\n"},
      {"GET", "/api/search?q=" + std::string(1001, 'a'), 400, "q is longer than 1000 bytes\n"},
      {"GET", "/api/search?q=a&before=99", 400, "bad cursor\n"},
      {"GET", "/api/search?q=a&limit=0", 400, "bad limit\n"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = httpRequest(server.port(), c.method, c.target);
    // The cut to 60 characters keeps the very long query out of the failure output.
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target.substr(0, 60);
    EXPECT_EQ(reply.body, c.body) << c.target.substr(0, 60);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HistoryAndSearch, HeadAnswersWithoutABody) {
  start(logLine("ann", "one"));
  for (const char* target : {"/api/history", "/api/search?q=one"}) {
    // get() would not do here: it sends GET and fails on an empty body, which is what HEAD must
    // give.
    const HttpReply reply = httpRequest(server.port(), "HEAD", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "");
  }
}

}  // namespace
}  // namespace palaverly::testing
