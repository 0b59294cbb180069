/*
 * Takes one file out of a multipart form, hands it to the upload store and answers with its URL.
 * The form is read to its end before anything is stored, so a body that breaks off after a
 * complete file stores nothing. The handler's refusals and the callback in the route options add
 * to one counter, a stored file to another.
 */
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "base/metrics.hpp"
#include "net/multipart.hpp"
#include "routes/handlers.hpp"
#include "services/upload.hpp"

namespace palaverly::routes {
namespace {

// The whole form, framing included, may be this large.
constexpr std::size_t kUploadBodyLimit = 10 * 1024 * 1024;
constexpr std::string_view kBadForm = "file too large or bad form";

// The name is owned but the content is a view, so the bytes behind it must stay alive until the
// store has taken them.
struct FormFile {
  std::string fileName;
  std::string_view content;
};

struct FormReading {
  // Stays false as well when the Content-Type or its boundary is absent, which the page sees as
  // the same bad form.
  bool wellFormed = false;
  std::optional<FormFile> file;  // the first file part named "file"
};

// Reads the whole form even after the file was found: a malformed form is refused whole.
FormReading readForm(const net::HttpRequest& request) {
  auto contentType = request.headers.get("Content-Type");
  if (!contentType) return {};
  auto boundary = net::multipartBoundary(*contentType);
  if (!boundary) return {};
  FormReading reading;
  net::MultipartReader reader(request.body, *boundary);
  while (auto part = reader.next()) {
    // Later parts named "file", and a plain text field of that name, are passed over.
    if (!reading.file && part->name == "file" && part->isFile()) {
      reading.file = FormFile{std::move(part->fileName), part->content};
    }
  }
  // The loop ends alike whether the form was closed or broke off; finished() tells which.
  reading.wellFormed = reader.finished();
  return reading;
}

base::ErrorKind kindOf(services::UploadFailure failure) {
  switch (failure) {
    case services::UploadFailure::unsupportedType:
    case services::UploadFailure::notThatImage: return base::ErrorKind::badRequest;
    case services::UploadFailure::full: return base::ErrorKind::insufficientStorage;
    case services::UploadFailure::notSaved: return base::ErrorKind::internal;
  }
  // Only a value outside the enumerators gets here; without a default label, compilers can warn
  // when a new one is not handled.
  return base::ErrorKind::internal;
}

void countRefused() { base::Metrics::add(base::metrics().uploadsRefused); }

}  // namespace

net::RouteOptions uploadRouteOptions() {
  return net::RouteOptions{kUploadBodyLimit, 400, std::string(kBadForm), countRefused};
}

net::RouteAnswer handleUpload(services::Uploads& uploads, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  FormReading form = readForm(request);
  if (!form.wellFormed) {
    countRefused();
    co_return base::failure(base::ErrorKind::badRequest, std::string(kBadForm));
  }
  if (!form.file) {
    countRefused();
    co_return base::failure(base::ErrorKind::badRequest, "missing file field");
  }
  auto stored = uploads.store(form.file->fileName, form.file->content);
  if (!stored) {
    countRefused();
    co_return base::failure(kindOf(stored.error().failure), std::move(stored.error().message));
  }
  base::Metrics::add(base::metrics().uploadsStored);
  base::JsonWriter json;
  // A stored name of a.png gives the url /uploads/a.png.
  json.beginObject().key("url").string("/uploads/" + *stored).endObject();
  net::writeJson(exchange.response(), json.text());
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
