/*
 * Checks the deployment's key, and issues and verifies session tokens, with HMAC-SHA-256. The
 * constructor derives two digests from the key and keeps those instead of its text: matches
 * compares against the first, while issueToken and tokenValid both sign with the second. With no
 * key set, matches and tokenValid refuse everything, so a caller must ask required() first.
 */
#include "services/access_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace palaverly::services {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmacSha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
  return out;
}

// Borrows the digest's bytes: a view of a temporary, as in matches, holds until the end of that
// full expression.
std::string_view view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    // High half first, in lower case: 0xA7 gives a7. tokenValid compares this text, so an
    // upper-case signature is refused.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

// Labels that keep the key's two uses apart: the digest that candidates are compared with
// cannot sign a token, and the reverse.
constexpr std::string_view kCompareLabel = "palaverly access key comparison";
constexpr std::string_view kTokenLabel = "palaverly session token v1";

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

AccessKey::Digest AccessKey::signature(std::string_view expiry) const {
  return hmacSha256(view(tokenSecret_), expiry);
}

std::string AccessKey::issueToken(std::int64_t expiry) const {
  std::string stamp = std::to_string(expiry);
  return stamp + "." + hex(signature(stamp));
}

bool AccessKey::tokenValid(std::string_view token, std::int64_t now) const {
  if (!required_) return false;
  const auto dot = token.find('.');
  // The largest int64_t, 9223372036854775807, has 19 digits, so a longer stamp is not one that
  // issueToken wrote.
  if (dot == std::string_view::npos || dot == 0 || dot > 19) return false;
  const std::string_view stamp = token.substr(0, dot);
  std::int64_t expiry = 0;
  const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), expiry);
  if (error != std::errc() || end != stamp.data() + stamp.size() || stamp.front() == '-') return false;
  // The signature covers the stamp's characters, not its value: 0170 in place of 170 fails here
  // although both parse to the same number.
  if (!sameBytes(token.substr(dot + 1), hex(signature(stamp)))) return false;
  return expiry > now;
}

}  // namespace palaverly::services
