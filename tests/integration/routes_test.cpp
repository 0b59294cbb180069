// The HTTP surface of the server: which route takes a path, redirects, the page, the
// uploads tree, and the connection rules every route shares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends requests over real connections to a running server and checks which route answers, with
// what status, headers and body, and whether the connection then stays open. Most tests share a
// server through a static pointer in a common fixture, which starts it before the first test of a
// suite and deletes it after the last. Those tests therefore must not change the files or state
// that others in the suite rely on. The test of missing files starts a server of its own, since it
// needs a directory without them.
const std::string kPage = std::string(kDefaultIndexHtml);

// The fixtures derived from this one are suites of their own to GoogleTest, so the set-up and
// tear-down run once for each of them, and the one static pointer serves their servers in turn.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    writeFile(server_->dir() / "uploads" / "cat.png", "\x89PNG fake image");
    // The word "secret" is what UploadsNeverServesWhatIsNotStoredThere searches the answers for;
    // with other text here that check would pass without testing anything.
    writeFile(server_->dir() / "chat.log", "[2025-01-31 09:05:07] [user1] secret\n");
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Usable only while a suite runs. The parameter tables are built before any server exists, which
  // is why their raw requests name the host without a port.
  static std::uint16_t port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* Routes::server_ = nullptr;

class PagePaths : public Routes, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(PagePaths, AnswerWithThePage) {
  auto [method, target] = GetParam();
  HttpReply reply = httpRequest(port(), method, target);
  ASSERT_TRUE(reply.ok()) << reply.describe();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, kPage);
  EXPECT_FALSE(reply.header("Last-Modified").empty());
  EXPECT_FALSE(reply.header("Date").empty());
}

// Several of these are near misses: "/ws/", "/WS" and "/api/send/" show that routes match exactly,
// case and final slash included. POST and DELETE get the page as well, so the method does not
// matter here.
INSTANTIATE_TEST_SUITE_P(EveryPathNoOtherRouteTakes, PagePaths,
                         ::testing::Values(std::pair{"GET", "/"}, std::pair{"GET", "/chat"},
                                           std::pair{"GET", "/api/other"}, std::pair{"POST", "/anything"},
                                           std::pair{"GET", "/ws/"}, std::pair{"GET", "/WS"},
                                           std::pair{"GET", "/api/send/"}, std::pair{"DELETE", "/x?y=1"}));

struct RedirectCase {
  const char* target;
  const char* location;
};

class Redirects : public Routes, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, AnswerWith301AndKeepTheQuery) {
  HttpReply reply = httpRequest(port(), "GET", GetParam().target);
  ASSERT_TRUE(reply.ok()) << reply.describe();
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.header("Location"), GetParam().location);
}

// Escapes are decoded before the path is cleaned: "/uploads/%2e%2e/chat.log" becomes
// "/uploads/../chat.log" and then "/chat.log", and "%2f" counts as a slash too. The index page's
// redirect is relative, so "./" leads from "/deep/index.html" to "/deep/".
INSTANTIATE_TEST_SUITE_P(
    CleaningAndSlashes, Redirects,
    ::testing::Values(RedirectCase{"/uploads", "/uploads/"}, RedirectCase{"/uploads?x=1", "/uploads/?x=1"},
                      RedirectCase{"/a/../api/agents", "/api/agents"}, RedirectCase{"//ws", "/ws"},
                      RedirectCase{"/a/./b?q", "/a/b?q"}, RedirectCase{"/index.html", "./"},
                      RedirectCase{"/index.html?x=1", "./?x=1"}, RedirectCase{"/deep/index.html", "./"},
                      RedirectCase{"/uploads/%2e%2e/chat.log", "/chat.log"},
                      RedirectCase{"/uploads/..%2fchat.log", "/chat.log"}));

TEST_F(Routes, RedirectBodyIsASmallLinkForGetAndEmptyOtherwise) {
  HttpReply get = httpRequest(port(), "GET", "/a/../api/agents");
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/api/agents\">Moved Permanently</a>.\n\n");
  HttpReply post = httpRequest(port(), "POST", "/a/../api/agents");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Content-Type"), "");
  EXPECT_EQ(post.body, "");
}

TEST_F(Routes, UploadsServesStoredFilesByNameAndListsTheDirectory) {
  HttpReply file = httpRequest(port(), "GET", "/uploads/cat.png");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "image/png");
  EXPECT_EQ(file.body, "\x89PNG fake image");

  HttpReply listing = httpRequest(port(), "GET", "/uploads/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  // The link is relative and resolves to the file only from "/uploads/"; from "/uploads" a browser
  // would ask for "/cat.png", so the listing depends on the redirect that adds the slash.
  EXPECT_NE(listing.body.find("<a href=\"cat.png\">cat.png</a>"), std::string::npos) << listing.body;
}

