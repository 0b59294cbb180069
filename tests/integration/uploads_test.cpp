// Image uploads through "/api/upload": which file names are taken and under which extension,
// the stored bytes and their serving, the refusals, the form's size limit, and the ways
// saving can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 10 * 1024 * 1024 bytes, counted over the whole request body: a form of exactly this size is
// taken, one byte more is refused.
constexpr std::size_t kFormLimit = 10485760;
// The leading dashes belong to the boundary itself; a delimiter line puts two more in front of
// them.
constexpr std::string_view kBoundary = "----palaverlyFormBoundary7MA4YWxkTrZu0gW";
const std::string kFormType = "multipart/form-data; boundary=" + std::string(kBoundary);
// Written to the log before the shared server starts, so a joining page has one frame to wait for
// and an unchanged log has known, non-empty content.
const std::string kHistoryLine = "[2025-01-31 09:05:07] [user1] hello\n";

// The arguments go in unescaped, so a quote or line break in `field` or `fileName` would break the
// framing. Parts can be joined by plain concatenation, but the form stays incomplete until
// closeForm() adds the final delimiter; one refusal case leaves that out on purpose.
std::string filePart(std::string_view field, std::string_view fileName, std::string_view content) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"" + std::string(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n";
}

// Without a `filename` parameter the part is a plain value, which must not be taken for a file
// even when its field is called "file".
std::string valuePart(std::string_view field, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

std::string closeForm(std::string parts) { return parts + "--" + std::string(kBoundary) + "--\r\n"; }

// `rest` behind the signature of the image type of `extension` (a stored one, dot included).
std::string imageOf(std::string_view extension, std::string_view rest) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes: as a plain C string the WebP signature would end after
  // "RIFF\x10" and lose 7 of its 12 bytes. An extension not listed here, the empty one included,
  // gets the JPEG signature.
  std::string signature = extension == ".gif"    ? "GIF89a"s
                          : extension == ".webp" ? "RIFF\x10\0\0\0WEBP"s
                          : extension == ".png"  ? "\x89PNG\r\n\x1a\n"s
                                                 : "\xFF\xD8\xFF\xE0"s;
  return signature + std::string(rest);
}

// Holds each byte value from 0 to 255, so a text conversion or a stop at a zero byte would change
// the stored file. The two lookalikes at the end are the full delimiter followed by "x" and one
// whose boundary lacks its first dash; a parser that splits at either would cut the image short.
std::string imageBytes() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Looks like framing, but is no delimiter of this form.
  bytes += "\r\n--" + std::string(kBoundary) + "x\r\n--" + std::string(kBoundary).substr(1) + "--\r\n";
  return bytes;
}

// NAME of an answer {"url":"/uploads/NAME"}, after checking that NAME is a version-4 UUID
// with `extension`; empty when the answer is anything else.
std::string storedName(const HttpReply& reply, std::string_view extension) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string_view prefix = R"({"url":"/uploads/)";
  const std::string_view suffix = "\"}\n";
  std::string_view body = reply.body;
  // No character of the prefix is a dot, so a body that passes both tests has the extension wholly
  // behind the prefix and the subtraction below cannot wrap. For ".png" the body has 60 bytes: 17
  // of prefix, 36 of UUID, 4 of extension and 3 of suffix, which leaves a name of 40.
  bool isUrl = reply.status == 200 && reply.header("Content-Type") == "application/json" &&
               body.starts_with(prefix) && body.ends_with(std::string(extension) + std::string(suffix));
  std::string name = isUrl ? std::string(body.substr(prefix.size(), body.size() - prefix.size() - suffix.size())) : "";
  if (!isUrl || !std::regex_match(name.substr(0, name.size() - extension.size()), kUuid)) {
    // This failure does not stop the calling test. Callers have to assert that the name is not
    // empty before using it, or they would go on with the uploads directory itself as the path.
    ADD_FAILURE() << "not the URL of a stored " << extension << " file: " << reply.describe();
    return {};
  }
  return name;
}

