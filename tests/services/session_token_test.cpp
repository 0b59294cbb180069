// The session cookie's token: what it carries, that only its own secret reads it, and that no
// part of it can be changed or carried over to another token.
#include <gtest/gtest.h>

#include <string>

#include "services/access_key.hpp"
#include "services/session_token.hpp"

namespace palaverly::services {
namespace {

// Two different secrets, so that a token signed for a person and one signed for the shared key
// cannot pass for each other.
const TokenSecret kPeople = hmacSha256("people", "secret");
const TokenSecret kShared = AccessKey("key one").tokenSecret();

const Session kAlice{"alice", 1'800'000'000'123, 1'802'592'000, "0123456789abcdef0123456789abcdef"};
// The empty name marks a session of the shared key, and it is what the readers below choose the
// secret by.
const Session kShare{"", 1'800'000'000'456, 1'802'592'000, "fedcba9876543210fedcba9876543210"};

// The secret is looked up by the name the token claims, before that name is proved. A changed name
// can therefore lead to the wrong secret, and the signature then fails. The pointers refer to
// namespace constants, which outlive the call.
std::optional<Session> read(std::string_view token) {
  return readSessionToken(token, [](std::string_view name) { return name.empty() ? &kShared : &kPeople; });
}

TEST(SessionToken, CarriesItsSessionWholeAndNoKey) {
  // The third name holds spaces and letters outside ASCII, so it tests that the name is encoded
  // into characters a cookie value may have.
  for (const Session& session : {kAlice, kShare, Session{"Ωmega · ö-1", 1, 2, kAlice.id}}) {
    const std::string token = issueSessionToken(session, session.name.empty() ? kShared : kPeople);
    auto back = read(token);
    ASSERT_TRUE(back) << token;
    EXPECT_EQ(back->name, session.name);
    EXPECT_EQ(back->issuedMs, session.issuedMs);
    EXPECT_EQ(back->expiry, session.expiry);
    EXPECT_EQ(back->id, session.id);
    EXPECT_EQ(token.find("key one"), std::string::npos);
    // A cookie value as RFC 6265 has it: no blank, quote, comma, semicolon or backslash.
    EXPECT_EQ(token.find_first_of(" \",;\\"), std::string::npos) << token;
  }
  EXPECT_NE(newSessionId(), newSessionId());
  EXPECT_EQ(newSessionId().size(), 32u);
}

// Replaces one dot-separated part, counted from 0, and leaves the rest, signature included, as it
// was. Part 1 of "ab.cd.ef" starts at 3 and ends at 5, so "cd" is replaced. The part must exist in
// the token.
std::string replacedPart(std::string token, int part, std::string_view with) {
  std::size_t start = 0;
  for (int i = 0; i < part; ++i) start = token.find('.', start) + 1;
  // The last part has no dot after it, so npos here means that it runs to the end of the token.
  const std::size_t end = token.find('.', start);
  return token.replace(start, (end == std::string::npos ? token.size() : end) - start, with);
}

struct TokenCase {
  const char* name;
  std::string token;
};

class ForgedTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ForgedTokens, ReadAsNoSession) { EXPECT_FALSE(read(GetParam().token)) << GetParam().token; }

// Built from constants defined above in the same file, which are initialised in that order; moving
// these lines up would sign with secrets not yet made.
const std::string kAliceToken = issueSessionToken(kAlice, kPeople);
const std::string kShareToken = issueSessionToken(kShare, kShared);

// Most cases change one part of a good token under its old signature. Others are whole tokens
// signed with the wrong secret, as when the session of "alice" is signed with kShared although her
// name selects kPeople. The rest break the form: too few or too many parts, numbers out of range,
// or an id that is too short or in upper case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedTokens,
    ::testing::Values(
        TokenCase{"OtherName", replacedPart(kAliceToken, 0, "Ym9i")},  // "bob"
        TokenCase{"NameDropped", replacedPart(kAliceToken, 0, "")},
        TokenCase{"EarlierIssue", replacedPart(kAliceToken, 1, "1800000000124")},
        TokenCase{"LaterExpiry", replacedPart(kAliceToken, 2, "1902592000")},
        TokenCase{"OtherId", replacedPart(kAliceToken, 3, kShare.id)},
        TokenCase{"SignatureChanged", replacedPart(kAliceToken, 4, std::string(64, '0'))},
        TokenCase{"SharedKeysSignatureOnAPerson", replacedPart(kShareToken, 0, "YWxpY2U")},
        TokenCase{"OtherKeysShare", issueSessionToken(kShare, AccessKey("key zero").tokenSecret())},
        TokenCase{"PersonSignedAsShared", issueSessionToken(kAlice, kShared)},
        TokenCase{"BeforeThisChange", "1802592000.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        TokenCase{"Empty", ""}, TokenCase{"Dots", "...."},
        TokenCase{"NegativeExpiry", replacedPart(kAliceToken, 2, "-1")},
        TokenCase{"HugeExpiry", replacedPart(kAliceToken, 2, "99999999999999999999999")},
        TokenCase{"ShortId", replacedPart(kAliceToken, 3, "abc")},
        TokenCase{"UpperHexId", replacedPart(kAliceToken, 3, "0123456789ABCDEF0123456789ABCDEF")},
        TokenCase{"NameNotBase64", replacedPart(kAliceToken, 0, "a!b")},
        TokenCase{"OneMorePart", kAliceToken + ".x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionToken, AReaderWithoutASecretForTheNameReadsNothing) {
  // The return type is spelled out because a lambda that returns only nullptr would otherwise have
  // the type nullptr_t.
  EXPECT_FALSE(readSessionToken(kAliceToken, [](std::string_view) -> const TokenSecret* { return nullptr; }));
  EXPECT_TRUE(readSessionToken(kShareToken, [](std::string_view name) { return name.empty() ? &kShared : nullptr; }));
}

}  // namespace
}  // namespace palaverly::services
