// A streamed answer's bytes, read once whole and once in pieces cut where the first byte says:
// the reading is the same however the bytes arrive, and what is shown is always a prefix of
// the text that only grows.
#include <string>

#include "agents/event_stream.hpp"
#include "fuzz_check.hpp"

using palaverly::agents::EventStreamReader;
using palaverly::fuzz::check;

namespace {

struct Reading {
  std::string text;
  bool done = false;
  bool failed = false;
};

Reading read(std::string_view body, std::size_t step) {
  EventStreamReader reader;
  Reading reading;
  std::size_t shown = 0;
  for (std::size_t at = 0; at < body.size() && !reading.failed; at += step) {
    reading.failed = !reader.feed(body.substr(at, step));
    const std::string_view whole = reader.wholeCharacters();
    check(std::string_view(reader.text()).starts_with(whole), "shown text is not a prefix of the text");
    check(whole.size() >= shown, "shown text shrank");
    shown = whole.size();
  }
  if (!reading.failed) reading.failed = !reader.finish();
  reading.done = reader.done();
  reading.text = reader.wholeText();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view body = palaverly::fuzz::asText(data + 1, size - 1);
  const Reading whole = read(body, body.size() + 1);
  const Reading pieces = read(body, step);
  check(whole.text == pieces.text, "the text depends on how the bytes were split");
  check(whole.done == pieces.done && whole.failed == pieces.failed, "the end depends on how the bytes were split");
  return 0;
}