// The tests of this suite share one server and one uploads directory, so files pile up from test
// to test. Each test therefore compares storedFiles() with a set taken beforehand and does not
// rely on an absolute count.
class Uploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the server starts.
    std::ofstream(server_->dir() / "chat.log", std::ios::binary) << kHistoryLine;
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::uint16_t port() { return server_->port(); }
  static fs::path uploadsDir() { return server_->dir() / "uploads"; }

  static HttpReply upload(const std::string& body, const std::string& contentType = kFormType,
                          std::string_view method = "POST") {
    HeaderList headers;
    // An empty type leaves the header out altogether instead of sending it without a value.
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return httpRequest(port(), method, "/api/upload", body, headers, 30s);
  }

  // Sets compare equal whatever order the directory is read in. Names are not filtered, so a
  // leftover temporary file would show up as a difference too.
  static std::set<std::string> storedFiles() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(uploadsDir())) names.insert(entry.path().filename());
    return names;
  }

  // `text` comes without the line break that ends each refusal; it is added here. The checks are
  // not fatal, so a loop over cases goes on after a mismatch.
  static void expectRefused(const HttpReply& reply, int status, std::string_view text) {
    EXPECT_EQ(reply.status, status) << reply.describe();
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body, std::string(text) + "\n");
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so the server
  // ends with the last of these tests and not at program exit.
  static ServerProcess* server_;
};
ServerProcess* Uploads::server_ = nullptr;

TEST_F(Uploads, TheExtensionComesFromTheClientsFileNameAndOnlyImagesAreTaken) {
  struct Case {
    const char* fileName;
    const char* extension;    // empty: refused
    const char* contentType;  // as the file is then served
  };
  // Only the last dot of the last path component counts: "a.b/c" has no extension and becomes
  // ".png", while "archive.tar.gz" is judged by ".gz". A name without a dot is taken as PNG, but a
  // trailing dot, as in "cat.", is refused. Case is folded, yet ".jpeg" is not shortened to
  // ".jpg".
  const Case cases[] = {
      {"Cat.JPG", ".jpg", "image/jpeg"},       {"photo.jpeg", ".jpeg", "image/jpeg"},
      {"cat", ".png", "image/png"},            {"notes.png", ".png", "image/png"},
      {"dir/cat.gif", ".gif", "image/gif"},    {"a.b/c", ".png", "image/png"},
      {"Screen.WebP", ".webp", "image/webp"},  {"cat.", "", ""},
      {"archive.tar.gz", "", ""},              {"drawing.svg", "", ""},
      {"page.html", "", ""},                   {"png", ".png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    auto before = storedFiles();
    // The refused cases have an empty extension and so carry JPEG bytes; what is refused there is
    // the name, as the expected text shows.
    const std::string image = imageOf(c.extension, "a small image");
    HttpReply reply = upload(closeForm(filePart("file", c.fileName, image)));
    if (std::string_view(c.extension).empty()) {
      expectRefused(reply, 400, "unsupported image type");
      EXPECT_EQ(storedFiles(), before);
      continue;
    }
    std::string name = storedName(reply, c.extension);
    ASSERT_FALSE(name.empty());
    // Adding the one new name to the earlier set makes the comparison fail on a second file as
    // well as on a missing one.
    before.insert(name);
    EXPECT_EQ(storedFiles(), before);
    HttpReply served = httpRequest(port(), "GET", "/uploads/" + name);
    EXPECT_EQ(served.status, 200) << served.describe();
    EXPECT_EQ(served.header("Content-Type"), c.contentType);
    EXPECT_EQ(served.body, image);
  }
}

TEST_F(Uploads, TheStoredFileHoldsExactlyTheUploadedBytesAndNobodyIsTold) {
  // The page has to be in before the upload. Otherwise the silence checked at the end could merely
  // mean that it joined too late to hear anything.
  auto page = WsClient::connect(port(), "/ws?user=watcher");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->readCount(1).size(), 1u) << "the history line, which shows the page has joined";

  const std::string image = imageBytes();
  std::string name = storedName(upload(closeForm(filePart("file", "pic.png", image))), ".png");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(readFile(uploadsDir() / name), image);
  struct stat status {};
  ASSERT_EQ(::stat((uploadsDir() / name).c_str(), &status), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644, and a file left at 0600 would fail.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);

  HttpReply served = httpRequest(port(), "GET", "/uploads/" + name);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  EXPECT_EQ(served.body, image);

  EXPECT_TRUE(page->readUntilQuiet(300ms).empty());
  EXPECT_EQ(readFile(server_->dir() / "chat.log"), kHistoryLine);
}

