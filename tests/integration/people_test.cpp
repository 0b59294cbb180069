// People with their own keys: the users file's commands, logging in, names taken from the
// session, the server's own names in every mode, the name rule at every entry point, and
// sessions that end on logout, logout everywhere, a reset or a removal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/user_commands.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

// Spliced unescaped into JSON bodies and bearer headers throughout, so it must stay free of
// quotes, backslashes and line breaks.
const std::string kSharedKey = "shared-key-of-the-scripts-0123456789";

// Cuts at the first ";", which drops Path, Max-Age and the other attributes and leaves the
// name=value pair that a Cookie request header takes. A header without ";" comes back whole, since
// find gives npos, and an empty one stays empty.
std::string cookieOf(const HttpReply& reply) {
  std::string header = reply.header("Set-Cookie");
  return header.substr(0, header.find(';'));
}

// The steps share one directory and its users file, so their order counts: the list, the refusals
// and the removal all rely on alice and "Bob Ö-2" having been added first.
TEST(UserCommands, AddListResetAndRemoveWriteTheFileAlone) {
  TempDir dir;
  RunResult added = userCommand(dir.path(), {"user", "add", "alice"}, {{"PALAVERLY_CHAT_URL", "https://chat.example.org/"}});
  ASSERT_EQ(added.exitCode, 0) << added.log << added.error;
  const std::string key = keyOf(added);
  // The whole output is compared, so the slash that ends the configured address must appear once,
  // not doubled, in the printed one.
  EXPECT_EQ(added.output, "The key of alice, shown only this once (the users file keeps only its hash):\n" + key +
                              "\nLog in at https://chat.example.org/ with the name alice and this key.\n");
  EXPECT_GT(key.size(), 40u);
  // An empty PALAVERLY_CHAT_URL counts as unset, and the address is then built from PORT. Only the
  // part from the port on is checked; the host before it is left open. The name also shows that
  // spaces and letters outside ASCII are accepted.
  RunResult withPort = userCommand(dir.path(), {"user", "add", "Bob Ö-2"}, {{"PALAVERLY_CHAT_URL", ""}, {"PORT", "8123"}});
  ASSERT_EQ(withPort.exitCode, 0) << withPort.log;
  EXPECT_NE(withPort.output.find(":8123/ with the name Bob Ö-2 and this key."), std::string::npos) << withPort.output;

  const std::string users = readFile(dir.path() / "users");
  // Searches for what follows the key's first dot. Were there no dot, npos + 1 wraps to 0 and the
  // whole key would be searched for, so the check still means something.
  EXPECT_EQ(users.find(key.substr(key.find('.') + 1)), std::string::npos) << "the key itself is never written";
  EXPECT_TRUE(users.starts_with("alice\t$argon2id$")) << users;
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / "users").c_str(), &status), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  RunResult listed = userCommand(dir.path(), {"user", "list"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.output, "alice\nBob Ö-2\n");

  // One command line that must fail. The log member is a piece the run's log must contain, not the
  // whole of it, so a message that goes on with a changing path can be given by its start.
  struct Refused {
    std::vector<std::string> arguments;
    int exitCode;
    std::string log;
  };
  // Exit code 1 is a well-formed command refused for its name, 2 a command line that is not
  // understood. Adding compares names without regard to case, so "ALICE" collides with alice,
  // while reset wants the exact spelling and does not find "Alice".
  const Refused refused[] = {
      {{"user", "add", "ALICE"}, 1, "palaverly: there is a person alice in "},
      {{"user", "add", "zarel"}, 1, "palaverly: \"zarel\" is the server's own name\n"},
      {{"user", "add", "System"}, 1, "palaverly: \"System\" is the server's own name\n"},
      {{"user", "add", "a] b"}, 1, "palaverly: name must not hold \"] \"\n"},
      {{"user", "add", "tab\there"}, 1, "palaverly: name must not hold control characters (line breaks, tabs)\n"},
      {{"user", "add", ""}, 1, "palaverly: name is empty\n"},
      {{"user", "remove", "carol"}, 1, "palaverly: no person carol in users\n"},
      {{"user", "reset", "Alice"}, 1, "palaverly: no person Alice in users\n"},
      {{"user", "add"}, 2, "usage: palaverly"},
      {{"user"}, 2, "usage: palaverly"},
      {{"serve"}, 2, "usage: palaverly"},
  };
  for (const Refused& c : refused) {
    RunResult run = userCommand(dir.path(), c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.back();
    EXPECT_NE(run.log.find(c.log), std::string::npos) << c.arguments.back() << ": " << run.log;
  }
  // Compares the file byte for byte with the copy read before the loop, so a refused reset that
  // still replaced a hash would show here.
  EXPECT_EQ(readFile(dir.path() / "users"), users) << "a refused command changes nothing";

  // Comes after the comparison above because it rewrites alice's line. The removal then works on
  // the reset entry and must leave the other person in place.
  RunResult reset = userCommand(dir.path(), {"user", "reset", "alice"});
  ASSERT_EQ(reset.exitCode, 0) << reset.log;
  EXPECT_NE(keyOf(reset), key);
  RunResult removed = userCommand(dir.path(), {"user", "remove", "alice"});
  ASSERT_EQ(removed.exitCode, 0) << removed.log;
  EXPECT_EQ(userCommand(dir.path(), {"user", "list"}).output, "Bob Ö-2\n");
}

// Covers two ways a users file can stop the start: a line that does not parse, and a configured
// path that is not there.
TEST(UsersFileAtStart, AFileThatDoesNotReadStopsTheStartWithItsLine) {
  ServerProcess server;
  ASSERT_EQ(userCommand(server.dir(), {"user", "add", "alice"}).exitCode, 0);
  writeFile(server.dir() / "users", readFile(server.dir() / "users") + "bob\tnot a hash\t0\n");
  RunResult run = server.runToCompletion(20s);
  EXPECT_EQ(run.exitCode, 1) << run.error;
  EXPECT_NE(run.log.find("PALAVERLY_USERS: users line 2: the key hash is not one of crypto_pwhash_str"), std::string::npos)
      << run.log;

  // A path set through PALAVERLY_USERS must exist. Without the setting a missing file is no error:
  // other tests here start a server that has no users file at all.
  ServerOptions options;
  options.environment = {{"PALAVERLY_USERS", "elsewhere/users"}};
  ServerProcess missing(options);
  run = missing.runToCompletion(20s);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.log.find("PALAVERLY_USERS: cannot read elsewhere/users: No such file or directory"), std::string::npos)
      << run.log;
}

