/*
 * Checks the exact answers given when stored files are served over HTTP, and tests the reading and
 * writing of HTTP dates and the choice of content types. Static-file cases are mostly rows of
 * data: a row becomes a request, goes to serveTree or serveFile, and the resulting status,
 * headers, body and descriptor use are compared with what the row expects. The files are real ones
 * in a temporary directory that is built once per test suite and shared by its tests, so a test
 * must leave it unchanged. Fixed file and directory times make the Last-Modified and conditional
 * answers predictable. The date and content-type tests call their functions directly and need no
 * files.
 */
#include "net/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/http_date.hpp"
#include "net/mime_types.hpp"

#include "support/result_value.hpp"

namespace palaverly::net {
namespace {

using namespace std::string_literals;

// Each number and the text below it name the same second, so changing one means changing the
// other. The literal dates in the conditional and If-Range cases lie one second or a few hours
// around this time and would have to move too.
constexpr std::time_t kStamp = 1700000000;
constexpr const char* kStampText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Differs from kStamp and kDirStamp so that a Last-Modified value shows which object supplied it:
// an index file, an ordinary file or a directory.
constexpr std::time_t kIndexStamp = 1600000000;
constexpr const char* kIndexStampText = "Sun, 13 Sep 2020 12:26:40 GMT";
// The time of the directories under uploads and of uploads itself, expected as Last-Modified on
// listings.
constexpr std::time_t kDirStamp = 1500000000;
constexpr const char* kDirStampText = "Fri, 14 Jul 2017 02:40:00 GMT";

// The page range case depends on this length, 35 bytes, but takes it from size(), so the text can
// change as long as it keeps at least 11 bytes.
const std::string kPage = "<!doctype html><title>chat</title>\n";
// Must differ from kPage, so that an answer from uploads/site cannot be mistaken for the top-level
// page.
const std::string kSiteIndex = "<p>site</p>\n";
// Files outside the served tree carry this mark; no answer may ever contain it.
const std::string kSecret = "SECRET outside the tree\n";

// Builds exactly 100 bytes, so offsets in the range cases run from 0 to 99 and the totals in
// Content-Range read "/100".
std::string pngBytes() {
  // The eight-byte PNG signature; what follows it is filler, not a decodable image.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Adds 92 bytes, for i from 0 to 91. The cast keeps the low eight bits, and since 7 is odd no
  // value repeats within the 92, so a body cut at a wrong offset cannot compare equal by chance.
  for (int i = 0; bytes.size() < 100; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}
// Range cases slice this same string with substr to get the expected body, so file content and
// expectation cannot drift apart.
const std::string kPng = pngBytes();

// A temporary directory laid out as the server's working directory: the page, a log that must
// stay private, and the uploads tree.
class ServedTree {
 public:
  // Order matters here: a directory must exist before files are written into it, a file is stamped
  // after its content is written, and directories are stamped when nothing more will be added to
  // them.
  ServedTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "palaverly-static-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // string; base_ then takes the finished name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;

    // Sits beside uploads, not in it: the page handler is given this file directly.
    write("index.html", kPage, kIndexStamp);
    // The target of "../chat.log": from uploads, one step up lands here, so an escape would return
    // the marked text instead of a 404.
    write("chat.log", kSecret);
    // The target of "sub/../../x": down into sub, up to uploads, up once more to this file.
    write("x", kSecret);
    makeDirectory("uploads");
    write("uploads/a.png", kPng);
    // The content is not JPEG data, so an image/jpeg answer can come only from the extension,
    // matched without regard to case.
    write("uploads/shot.JPG", "jpeg bytes");
    // No extension, so the type has to come from the content: UTF-8 text with a two-byte letter
    // and a tab.
    write("uploads/notes", "h\xC3\xA9llo\tworld\n");
    // The s suffix makes a std::string; the control bytes are what the binary answer rests on if
    // the content is examined.
    write("uploads/blob.bin", "\x01\x02\x03"s);
    write("uploads/empty.dat", "");
    // Time 0 stands for "no known time" in the answers: no Last-Modified is sent and date
    // conditions on this file have no effect.
    write("uploads/old.txt", "from the epoch\n", 0);
    // Carries the secret mark although it lies inside the tree, so no case may ask for it by its
    // real name. The names "ab\0cd" and "ab\0" would reach it if they passed through a C string.
    write("uploads/ab", kSecret);  // what a name cut at a NUL byte would open
    // Space, question mark, hash and angle brackets are ordinary in a file name but special in a
    // URL or in HTML, which exercises both kinds of escaping.
    write("uploads/my file?#<1>.txt", "odd\n");
    // A colon in the first segment of a relative link would be read as the end of a scheme, so the
    // listing has to write "./note:1.txt".
    write("uploads/note:1.txt", "colon\n");
    // Quotes and an ampersand would break an attribute or the text of the listing if left
    // unescaped there.
    write("uploads/say \"hi\" & it's.txt", "quotes\n");
    write("uploads/caf\xC3\xA9.txt", "accent\n");
    // Written while still writable; the mode is then cleared so that opening it fails for an
    // ordinary user, while its name stays visible in the listing.
    write("uploads/secret.txt", "unreadable\n");
    ::chmod(path("uploads/secret.txt").c_str(), 0);
    // A directory with an index file is answered with that file; sub, which has none, is answered
    // with a listing.
    makeDirectory("uploads/site");
    write("uploads/site/index.html", kSiteIndex, kIndexStamp);
    makeDirectory("uploads/sub");
    write("uploads/sub/deep.png", kPng);
    // An empty directory inside sub, used to check the trailing slash in listings and the redirect
    // of a nested directory.
    makeDirectory("uploads/sub/inner");
    // A sparse file, large enough that answering several ranges from memory would be costly.
    {
      const int fd = ::open(path("uploads/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      // ftruncate extends the new file to 33,554,432 bytes that read as zeros, without writing
      // them out.
      if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) throw std::runtime_error("cannot make big.bin");
      ::close(fd);
      // Stamped by hand because this file does not go through write().
      stamp("uploads/big.bin", kStamp);
    }
    // Directory times last: filling a directory moves its time.
    for (const char* directory : {"uploads/site", "uploads/sub/inner", "uploads/sub", "uploads"}) {
      // All directories get the same time. Stamping one changes its own inode, not its parent's
      // modification time, so the order of this list does not matter.
      stamp(directory, kDirStamp);
    }
  }

  // Uses the overload that reports through an error code, so a failed removal does not throw out
  // of the destructor.
  ~ServedTree() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Joins text without normalising it; an absolute relative argument would still end up below
  // base_.
  std::string path(std::string_view relative) const { return base_ + "/" + std::string(relative); }

 private:
  // Replaces the whole file, then sets its time; the default time is kStamp, which most
  // conditional and range cases compare against.
  void write(std::string_view relative, const std::string& content, std::time_t when = kStamp) {
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // the stamp. Kept open any longer, its later flush would move the modification time. Binary
    // mode and operator<< on a std::string keep every byte, NUL included.
    std::ofstream(path(relative), std::ios::binary) << content;
    stamp(relative, when);
  }

  void makeDirectory(std::string_view relative) { std::filesystem::create_directory(path(relative)); }

  // Sets access and modification time together; the nanoseconds are zero because HTTP dates carry
  // whole seconds.
  void stamp(std::string_view relative, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path(relative).c_str(), times, 0);
  }

  // Absolute path of the temporary directory without a trailing slash; the destructor removes
  // everything below it.
  std::string base_;
};

// The lowest descriptor number the next open would take: it moves when a descriptor leaks.
int lowestFreeDescriptor() {
  // dup returns the lowest unused number, and closing it at once leaves the table as it was. If 5
  // is free before a case and the case leaves 5 open, the second probe returns 6.
  const int fd = ::dup(STDERR_FILENO);
  ::close(fd);
  return fd;
}

// Reads the part of the file an answer points at, so a file answer can be compared like an
// in-memory body.
std::string spanText(const FileSpan& span) {
  std::string text(span.length, '\0');
  // pread takes an absolute offset and does not move the descriptor's own position, so reading
  // here does not disturb the span.
  const ssize_t got = ::pread(span.fd, text.data(), text.size(), static_cast<off_t>(span.offset));
  // Cut to what was really read. Without this, a span reaching past the end would be padded with
  // NUL bytes, and a failed read would look like a body of zeros; now a failure gives an empty
  // string.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// Selects the function and the path on disk. tree and missingRoot go through serveTree with a root
// directory, the other three through serveFile with one fixed path.
enum class Handler { tree, page, pageIsDirectory, missingPage, missingRoot };

// One request and the answer expected for it. Rows use designated initialisers, which must follow
// the order of the fields here, so moving a field means reordering the rows that name it.
struct Case {
  // Becomes the end of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  std::string label{};
  std::string relative{};  // serveTree's relative path; the request path is "/" + it
  std::string method = "GET";
  std::string path{};  // the request path when it is not "/" + relative
  // Without the question mark; requestFor adds that.
  std::string rawQuery{};
  // Header fields, added to the request in this order.
  std::vector<std::pair<std::string, std::string>> request{};
  unsigned status = 200;
  // Fields of the answer; nullopt for a field that must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> expect{};
  std::optional<std::string> body{};  // unchecked when nullopt
  // For handlers that call serveFile, relative has no effect beyond supplying the request path
  // when path is empty.
  Handler handler = Handler::tree;
  // Set for a case that relies on a permission being refused, which does not happen to root.
  bool needsUnprivileged = false;
};

// Lets GoogleTest print a failing parameter as its label instead of a dump of the object.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.label; }

// Gives names such as Ranges/StaticFilesTest.Answers/Suffix in place of a running number, so one
// row can be picked with a filter.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

// Owns the served directory for the fixtures derived from it. GoogleTest treats each instantiation
// of a parameterised suite as a suite of its own, so each table below gets a fresh directory.
class ServedTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new ServedTree; }
  static void TearDownTestSuite() {
    delete tree_;
    // Cleared so that the next suite in the same process starts from null and assigns its own
    // tree.
    tree_ = nullptr;
  }

