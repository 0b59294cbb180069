#include "services/access_key.hpp"

#include <openssl/crypto.h>

#include "services/session_token.hpp"

namespace palaverly::services {
namespace {

using Digest = std::array<unsigned char, 32>;

// Borrows the digest's bytes: a view of a temporary, as in matches, holds until the end of that
// full expression.
std::string_view view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Labels that keep the key's two uses apart: the digest that candidates are compared with
// cannot sign a token, and the reverse.
constexpr std::string_view kCompareLabel = "palaverly access key comparison";
constexpr std::string_view kTokenLabel = "palaverly session token v2";

}  // namespace

bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AccessKey::AccessKey(std::string_view key)
    : required_(!key.empty()), keyDigest_(hmacSha256(kCompareLabel, key)), tokenSecret_(hmacSha256(key, kTokenLabel)) {}

bool AccessKey::matches(std::string_view candidate) const {
  // Both sides go through the same digest first, so the comparison is of 32 bytes whatever
  // the candidate's length.
  return required_ && sameBytes(view(hmacSha256(kCompareLabel, candidate)), view(keyDigest_));
}

}  // namespace palaverly::services