// alice and bob in the users file, and the shared key for scripts beside it.
class People : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.environment = {{"PALAVERLY_ACCESS_KEY", kSharedKey}};
    server = std::make_unique<ServerProcess>(options);
    for (const char* name : {"alice", "bob"}) {
      RunResult added = userCommand(server->dir(), {"user", "add", name});
      ASSERT_EQ(added.exitCode, 0) << added.log;
      // A key is shown only when it is made, so it has to be caught here.
      keys[name] = keyOf(added);
    }
    ASSERT_TRUE(server->start());
  }

  // The from argument becomes X-Forwarded-For, which the server takes as the client's address when
  // it counts and logs wrong keys. Tests that expect refusals can pass different addresses to keep
  // those counts apart. Name and key go into the JSON unescaped.
  HttpReply login(std::string_view name, std::string_view key, std::string_view from = "203.0.113.10") {
    return httpRequest(server->port(), "POST", "/api/login",
                       R"({"name":")" + std::string(name) + R"(","key":")" + std::string(key) + R"("})",
                       {{"X-Forwarded-For", std::string(from)}});
  }
  // Each call is a login of its own and so a separate session, which the logout test uses to get
  // three for alice. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value; after a failed login the caller gets whatever cookie the reply had.
  std::string sessionOf(std::string_view name) {
    HttpReply reply = login(name, keys[std::string(name)]);
    EXPECT_EQ(reply.status, 200) << reply.describe();
    return cookieOf(reply);
  }
  // The default target serves as the probe for a credential: /api/agents answers 200 when it is
  // accepted and 401 when it is missing or refused.
  int statusWith(const HeaderList& headers, std::string_view target = "/api/agents") {
    return httpRequest(server->port(), "GET", target, "", headers).status;
  }
  HttpReply send(std::string_view body, const HeaderList& headers) {
    return httpRequest(server->port(), "POST", "/api/send", body, headers);
  }
  HttpReply me(const HeaderList& headers = {}) { return httpRequest(server->port(), "GET", "/api/me", "", headers); }
  // Waits for the server to take a change of the users file.
  bool untilStatus(const HeaderList& headers, int status) {
    // Up to 100 tries with 100 ms between them, so about ten seconds plus the time of the
    // requests. Polling is needed because the users file is changed by another process and the
    // running server notices it only a little later.
    for (int i = 0; i < 100; ++i) {
      if (statusWith(headers) == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<ServerProcess> server;
  // The keys as SetUp made them, by name. A reset does not update this map, so afterwards
  // keys["alice"] is the old key.
  std::map<std::string, std::string> keys;
};

TEST_F(People, ALoginTakesTheNameAndThePersonsOwnKey) {
  HttpReply ok = login("alice", keys["alice"]);
  ASSERT_EQ(ok.status, 200) << ok.describe();
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  // 2592000 seconds are 30 days (30 × 86,400).
  EXPECT_TRUE(ok.header("Set-Cookie").ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"));
  EXPECT_EQ(ok.header("Set-Cookie").find(keys["alice"]), std::string::npos);
  EXPECT_EQ(statusWith({{"Cookie", cookieOf(ok)}}), 200);

  struct Wrong {
    std::string body;
    int status;
    std::string text;
  };
  // The first three rows get the same answer whether the key or the name is wrong, so a reply does
  // not tell whether a person exists. "Alice" is refused with alice's key: a login takes the exact
  // spelling. The shared key without a name gets 400, as it logs nobody in beside a users file.
  const Wrong wrong[] = {
      {R"({"name":"alice","key":")" + keys["bob"] + "\"}", 401, "wrong name or key\n"},
      {R"({"name":"Alice","key":")" + keys["alice"] + "\"}", 401, "wrong name or key\n"},
      {R"({"name":"carol","key":")" + keys["alice"] + "\"}", 401, "wrong name or key\n"},
      {R"({"key":")" + kSharedKey + "\"}", 400, "name and key required\n"},
      {R"({"name":"alice"})", 400, "name and key required\n"},
      {R"({"name":5,"key":"x"})", 400, "bad json\n"},
  };
  int address = 0;
  for (const Wrong& c : wrong) {
    HttpReply reply = httpRequest(server->port(), "POST", "/api/login", c.body,
                                  {{"X-Forwarded-For", "198.51.100." + std::to_string(++address)}});
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
    EXPECT_EQ(reply.header("Set-Cookie"), "") << c.body;
  }
  // The shared key's cookie is no way in beside a users file: it is the scripts' bearer key.
  EXPECT_EQ(statusWith({{"Authorization", "Bearer " + kSharedKey}}), 200);
  // The log does tell the two cases apart that the replies keep alike: a wrong key of a known
  // person, and a name nobody has.
  ASSERT_TRUE(server->waitForLog("login refused for 198.51.100.1: wrong key of alice\n"));
  ASSERT_TRUE(server->waitForLog("login refused for 198.51.100.3: wrong key (no such person)\n"));
  const std::string log = server->processLog();
  for (const auto& [name, key] : keys) EXPECT_EQ(log.find(key.substr(key.find('.') + 1)), std::string::npos) << log;
}

