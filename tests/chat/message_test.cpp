/*
 * Checks the exact JSON that encodeMessage writes for one message. The cases pair a message with
 * its expected text and one parameterised test compares the two, so member order and escaping
 * count as much as the values. Timestamp, user and text are written even when empty, the other
 * four only when set.
 */
#include "chat/message.hpp"

#include <gtest/gtest.h>

namespace palaverly::chat {
namespace {

// Messages are written with every field in order: timestamp, user, text, to, room, kind, image.
struct EncodeCase {
  // Also the suffix of the generated test name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* name;
  Message message;
  const char* json;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }


class EncodeMessageTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeMessageTest, WritesMembersInOrderAndOmitsEmptyOptionalOnes) {
  EXPECT_EQ(encodeMessage(GetParam().message), GetParam().json);
}

// Backslashes in a raw string are literal, so the last case expects the quote, the less-than sign
// and the line feed to come out as escape sequences.
INSTANTIATE_TEST_SUITE_P(
    Members, EncodeMessageTest,
    testing::Values(
        EncodeCase{"RoomMessage",
                   {"2025-01-31 09:05:07", "user1", "hi", "", "group", "", ""},
                   R"({"timestamp":"2025-01-31 09:05:07","user":"user1","text":"hi","room":"group"})"},
        EncodeCase{"EmptyRecordKeepsTheThreeFixedMembers", {}, R"({"timestamp":"","user":"","text":""})"},
        EncodeCase{"ImageWithoutText",
                   {"t", "u", "", "", "", "", "/uploads/a.png"},
                   R"({"timestamp":"t","user":"u","text":"","image_url":"/uploads/a.png"})"},
        EncodeCase{"EveryMemberSetInDeclarationOrder",
                   {"t", "u", "x", "Ovet", "r", "k", "/i"},
                   R"({"timestamp":"t","user":"u","text":"x","to":"Ovet","room":"r","kind":"k","image_url":"/i"})"},
        EncodeCase{"DirectMessageWithoutRoom",
                   {"t", "u", "x", "Ulvo", "", "status", ""},
                   R"({"timestamp":"t","user":"u","text":"x","to":"Ulvo","kind":"status"})"},
        EncodeCase{"ValuesGoThroughTheWritersEscaping",
                   {"t", "u\"", "a<b\nc", "", "", "", ""},
                   R"({"timestamp":"t","user":"u\"","text":"a\u003cb\nc"})"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::chat
