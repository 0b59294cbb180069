#pragma once
// A chat-completions answer streamed as server-sent events: lines ended by LF, CRLF or CR,
// "data:" fields, comments (":..."), an empty line ending each event, and "data: [DONE]" ending
// the stream. Each event's data is one chunk of the answer, whose choices[0].delta.content
// carries the next piece of the reply's text.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::agents {

class EventStreamReader {
 public:
  // Takes the next bytes of the body, split anywhere (inside a line, a CRLF or a UTF-8
  // sequence). Fails on an event that is not a chunk (not JSON) or that carries an error; once
  // it has failed or the stream has ended, further bytes are ignored.
  base::Result<void> feed(std::string_view bytes);
  // The body has ended: its last line and event count even without the line end and the empty
  // line after them.
  base::Result<void> finish();

  bool done() const { return done_; }
  // The pieces of text so far, joined as sent: a piece may end inside a character that the
  // next completes.
  const std::string& text() const { return text_; }
  // The text so far without a character it may end inside, for showing while more comes.
  std::string_view wholeCharacters() const;
  // The text once the stream has ended, bytes that are not UTF-8 as U+FFFD, as a whole answer's
  // text would have them.
  std::string wholeText() const;

 private:
  base::Result<void> takeLine(std::string_view line);
  base::Result<void> endEvent();
  base::Result<void> fail(std::string reason);

  std::string line_;  // a line not yet ended
  bool afterCr_ = false;  // the last line ended with CR: an LF next belongs to it
  std::string data_;  // the data lines of the event being read, each followed by LF
  bool hasData_ = false;
  std::string text_;
  bool done_ = false;
  std::string failure_;  // set once failed
};

}  // namespace palaverly::agents