// Five wrong keys a minute for one person, from any addresses: then even the right key waits,
// while another person logs in.
TEST_F(People, WrongKeysAreLimitedPerNameAsWellAsPerAddress) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("alice", keys["bob"], "192.0.2." + std::to_string(i + 1)).status, 401);
  }
  HttpReply limited = login("alice", keys["alice"], "192.0.2.99");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "too many wrong keys; try again in a minute\n");
  EXPECT_FALSE(limited.header("Retry-After").empty());
  // The bearer header is held to the same count as the login, again from an address not used
  // before.
  EXPECT_EQ(statusWith({{"X-Forwarded-For", "192.0.2.98"}, {"Authorization", "Bearer " + keys["alice"]}}), 429);
  // Bob logs in from the very address where alice was just refused, so that refusal was for her
  // name and not for the address.
  EXPECT_EQ(login("bob", keys["bob"], "192.0.2.99").status, 200);
}

// What one credential should get. The name labels failures and also picks the expected refusal
// text in the loop, so renaming "none" or "forged cookie" means changing that comparison too.
struct Credential {
  const char* name;
  int agents;      // GET /api/agents
  const char* me;  // GET /api/me
};

TEST_F(People, TheDoorAndApiMeKnowWhoIsThere) {
  const std::string alice = sessionOf("alice");
  // /api/me answers 200 even to those the door refuses, with a null name. The shared key passes
  // the door but is no person, so its name is null as well.
  const std::pair<HeaderList, Credential> cases[] = {
      {{}, {"none", 401, R"({"people":true,"key":true,"name":null})"}},
      {{{"Cookie", alice}}, {"alice's session", 200, R"({"people":true,"key":true,"name":"alice"})"}},
      {{{"Authorization", "Bearer " + keys["bob"]}}, {"bob's key", 200, R"({"people":true,"key":true,"name":"bob"})"}},
      {{{"Authorization", "Bearer " + kSharedKey}}, {"shared key", 200, R"({"people":true,"key":true,"name":null})"}},
      {{{"Authorization", "Bearer " + keys["bob"] + "x"}}, {"wrong key", 401, R"({"people":true,"key":true,"name":null})"}},
      {{{"Cookie", alice + "0"}}, {"forged cookie", 401, R"({"people":true,"key":true,"name":null})"}},
  };
  int address = 0;
  // Taken by value because an address is added to the headers of each case and the array is const.
  for (auto [headers, c] : cases) {
    headers.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++address));
    HttpReply agents = httpRequest(server->port(), "GET", "/api/agents", "", headers);
    EXPECT_EQ(agents.status, c.agents) << c.name;
    if (c.agents == 401) {
      // Without a bearer key, so with no credential or a cookie that does not hold, the answer
      // asks for a login; a bearer key that does not match is called wrong.
      EXPECT_EQ(agents.body, std::string(c.name) == "none" || std::string(c.name) == "forged cookie"
                                 ? "login required\n"
                                 : "wrong key\n")
          << c.name;
    }
    HttpReply who = me(headers);
    EXPECT_EQ(who.status, 200) << c.name;
    EXPECT_EQ(who.body, std::string(c.me) + "\n") << c.name;
    EXPECT_EQ(who.header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(httpRequest(server->port(), "POST", "/api/me").status, 405);
}

