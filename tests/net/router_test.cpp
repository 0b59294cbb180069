/*
 * Follows a request from its raw target to a routing decision: fillRequestTarget() splits and
 * decodes the target, cleanPath() normalizes the path, and Router::match() picks a route or
 * answers with a redirect. The tests take these stages one by one and then together over a route
 * table, where a case names either the expected pattern or the expected Location. The handlers are
 * left empty because matching selects a route without calling it. The last tests look at the
 * redirect response itself, whose header and HTML body need different escaping.
 */
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/request_target.hpp"

namespace palaverly::net {
namespace {

using namespace std::string_literals;

// --- request-targets ---

struct TargetCase {
  std::string target;
  std::string path;
  // Empty when encoding `path` in the default way would give back what the sender wrote, so an
  // empty value does not mean an empty path.
  std::string rawPath;
  std::string rawQuery;
};

class RequestTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargetTest, SplitsAndDecodes) {
  const auto& c = GetParam();
  HttpRequest request;
  request.target = c.target;
  ASSERT_TRUE(fillRequestTarget(request)) << c.target;
  EXPECT_EQ(request.path, c.path);
  EXPECT_EQ(request.rawPath, c.rawPath);
  EXPECT_EQ(request.rawQuery, c.rawQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, RequestTargetTest,
    testing::Values(TargetCase{"/", "/", "", ""},
                    TargetCase{"/api/agents", "/api/agents", "", ""},
                    TargetCase{"/p?q=1&r", "/p", "", "q=1&r"},
                    TargetCase{"/p?", "/p", "", ""},
                    TargetCase{"/p?a?b", "/p", "", "a?b"},
                    TargetCase{"/p?%zz;\xff", "/p", "", "%zz;\xff"},
                    // '#' has no meaning in a request-target: it stays where it is.
                    TargetCase{"/p#frag", "/p#frag", "", ""},
                    TargetCase{"/p?q#frag", "/p", "", "q#frag"},
                    // rawPath only when the sender's escaping is valid and not the default one.
                    TargetCase{"/a%20b", "/a b", "", ""},
                    TargetCase{"/upload%73/a.png", "/uploads/a.png", "/upload%73/a.png", ""},
                    TargetCase{"/a%2Fb?x", "/a/b", "/a%2Fb", "x"},
                    TargetCase{"/%7e", "/~", "/%7e", ""},
                    TargetCase{"/%C3%A9", "/\xc3\xa9", "", ""},
                    TargetCase{"/%c3%a9", "/\xc3\xa9", "/%c3%a9", ""},
                    TargetCase{"/\xc3\xa9", "/\xc3\xa9", "", ""},
                    TargetCase{"/a!b", "/a!b", "/a!b", ""},
                    TargetCase{"/a+b", "/a+b", "", ""},
                    TargetCase{"/%00", "/\0"s, "", ""},
                    TargetCase{"/%2e%2e/ws", "/../ws", "/%2e%2e/ws", ""},
                    TargetCase{"//ws", "//ws", "", ""},
                    TargetCase{"*", "*", "", ""},
                    TargetCase{"http://example.com:8080/p?q", "/p", "", "q"},
                    TargetCase{"HTTP://example.com", "", "", ""},
                    TargetCase{"http://example.com?q", "", "", "q"},
                    TargetCase{"http://user:pw@[::1]:80/p", "/p", "", ""},
                    TargetCase{"http:opaque", "", "", ""}));

TEST(RequestTargetTest, RefusesWhatNoRequestMayCarry) {
  // Bad escapes are refused in the path, host and userinfo, whereas the valid cases let "%zz"
  // through in a query. Control bytes are refused in the query as well, as "/p?q\x7f" shows.
  const std::string invalid[] = {
      "",
      "p",
      "?q",
      ":/p",
      "/a b",
      "/a\tb",
      "/a\x01",
      "/a\x7f",
      "/p?q\x7f",
      "/%zz",
      "/%4",
      "/a%",
      "http://[::1/p",
      "http://host:port/p",
      "http://%41/p",
      "http://u%zz@host/p",
      "http://us\"er@host/p",
      "http://host/%zz",
  };
  for (const auto& target : invalid) {
    HttpRequest request;
    request.target = target;
    EXPECT_FALSE(fillRequestTarget(request)) << target;
  }
}

// Every cut of these lands somewhere awkward: inside an escape, a port, a bracket, a userinfo.
TEST(RequestTargetTest, TruncatedTargetsAreHandledSafely) {
  const std::string whole[] = {
      "http://us%41r:pw@[fe80::1%25en0]:8080/a%2Fb/../c%2e%2e?x=%zz&y=1#f",
      "//a/%2e%2e/./b//c/..?q=%e2%82%ac",
  };
  for (const auto& text : whole) {
    // Runs up to and including the full length, so both the empty target and the uncut one are
    // tried.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      HttpRequest request;
      request.method = "GET";
      request.target = text.substr(0, n);
      // A cut may be refused; the checks below apply to the targets that are accepted.
      if (!fillRequestTarget(request)) continue;
      Router router;
      // The catch-all matches any clean path, so an accepted target must end in a route or a
      // redirect.
      router.handle("/", {});
      auto match = router.match(request);
      EXPECT_TRUE(match.redirect || match.route) << request.target;
      // Cleaning a clean path must change nothing. Otherwise the Location of a redirect could
      // itself be redirected, and a client could go round in circles.
      EXPECT_EQ(cleanPath(cleanPath(request.path)), cleanPath(request.path)) << request.target;
    }
  }
}

// --- cleanPath ---

TEST(CleanPathTest, ResolvesDotsAndKeepsTheTrailingSlash) {
  // A trailing slash survives only if the input ends in one: "/a/./" gives "/a/" but "/a/." gives
  // "/a". A ".." at the root is dropped, so "/../../x/" becomes "/x/", and names such as "..." or
  // "..a" are ordinary segments. A path without a leading slash gets one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"ws", "/ws"},
      {"//", "/"},
      {"//ws", "/ws"},
      {"/a//b///", "/a/b/"},
      {"/ws/./", "/ws/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../api/agents", "/api/agents"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../../x/", "/x/"},
      {"/a/b/../../../c", "/c"},
      {"/.../..a/a..", "/.../..a/a.."},
      {"/.hidden/", "/.hidden/"},
      {"*", "/*"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

// --- matching over this server's route table ---

struct MatchCase {
  std::string method;
  std::string target;
  std::string pattern;   // the route taken, when there is no redirect
  std::string location;  // the redirect, when there is one
};

class ServerRoutesTest : public testing::TestWithParam<MatchCase> {
 protected:
  ServerRoutesTest() {
    // A pattern that ends in a slash covers everything below it, the others match one exact path,
    // and "/" takes what is left.
    for (const char* pattern : {"/ws", "/api/send", "/api/upload", "/uploads/", "/api/agents", "/api/pad", "/"}) {
      router_.handle(pattern, {});
    }
  }

  static HttpRequest requestFor(const MatchCase& c) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    EXPECT_TRUE(fillRequestTarget(request)) << c.target;
    return request;
  }

  Router router_;
};

TEST_P(ServerRoutesTest, RoutesOrRedirects) {
  const auto& c = GetParam();
  auto match = router_.match(requestFor(c));
  // An empty `location` marks a case that expects a route; the two outcomes exclude each other.
  if (c.location.empty()) {
    // The streamed message is evaluated only when the check fails, so `redirect` is dereferenced
    // only when there is one.
    EXPECT_FALSE(match.redirect) << c.target << " -> " << match.redirect->headers.get("Location").value_or("");
    ASSERT_NE(match.route, nullptr) << c.target;
    EXPECT_EQ(match.route->pattern, c.pattern) << c.target;
  } else {
    ASSERT_TRUE(match.redirect) << c.target;
    EXPECT_EQ(match.route, nullptr);
    EXPECT_EQ(match.redirect->status, 301u);
    EXPECT_EQ(match.redirect->headers.get("Location"), c.location) << c.target;
  }
}

// Shorthand for GET cases, leaving the unused expectation empty; cases with another method spell
// out the whole struct.
MatchCase routed(std::string target, std::string pattern) { return {"GET", std::move(target), std::move(pattern), ""}; }
MatchCase moved(std::string target, std::string location) { return {"GET", std::move(target), "", std::move(location)}; }

// Matching works on the decoded path, so "/x/..%2f..%2fuploads" cleans to "/uploads" and gets its
// slash in the same redirect. The Location is escaped again: the %3F in "//a%20b%3F/" must stay
// %3F, or the rest would turn into a query. The query is carried over as sent, even "%zz", except
// that non-ASCII bytes are escaped, in lower-case hex where the path uses upper case.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerRoutesTest,
    testing::Values(routed("/ws", "/ws"),
                    routed("/WS", "/"),
                    routed("/ws/", "/"),
                    routed("/ws?token=1", "/ws"),
                    routed("/api/send", "/api/send"),
                    routed("/api/send/", "/"),
                    routed("/api/sendx", "/"),
                    routed("/api", "/"),
                    routed("/", "/"),
                    routed("/index.html", "/"),
                    routed("/chat.log", "/"),
                    routed("/uploads/", "/uploads/"),
                    routed("/uploads/a.png", "/uploads/"),
                    routed("/uploads/a/b/c", "/uploads/"),
                    routed("/upload%73/a.png", "/uploads/"),
                    routed("/uploads/a%2Fb", "/uploads/"),
                    routed("/Uploads/a.png", "/"),
                    routed("http://localhost:7777/api/pad", "/api/pad"),
                    moved("/uploads", "/uploads/"),
                    moved("/uploads?x=1", "/uploads/?x=1"),
                    moved("/uploads?", "/uploads/"),
                    moved("/a/../uploads", "/uploads/"),
                    moved("/upload%73", "/uploads/"),
                    moved("/a/../api/agents", "/api/agents"),
                    moved("/a/../api/agents?x=%zz#f", "/api/agents?x=%zz#f"),
                    moved("//ws", "/ws"),
                    moved("/ws/./", "/ws/"),
                    moved("/uploads//a.png", "/uploads/a.png"),
                    moved("/uploads/../chat.log", "/chat.log"),
                    moved("/uploads/%2e%2e/chat.log", "/chat.log"),
                    moved("/%2E%2E/ws", "/ws"),
                    moved("/uploads/%2e%2e%2fchat.log", "/chat.log"),
                    moved("/x/..%2f..%2fuploads", "/uploads/"),
                    moved("//a%20b%3F/", "/a%20b%3F/"),
                    moved("//(1)", "/%281%29"),
                    moved("//caf\xc3\xa9", "/caf%C3%A9"),
                    moved("//ws?q=caf\xc3\xa9", "/ws?q=caf%c3%a9"),
                    moved("http://localhost:7777", "/"),
                    moved("*", "/%2A"),
                    MatchCase{"POST", "/uploads", "", "/uploads/"},
                    MatchCase{"POST", "/api/send", "/api/send", ""}));

TEST(RouterTest, LongestPatternWinsWhateverTheOrder) {
  // The same patterns in opposite orders, so a router that took the first match would fail in one
  // of them. "/a/b/cd" must go to "/a/b/", because "/a/b/c" is an exact pattern and not a prefix.
  const std::vector<std::string> orders[] = {
      {"/a/", "/a/b/", "/a/b/c"},
      {"/a/b/c", "/a/b/", "/a/"},
  };
  const std::pair<std::string, std::string> cases[] = {
      {"/a/x", "/a/"},
      {"/a/b/", "/a/b/"},
      {"/a/b/x", "/a/b/"},
      {"/a/b/c", "/a/b/c"},
      {"/a/b/c/", "/a/b/"},
      {"/a/b/cd", "/a/b/"},
  };
  for (const auto& order : orders) {
    Router router;
    for (const auto& pattern : order) router.handle(pattern, {});
    for (const auto& [path, pattern] : cases) {
      HttpRequest request;
      // Sets the decoded path directly, without fillRequestTarget(), since these cases are about
      // pattern choice alone.
      request.path = path;
      auto match = router.match(request);
      ASSERT_NE(match.route, nullptr) << path;
      EXPECT_EQ(match.route->pattern, pattern) << path << " with " << order.front() << " first";
    }
  }
}

TEST(RouterTest, ExactPatternBesideItsSubtreeIsNotRedirected) {
  Router router;
  // The body limits 1 and 2 serve as labels that tell which of the two routes was taken.
  router.handle("/docs/", {}, RouteOptions{1});
  router.handle("/docs", {}, RouteOptions{2});
  HttpRequest request;
  request.path = "/docs";
  auto match = router.match(request);
  EXPECT_FALSE(match.redirect);
  ASSERT_NE(match.route, nullptr);
  EXPECT_EQ(match.route->options.bodyLimit, 2u);
}

TEST(RouterTest, NoRouteWithoutACatchAll) {
  Router router;
  router.handle("/ws", {});
  router.handle("/uploads/", {});
  // Near misses of the two patterns. "/upload" lacks the final "s", so it is not the slashless
  // form of "/uploads/" and gets no redirect either.
  for (const char* path : {"/", "/w", "/wss", "/upload"}) {
    HttpRequest request;
    request.path = path;
    auto match = router.match(request);
    EXPECT_FALSE(match.redirect) << path;
    EXPECT_EQ(match.route, nullptr) << path;
  }
}

// --- redirect answers ---

struct RedirectCase {
  std::string method;
  // Without a value the Content-Type header must be absent, which is different from being empty.
  std::optional<std::string> contentType;
  std::string body;
};

TEST(RedirectResponseTest, BodyAndTypeDependOnTheMethod) {
  const std::string link = "<a href=\"/uploads/\">Moved Permanently</a>.\n\n";
  // HEAD announces the type that GET would have but carries no body. Methods are case-sensitive,
  // so "get" is treated like any other method and gets neither.
  const RedirectCase cases[] = {
      {"GET", "text/html; charset=utf-8", link},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", std::nullopt, ""},
      {"PUT", std::nullopt, ""},
      {"get", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    auto response = redirectResponse(request, "/uploads/");
    EXPECT_EQ(response.status, 301u) << c.method;
    EXPECT_EQ(response.headers.get("Location"), "/uploads/") << c.method;
    EXPECT_EQ(response.headers.get("Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(response.body, c.body) << c.method;
  }
}

TEST(RedirectResponseTest, EscapesTheLocationForHeaderAndHtml) {
  HttpRequest request;
  request.method = "GET";
  // The same URL needs two escapings. In the header the quotes and angle brackets stay and the two
  // bytes of the accented letter become %c3%a9; in the HTML the markup characters become entities
  // and those bytes stay as they are.
  auto response = redirectResponse(request, "/a?b=1&c=<'\">&d=\xc3\xa9");
  EXPECT_EQ(response.headers.get("Location"), "/a?b=1&c=<'\">&d=%c3%a9");
  EXPECT_EQ(response.body, "<a href=\"/a?b=1&amp;c=&lt;&#39;&#34;&gt;&amp;d=\xc3\xa9\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace palaverly::net