TEST_F(Routes, UploadsNeverServesWhatIsNotStoredThere) {
  // A path left to the page would answer 200, so each 404 shows that the target was refused and
  // did not fall through. "/upload%73/cat.png" decodes to the path of a stored file and is refused
  // all the same, and "%00" must not cut the name down to "cat.png".
  for (const char* target : {"/uploads/never.png", "/upload%73/cat.png", "/uploads/cat.png%00",
                             "/uploads/chat.log", "/uploads/%5C..%5Cchat.log"}) {
    HttpReply reply = httpRequest(port(), "GET", target);
    EXPECT_EQ(reply.status, 404) << target << ": " << reply.describe();
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(Routes, RangesAndConditionalRequestsAreHonoured) {
  // Both ends of a range are included and counting starts at 0: bytes 1 to 3 skip the leading 0x89
  // and give "PNG", out of 15 bytes in all.
  HttpReply range = httpRequest(port(), "GET", "/uploads/cat.png", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "PNG");
  EXPECT_EQ(range.header("Content-Range"), "bytes 1-3/15");

  HttpReply page = httpRequest(port(), "GET", "/");
  HttpReply again = httpRequest(port(), "GET", "/", "", {{"If-Modified-Since", page.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(Routes, HeadAnswersLikeGetWithoutTheBody) {
  auto connection = HttpConnection::connect(port());
  ASSERT_TRUE(connection->send(formatRequest(port(), "HEAD", "/")));
  HttpReply head = connection->readResponse(true);
  EXPECT_EQ(head.status, 200);
  // The length is that of the body a GET would bring, although none follows.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kPage.size()));
  EXPECT_EQ(head.body, "");
  // Nothing followed the head: the next response on the connection reads cleanly.
  ASSERT_TRUE(connection->send(formatRequest(port(), "GET", "/")));
  EXPECT_EQ(connection->readResponse().body, kPage);
}

TEST_F(Routes, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  auto connection = HttpConnection::connect(port());
  // All three requests leave in one write, and their answers differ in type, status or body, so an
  // answer out of order fails one of the checks below.
  ASSERT_TRUE(connection->send(formatRequest(port(), "GET", "/uploads/cat.png") +
                               formatRequest(port(), "GET", "/uploads") + formatRequest(port(), "GET", "/")));
  EXPECT_EQ(connection->readResponse().header("Content-Type"), "image/png");
  EXPECT_EQ(connection->readResponse().status, 301);
  EXPECT_EQ(connection->readResponse().body, kPage);
  // Checked last, because a server that answered all three and then closed would pass the lines
  // above.
  EXPECT_FALSE(connection->peerClosed(200ms));
}

TEST_F(Routes, AnExpectingClientGets100ContinueBeforeItSendsTheBody) {
  auto connection = HttpConnection::connect(port());
  // The head announces five bytes and the test holds them back until the interim answer arrives,
  // so a server that waited silently for the body would fail here.
  ASSERT_TRUE(connection->send(
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  HttpReply interim = connection->readResponse();
  EXPECT_EQ(interim.status, 100) << interim.describe();
  ASSERT_TRUE(connection->send("hello"));
  EXPECT_EQ(connection->readResponse().status, 200);
}

TEST_F(Routes, BodiesPastTheLimitGet413AndTheConnectionCloses) {
  auto declared = HttpConnection::connect(port());
  // Declares 100 MiB and sends none of it, so the refusal has to come from the head alone.
  ASSERT_TRUE(declared->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n"));
  HttpReply tooLarge = declared->readResponse();
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(tooLarge.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(tooLarge.body, "request body too large\n");
  // The declared body was never read; on a connection kept open, its bytes could be taken for the
  // next request.
  EXPECT_TRUE(declared->peerClosed());

  // A chunked body declares nothing and is cut off as it passes the limit.
  auto chunked = HttpConnection::connect(port());
  ASSERT_TRUE(chunked->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Chunk sizes are hexadecimal: 100000 is 1,048,576 bytes, the length of the string built beside
  // it.
  std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  // The sending is done in the condition, so the loop also ends when the server has stopped taking
  // data. At most 5 MiB go out and the closing zero chunk is never sent, so the 413 cannot depend
  // on the body's end.
  for (int i = 0; i < 5 && chunked->send(chunk); ++i) {
  }
  EXPECT_EQ(chunked->readResponse().status, 413);
}

struct MalformedCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
  int status;
};

class Malformed : public Routes, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsRefusedAndTheConnectionCloses) {
  auto connection = HttpConnection::connect(port());
  ASSERT_TRUE(connection->send(GetParam().bytes));
  HttpReply reply = connection->readResponse();
  EXPECT_EQ(reply.status, GetParam().status) << reply.describe();
  // After a request that cannot be parsed there is no telling where the next one begins, so the
  // connection cannot be used again.
  EXPECT_TRUE(connection->peerClosed());
  // The server itself goes on.
  EXPECT_EQ(httpRequest(port(), "GET", "/").status, 200);
}

// Each row breaks one thing: no request line, no Host in HTTP/1.1, an escape or a chunk size that
// is not hexadecimal, and a header of 1100 * 1024 = 1,126,400 bytes, a little over 1 MiB, which
// gets 431 and not 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, Malformed,
    ::testing::Values(
        MalformedCase{"garbage", "HELLO\r\n\r\n", 400},
        MalformedCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", 400},
        MalformedCase{"bad_escape", "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        MalformedCase{"bad_chunk", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        MalformedCase{"huge_header",
                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoutesWithoutFiles, MissingPageAndUploadsGive404) {
  ServerOptions options;
  // With no value there is no index.html in the directory, so paths that elsewhere get the page
  // get a 404 until the file is written further down.
  options.indexHtml = std::nullopt;
  options.createUploads = false;
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  HttpReply page = httpRequest(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(httpRequest(server.port(), "GET", "/uploads/").status, 404);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/uploads/a.png").status, 404);

  // The page is read anew for every request.
  writeFile(server.dir() / "index.html", "new page");
  EXPECT_EQ(httpRequest(server.port(), "GET", "/").body, "new page");
}

}  // namespace
}  // namespace palaverly::testing
