/*
 * Drives the server's WebSocket frame parser with hand-built client frames and checks the bytes of
 * the frames the server writes. Frame builders produce the input, run feeds it to an InboundFrames
 * and drains its steps, and describe turns each step into a string that the table can compare.
 * Every table entry runs twice, in one piece and byte by byte, so the outcome may not depend on
 * how the bytes arrive. Separate tests cover leftover bytes and the length forms of outgoing
 * frames.
 */
#include "net/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace palaverly::net {
namespace {

// Above 65535 on purpose: a message of exactly this size needs the 64-bit length form, so the
// limit and that form are tested together.
constexpr std::size_t kLimit = 70000;

// A client frame: first byte as given (FIN, reserved bits, opcode), the length in its shortest
// form unless `longForm`, masked unless `masked` is false.
std::string frame(unsigned char first, const std::string& payload, bool masked = true, bool longForm = false) {
  static constexpr unsigned char kMask[4] = {0xA1, 0x07, 0x5C, 0xE3};
  std::string out(1, static_cast<char>(first));
  const unsigned char maskBit = masked ? 0x80 : 0x00;
  const std::size_t n = payload.size();
  // Lengths up to 125 fit in the second byte itself; 126 and 127 there announce a 16-bit or 64-bit
  // length. With longForm, "hi" is sent as 126, 0, 2, which the parser must refuse.
  if (n < 126 && !longForm) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    // The length goes out highest byte first. Widening to 64 bits keeps the shift by 56 defined
    // even where std::size_t has only 32 bits.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{n} >> shift) & 0xFF);
  }
  if (masked) out.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < n; ++i) {
    // The mask repeats every four payload bytes and restarts with each frame, so a fragment's
    // first byte is XORed with kMask[0] whatever came before it.
    out += masked ? static_cast<char>(payload[i] ^ kMask[i % 4]) : payload[i];
  }
  return out;
}

std::string text(const std::string& payload) { return frame(0x81, payload); }
std::string closeWith(std::uint16_t code, const std::string& reason = "") {
  // The code precedes the reason, high byte first: 1000 becomes 0x03 0xE8. The braces matter,
  // since parentheses would pick the count-and-character constructor instead of making a two-byte
  // string.
  return frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}

// What a step says, in a form a table can hold: "message:<bytes>", "pong:<payload>",
// "close:<code>" ("close:" for a close frame without a code).
std::string describe(const InboundFrames::Step& step) {
  using Kind = InboundFrames::Step::Kind;
  const std::string& b = step.bytes;
  switch (step.kind) {
    case Kind::message:
      return "message:" + b;
    case Kind::reply:
      // A pong must be final (0x8A) and unmasked, with a length byte equal to what follows the
      // two-byte head. Control payloads end at 125 bytes, so that one byte is enough.
      if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x8A || static_cast<std::size_t>(b[1]) != b.size() - 2) {
        return "bad reply";
      }
      return "pong:" + b.substr(2);
    case Kind::close:
      // An empty close is 0x88 0x00. Otherwise exactly two payload bytes are accepted, so a reply
      // that also echoed the client's reason would show up as "bad close".
      if (b.size() == 2 && static_cast<unsigned char>(b[0]) == 0x88 && b[1] == 0) return "close:";
      if (b.size() != 4 || static_cast<unsigned char>(b[0]) != 0x88 || b[1] != 2) return "bad close";
      // The casts stop a signed char from spreading its sign bit: 0x03 0xE8 must give 768 + 232 =
      // 1000.
      return "close:" + std::to_string((static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]));
    case Kind::needMore:
      break;
  }
  return "needMore";
}

struct Case {
  const char* name;
  std::vector<std::string> frames;
  // Descriptions in the order the steps come; a close can only be last, because run stops there.
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Feeds the frames whole or one byte at a time, taking every step after each piece, and stops
// at the close as a connection does.
std::vector<std::string> run(const Case& c, bool byteByByte) {
  InboundFrames inbound(kLimit);
  std::string bytes;
  for (const auto& f : c.frames) bytes += f;
  std::vector<std::string> seen;
  const std::size_t piece = byteByByte ? 1 : bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    inbound.append(std::string_view(bytes).substr(at, piece));
    // One piece can complete several frames, so steps are taken until needMore. Stopping after one
    // would leave the second message of "TwoFramesReadAtOnce" untaken when both arrive together.
    for (;;) {
      auto step = inbound.next();
      if (step.kind == InboundFrames::Step::Kind::needMore) break;
      seen.push_back(describe(step));
      // Returning here leaves later input unread, which is why the text after the close in
      // "CloseEchoesItsCode" is not expected.
      if (step.kind == InboundFrames::Step::Kind::close) return seen;
    }
  }
  return seen;
}

class InboundFramesTest : public ::testing::TestWithParam<Case> {};

TEST_P(InboundFramesTest, GivesWhatAServerMustWholeOrInPieces) {
  EXPECT_EQ(run(GetParam(), false), GetParam().expected);
  EXPECT_EQ(run(GetParam(), true), GetParam().expected);
}

// One such fragment is under kLimit, but two make 80000 bytes, so only a limit on the assembled
// message catches them.
const std::string kWide(40000, 'w');