TEST_F(Uploads, RefusalsAnswerInTheErrorFormAndStoreNothing) {
  struct Case {
    const char* label;
    const char* method;
    std::string contentType;
    std::string body;
    int status;
    const char* text;
  };
  // The content "x" is no PNG, yet no case below expects "not a png image": the method, the form
  // and the file field are all judged before the bytes are.
  const std::string good = closeForm(filePart("file", "a.png", "x"));
  // A wrong method wins even over a good form. The form has to be sound to its end, so a malformed
  // part spoils the upload although the file before it was complete. A well-formed form lacks its
  // file when the field name differs in case, the part has no file name, or the name is empty.
  const Case cases[] = {
      {"GET", "GET", "", "", 405, "POST only"},
      {"a method in lower case", "post", kFormType, good, 405, "POST only"},
      {"PUT with a good form", "PUT", kFormType, good, 405, "POST only"},
      {"no Content-Type", "POST", "", good, 400, "file too large or bad form"},
      {"not multipart", "POST", "application/x-www-form-urlencoded", "file=a.png", 400, "file too large or bad form"},
      {"multipart but not a form", "POST", "multipart/mixed; boundary=" + std::string(kBoundary), good, 400,
       "file too large or bad form"},
      {"no boundary", "POST", "multipart/form-data", good, 400, "file too large or bad form"},
      {"another boundary", "POST", "multipart/form-data; boundary=other", good, 400, "file too large or bad form"},
      {"no final boundary", "POST", kFormType, filePart("file", "a.png", "x"), 400, "file too large or bad form"},
      {"a malformed part after the file", "POST", kFormType,
       filePart("file", "a.png", "x") + "--" + std::string(kBoundary) + "\r\nno header end--" +
           std::string(kBoundary) + "--\r\n",
       400, "file too large or bad form"},
      {"an empty body", "POST", kFormType, "", 400, "file too large or bad form"},
      {"the file under another name", "POST", kFormType, closeForm(filePart("image", "a.png", "x")), 400,
       "missing file field"},
      {"a field name in capitals", "POST", kFormType, closeForm(filePart("File", "a.png", "x")), 400,
       "missing file field"},
      {"file as a plain value", "POST", kFormType, closeForm(valuePart("file", "a.png")), 400,
       "missing file field"},
      {"an empty file name", "POST", kFormType, closeForm(filePart("file", "", "x")), 400, "missing file field"},
      {"no parts", "POST", kFormType, closeForm(""), 400, "missing file field"},
  };
  // Taken once for all the cases: a file stored by any of them makes the comparison after the loop
  // fail.
  auto before = storedFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectRefused(upload(c.body, c.contentType, c.method), c.status, c.text);
  }
  EXPECT_EQ(storedFiles(), before);
}

TEST_F(Uploads, OnlyTheFirstFileUnderFileIsStored) {
  auto before = storedFiles();
  // The plain value called "file" and the file called "other" come first, so taking the first
  // part, or the first file of any field, would fail. The differing extensions show which part was
  // used.
  std::string form = closeForm(valuePart("file", "not this") + filePart("other", "o.png", "nor this") +
                               filePart("file", "first.gif", imageOf(".gif", "first")) +
                               filePart("file", "second.png", imageOf(".png", "second")));
  std::string name = storedName(upload(form), ".gif");
  ASSERT_FALSE(name.empty());
  before.insert(name);
  EXPECT_EQ(storedFiles(), before);
  EXPECT_EQ(readFile(uploadsDir() / name), imageOf(".gif", "first"));
}

TEST_F(Uploads, TheSameImageTwiceIsStoredTwiceUnderTwoNames) {
  // The very same request body is sent twice, so a name derived from the content or the file name
  // would collide.
  std::string form = closeForm(filePart("file", "same.png", imageOf(".png", "same")));
  std::string first = storedName(upload(form), ".png");
  std::string second = storedName(upload(form), ".png");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(readFile(uploadsDir() / first), imageOf(".png", "same"));
  EXPECT_EQ(readFile(uploadsDir() / second), imageOf(".png", "same"));
}

TEST_F(Uploads, TheLimitCountsTheWholeFormNotJustTheFile) {
  // The form without any content, to measure what the framing costs. It must use the same file
  // name as the real form, since the name's length counts towards the limit.
  const std::string framing = closeForm(filePart("file", "big.png", ""));
  // The 8 is the length of the PNG signature that imageOf() puts in front. If the framing took 200
  // bytes, 10485552 times 'x' and the signature would make 10485560 bytes of content and exactly
  // 10485760 of form.
  const std::string content = imageOf(".png", std::string(kFormLimit - framing.size() - 8, 'x'));
  const std::string atLimit = closeForm(filePart("file", "big.png", content));
  ASSERT_EQ(atLimit.size(), kFormLimit);
  std::string name = storedName(upload(atLimit), ".png");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(fs::file_size(uploadsDir() / name), content.size());

  // One byte more of form; the file alone still fits. The answer comes from the declared
  // length, before any of the body is sent.
  auto before = storedFiles();
  auto connection = HttpConnection::connect(port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormType +
                               "\r\nContent-Length: " + std::to_string(kFormLimit + 1) + "\r\n\r\n"));
  expectRefused(connection->readResponse(), 400, "file too large or bad form");
  // The declared body was never sent, so the server ends the connection after its answer instead
  // of waiting for the rest.
  EXPECT_TRUE(connection->peerClosed());
  EXPECT_EQ(storedFiles(), before);
}