TEST_F(People, APageIsItsSessionsPerson) {
  const std::string alice = sessionOf("alice");
  std::string failure;
  // The session itself is good, so the refusal is a 400 about the name; the 401 further down is
  // for a page with no session at all.
  EXPECT_FALSE(WsClient::connect(server->port(), "/ws?user=bob", {{"Cookie", alice}}, &failure));
  EXPECT_NE(failure.find("HTTP 400"), std::string::npos) << failure;
  EXPECT_NE(failure.find(R"(body: "this session is "alice"'s: the page cannot join as "bob")"), std::string::npos)
      << failure;
  EXPECT_FALSE(WsClient::connect(server->port(), "/ws?user=alice", {}, &failure));
  EXPECT_NE(failure.find("HTTP 401"), std::string::npos) << failure;

  // Joins without a user parameter, so the name can only come from the session. The second page
  // gives the matching name, which is allowed, and is the one that sees the message.
  auto page = WsClient::connect(server->port(), "/ws", {{"Cookie", alice}});
  ASSERT_TRUE(page);
  auto same = WsClient::connect(server->port(), "/ws?user=alice", {{"Cookie", alice}});
  ASSERT_TRUE(same);
  ASSERT_TRUE(page->sendText(R"({"text":"from the page"})"));
  auto got = same->read(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(withoutTimestamp(*got), R"({"timestamp":"T","user":"alice","text":"from the page","room":"group"})");
  // A script with the shared key names its page, but not as a person.
  EXPECT_FALSE(WsClient::connect(server->port(), "/ws?user=Bob", {{"Authorization", "Bearer " + kSharedKey}}, &failure));
  EXPECT_NE(failure.find(R"(body: ""Bob" is a person here: log in with their key)"), std::string::npos) << failure;
  EXPECT_TRUE(WsClient::connect(server->port(), "/ws?user=backup-bot", {{"Authorization", "Bearer " + kSharedKey}}));
}

TEST_F(People, TheSendApisFromIsTheKeysPerson) {
  // Bob's page is the observer: what the API accepts must show up here under the name the server
  // settled on.
  auto page = WsClient::connect(server->port(), "/ws", {{"Cookie", sessionOf("bob")}});
  ASSERT_TRUE(page);
  const HeaderList aliceKey{{"Authorization", "Bearer " + keys["alice"]}};
  const HeaderList shared{{"Authorization", "Bearer " + kSharedKey}};
  const HeaderList aliceSession{{"Cookie", sessionOf("alice")}};
  struct Case {
    const char* body;
    const HeaderList* headers;
    int status;
    const char* answer;  // the error's text, or the user of the message the page sees
  };
  // A person's key fills in a missing from, and a differing one is refused. The shared key has no
  // name to fill in, so from is required; it may be a script's or an agent's name, but neither a
  // person's in any case nor "system".
  const Case cases[] = {
      {R"({"text":"filled in"})", &aliceKey, 200, "alice"},
      {R"({"from":"alice","text":"as herself"})", &aliceSession, 200, "alice"},
      {R"({"from":"bob","text":"forged"})", &aliceKey, 403, "a person's key or session posts only under their own name\n"},
      {R"({"from":"Zarel","text":"forged"})", &aliceKey, 403, "a person's key or session posts only under their own name\n"},
      {R"({"from":"ALICE","text":"forged"})", &shared, 403, "\"ALICE\" is a person here: post with their own key\n"},
      {R"({"text":"who?"})", &shared, 400, "from and text required\n"},
      {R"({"from":"nightly-report","text":"a script"})", &shared, 200, "nightly-report"},
      {R"({"from":"Zarel","text":"the agent's tool"})", &shared, 200, "Zarel"},
      {R"({"from":"system","text":"forged"})", &shared, 403, "\"system\" is the server's own name\n"},
  };
  for (const Case& c : cases) {
    HttpReply reply = send(c.body, *c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.answer) << c.body;
      continue;
    }
    // Read only after an accepted post. Had a refused one been broadcast, it would be next in line
    // here and fail the name check of the following accepted case; the quiet check after the loop
    // covers the refused case at the end.
    auto got = page->read(10s);
    ASSERT_TRUE(got) << c.body;
    EXPECT_NE(got->find(std::string(R"("user":")") + c.answer + "\""), std::string::npos) << *got;
  }
  EXPECT_TRUE(page->readUntilQuiet(300ms).empty());
}

// The author in the body is bob but the key is alice's, and the entry must be listed under alice.
TEST_F(People, TheirPadEntriesAreTheirs) {
  HttpReply set = httpRequest(server->port(), "POST", "/api/pad", R"({"key":"k","value":"v","author":"bob"})",
                              {{"Authorization", "Bearer " + keys["alice"]}});
  ASSERT_EQ(set.status, 200) << set.describe();
  HttpReply list = httpRequest(server->port(), "GET", "/api/pad", "", {{"Authorization", "Bearer " + keys["alice"]}});
  EXPECT_NE(list.body.find(R"("author":"alice")"), std::string::npos) << list.body;
}

TEST_F(People, AResetOrARemovalEndsTheirSessionsAndTheOldKey) {
  // Both sessions are opened before any change, so the later 401s come from the reset and the
  // removal and not from a failed login.
  const HeaderList alice{{"Cookie", sessionOf("alice")}};
  const HeaderList bob{{"Cookie", sessionOf("bob")}};
  ASSERT_EQ(statusWith(alice), 200);
  RunResult reset = userCommand(server->dir(), {"user", "reset", "alice"});
  ASSERT_EQ(reset.exitCode, 0) << reset.log;
  // No signal is sent here: the server has to notice the changed file by itself. The checks of the
  // old key must follow this wait, or they could still meet the old list.
  EXPECT_TRUE(untilStatus(alice, 401)) << "the running server saw the reset";
  EXPECT_EQ(login("alice", keys["alice"]).status, 401);
  EXPECT_EQ(statusWith({{"Authorization", "Bearer " + keys["alice"]}}), 401);
  // The old key's two refusals just above stay below the five a minute allowed for a name, so the
  // new key is not held up by the limit.
  EXPECT_EQ(login("alice", keyOf(reset)).status, 200);
  EXPECT_EQ(statusWith(bob), 200) << "bob's sessions are his";

  ASSERT_EQ(userCommand(server->dir(), {"user", "remove", "bob"}).exitCode, 0);
  EXPECT_TRUE(untilStatus(bob, 401));
  EXPECT_EQ(login("bob", keys["bob"]).status, 401);
}

TEST_F(People, SighupRereadsTheFileAndABrokenOneKeepsTheOldList) {
  const std::string users = readFile(server->dir() / "users");
  // Written as an editor would, in place: same inode, and maybe the same second.
  writeFile(server->dir() / "users", users + "carol\tno hash\t0\n");
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog(
      "users file not re-read, the people stay as they were: users line 3: the key hash is not one of crypto_pwhash_str"));
  EXPECT_EQ(login("alice", keys["alice"]).status, 200);

  TempDir other;
  // Made in a directory of its own, so that the command does not touch the server's file; only the
  // finished line is carried over.
  RunResult carol = userCommand(other.path(), {"user", "add", "carol"});
  ASSERT_EQ(carol.exitCode, 0);
  // Starts again from the good text saved at the top, which also removes the broken line.
  writeFile(server->dir() / "users", users + readFile(other.path() / "users"));
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("users file users re-read: 3 people"));
  EXPECT_EQ(login("carol", keyOf(carol)).status, 200);
}

TEST_F(People, ALogoutEndsItsSessionAndLogoutEverywhereEveryOne) {
  const std::string first = sessionOf("alice");
  const std::string second = sessionOf("alice");
  const std::string third = sessionOf("alice");
  // With an empty body the logout ends only the session whose cookie came with it.
  HttpReply out = httpRequest(server->port(), "POST", "/api/logout", "", {{"Cookie", first}});
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes a browser drop the cookie. That alone would not stop a saved copy, so the test
  // goes on to send the old one again.
  EXPECT_EQ(out.header("Set-Cookie"), "palaverly_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(statusWith({{"Cookie", first}}), 401) << "the saved cookie is refused";
  EXPECT_EQ(statusWith({{"Cookie", second}}), 200);
  // Not revived by a restart.
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(statusWith({{"Cookie", first}}), 401);
  EXPECT_EQ(statusWith({{"Cookie", second}}), 200) << "sessions outlive a restart";
  struct stat status {};
  // The ended sessions are kept in this file beside the users file, with the same mode for the
  // owner alone.
  ASSERT_EQ(::stat((server->dir() / "ended-sessions").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const HeaderList bob{{"Cookie", sessionOf("bob")}};
  // The order matters: the request without a session and the one whose value is not a boolean must
  // end nothing, so the second session is still good for the third request, which does end them.
  EXPECT_EQ(httpRequest(server->port(), "POST", "/api/logout", R"({"everywhere":true})").status, 401);
  EXPECT_EQ(httpRequest(server->port(), "POST", "/api/logout", R"({"everywhere":"yes"})", {{"Cookie", second}}).status, 400);
  EXPECT_EQ(httpRequest(server->port(), "POST", "/api/logout", R"({"everywhere":true})", {{"Cookie", second}}).status, 200);
  EXPECT_EQ(statusWith({{"Cookie", second}}), 401);
  // The third session sent no logout itself; it ends because it is alice's too, while bob's goes
  // on.
  EXPECT_EQ(statusWith({{"Cookie", third}}), 401);
  EXPECT_EQ(statusWith(bob), 200);
  EXPECT_EQ(statusWith({{"Cookie", sessionOf("alice")}}), 200) << "a new login starts afresh";
  EXPECT_EQ(statusWith({{"Authorization", "Bearer " + keys["alice"]}}), 200) << "the key stays hers";
}

// Without a users file, a logout with the access key's cookie ends that session too.
TEST(SharedKeyLogout, EndsTheSessionThatSentIt) {
  ServerOptions options;
  options.environment = {{"PALAVERLY_ACCESS_KEY", kSharedKey}};
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  // Sends no name: without a users file the access key alone logs in, where the same body gets a
  // 400 beside one.
  const auto login = [&] {
    return cookieOf(httpRequest(server.port(), "POST", "/api/login", R"({"key":")" + kSharedKey + "\"}"));
  };
  const std::string first = login(), second = login();
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/logout", "", {{"Cookie", first}}).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/agents", "", {{"Cookie", first}}).status, 401);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/agents", "", {{"Cookie", second}}).status, 200);
  // The session belongs to the shared key and not to a person, hence the null name.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/me", "", {{"Cookie", second}}).body,
            "{\"people\":false,\"key\":true,\"name\":null}\n");
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/logout", R"({"everywhere":true})", {{"Cookie", second}}).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/agents", "", {{"Cookie", second}}).status, 401);
}