INSTANTIATE_TEST_SUITE_P(
    Frames, InboundFramesTest,
    ::testing::Values(
        Case{"MaskedText", {text("hello")}, {"message:hello"}},
        Case{"TwoFramesReadAtOnce", {text("a"), frame(0x82, "b")}, {"message:a", "message:b"}},
        Case{"EmptyText", {text("")}, {"message:"}},
        Case{"SixteenBitLength", {text(std::string(200, 'x'))}, {"message:" + std::string(200, 'x')}},
        Case{"SixtyFourBitLengthAtTheLimit", {text(std::string(kLimit, 'y'))}, {"message:" + std::string(kLimit, 'y')}},
        Case{"FragmentsWithControlFramesBetween",
             {frame(0x01, "hel"), frame(0x89, "p1"), frame(0x00, "l"), frame(0x8A, "ignored"), frame(0x80, "o")},
             {"pong:p1", "message:hello"}},
        Case{"CodePointSplitAcrossFragments", {frame(0x01, "\xC3"), frame(0x80, "\xA9")}, {"message:\xC3\xA9"}},
        Case{"BinaryNeedNotBeUtf8", {frame(0x82, "\xFF\xFE")}, {"message:\xFF\xFE"}},
        Case{"PingAnsweredWithItsPayload", {frame(0x89, ""), frame(0x89, "abc")}, {"pong:", "pong:abc"}},
        Case{"UnmaskedFrame", {frame(0x81, "hi", false)}, {"close:1002"}},
        Case{"ReservedBit", {frame(0xC1, "hi")}, {"close:1002"}},
        Case{"ReservedDataOpcode", {frame(0x83, "hi")}, {"close:1002"}},
        Case{"ReservedControlOpcode", {frame(0x8B, "")}, {"close:1002"}},
        Case{"LengthNotInShortestForm", {frame(0x81, "hi", true, true)}, {"close:1002"}},
        Case{"ContinuationWithoutStart", {frame(0x80, "x")}, {"close:1002"}},
        Case{"NewMessageInsideAFragmentedOne", {frame(0x01, "a"), text("b")}, {"close:1002"}},
        Case{"FragmentedPing", {frame(0x09, "p")}, {"close:1002"}},
        Case{"ControlPayloadTooLong", {frame(0x89, std::string(126, 'p'))}, {"close:1002"}},
        Case{"InvalidUtf8Text", {text("ok \xC3\x28")}, {"close:1007"}},
        Case{"Utf16SurrogateInText", {text("\xED\xA0\x80")}, {"close:1007"}},
        Case{"InvalidUtf8AcrossFragments", {frame(0x01, "\xC3"), frame(0x80, "A")}, {"close:1007"}},
        // Refused from the head alone: the payload is never waited for.
        Case{"MessageOverTheLimit", {text(std::string(kLimit + 1, 'z')).substr(0, 14)}, {"close:1009"}},
        Case{"FragmentsOverTheLimit", {frame(0x01, kWide), frame(0x80, kWide)}, {"close:1009"}},
        Case{"CloseEchoesItsCode", {closeWith(1000), text("after the close")}, {"close:1000"}},
        Case{"CloseWithReason", {closeWith(1001, "bye")}, {"close:1001"}},
        Case{"PrivateCloseCode", {closeWith(4000)}, {"close:4000"}},
        Case{"CloseWithoutCode", {frame(0x88, "")}, {"close:"}},
        Case{"CloseWithOneByte", {frame(0x88, "x")}, {"close:1002"}},
        Case{"CloseCodeOnlyForTheLocalEnd", {closeWith(1005)}, {"close:1002"}},
        Case{"CloseCodeBelowTheRange", {closeWith(999)}, {"close:1002"}},
        Case{"CloseCodeUnassigned", {closeWith(5000)}, {"close:1002"}},
        Case{"CloseReasonNotUtf8", {closeWith(1000, "\xFF")}, {"close:1002"}},
        Case{"MessagesBeforeAViolationStillCome", {text("first"), frame(0xC1, "x")}, {"message:first", "close:1002"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InboundFrames, KeepsNoBytesOnceEverythingIsTaken) {
  InboundFrames inbound(kLimit);
  const std::string two = text("one") + text("two");
  // Each frame takes 2 + 4 + 3 = 9 bytes. Holding back the last of 18 leaves eight bytes of the
  // second frame waiting, so holdsBytes must be true until the final byte arrives and that message
  // is taken.
  inbound.append(std::string_view(two).substr(0, two.size() - 1));
  EXPECT_EQ(describe(inbound.next()), "message:one");
  EXPECT_EQ(inbound.next().kind, InboundFrames::Step::Kind::needMore);
  EXPECT_TRUE(inbound.holdsBytes());
  inbound.append(std::string_view(two).substr(two.size() - 1));
  EXPECT_EQ(describe(inbound.next()), "message:two");
  EXPECT_FALSE(inbound.holdsBytes());
}

TEST(ServerFrames, AreUnmaskedAndFinalInTheShortestLengthForm) {
  struct Row {
    std::size_t length;
    std::string head;
  };
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. Heads with
  // NUL bytes need an explicit size, or the string would end at the first one.
  for (const Row& row : {Row{5, "\x81\x05"}, Row{125, "\x81\x7D"}, Row{126, std::string("\x81\x7E\x00\x7E", 4)},
                         Row{65535, std::string("\x81\x7E\xFF\xFF", 4)},
                         Row{65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)}}) {
    std::string out;
    appendFrame(out, kOpText, std::string(row.length, 'a'));
    // A mask key would add four bytes, so the exact total also shows that the frame is unmasked.
    ASSERT_EQ(out.size(), row.head.size() + row.length) << row.length;
    EXPECT_EQ(out.substr(0, row.head.size()), row.head) << row.length;
  }
  EXPECT_EQ(closeFrame(1002), std::string("\x88\x02\x03\xEA", 4));
  // Code 0 stands for no code and gives an empty payload, not two zero bytes.
  EXPECT_EQ(closeFrame(0), std::string("\x88\x00", 2));
}

}  // namespace
}  // namespace palaverly::net
