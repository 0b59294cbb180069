// The shared pad through "/api/pad": the answer to each method, storing and replacing, the
// announcement every page sees, removal by query, and that none of it reaches the chat log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json_reader.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same message as a log line and as the frame a joining page gets for it; the two have to be
// changed together.
const std::string kHistoryLine = "[2025-01-31 09:05:07] [user1] hello\n";
const std::string kHistoryFrame = R"({"timestamp":"2025-01-31 09:05:07","user":"user1","text":"hello"})";
constexpr std::string_view kOk = "{\"status\":\"ok\"}\n";

// The key is not a member, as entries() keeps it as the map's key. The defaulted comparison lets
// whole pads be compared, stamps included.
struct Entry {
  std::string value;
  std::string author;
  std::string updatedAt;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by its name and the argument's namespace, and uses it to show entries when
// a comparison fails.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{value=\"" << entry.value << "\" author=\"" << entry.author << "\" at=\"" << entry.updatedAt << "\"}";
}

// The frame as withoutTimestamp leaves it, with T for the time. The arguments go in as they are,
// so a caller has to pass text already escaped the way the server writes it.
std::string announcement(std::string_view user, std::string_view text) {
  return R"({"timestamp":"T","user":")" + std::string(user) + R"(","text":")" + std::string(text) +
         R"(","kind":"status"})";
}

class PadApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A history line lets a page's first read show that it has joined the room.
    std::ofstream(server.dir() / "chat.log", std::ios::binary) << kHistoryLine;
    ASSERT_TRUE(server.start());
  }

  // Reading the history line here means that the next frame a test reads is one sent after the
  // join. A failed connection is returned as null, which the callers have to ASSERT on, since this
  // function cannot.
  std::unique_ptr<WsClient> join() {
    auto page = WsClient::connect(server.port(), "/ws?user=watcher");
    EXPECT_TRUE(page);
    if (!page) return page;
    EXPECT_EQ(page->read(), kHistoryFrame);
    return page;
  }

  // The query is appended unchanged, with its own "?" and any encoding already in it.
  HttpReply pad(std::string_view method, std::string_view body = {}, std::string_view query = {}) {
    return httpRequest(server.port(), method, "/api/pad" + std::string(query), body,
                       {{"Content-Type", "application/json"}});
  }

  void expectOk(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, kOk);
  }

  // The pad by key, read through GET, after checking the form of every entry.
  std::map<std::string, Entry> entries() {
    HttpReply reply = pad("GET");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_TRUE(reply.body.ends_with("]\n")) << reply.body;
    std::map<std::string, Entry> found;
    auto document = base::JsonDocument::parse(reply.body, base::JsonExtent::wholeText);
    // The kind is checked before the loop, which treats the root as an array.
    if (!document || document->root().kind() != base::JsonKind::array) {
      ADD_FAILURE() << "not a JSON array: " << reply.body;
      return found;
    }
    for (std::size_t i = 0; i < document->root().size(); ++i) {
      base::JsonView object = document->root().element(i);
      const char* names[] = {"key", "value", "author", "updated_at"};
      std::string fields[4];
      EXPECT_EQ(object.size(), 4u) << reply.body;
      // Members are compared by position, so their order in the reply is checked as well. The
      // bound of 4 keeps an entry with extra members from running past the two arrays; the size
      // check above has already failed it.
      for (std::size_t m = 0; m < object.size() && m < 4; ++m) {
        EXPECT_EQ(object.memberName(m), names[m]) << reply.body;
        fields[m] = object.memberValue(m).string();
      }
      EXPECT_TRUE(isTimestampText(fields[3])) << reply.body;
      found[fields[0]] = Entry{fields[1], fields[2], fields[3]};
    }
    return found;
  }

  std::string chatLog() {
    std::ifstream in(server.dir() / "chat.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  ServerProcess server;
};

TEST_F(PadApi, EachMethodGetsItsAnswerAndOthersAnEmptyJsonReply) {
  HttpReply list = pad("GET");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  EXPECT_EQ(list.body, "[]\n");
  expectOk(pad("DELETE", {}, "?key=k"));
  // Method names are case-sensitive, so "get" and "post" belong with the unsupported ones. Each
  // request carries a body that would be a valid set, and the GET at the end shows that none was
  // taken as one.
  for (const char* method : {"PUT", "PATCH", "HEAD", "OPTIONS", "get", "post"}) {
    SCOPED_TRACE(method);
    HttpReply reply = pad(method, R"({"key":"k","value":"v"})");
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(pad("GET").body, "[]\n");
}

TEST_F(PadApi, APostStoresTheEntryAndAnnouncesItAtTheSameTime) {
  auto page = join();
  ASSERT_TRUE(page);
  expectOk(pad("POST", R"({"key":"plan","value":"ship <it> & \"go\"","author":"bob"})"));
  auto frame = page->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(withoutTimestamp(*frame), announcement("bob", R"(pad/plan = ship \u003cit\u003e \u0026 \"go\")"));

  auto stored = entries();
  ASSERT_EQ(stored.count("plan"), 1u);
  EXPECT_EQ(stored["plan"].value, "ship <it> & \"go\"");
  EXPECT_EQ(stored["plan"].author, "bob");
  // The frame is compared whole this time, with the stored entry's updated_at as its timestamp:
  // both must carry the same stamp.
  EXPECT_EQ(*frame, R"({"timestamp":")" + stored["plan"].updatedAt +
                        R"(","user":"bob","text":"pad/plan = ship \u003cit\u003e \u0026 \"go\"","kind":"status"})");

  // A key alone: empty value and author, announced from nobody.
  expectOk(pad("POST", R"({"key":"k"})"));
  // The substitute text turns a frame that never came into a readable mismatch.
  EXPECT_EQ(withoutTimestamp(page->read().value_or("<nothing>")), announcement("", "pad/k = "));
  EXPECT_EQ(entries()["k"].value, "");
}