// How the server is set up: without any key, with the shared key alone, or with the shared key and
// a users file holding alice.
enum class Mode { open, accessKey, people };

// The agents' names and "system" are the server's own in every mode.
class ReservedNames : public ::testing::TestWithParam<Mode> {
 protected:
  // Both keyed modes set the access key, so people mode also has the scripts' bearer key. The
  // person is added before the start, when the server reads the file. In the other modes personKey
  // stays empty, and the test uses it only in people mode.
  void SetUp() override {
    ServerOptions options;
    if (GetParam() != Mode::open) options.environment = {{"PALAVERLY_ACCESS_KEY", kSharedKey}};
    server = std::make_unique<ServerProcess>(options);
    if (GetParam() == Mode::people) {
      RunResult added = userCommand(server->dir(), {"user", "add", "alice"});
      ASSERT_EQ(added.exitCode, 0);
      personKey = keyOf(added);
    }
    ASSERT_TRUE(server->start());
  }
  std::unique_ptr<ServerProcess> server;
  std::string personKey;
};

TEST_P(ReservedNames, AreRefusedToPagesAndToEveryKeyButTheShared) {
  const HeaderList shared{{"Authorization", "Bearer " + kSharedKey}};
  // The strongest credential the mode has: no header in open mode, the shared key as a bearer
  // token otherwise. The refusals below are therefore about the name and not about a missing key.
  const HeaderList scriptKey = GetParam() == Mode::open ? HeaderList{} : shared;
  // The mixed spellings show that the comparison ignores case.
  for (const char* name : {"Zarel", "zarel", "OVET", "Ulvo", "system", "SYSTEM", "System"}) {
    std::string failure;
    EXPECT_FALSE(WsClient::connect(server->port(), std::string("/ws?user=") + name, scriptKey, &failure)) << name;
    EXPECT_NE(failure.find("HTTP 400"), std::string::npos) << failure;
    EXPECT_NE(failure.find("is the server's own name (an agent's or the system's); choose another"), std::string::npos)
        << failure;
  }
  const std::string asAgent = R"({"from":"Zarel","text":"hi"})";
  const std::string asSystem = R"({"from":"sYSTEM","text":"Bob stopped the agents."})";
  // An agent's name is refused to a page but allowed here with the same credential; "system" is
  // refused to both. The refusal repeats the name as it was sent, not in a normalised spelling.
  EXPECT_EQ(httpRequest(server->port(), "POST", "/api/send", asAgent, scriptKey).status, 200);
  HttpReply system = httpRequest(server->port(), "POST", "/api/send", asSystem, scriptKey);
  EXPECT_EQ(system.status, 403);
  EXPECT_EQ(system.body, "\"sYSTEM\" is the server's own name\n");
  if (GetParam() == Mode::accessKey) {
    const std::string cookie =
        cookieOf(httpRequest(server->port(), "POST", "/api/login", R"({"key":")" + kSharedKey + "\"}"));
    // The cookie comes from the same key, yet it stands for a page, so it may not post as an agent
    // where the bearer token may.
    HttpReply page = httpRequest(server->port(), "POST", "/api/send", asAgent, {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, "only the access key as a bearer token may post under an agent's name\n");
  }
  if (GetParam() == Mode::people) {
    EXPECT_EQ(httpRequest(server->port(), "POST", "/api/send", asAgent, {{"Authorization", "Bearer " + personKey}}).status,
              403);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReservedNames, ::testing::Values(Mode::open, Mode::accessKey, Mode::people),
                         [](const auto& info) {
                           // The names become part of the test names, as in
                           // Modes/ReservedNames.AreRefusedToPagesAndToEveryKeyButTheShared/People,
                           // so they must be unique and hold only letters and digits.
                           return info.param == Mode::open ? "Open" : info.param == Mode::accessKey ? "AccessKey" : "People";
                         });

// Names and rooms the log cannot hold, refused wherever they come in.
TEST(NameRule, HoldsAtEveryEntryPoint) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  // One byte over the limit of 100; the watcher below joins with exactly 100 and is accepted.
  const std::string longName(101, 'n');
  // Percent-encoded, these hold a line break, a tab, "] [" and the delete character. The log
  // writes a name in brackets followed by a space, so a name holding "] " would seem to end early
  // when the line is read back.
  for (const std::string& user : {std::string("a%0Ab"), std::string("tab%09"), std::string("Orvik%5D%20%5Bx"),
                                  std::string("del%7F"), longName}) {
    std::string failure;
    EXPECT_FALSE(WsClient::connect(server.port(), "/ws?user=" + user, {}, &failure)) << user;
    EXPECT_NE(failure.find("HTTP 400"), std::string::npos) << failure;
  }
  // An empty user is not refused on a page: it joins as "anon", as the broadcast at the end shows.
  // The send API below does refuse an empty from.
  auto anon = WsClient::connect(server.port(), "/ws?user=");
  ASSERT_TRUE(anon);
  auto watcher = WsClient::connect(server.port(), "/ws?user=" + std::string(100, 'w'));
  ASSERT_TRUE(watcher);

  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"from":"a\nb","text":"x"})", "name must not hold control characters (line breaks, tabs)\n"},
      {R"({"from":"Orvik] [x","text":"x"})", "name must not hold \"] \"\n"},
      {R"({"from":")" + longName + R"(","text":"x"})", "name is longer than 100 bytes\n"},
      {R"({"from":"","text":"x"})", "from and text required\n"},
      {R"({"from":"bot","room":"a\u0001b","text":"x"})", "room must not hold control characters\n"},
      {R"({"from":"bot","room":")" + std::string(257, 'r') + R"(","text":"x"})", "room is longer than 256 bytes\n"},
  };
  for (const Case& c : cases) {
    HttpReply reply = httpRequest(server.port(), "POST", "/api/send", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // The pad's author is held to the same rule as a message's from, down to the text of the answer.
  HttpReply pad = httpRequest(server.port(), "POST", "/api/pad", R"({"key":"k","value":"v","author":"x\ty"})");
  EXPECT_EQ(pad.status, 400);
  EXPECT_EQ(pad.body, "name must not hold control characters (line breaks, tabs)\n");

  // A page's frame with such a room is neither logged nor broadcast; the next one is.
  ASSERT_TRUE(anon->sendText(R"({"text":"lost","room":"x\u000ay"})"));
  // Sent on the same connection right after the frame with the bad room. If that one had been
  // broadcast, the watcher would read it first and the comparison would fail.
  ASSERT_TRUE(anon->sendText(R"({"text":"kept"})"));
  auto got = watcher->read(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(withoutTimestamp(*got), R"({"timestamp":"T","user":"anon","text":"kept","room":"group"})");
  EXPECT_TRUE(watcher->readUntilQuiet(300ms).empty());
  const std::string log = readFile(server.dir() / "chat.log");
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  // One line break means one line in the log, the kept message: the refused posts above left
  // nothing there either.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace palaverly::testing