TEST_F(Uploads, AClientThatExpects100ContinueGetsItAndThenTheAnswer) {
  const std::string form = closeForm(filePart("file", "curl.jpg", imageOf(".jpg", "from curl")));
  auto connection = HttpConnection::connect(port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\n"
                               "Accept: */*\r\nContent-Length: " + std::to_string(form.size()) +
                               "\r\nContent-Type: " + kFormType + "\r\nExpect: 100-continue\r\n\r\n"));
  // Two replies arrive on this connection, the interim one first. The form is held back until the
  // 100 is read, so a server that waits silently for the body fails here.
  HttpReply interim = connection->readResponse();
  ASSERT_EQ(interim.status, 100) << interim.describe();
  ASSERT_TRUE(connection->send(form));
  std::string name = storedName(connection->readResponse(), ".jpg");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(readFile(uploadsDir() / name), imageOf(".jpg", "from curl"));
}

TEST(UploadsSaving, WithoutAnUploadsDirectoryNothingIsSavedOrServed) {
  ServerOptions options;
  options.createUploads = false;
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  // The upload is a valid image in a sound form, so the 500 can only come from saving it. The
  // directory must not be created on the way either, as the check below shows.
  HttpReply reply = httpRequest(server.port(), "POST", "/api/upload", closeForm(filePart("file", "a.png", imageOf(".png", "x"))),
                                {{"Content-Type", kFormType}});
  EXPECT_EQ(reply.status, 500) << reply.describe();
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "could not save file\n");
  EXPECT_FALSE(fs::exists(server.dir() / "uploads"));
  EXPECT_EQ(httpRequest(server.port(), "GET", "/uploads/a.png").status, 404);
  EXPECT_TRUE(server.running());
}

TEST(UploadsSaving, AFailedWriteIsAnErrorAndLeavesNoFile) {
  // The shell caps the size of files the server may write, and lets a write past the cap fail
  // instead of killing it.
  ServerOptions options;
  options.program = "/bin/sh";
  // The binary is passed as `$0` of the script. An ignored signal stays ignored across exec, so a
  // write past the cap returns an error to the server. The cap is 16 blocks, 8 KiB with blocks of
  // 512 bytes: well above the small image of 1032 bytes and far below the big one of 256 KiB.
  options.arguments = {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\"", PALAVERLY_BINARY};
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  const std::string small = imageOf(".png", std::string(1024, 's'));
  // Shows that saving works under the cap, so the later 500 is due to the size and not to the
  // unusual way of starting the server.
  HttpReply fits = httpRequest(server.port(), "POST", "/api/upload", closeForm(filePart("file", "small.png", small)),
                               {{"Content-Type", kFormType}}, 30s);
  const std::string fitted = storedName(fits, ".png");
  ASSERT_FALSE(fitted.empty());
  std::string image(256 * 1024, 'i');
  for (std::size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<char>(i);
  // The signature is added after the filling, which would otherwise overwrite its first byte.
  // Without it the upload would be refused as no PNG and never reach the write.
  image = imageOf(".png", image);
  HttpReply reply = httpRequest(server.port(), "POST", "/api/upload", closeForm(filePart("file", "big.png", image)),
                                {{"Content-Type", kFormType}}, 30s);
  EXPECT_EQ(reply.status, 500) << reply.describe();
  EXPECT_EQ(reply.body, "write error\n");
  // Only the image that fitted is left, whole, under a stored name and nothing temporary.
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(server.dir() / "uploads")) {
    stored.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], fitted);
  EXPECT_EQ(readFile(server.dir() / "uploads" / fitted), small);
  EXPECT_TRUE(server.running());
}