TEST_F(PadApi, StoringAKeyAgainReplacesTheWholeEntry) {
  expectOk(pad("POST", R"({"key":"k","value":"first","author":"alice"})"));
  expectOk(pad("POST", R"({"key":"other","value":"stays"})"));
  // This set has no author, and alice's does not survive it: the entry is replaced, not merged.
  expectOk(pad("POST", R"({"key":"k","value":"second"})"));
  auto stored = entries();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["k"].value, "second");
  EXPECT_EQ(stored["k"].author, "");
  EXPECT_EQ(stored["other"].value, "stays");
}

TEST_F(PadApi, BodiesAreDecodedLenientlyButNeedAKey) {
  struct Case {
    const char* body;
    const char* key;  // empty: refused
    const char* value;
  };
  // What the rows pin down: member names match in any case, the last of two equal names wins, null
  // counts as absent, unknown members and a client's updated_at are ignored, and text after the
  // first JSON value does no harm. A member of the wrong type refuses the body even when its key
  // is good, with the same "key required" answer.
  const Case cases[] = {
      {R"({"KEY":"caps","Value":"v"})", "caps", "v"},
      {R"({"key":"a","key":"b","value":"later key wins"})", "b", "later key wins"},
      {R"({"key":"t","updated_at":"1999-01-01 00:00:00","extra":[1,{"x":2}]})", "t", ""},
      {R"({"key":"n","value":null,"author":null})", "n", ""},
      {R"({"key":"first"} and then anything)", "first", ""},
      {"", "", ""},
      {"not json", "", ""},
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"key":""})", "", ""},
      {R"({"key":null,"value":"v"})", "", ""},
      {R"({"value":"no key"})", "", ""},
      {"[]", "", ""},
      {R"([{"key":"k"}])", "", ""},
      {R"({"key":5})", "", ""},
      {R"({"key":"k","value":1})", "", ""},
      {R"({"key":"k","author":{}})", "", ""},
  };
  auto page = join();
  ASSERT_TRUE(page);
  std::map<std::string, Entry> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = pad("POST", c.body);
    if (std::string_view(c.key).empty()) {
      EXPECT_EQ(reply.status, 400) << reply.describe();
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, "key required\n");
      continue;
    }
    expectOk(reply);
    // One frame is read for each accepted body, so an announcement made for a refused one would
    // turn up here in place of the expected one.
    EXPECT_EQ(withoutTimestamp(page->read().value_or("<nothing>")),
              announcement("", "pad/" + std::string(c.key) + " = " + c.value));
    auto stored = entries();
    EXPECT_EQ(stored[c.key].value, c.value);
    EXPECT_NE(stored[c.key].updatedAt, "1999-01-01 00:00:00");
    // Collects the entries with the stamps they got, so the comparison after the loop also shows
    // that no later request touched an earlier entry.
    expected[c.key] = stored[c.key];
  }
  EXPECT_EQ(entries(), expected) << "a refused body stores nothing";
  EXPECT_TRUE(page->readUntilQuiet(300ms).empty()) << "a refused body is not announced";
}

