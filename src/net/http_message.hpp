#pragma once
// The request and response records that handlers see. No Beast here: handlers outside
// src/net work with these and never with the library's types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palaverly::net {

// Header fields in arrival order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  // First value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;      // as sent; letter case counts
  std::string target;      // the request-target as sent
  std::string path;        // decoded path
  std::string rawPath;     // the escaped path as sent, or empty when it is the default escaping of `path`
  std::string rawQuery;    // the query without its "?", still escaped
  unsigned version = 11;   // 10 or 11
  HttpHeaders headers;
  std::string body;
  // Who sent it: the peer's address, or the client a trusted proxy forwarded it for (see
  // client_address.hpp), and whether that client reached the proxy over TLS.
  std::string clientAddress;
  bool overTls = false;
  // Whom the door let in (routes/access_guard.cpp): with a users file, the person whose session
  // or key the request carries; empty for the open room, for the shared access key, and before
  // the door has looked.
  std::string person;
  // Let in by the deployment's shared access key as a bearer token (a script's key).
  bool sharedKey = false;

  // First value of a query parameter, URL-decoded ("+" reads as a blank); nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// A byte range of a file, sent from an open descriptor without holding it in memory.
struct FileSpan {
  int fd = -1;  // owned by the response; closed when it is destroyed
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  ~HttpResponse();

  unsigned status = 200;
  HttpHeaders headers;
  std::string body;               // used when `file` is not set
  std::optional<FileSpan> file;   // the body, when it comes from a file

  std::uint64_t bodyLength() const { return file ? file->length : body.size(); }
  void setFile(int fd, std::uint64_t offset, std::uint64_t length);
};

// The HTTP error form: the status, "Content-Type: text/plain; charset=utf-8" (replacing any set
// before), "X-Content-Type-Options: nosniff", and the text with one line feed as the body.
void writeError(HttpResponse& response, unsigned status, std::string_view text);

// A JSON answer: "Content-Type: application/json", the JSON text and one line feed.
void writeJson(HttpResponse& response, std::string_view json, unsigned status = 200);

// The standard reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view reasonPhrase(unsigned status);

}  // namespace palaverly::net
