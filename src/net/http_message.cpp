/*
 * Keeps a message's header fields in one list and manages the descriptor a response may send its
 * body from. Header lookups scan that list in order and hand out views into it, so a view must not
 * be used after the headers change. A response owns its descriptor: it closes it when another
 * file, another response or an error text takes its place, and otherwise on destruction.
 */
#include "net/http_message.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (base::equalsIgnoringAsciiCase(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [fieldName, value] : fields_) {
    if (base::equalsIgnoringAsciiCase(fieldName, name)) found.emplace_back(value);
  }
  return found;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // Erasing first leaves one field of the name, and it moves to the end of the list, whatever
  // place the old one had.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return base::equalsIgnoringAsciiCase(field.first, name); });
}

std::optional<std::string> HttpRequest::queryValue(std::string_view name) const {
  return firstQueryValue(rawQuery, name);
}

// A moved-from optional still holds its value, so the exchange empties `other.file`; otherwise
// both destructors would close the same descriptor.
HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      file(std::exchange(other.file, std::nullopt)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  // On self-assignment the close below would hit the very descriptor that is then kept, leaving a
  // dead number to be closed again later.
  if (this != &other) {
    if (file) ::close(file->fd);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    file = std::exchange(other.file, std::nullopt);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (file) ::close(file->fd);
}

// Takes ownership of `fd`, which the caller must not close afterwards.
void HttpResponse::setFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (file) ::close(file->fd);
  file = FileSpan{fd, offset, length};
  body.clear();
}

void writeError(HttpResponse& response, unsigned status, std::string_view text) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // A file set earlier would still count as the body, since bodyLength() prefers it. The reset
  // after the close keeps the destructor from closing that number again, when it may already
  // belong to another open file.
  if (response.file) {
    ::close(response.file->fd);
    response.file.reset();
  }
  response.body.assign(text);
  // The line feed counts in bodyLength(): "no" gives 3 bytes.
  response.body.push_back('\n');
}

void writeJson(HttpResponse& response, std::string_view json, unsigned status) {
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body.assign(json);
  response.body.push_back('\n');
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

}  // namespace palaverly::net