// An image is stored only when its bytes are one of the type its name says: HTML or SVG under an
// image's name would otherwise be served to every page as that image.
TEST_F(Uploads, OnlyBytesOfTheImageTypeTheNameSaysAreStored) {
  struct Case {
    const char* fileName;
    std::string content;
    const char* refusal;
  };
  // The refusal names the type, not the extension, so "png.jpg" and "png.JPEG" both say "jpeg".
  // "cut.png" has 7 of the 8 signature bytes, and "wave.webp" differs from a WebP only in bytes 8
  // to 11. Its explicit length of 12 keeps the zero bytes. The SVG needs a raw string with its own
  // delimiter because it contains `)"`, which would end a plain one.
  const Case cases[] = {
      {"evil.png", "<html><script>alert(document.cookie)</script></html>", "not a png image"},
      {"evil.png", R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)svg", "not a png image"},
      {"evil", "<!doctype html><p>no extension is a png</p>", "not a png image"},
      {"empty.png", "", "not a png image"},
      {"cut.png", std::string("\x89PNG\r\n\x1a", 7), "not a png image"},
      {"jpeg.png", imageOf(".jpg", "x"), "not a png image"},
      {"png.jpg", imageOf(".png", "x"), "not a jpeg image"},
      {"png.JPEG", imageOf(".png", "x"), "not a jpeg image"},
      {"old.gif", "GIF88a" + std::string(8, '\0'), "not a gif image"},
      {"gif.webp", imageOf(".gif", "x"), "not a webp image"},
      {"wave.webp", std::string("RIFF\x10\0\0\0WAVE", 12), "not a webp image"},
      {"short.webp", "RIFF", "not a webp image"},
  };
  const auto before = storedFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    expectRefused(upload(closeForm(filePart("file", c.fileName, c.content))), 400, c.refusal);
  }
  // Compared before the GIF87a upload below, which does add a file.
  EXPECT_EQ(storedFiles(), before);
  // Both GIF versions are GIFs.
  EXPECT_FALSE(storedName(upload(closeForm(filePart("file", "old.gif", "GIF87a" + std::string(8, '\0')))), ".gif").empty());
}

// The quota counts what uploads/ holds at start, then each upload as it is stored.
TEST(UploadsQuota, PastTheQuotaAnUploadIs507AndNothingIsStored) {
  ServerOptions options;
  options.environment = {{"PALAVERLY_UPLOADS_BYTES", "100"}};
  ServerProcess server(options);
  const fs::path uploads = server.dir() / "uploads";
  // Has to be written before the start, when the directory is counted: the server begins with 40
  // of its 100 bytes used.
  std::ofstream(uploads / "there-before.png", std::ios::binary) << std::string(40, 'b');
  ASSERT_TRUE(server.start());
  const auto send = [&](std::string_view fileName, const std::string& content) {
    return httpRequest(server.port(), "POST", "/api/upload", closeForm(filePart("file", fileName, content)),
                       {{"Content-Type", kFormType}});
  };
  // Opens the directory anew on each call, so it reflects the files present at that moment.
  const auto count = [&] { return std::distance(fs::directory_iterator(uploads), fs::directory_iterator()); };

  // The 8 signature bytes count too: 40 + 8 + 42 = 90. The next upload would need 8 + 3 = 11 more
  // and reach 101.
  EXPECT_EQ(send("a.png", imageOf(".png", std::string(42, 'a'))).status, 200);  // 90 of 100
  HttpReply full = send("b.png", imageOf(".png", std::string(3, 'b')));        // 101
  EXPECT_EQ(full.status, 507) << full.describe();
  EXPECT_EQ(full.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full.body, "uploads are full: at most 100 bytes\n");
  EXPECT_TRUE(full.raw.starts_with("HTTP/1.1 507 Insufficient Storage\r\n")) << full.describe();
  EXPECT_EQ(count(), 2);
  // What is no image is refused as such, full or not.
  EXPECT_EQ(send("c.png", "<svg/>").status, 400);
  // 8 + 2 = 10 bytes fill the quota exactly, which is still allowed. It also shows that the
  // refused uploads were not charged, as otherwise this one would not fit.
  EXPECT_EQ(send("d.png", imageOf(".png", "dd")).status, 200);  // exactly 100
  // A bare signature passes as a PNG, so its 8 bytes fail on the quota and not on the type.
  EXPECT_EQ(send("e.png", imageOf(".png", "")).status, 507);
  EXPECT_EQ(count(), 3);

  // A restart counts the directory again: an operator's clean-up makes room.
  fs::remove(uploads / "there-before.png");
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(send("f.png", imageOf(".png", std::string(32, 'f'))).status, 200);  // 100 again
  EXPECT_EQ(send("g.png", imageOf(".png", "")).status, 507);
  EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace palaverly::testing
