// An upload form: the Content-Type on the first line of the input, the body after it.
#include <string>

#include "net/multipart.hpp"
#include "fuzz_check.hpp"

namespace net = palaverly::net;
using palaverly::fuzz::check;

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = palaverly::fuzz::asText(data, size);
  const std::string_view contentType = palaverly::fuzz::takeLine(body);
  (void)net::parseMediaType(contentType);
  const auto boundary = net::multipartBoundary(contentType);
  if (boundary) check(!boundary->empty() && boundary->size() <= net::kMaxBoundaryLength, "boundary out of bounds");

  net::MultipartReader reader(body, boundary ? std::string_view(*boundary) : std::string_view("b"));
  // Every part takes at least a delimiter's line, so a body holds few of them.
  std::size_t parts = 0;
  while (auto part = reader.next()) {
    check(++parts <= body.size() / 4 + 1, "more parts than the body can hold");
    check(within(part->content, body), "a part's content lies outside the body");
    check(part->fileName == "/" || part->fileName.find('/') == std::string::npos, "a file name keeps a directory");
  }
  check(reader.failed() != reader.finished(), "a form ended neither whole nor failed");
  check(!reader.next(), "a part after the end");
  return 0;
}
