// The headers a browser acts on, on every route: nothing is sniffed as another type; the page
// sends its own policy as a header, with frame-ancestors 'none' (no other site may frame the
// room) and Referrer-Policy; uploads run nothing and what is no image is only downloaded.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

// Starts a real server on a directory filled by the test, sends it requests as raw bytes and
// compares the security headers of the answers. In the first test each row of a table holds a
// request with the status and header values it must get, and goes out on a connection of its own,
// so an answer that closes the connection cannot disturb the next row. The second test rewrites
// index.html under one running server and checks that the policy header follows the page.
constexpr std::string_view kAbsent = "(absent)";
// The page and the framed policy below are built from this string during static initialisation,
// which runs in order of definition within a file, so it has to stay above them.
const std::string kPagePolicy = "default-src 'self'; script-src 'sha256-AAAA'; object-src 'none'";
const std::string kPage = "<!doctype html><html><head><meta charset=\"utf-8\">\n"
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"" + kPagePolicy + "\">\n"
                          "<title>t</title></head><body><script>go()</script></body></html>\n";
// Browsers ignore frame-ancestors in a meta element, so the directive counts only in the header,
// joined to the page's own policy with "; ".
const std::string kFramedPolicy = kPagePolicy + "; frame-ancestors 'none'";
constexpr std::string_view kUploadPolicy = "default-src 'none'";

struct HeaderCase {
  std::string name;
  std::string request;  // raw bytes
  int status;
  std::string policy;                            // Content-Security-Policy, or kAbsent
  // Rows that stop after the policy expect this header and the next to be missing.
  std::string_view referrer = kAbsent;           // Referrer-Policy
  std::string_view disposition = kAbsent;        // Content-Disposition
};

// Counts before reading, so a header that was not sent gives "(absent)" while one sent with no
// value gives an empty string, and a single comparison covers both.
std::string headerOrAbsent(const HttpReply& reply, std::string_view name) {
  return reply.headerCount(name) == 0 ? std::string(kAbsent) : reply.header(name);
}