  // Builds the request as a server would hand it over after parsing: path is already decoded, the
  // query is still encoded.
  static HttpRequest requestFor(const Case& c) {
    HttpRequest request;
    request.method = c.method;
    // Empty relative gives "/", the root listing. Joining std::string values keeps a NUL byte
    // inside the name, as the NUL cases need.
    request.path = c.path.empty() ? "/" + c.relative : c.path;
    request.rawQuery = c.rawQuery;
    // The question mark is added only for a non-empty query: "/a.png/" with "v=2" becomes
    // "/a.png/?v=2".
    request.target = request.path + (c.rawQuery.empty() ? "" : "?" + c.rawQuery);
    for (const auto& [name, value] : c.request) request.headers.add(name, value);
    return request;
  }

  // The request is destroyed on return, so whatever the answer holds has to outlive it.
  static HttpResponse serve(const Case& c) {
    const HttpRequest request = requestFor(c);
    HttpResponse response;
    switch (c.handler) {
      // The relative path is passed separately from the request, so what gets opened and what a
      // redirect is computed from can be told apart.
      case Handler::tree: serveTree(request, c.relative, response, tree_->path("uploads")); break;
      case Handler::page: serveFile(request, response, tree_->path("index.html")); break;
      case Handler::pageIsDirectory: serveFile(request, response, tree_->path("uploads")); break;
      case Handler::missingPage: serveFile(request, response, tree_->path("no-such-page.html")); break;
      case Handler::missingRoot: serveTree(request, c.relative, response, tree_->path("no-such-root")); break;
    }
    return response;
  }