TEST_F(PadApi, DeleteRemovesOnlyTheKeyItsQueryNames) {
  for (const char* key : {"a", "b c", "d"}) expectOk(pad("POST", R"({"key":")" + std::string(key) + "\"}"));
  auto page = join();
  ASSERT_TRUE(page);
  // The sets' announcements may still be on their way to the pages (a batch is handed out on the
  // pages' loop), and a page that joined meanwhile gets them live.
  page->readUntilQuiet(300ms);
  // The second member is the key that must disappear, empty when nothing may. The name "key" is
  // case-sensitive here, unlike in a POST body, "+" decodes to a space, and of two keys the first
  // counts: "?key=d&key=a" removes d and leaves a.
  const std::pair<const char*, const char*> removals[] = {
      {"", ""},          {"?key=", ""},           {"?key=unknown", ""}, {"?other=a", ""},
      {"?Key=a", ""},    {"?key=b+c", "b c"},     {"?key=d&key=a", "d"},
  };
  std::set<std::string> left = {"a", "b c", "d"};
  for (auto [query, removed] : removals) {
    SCOPED_TRACE(query);
    // The body names "a" in each round, yet "a" is still there at the end: only the query decides.
    // Erasing an empty name from the expected set changes nothing.
    expectOk(pad("DELETE", R"({"key":"a"})", query));
    left.erase(removed);
    std::set<std::string> keys;
    for (const auto& [key, entry] : entries()) keys.insert(key);
    EXPECT_EQ(keys, left);
  }
  EXPECT_TRUE(page->readUntilQuiet(300ms).empty()) << "removal is not announced";
}

TEST_F(PadApi, TheAnnouncementReachesEveryPageButNeitherTheLogNorTheHistory) {
  auto alice = join();
  auto bob = join();
  ASSERT_TRUE(alice && bob);
  expectOk(pad("POST", R"({"key":"k","value":"v","author":"zarel"})"));
  EXPECT_EQ(withoutTimestamp(alice->read().value_or("<nothing>")), announcement("zarel", "pad/k = v"));
  EXPECT_EQ(withoutTimestamp(bob->read().value_or("<nothing>")), announcement("zarel", "pad/k = v"));

  EXPECT_EQ(chatLog(), kHistoryLine);
  auto later = join();
  ASSERT_TRUE(later);
  // join() has already read the one history line, so a stored announcement would show up as a
  // further frame.
  EXPECT_TRUE(later->readUntilQuiet(300ms).empty()) << "the history holds only the log's line";
}

// The bounds come from the environment; a set past one is refused whole, quietly, and the
// space a removal frees is taken again.
TEST(PadBounds, ASetPastABoundIsRefusedWith413AndChangesNothing) {
  ServerOptions options;
  // The bounds must be in the environment before the server is built, so this test does its own
  // setup instead of using the fixture.
  options.environment = {{"PALAVERLY_PAD_ENTRIES", "2"}, {"PALAVERLY_PAD_BYTES", "20"}};
  ServerProcess server(options);
  std::ofstream(server.dir() / "chat.log", std::ios::binary) << kHistoryLine;
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=watcher");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->read(), kHistoryFrame);
  auto post = [&](std::string_view body) {
    return httpRequest(server.port(), "POST", "/api/pad", body, {{"Content-Type", "application/json"}});
  };
  struct Case {
    const char* body;
    unsigned status;
    const char* answer;
  };
  // The rows build on each other. After the first two the pad holds 2 entries and 4 bytes, so c
  // would be a third entry. A 20 character value for a would make 1 + 20 + 2 = 23 bytes and is
  // refused; one of 16 makes 1 + 16 + 2 = 19 and fits, since the value it replaces no longer
  // counts.
  const Case cases[] = {
      {R"({"key":"a","value":"1"})", 200, "{\"status\":\"ok\"}\n"},
      {R"({"key":"b","value":"2"})", 200, "{\"status\":\"ok\"}\n"},
      {R"({"key":"c","value":"3"})", 413, "pad is full: at most 2 entries\n"},
      {R"({"key":"a","value":"12345678901234567890"})", 413, "pad is full: at most 20 bytes of keys and values\n"},
      {R"({"key":"a","value":"1234567890123456"})", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    HttpReply reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.describe();
    EXPECT_EQ(reply.body, c.answer) << c.body;
    if (c.status == 413) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Only the sets that were taken were announced.
  for (const char* text : {"pad/a = 1", "pad/b = 2", "pad/a = 1234567890123456"}) {
    EXPECT_EQ(withoutTimestamp(page->read().value_or("<nothing>")), announcement("", text));
  }
  EXPECT_EQ(page->readUntilQuiet(300ms).size(), 0u);
  HttpReply list = httpRequest(server.port(), "GET", "/api/pad");
  EXPECT_NE(list.body.find(R"("key":"a","value":"1234567890123456")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("key":"b","value":"2")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(R"("key":"c")"), std::string::npos) << list.body;

  EXPECT_EQ(httpRequest(server.port(), "DELETE", "/api/pad?key=b").status, 200);
  // Without b the pad holds one entry of 17 bytes; c brings it to 2 entries and 19 bytes, within
  // both bounds, so the set refused earlier is now taken.
  EXPECT_EQ(post(R"({"key":"c","value":"3"})").status, 200);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace palaverly::testing