TEST(ResponseHeaders, EveryAnswerIsNotSniffedThePageIsNotFramedAndUploadsRunNothing) {
  ServerOptions options;
  options.indexHtml = kPage;
  ServerProcess server(options);
  // Each temporary stream closes its file at the end of its statement, so the uploads are complete
  // before the server starts. A stream that cannot open says nothing here; the row for that file
  // would then get a 404.
  std::ofstream(server.dir() / "uploads" / "cat.png", std::ios::binary) << "\x89PNG\r\n\x1a\nimage";
  std::ofstream(server.dir() / "uploads" / "notes.txt") << "<script>alert(1)</script>";
  std::ofstream(server.dir() / "uploads" / "drawing.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  ASSERT_TRUE(server.start());
  const std::uint16_t port = server.port();
  const auto get = [port](std::string_view target, const HeaderList& headers = {}) {
    return formatRequest(port, "GET", target, {}, headers, true);
  };
  // Sent back unchanged in the "not modified" row, which gets its 304 only while index.html stays
  // as it is now.
  const std::string lastModified = httpRequest(port, "GET", "/").header("Last-Modified");
  // The expected policy follows the route and not the status: the page's 301 and 304 carry the
  // page's, the 206 and 404 under /uploads/ carry the uploads', and the 400, 405, 421 and 501 rows
  // expect none.
  const HeaderCase cases[] = {
      {"the page", get("/"), 200, kFramedPolicy, "same-origin"},
      {"the page at another path", get("/room/general"), 200, kFramedPolicy, "same-origin"},
      {"the page's HEAD", formatRequest(port, "HEAD", "/", {}, {}, true), 200, kFramedPolicy, "same-origin"},
      {"the page not modified", get("/", {{"If-Modified-Since", lastModified}}), 304, kFramedPolicy, "same-origin"},
      {"the page's old name", get("/index.html"), 301, kFramedPolicy, "same-origin"},
      {"an image", get("/uploads/cat.png"), 200, std::string(kUploadPolicy)},
      {"part of an image", get("/uploads/cat.png", {{"Range", "bytes=0-3"}}), 206, std::string(kUploadPolicy)},
      {"a text upload", get("/uploads/notes.txt"), 200, std::string(kUploadPolicy), kAbsent, "attachment"},
      {"an SVG upload", get("/uploads/drawing.svg"), 200, std::string(kUploadPolicy), kAbsent, "attachment"},
      {"the uploads' listing", get("/uploads/"), 200, std::string(kUploadPolicy)},
      {"a missing upload", get("/uploads/none.png"), 404, std::string(kUploadPolicy)},
      {"the probe", get("/healthz"), 200, std::string(kAbsent)},
      {"the metrics", get("/metrics"), 200, std::string(kAbsent)},
      {"the agents", get("/api/agents"), 200, std::string(kAbsent)},
      {"the pad", get("/api/pad"), 200, std::string(kAbsent)},
      {"the history", get("/api/history"), 200, std::string(kAbsent)},
      {"a search", get("/api/search?q=x"), 200, std::string(kAbsent)},
      {"who is there", get("/api/me"), 200, std::string(kAbsent)},
      {"a send", formatRequest(port, "POST", "/api/send", R"({"from":"ann","text":"hi"})", {}, true), 200,
       std::string(kAbsent)},
      {"an upload's wrong method", get("/api/upload"), 405, std::string(kAbsent)},
      {"a WebSocket without its upgrade", get("/ws"), 400, std::string(kAbsent)},
      {"a malformed head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Field\r\n\r\n", 400, std::string(kAbsent)},
      {"an unknown transfer coding", "POST /api/pad HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       501, std::string(kAbsent)},
      {"a Host not known", get("/api/pad", {{"Host", "rebound.example"}}), 421, std::string(kAbsent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT leaves the whole test and skips the remaining rows, while the EXPECT checks
    // further down let the other rows run.
    auto connection = HttpConnection::connect(port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(c.request));
    // The answer to a HEAD may declare a length with no body behind it, so the reader has to be
    // told not to wait for one.
    HttpReply reply = connection->readResponse(c.request.starts_with("HEAD"));
    EXPECT_EQ(reply.status, c.status) << reply.describe();
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << reply.describe();
    // Two equal fields would fail here even where the value check passes.
    EXPECT_EQ(reply.headerCount("X-Content-Type-Options"), 1u);
    EXPECT_EQ(headerOrAbsent(reply, "Content-Security-Policy"), c.policy);
    EXPECT_EQ(headerOrAbsent(reply, "Referrer-Policy"), c.referrer);
    EXPECT_EQ(headerOrAbsent(reply, "Content-Disposition"), c.disposition);
  }
}

// The policy is the page's own, read with it: a page without one is still not framed, and one
// that names its own frame-ancestors keeps them.
TEST(ResponseHeaders, ThePagesPolicyIsReadWithThePage) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  struct Case {
    std::string head;
    std::string policy;
  };
  // In turn: no policy leaves only the framing rule; names match in any case and a closing
  // semicolon is not doubled; a page's own frame-ancestors stays; a policy written with character
  // references is left out, not decoded; a meta element after </head> does not count.
  const Case cases[] = {
      {"<title>no policy</title>", "frame-ancestors 'none'"},
      {"<META HTTP-EQUIV=\"content-security-policy\" CONTENT=\"default-src 'none';\">", "default-src 'none'; frame-ancestors 'none'"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"frame-ancestors 'self'\">", "frame-ancestors 'self'"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"script-src &apos;none&apos;\">", "frame-ancestors 'none'"},
      {"</head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">", "frame-ancestors 'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The file is replaced while the server runs and closed before the request below, so each row
    // also shows that the page is not kept from the row before.
    std::ofstream(server.dir() / "index.html", std::ios::trunc) << "<!doctype html><html><head>" << c.head
                                                                << "</head><body></body></html>";
    HttpReply page = httpRequest(server.port(), "GET", "/");
    EXPECT_EQ(page.status, 200) << page.describe();
    EXPECT_EQ(page.header("Content-Security-Policy"), c.policy);
  }
}

}  // namespace
}  // namespace palaverly::testing