  // An answer carries its content either as a file span or as text. The response must still be
  // alive here, because the span's descriptor is read.
  static std::string bodyOf(const HttpResponse& response) {
    return response.file ? spanText(*response.file) : response.body;
  }

  // Static because the suite-level set-up and tear-down are static; null outside a running suite.
  static ServedTree* tree_;
};

ServedTree* ServedTreeTest::tree_ = nullptr;

class StaticFilesTest : public ServedTreeTest, public ::testing::WithParamInterface<Case> {};

// Runs one row of any of the tables, then checks two things that hold for all of them: no secret
// text in the body and no descriptor left open.
TEST_P(StaticFilesTest, Answers) {
  const Case& c = GetParam();
  if (c.needsUnprivileged && ::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Taken before the request is served; the inner block ends the response's life before the second
  // probe, so a descriptor the answer legitimately holds is not counted as a leak.
  const int freeBefore = lowestFreeDescriptor();
  {
    HttpResponse response = serve(c);
    EXPECT_EQ(response.status, c.status);
    for (const auto& [name, value] : c.expect) {
      const auto actual = response.headers.get(name);
      if (value) {
        // A missing field compares as "<absent>", so the failure message shows it without
        // dereferencing an empty optional.
        EXPECT_EQ(actual.value_or("<absent>"), *value) << name;
      } else {
        // The streamed part is evaluated only when the check fails, which is exactly when there is
        // a value to print.
        EXPECT_FALSE(actual.has_value()) << name << ": " << *actual;
      }
    }
    // With both set, bodyOf would return the file and hide the text, so the text must be empty.
    if (response.file) {
      EXPECT_TRUE(response.body.empty());
    }
    const std::string body = bodyOf(response);
    if (c.body) {
      EXPECT_EQ(body, *c.body);
    }
    // Runs even for rows that leave body unchecked.
    EXPECT_EQ(body.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore) << "a descriptor was left open";
}

// Marks a header that must not be present at all, as opposed to one that is present with an empty
// value.
const std::optional<std::string> kAbsent;
// The same text is expected for a missing file, a missing root and an attempt to climb out, so the
// body does not tell these apart.
const std::string kNotFound = "404 page not found\n";
const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";

// The type comes from the extension when it is known and otherwise from the content. The directory
// row checks whose time is used: "site/" answers with the index file and its 2020 date, not the
// directory's 2017 one. In the epoch row a stored time of 0 suppresses Last-Modified and makes
// If-Modified-Since irrelevant, so the full body is sent.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, StaticFilesTest,
    ::testing::Values(
        Case{.label = "PngWhole",
             .relative = "a.png",
             .expect = {{"Content-Type", "image/png"},
                        {"Accept-Ranges", "bytes"},
                        {"Last-Modified", kStampText},
                        {"Content-Range", kAbsent}},
             .body = kPng},
        Case{.label = "UpperCaseExtension", .relative = "shot.JPG", .expect = {{"Content-Type", "image/jpeg"}}},
        Case{.label = "SniffedText", .relative = "notes", .expect = {{"Content-Type", kText}}, .body = "h\xC3\xA9llo\tworld\n"},
        Case{.label = "SniffedBinary", .relative = "blob.bin", .expect = {{"Content-Type", "application/octet-stream"}}},
        Case{.label = "EmptyFile",
             .relative = "empty.dat",
             .expect = {{"Content-Type", kText}, {"Accept-Ranges", "bytes"}},
             .body = ""},
        Case{.label = "OddName", .relative = "my file?#<1>.txt", .expect = {{"Content-Type", kText}}, .body = "odd\n"},
        Case{.label = "EpochTimeIsNoTime",
             .relative = "old.txt",
             .request = {{"If-Modified-Since", kStampText}},
             .expect = {{"Last-Modified", kAbsent}},
             .body = "from the epoch\n"},
        Case{.label = "DirectoryIndexWithItsOwnTime",
             .relative = "site/",
             .expect = {{"Content-Type", kHtml}, {"Last-Modified", kIndexStampText}},
             .body = kSiteIndex}),
    caseName);

// If-Match is weighed before If-Unmodified-Since and replaces it; If-None-Match likewise replaces
// If-Modified-Since. A failed If-None-Match gives 304 for GET and HEAD but 412 for POST. Files
// have no entity tag here, so "v1" never matches while * does. Dates compare by whole seconds: for
// a file of 22:13:20, If-Modified-Since 22:13:20 gives 304 and 22:13:19 gives the body. Unreadable
// dates are ignored. In If-Match, a malformed tag ends the list, so a later * is not reached.
INSTANTIATE_TEST_SUITE_P(
    Conditionals, StaticFilesTest,
    ::testing::Values(
        Case{.label = "ModifiedSinceSameSecond",
             .relative = "a.png",
             .request = {{"If-Modified-Since", kStampText}},
             .status = 304,
             .expect = {{"Content-Type", kAbsent}, {"Accept-Ranges", kAbsent}, {"Last-Modified", kStampText}},
             .body = ""},
        Case{.label = "ModifiedSinceLater",
             .relative = "a.png",
             .request = {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}},
             .status = 304},
        Case{.label = "ModifiedSinceOneSecondEarlier",
             .relative = "a.png",
             .request = {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
             .body = kPng},
        Case{.label = "ModifiedSinceRfc850",
             .relative = "a.png",
             .request = {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
             .status = 304},
        Case{.label = "ModifiedSinceAsctime",
             .relative = "a.png",
             .request = {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
             .status = 304},
        Case{.label = "ModifiedSinceUnreadable",
             .relative = "a.png",
             .request = {{"If-Modified-Since", "yesterday"}},
             .body = kPng},
        Case{.label = "ModifiedSinceOnlyForGetAndHead",
             .relative = "a.png",
             .method = "POST",
             .request = {{"If-Modified-Since", kStampText}},
             .body = kPng},
        Case{.label = "NoneMatchStarGet", .relative = "a.png", .request = {{"If-None-Match", "*"}}, .status = 304},
        Case{.label = "NoneMatchStarHead",
             .relative = "a.png",
             .method = "HEAD",
             .request = {{"If-None-Match", "*"}},
             .status = 304},
        Case{.label = "NoneMatchStarPost",
             .relative = "a.png",
             .method = "POST",
             .request = {{"If-None-Match", "*"}},
             .status = 412,
             .body = ""},
        Case{.label = "NoneMatchTagOverridesModifiedSince",
             .relative = "a.png",
             .request = {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kStampText}},
             .body = kPng},
        Case{.label = "MatchStar", .relative = "a.png", .request = {{"If-Match", "*"}}, .body = kPng},
        Case{.label = "MatchStarInList", .relative = "a.png", .request = {{"If-Match", "\"v1\", *"}}, .body = kPng},
        Case{.label = "MatchTag",
             .relative = "a.png",
             .request = {{"If-Match", "\"v1\""}},
             .status = 412,
             .expect = {{"Accept-Ranges", kAbsent}},
             .body = ""},
        Case{.label = "MatchMalformedBeforeStar", .relative = "a.png", .request = {{"If-Match", "v1, *"}}, .status = 412},
        Case{.label = "MatchOverridesUnmodifiedSince",
             .relative = "a.png",
             .request = {{"If-Match", "*"}, {"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
             .body = kPng},
        Case{.label = "UnmodifiedSinceEarlier",
             .relative = "a.png",
             .request = {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
             .status = 412,
             .body = ""},
        Case{.label = "UnmodifiedSinceSameSecond",
             .relative = "a.png",
             .request = {{"If-Unmodified-Since", kStampText}},
             .body = kPng},
        Case{.label = "UnmodifiedSinceUnreadable",
             .relative = "a.png",
             .request = {{"If-Unmodified-Since", "soon"}},
             .body = kPng},
        Case{.label = "UnmodifiedSincePassesThenNoneMatch",
             .relative = "a.png",
             .request = {{"If-Unmodified-Since", kStampText}, {"If-None-Match", "*"}},
             .status = 304},
        Case{.label = "ListingNotModified",
             .relative = "sub/",
             .request = {{"If-Modified-Since", kDirStampText}},
             .status = 304,
             .expect = {{"Content-Type", kAbsent}},
             .body = ""},
        Case{.label = "ListingModified",
             .relative = "sub/",
             .request = {{"If-Modified-Since", "Thu, 13 Jul 2017 00:00:00 GMT"}},
             .expect = {{"Content-Type", kHtml}, {"Last-Modified", kDirStampText}}}),
    caseName);

const std::string kNoOverlap = "invalid range: failed to overlap\n";
// For a header that cannot be understood, including a range that runs backwards; one bad item
// refuses the whole list. The size is not stated in this case.
const std::string kInvalidRange = "invalid range\n";

// Ends are inclusive and clipped, so "95-200" of 100 bytes yields 95-99 and "-500" yields 0-99.
// Ranges past the end are dropped if another one remains. The whole file is sent with 200 when the
// ranges add up to more than the file (0-99 twice is 200 of 100 bytes), or when several are too
// large to assemble: 20,000,000 bytes of big.bin is less than its size, yet refused. If-Range
// matters for GET and HEAD only, and anything but the exact date turns the range off.
INSTANTIATE_TEST_SUITE_P(
    Ranges, StaticFilesTest,
    ::testing::Values(
        Case{.label = "First",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-9"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 0-9/100"}, {"Content-Type", "image/png"}, {"Accept-Ranges", "bytes"}},
             .body = kPng.substr(0, 10)},
        Case{.label = "OpenEnded",
             .relative = "a.png",
             .request = {{"Range", "bytes=90-"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 90-99/100"}},
             .body = kPng.substr(90)},
        Case{.label = "Suffix",
             .relative = "a.png",
             .request = {{"Range", "bytes=-5"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 95-99/100"}},
             .body = kPng.substr(95)},
        Case{.label = "SuffixLongerThanFile",
             .relative = "a.png",
             .request = {{"Range", "bytes=-500"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 0-99/100"}},
             .body = kPng},
        Case{.label = "EndClipped",
             .relative = "a.png",
             .request = {{"Range", "bytes=95-200"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 95-99/100"}},
             .body = kPng.substr(95)},
        Case{.label = "BlanksAndEmptyItems",
             .relative = "a.png",
             .request = {{"Range", "bytes= 10 - 19 ,, "}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 10-19/100"}},
             .body = kPng.substr(10, 10)},
        Case{.label = "AnyMethod",
             .relative = "a.png",
             .method = "POST",
             .request = {{"Range", "bytes=0-0"}},
             .status = 206,
             .body = kPng.substr(0, 1)},
        Case{.label = "PastTheEnd",
             .relative = "a.png",
             .request = {{"Range", "bytes=100-"}},
             .status = 416,
             .expect = {{"Content-Range", "bytes */100"},
                        {"Content-Type", kText},
                        {"Last-Modified", kAbsent},
                        {"Accept-Ranges", kAbsent}},
             .body = kNoOverlap},
        Case{.label = "EmptySuffix",
             .relative = "a.png",
             .request = {{"Range", "bytes=-0"}},
             .status = 416,
             .expect = {{"Content-Range", "bytes */100"}},
             .body = kNoOverlap},
        Case{.label = "AllPastTheEnd",
             .relative = "a.png",
             .request = {{"Range", "bytes=200-300, 150-"}},
             .status = 416,
             .body = kNoOverlap},
        Case{.label = "SomePastTheEnd",
             .relative = "a.png",
             .request = {{"Range", "bytes=200-300, 98-"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 98-99/100"}},
             .body = kPng.substr(98)},
        Case{.label = "Backwards",
             .relative = "a.png",
             .request = {{"Range", "bytes=5-1"}},
             .status = 416,
             .expect = {{"Content-Range", kAbsent}},
             .body = kInvalidRange},
        Case{.label = "OtherUnit", .relative = "a.png", .request = {{"Range", "items=0-5"}}, .status = 416, .body = kInvalidRange},
        Case{.label = "NoDash", .relative = "a.png", .request = {{"Range", "bytes=5"}}, .status = 416, .body = kInvalidRange},
        Case{.label = "NegativeSuffix", .relative = "a.png", .request = {{"Range", "bytes=--5"}}, .status = 416, .body = kInvalidRange},
        Case{.label = "SignedStart", .relative = "a.png", .request = {{"Range", "bytes=+5-"}}, .status = 416, .body = kInvalidRange},
        Case{.label = "TwoDashes", .relative = "a.png", .request = {{"Range", "bytes=1-2-3"}}, .status = 416, .body = kInvalidRange},
        Case{.label = "Overflow",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-99999999999999999999999"}},
             .status = 416,
             .body = kInvalidRange},
        Case{.label = "OneBadItemSpoilsAll",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-1, x-2"}},
             .status = 416,
             .body = kInvalidRange},
        Case{.label = "UnitOnly", .relative = "a.png", .request = {{"Range", "bytes="}}, .body = kPng},
        Case{.label = "OverlappingMoreThanTheFile",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-99,0-99"}},
             .expect = {{"Content-Range", kAbsent}, {"Content-Type", "image/png"}},
             .body = kPng},
        Case{.label = "SeveralTooLargeForMemory",
             .relative = "big.bin",
             .request = {{"Range", "bytes=0-9999999,10000000-19999999"}},
             .expect = {{"Content-Range", kAbsent}, {"Content-Type", "application/octet-stream"}}},
        Case{.label = "EmptyFileIgnoresRange", .relative = "empty.dat", .request = {{"Range", "bytes=0-"}}, .body = ""},
        Case{.label = "IfRangeSameDate",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-1"}, {"If-Range", kStampText}},
             .status = 206,
             .body = kPng.substr(0, 2)},
        Case{.label = "IfRangeOtherDate",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}},
             .expect = {{"Content-Range", kAbsent}},
             .body = kPng},
        Case{.label = "IfRangeEntityTag",
             .relative = "a.png",
             .request = {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
             .body = kPng},
        Case{.label = "IfRangeWithoutTime",
             .relative = "old.txt",
             .request = {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
             .body = "from the epoch\n"},
        Case{.label = "IfRangeOnlyForGetAndHead",
             .relative = "a.png",
             .method = "PUT",
             .request = {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
             .status = 206,
             .body = kPng.substr(0, 2)}),
    caseName);

// Locations are relative, so they hold wherever the tree is mounted. "sub/inner" becomes "inner/",
// repeating the last segment, while "a.png/" has to step up with "../a.png". An index.html path is
// redirected to "./" before looking at the disk, which is why one that was never stored gets 301
// and not 404. The query is copied as received, but the file name is percent-encoded, otherwise
// its ? and # would start a query or fragment.
INSTANTIATE_TEST_SUITE_P(
    Redirects, StaticFilesTest,
    ::testing::Values(
        Case{.label = "IndexPageWithQuery",
             .relative = "site/index.html",
             .rawQuery = "a=1&b=%20",
             .status = 301,
             .expect = {{"Location", "./?a=1&b=%20"}, {"Content-Type", kAbsent}},
             .body = ""},
        Case{.label = "IndexPageNeverStored",
             .relative = "nothing/index.html",
             .status = 301,
             .expect = {{"Location", "./"}}},
        Case{.label = "DirectoryWithoutSlash", .relative = "sub", .status = 301, .expect = {{"Location", "sub/"}}, .body = ""},
        Case{.label = "DirectoryWithoutSlashQuery",
             .relative = "sub/inner",
             .rawQuery = "q=1",
             .status = 301,
             .expect = {{"Location", "inner/?q=1"}}},
        Case{.label = "FileWithSlash",
             .relative = "a.png/",
             .rawQuery = "v=2",
             .status = 301,
             .expect = {{"Location", "../a.png?v=2"}, {"Content-Type", kAbsent}},
             .body = ""},
        Case{.label = "OddFileWithSlash",
             .relative = "my file?#<1>.txt/",
             .status = 301,
             .expect = {{"Location", "../my%20file%3F%23%3C1%3E.txt"}}},
        Case{.label = "RootListing", .relative = "", .expect = {{"Content-Type", kHtml}}}),
    caseName);

// "a.png/x" treats a regular file as a directory, and that counts as not found, not as a server
// error. An existing file that may not be read gives 403 instead. The first row also checks that
// an error does not inherit the file headers and that browsers are told not to guess its type.
INSTANTIATE_TEST_SUITE_P(
    Failures, StaticFilesTest,
    ::testing::Values(
        Case{.label = "NeverStored",
             .relative = "never-stored.png",
             .status = 404,
             .expect = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Last-Modified", kAbsent}},
             .body = kNotFound},
        Case{.label = "BelowAFile", .relative = "a.png/x", .status = 404, .body = kNotFound},
        Case{.label = "Unreadable",
             .relative = "secret.txt",
             .status = 403,
             .body = "403 Forbidden\n",
             .needsUnprivileged = true},
        Case{.label = "MissingRoot", .relative = "a.png", .status = 404, .body = kNotFound, .handler = Handler::missingRoot},
        Case{.label = "MissingRootItself", .relative = "", .status = 404, .body = kNotFound, .handler = Handler::missingRoot}),
    caseName);

// Whatever the relative path holds, only names under the root are opened.
INSTANTIATE_TEST_SUITE_P(
    Climbing, StaticFilesTest,
    ::testing::Values(Case{.label = "Parent", .relative = "../chat.log", .status = 404, .body = kNotFound},
                      Case{.label = "GrandParent", .relative = "../../chat.log", .status = 404, .body = kNotFound},
                      Case{.label = "ThroughSub", .relative = "sub/../../x", .status = 404, .body = kNotFound},
                      Case{.label = "ThroughMissing", .relative = "a/../../x", .status = 404, .body = kNotFound},
                      Case{.label = "Doubled", .relative = "//../chat.log", .status = 404, .body = kNotFound},
                      Case{.label = "EncodedDots", .relative = "%2e%2e/x", .status = 404, .body = kNotFound},
                      Case{.label = "EncodedSlash", .relative = "..%2fchat.log", .status = 404, .body = kNotFound},
                      Case{.label = "Backslash", .relative = "..\\chat.log", .status = 404, .body = kNotFound},
                      Case{.label = "Absolute", .relative = "/etc/passwd", .status = 404, .body = kNotFound},
                      Case{.label = "NulByte", .relative = "ab\0cd"s, .status = 404, .body = kNotFound},
                      Case{.label = "TrailingNulByte", .relative = "ab\0"s, .status = 404, .body = kNotFound},
                      Case{.label = "DotsAlone", .relative = "..", .status = 301, .expect = {{"Location", "../"}}},
                      Case{.label = "DotsWithSlash", .relative = "../", .expect = {{"Content-Type", kHtml}}}),
    caseName);

// serveFile opens the path it is given, whatever the URL says, so DELETE on "/room/general/"
// returns the page with no redirect for the trailing slash. The URL still counts in two ways: one
// ending in /index.html is redirected, and when the opened path is a directory, "/chat" is
// redirected to "chat/" while "/" gets the listing. The range row takes offsets 2 to 10, nine
// bytes, hence "bytes 2-10/35".
INSTANTIATE_TEST_SUITE_P(
    Page, StaticFilesTest,
    ::testing::Values(
        Case{.label = "Root",
             .path = "/",
             .expect = {{"Content-Type", kHtml}, {"Last-Modified", kIndexStampText}, {"Accept-Ranges", "bytes"}},
             .body = kPage,
             .handler = Handler::page},
        Case{.label = "AnyPathAnyMethod", .method = "DELETE", .path = "/room/general/", .rawQuery = "x", .body = kPage, .handler = Handler::page},
        Case{.label = "IndexPageRedirect",
             .path = "/room/index.html",
             .rawQuery = "room=1",
             .status = 301,
             .expect = {{"Location", "./?room=1"}},
             .body = "",
             .handler = Handler::page},
        Case{.label = "NotModified",
             .path = "/",
             .request = {{"If-Modified-Since", kIndexStampText}},
             .status = 304,
             .handler = Handler::page},
        Case{.label = "Range",
             .path = "/",
             .request = {{"Range", "bytes=2-10"}},
             .status = 206,
             .expect = {{"Content-Range", "bytes 2-10/" + std::to_string(kPage.size())}},
             .body = kPage.substr(2, 9),
             .handler = Handler::page},
        Case{.label = "DirectoryListed", .path = "/", .expect = {{"Content-Type", kHtml}}, .handler = Handler::pageIsDirectory},
        Case{.label = "DirectoryRedirected",
             .path = "/chat",
             .status = 301,
             .expect = {{"Location", "chat/"}},
             .handler = Handler::pageIsDirectory},
        Case{.label = "Missing", .path = "/", .status = 404, .body = kNotFound, .handler = Handler::missingPage}),
    caseName);

// For answers whose body has to be checked as a structure; as a separate suite it gets its own
// directory.
class StaticFilesBodyTest : public ServedTreeTest {};

// Compares the full listing, so adding, removing or renaming an entry directly under uploads in
// ServedTree means updating the text here.
TEST_F(StaticFilesBodyTest, ListsEntriesSortedAndEscaped) {
  HttpResponse response = serve(Case{.relative = ""});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("Last-Modified").value_or(""), kDirStampText);
  // Names are ordered by byte value: "a.png" precedes "ab" because a dot sorts below b, and
  // "note:1.txt" precedes "notes" because a colon sorts below s. Each name appears twice with
  // different escaping: percent-encoded in the link, HTML-escaped in the visible text.
  EXPECT_EQ(response.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a.png\">a.png</a>\n"
            "<a href=\"ab\">ab</a>\n"
            "<a href=\"big.bin\">big.bin</a>\n"
            "<a href=\"blob.bin\">blob.bin</a>\n"
            "<a href=\"caf%C3%A9.txt\">caf\xC3\xA9.txt</a>\n"
            "<a href=\"empty.dat\">empty.dat</a>\n"
            "<a href=\"my%20file%3F%23%3C1%3E.txt\">my file?#&lt;1&gt;.txt</a>\n"
            "<a href=\"./note:1.txt\">note:1.txt</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "<a href=\"old.txt\">old.txt</a>\n"
            "<a href=\"say%20%22hi%22%20&%20it%27s.txt\">say &#34;hi&#34; &amp; it&#39;s.txt</a>\n"
            "<a href=\"secret.txt\">secret.txt</a>\n"
            "<a href=\"shot.JPG\">shot.JPG</a>\n"
            "<a href=\"site/\">site/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

// Entries of both kinds share one sorted order, and the slash is part of the link so that
// following it needs no redirect.
TEST_F(StaticFilesBodyTest, MarksSubDirectories) {
  HttpResponse response = serve(Case{.relative = "sub/"});
  EXPECT_NE(response.body.find("<a href=\"deep.png\">deep.png</a>\n<a href=\"inner/\">inner/</a>\n"),
            std::string::npos)
      << response.body;
}

TEST_F(StaticFilesBodyTest, SendsSeveralRangesAsMultipart) {
  // The three ranges cover 2 + 3 + 2 = 7 bytes, well below the file's 100, so they are not
  // replaced by the whole file. The uneven blanks after the commas are deliberate input.
  const Case c{.relative = "a.png", .request = {{"Range", "bytes=0-1, 10-12,-2"}}};
  HttpResponse response = serve(c);
  ASSERT_EQ(response.status, 206u);
  // The parts and their headers are assembled in memory, so there is no single file span to send.
  EXPECT_FALSE(response.file.has_value());
  EXPECT_EQ(response.headers.get("Accept-Ranges").value_or(""), "bytes");
  // Each part states its own range; one on the whole answer would be ambiguous.
  EXPECT_FALSE(response.headers.has("Content-Range"));
  const std::string type(response.headers.get("Content-Type").value_or(""));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  // At least 16 hexadecimal digits, enough that the boundary is very unlikely to turn up in the
  // file's bytes.
  ASSERT_GE(boundary.size(), 16u);
  // These characters can stand in the header parameter without quotes.
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;

  // The expected text of one part, built with the boundary taken from the answer, because its
  // value is not known in advance.
  auto part = [&](std::string_view range, std::string data) {
    return "--" + boundary + "\r\nContent-Range: bytes " + std::string(range) +
           "/100\r\nContent-Type: image/png\r\n\r\n" + data;
  };
  // The CRLF before a boundary line belongs to the delimiter, not to the data, so it is placed
  // between parts and the first part has none. The suffix "-2" appears as 98-99, and the last
  // delimiter ends in two extra dashes.
  EXPECT_EQ(response.body, part("0-1", kPng.substr(0, 2)) + "\r\n" + part("10-12", kPng.substr(10, 3)) + "\r\n" +
                               part("98-99", kPng.substr(98)) + "\r\n--" + boundary + "--\r\n");

  HttpResponse again = serve(c);
  // Compares the whole header value; its type and prefix are the same for both answers, so a
  // difference can only lie in the boundary.
  EXPECT_NE(again.headers.get("Content-Type"), response.headers.get("Content-Type")) << "the boundary must be fresh";
}

// ---- Dates.

struct DateCase {
  std::string text;
  // Seconds since the epoch, or nullopt when the text must be refused. Since 0 is a valid date, it
  // cannot serve as the sign of failure.
  std::optional<std::time_t> when;
};

class HttpDateParseTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateParseTest, ReadsTheThreeForms) { EXPECT_EQ(testing::valueOf(parseHttpDate(GetParam().text)), GetParam().when); }

// The first three rows give one moment in the three forms HTTP accepts; the asctime form pads a
// one-digit day with a blank. Two-digit years split between 68 and 70: 70 reads as 1970 and 68 as
// 2068. Names match in any case. 16 November 1994 was a Wednesday, yet "Sun" is accepted, so the
// weekday has to be a real name but is not compared with the date.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDateParseTest,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                      DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                      DateCase{"Sun Nov  6 08:49:37 1994", 784111777},
                      DateCase{"Sun Nov 16 08:49:37 1994", 784975777},
                      DateCase{"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
                      DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                      DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
                      DateCase{"tue, 14 NOV 2023 22:13:20 GMT", kStamp},
                      DateCase{"Thursday, 01-Jan-70 00:00:00 GMT", 0},
                      DateCase{"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600}));

// Field widths are fixed, so "4 Nov" and a two-digit year in the comma form fail, as does one
// trailing blank. Days are checked against month and year: 29 February is refused for 2023 though
// accepted above for 2024. Hour 24 and second 60 are out of range, which also rules out leap
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Refused, HttpDateParseTest,
    ::testing::Values(DateCase{"", std::nullopt}, DateCase{"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
                      DateCase{"Tue, 14 Nov 2023 22:13:20 GMT ", std::nullopt},
                      DateCase{"Tue, 14 Nov 23 22:13:20 GMT", std::nullopt},
                      DateCase{"Tue, 4 Nov 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Tue, 31 Nov 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Wed, 29 Feb 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Tue, 00 Nov 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
                      DateCase{"Tue, 14 Nov 2023 22:60:00 GMT", std::nullopt},
                      DateCase{"Tue, 14 Nov 2023 22:13:60 GMT", std::nullopt},
                      DateCase{"Tue, 14 Xyz 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Tues, 14 Nov 2023 22:13:20 GMT", std::nullopt},
                      DateCase{"Tue Nov 14 22:13:20 2023 GMT", std::nullopt},
                      DateCase{"2023-11-14T22:13:20Z", std::nullopt}));

TEST(HttpDateTest, FormatsImfFixdate) {
  // Covers 29 February of a century year that is a leap year, the second before the epoch, where
  // simple division would round the wrong way, and the last second of a four-digit year. That last
  // value needs a time_t wider than 32 bits.
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},     {kStamp, kStampText},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(formatHttpDate(when), text) << when;
}

TEST(HttpDateTest, ReadsBackWhatItWrites) {
  // The step is 17 days plus one hour and one second, so day, weekday, hour, minute and second all
  // shift from one round to the next. It gives about 2,700 dates, from 1970 into 2096.
  for (std::time_t when = 0; when < 4'000'000'000; when += 86'400 * 17 + 3'601) {
    // ASSERT stops at the first mismatch, since a broken conversion would otherwise print a
    // failure for a large share of the rounds.
    ASSERT_EQ(testing::valueOf(parseHttpDate(formatHttpDate(when))), when) << formatHttpDate(when);
  }
}

TEST(HttpDateTest, RefusesEveryCutOfAValidDate) {
  for (const std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                 "Sun Nov  6 08:49:37 1994"}) {
    // Stops one short of the full length, so every proper prefix is tried, the empty one included,
    // and the valid date itself is not.
    for (std::size_t length = 0; length < text.size(); ++length) {
      // A heap copy of the exact length, so that reading past it shows under the sanitizer.
      const std::string cut = text.substr(0, length);
      EXPECT_FALSE(parseHttpDate(cut).ok()) << cut;
    }
  }
}

// ---- Content types.

TEST(MimeTypesTest, KnowsExtensionsInAnyCase) {
  // Only what follows the last dot counts, so "x.tar.gz" is gzip, and a dot in a directory name is
  // not an extension. An empty type means "not known", which leaves the decision to the content.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.png", "image/png"},   {"A.PNG", "image/png"},   {"x.tar.gz", "application/gzip"},
      {"page.htm", kHtml},      {"m.mjs", "text/javascript; charset=utf-8"},
      {"png", ""},              {"dir.png/file", ""},      {"trailing.", ""},
      {"", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

TEST(MimeTypesTest, SniffsUtf8TextFromBinary) {
  const std::string binary = "application/octet-stream";
  struct Sniff {
    std::string head;
    // Tells the sniffer that head was cut from longer content, so a character left incomplete at
    // the very end is not held against it.
    bool truncated;
    std::string type;
  };
  // A single byte sequence that is not valid UTF-8, or a control such as NUL or vertical tab,
  // makes the whole head binary; tab, CR, LF, form feed, escape and 0x7F are accepted. "\xE2\x82"
  // is the start of a three-byte character: text if truncated, binary if not. "\xE2\x28" stays
  // binary even when truncated, because 0x28 cannot continue a character. The s suffix on the NUL
  // row keeps the bytes after the NUL.
  const std::vector<Sniff> cases = {
      {"", false, kText},
      {"plain\r\n\ttext\f\x1b[0m", false, kText},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, kText},
      {"nul\0byte"s, false, binary},
      {"vertical\x0Btab", false, binary},
      {"\x7F", false, kText},
      {"\xC0\x80", false, binary},          // overlong
      {"\xE0\x80\xAF", false, binary},      // overlong
      {"\xED\xA0\x80", false, binary},      // surrogate
      {"\xF4\x90\x80\x80", false, binary},  // beyond U+10FFFF
      {"\xFF", false, binary},
      {"\xE2\x28\xA1", false, binary},
      {"cut \xE2\x82", true, kText},
      {"cut \xE2\x82", false, binary},
      {"cut \xE2\x28", true, binary},
  };
  for (const auto& c : cases) {
    // Exact-length heap copies, so that a read past the end shows under the sanitizer.
    const std::string head = c.head;
    // PrintToString escapes control and invalid bytes, so a failing row can be recognised in the
    // log.
    EXPECT_EQ(sniffContentType(head, c.truncated), c.type) << ::testing::PrintToString(c.head);
  }
}

}  // namespace
}  // namespace palaverly::net
