#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/unique_fd.hpp"
#include "net/static_files.hpp"
#include "net/strip_prefix.hpp"
#include "routes/handlers.hpp"
#include "routes/page_headers.hpp"

namespace palaverly::routes {
namespace {

// The page's policy sits in its head; this much of the file is read for it.
constexpr std::size_t kPageStart = 16 * 1024;

std::string pageStart(const char* path) {
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text(kPageStart, '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace

net::RouteAnswer serveUploads(net::HttpExchange& exchange) {
  auto stripped = net::stripPrefix(exchange.request(), "/uploads/");
  if (!stripped) {
    co_return base::failure(base::ErrorKind::notFound, "404 page not found");
  }
  // The file server sees the remainder as a rooted path, as the tree's own requests do.
  std::string relative = stripped->path;
  if (!stripped->path.starts_with('/')) stripped->path.insert(0, "/");
  net::serveTree(*stripped, relative, exchange.response(), "uploads");
  setUploadHeaders(exchange.response(), relative);
  co_return base::Result<void>();
}

net::RouteAnswer servePage(net::HttpExchange& exchange) {
  net::serveFile(exchange.request(), exchange.response(), "index.html");
  // Read apart from the answer's own file, so that a 304 carries the same policy as the page.
  setPageHeaders(exchange.response(), pageStart("index.html"));
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
