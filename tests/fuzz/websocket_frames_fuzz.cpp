// The frames a page sends after the handshake, in whatever pieces the network cuts them into:
// the same bytes must give the same messages, answers and close however they arrive, and
// nothing longer than the limit is ever held as a message.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/websocket_frames.hpp"

using palaverly::fuzz::check;
using palaverly::net::InboundFrames;

namespace {

// Small, so that the refusal of a message too long is within the fuzzer's reach.
constexpr std::size_t kLimit = 1024;

using Kind = InboundFrames::Step::Kind;

// Every step the frames give, needMore left out, up to and including the close.
std::vector<InboundFrames::Step> run(std::string_view bytes, std::size_t piece) {
  InboundFrames inbound(kLimit);
  std::vector<InboundFrames::Step> steps;
  std::size_t at = 0;
  bool closed = false;
  while (!closed) {
    InboundFrames::Step step = inbound.next();
    if (step.kind == Kind::needMore) {
      if (at >= bytes.size()) break;
      const std::size_t take = std::min(piece, bytes.size() - at);
      inbound.append(bytes.substr(at, take));
      at += take;
      continue;
    }
    closed = step.kind == Kind::close;
    steps.push_back(std::move(step));
  }
  if (closed) check(inbound.next().kind == Kind::close, "reading went on after the close");
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view bytes = palaverly::fuzz::asText(data + 1, size - 1);

  const auto whole = run(bytes, bytes.size() + 1);
  for (const auto& step : whole) {
    if (step.kind == Kind::message) check(step.bytes.size() <= kLimit, "a message longer than the limit");
    if (step.kind == Kind::reply) {
      check(step.bytes.size() >= 2 && static_cast<unsigned char>(step.bytes[0]) == 0x8A, "an answer that is no pong");
      check(step.bytes.size() <= 2 + 125, "a pong longer than a control frame may be");
    }
    if (step.kind == Kind::close) {
      check(!step.bytes.empty() && static_cast<unsigned char>(step.bytes[0]) == 0x88, "a close that is no close frame");
    }
  }

  const auto cut = run(bytes, piece);
  check(cut.size() == whole.size(), "cutting the bytes changed the number of steps");
  for (std::size_t i = 0; i < cut.size() && i < whole.size(); ++i) {
    check(cut[i].kind == whole[i].kind && cut[i].bytes == whole[i].bytes, "cutting the bytes changed a step");
  }
  return 0;
}
