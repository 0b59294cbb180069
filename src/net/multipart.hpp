#pragma once
// multipart/form-data bodies, read in place: parts are views into the body, so a form is
// never copied. The reader takes the body whole (the connection has already read it through
// the route's limit) and runs in time linear in its size.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::net {

// Longest boundary a form may declare.
inline constexpr std::size_t kMaxBoundaryLength = 70;

// A header value of the Content-Type or Content-Disposition kind: a media type (or a bare
// disposition such as "form-data") and its parameters.
struct MediaType {
  std::string type;                           // lower-cased
  std::map<std::string, std::string> params;  // names lower-cased, values as decoded
};

// Parameter values are tokens or quoted strings, a trailing ";" is ignored, a parameter given
// twice with different values fails, and an RFC 2231 `name*=charset'lang'%XX` value (UTF-8 or
// US-ASCII) replaces `name`. Continued parameters (`name*0`, `name*1`, ...) are dropped.
base::Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type; fails for any other type and for a
// boundary that is missing, empty or longer than kMaxBoundaryLength.
base::Result<std::string> multipartBoundary(std::string_view contentType);

struct MultipartPart {
  std::string name;          // the form field; empty unless the disposition is form-data
  std::string fileName;      // its filename, reduced to lastPathElement (url_codec.hpp); empty if none
  std::string_view content;  // the part's bytes, a view into the body
  bool isFile() const { return !fileName.empty(); }
};

// Reads the parts of a body one at a time. Preamble and epilogue are ignored and transport
// padding after a boundary is allowed; lines end in CRLF, and bare LF framing is refused.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part; nullopt ends the reading, once the closing delimiter has been read or as
  // soon as the form turns out to be malformed, and on every call after that. failed() and
  // finished() tell the two apart, so a loop over the parts stays `while (auto part = next())`.
  std::optional<MultipartPart> next();
  // True when the form was malformed; a form read to its end without failing is whole.
  bool failed() const { return state_ == State::failed; }
  bool finished() const { return state_ == State::finished; }

 private:
  enum class State { start, inPart, finished, failed };

  bool findFirstBoundary();
  std::optional<MultipartPart> fail();
  bool readHeaders(MultipartPart& part);
  // Ends the part's content at the next delimiter and consumes its line.
  bool readContent(MultipartPart& part);
  // Consumes the rest of a boundary line at pos_: "--" when it closes the form, padding, CRLF
  // (which the closing line may lack at the end of the body).
  bool consumeBoundaryTail();

  std::string_view body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::size_t pos_ = 0;
  State state_ = State::start;
};

}  // namespace palaverly::net
