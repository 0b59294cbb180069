/*
 * Issues and checks signed session tokens, and keeps the signing secret in a file. Issuing joins
 * four fields with dots and appends a signature over them; reading splits the token again and
 * checks the form of its fields. A parsed session proves nothing until signatureMatches accepts
 * it, but parsing has to come first because the name in the token selects the secret. Neither step
 * compares the expiry with the clock.
 */
#include "services/session_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

#include "base/base64.hpp"
#include "services/access_key.hpp"
#include "services/users_file.hpp"

namespace palaverly::services {
namespace {

std::string hex(const TokenSecret& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

std::optional<std::int64_t> readNumber(std::string_view text) {
  std::int64_t value = 0;
  // Eighteen digits always fit in 64 signed bits, so the length check rules out overflow before
  // parsing. An empty text, "-5" and "12a" are all refused, the last because parsing stops before
  // the end.
  if (text.empty() || text.size() > 18 || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

TokenSecret hmacSha256(std::string_view key, std::string_view data) {
  // A SHA-256 digest is 32 bytes, exactly the size of this array.
  TokenSecret out{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
  return out;
}

std::string issueSessionToken(const Session& session, const TokenSecret& secret) {
  // Base64url has no dot in its alphabet, so a name cannot add a part: "a.b" becomes "YS5i".
  std::string text = base::encodeBase64Url(session.name) + "." + std::to_string(session.issuedMs) + "." +
                     std::to_string(session.expiry) + "." + session.id;
  const std::string_view key(reinterpret_cast<const char*>(secret.data()), secret.size());
  return text + "." + hex(hmacSha256(key, text));
}

std::string newSessionId() { return randomHex(16); }

namespace detail {

std::optional<Session> parseSessionToken(std::string_view token, std::string_view& signedPart,
                                         std::string_view& signature) {
  // Bounds the work spent on splitting and decoding text whose signature has not been checked yet.
  if (token.size() > 512) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = token;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // With no dot left, dot is npos and substr takes all the rest, so the last part is kept too.
    // An empty name still yields an empty first part, and the count stays five.
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 5) return std::nullopt;
  Session session;
  auto name = base::decodeBase64Url(parts[0]);
  auto issued = readNumber(parts[1]);
  auto expiry = readNumber(parts[2]);
  if (!name || !issued || !expiry || parts[3].size() != 32 || !isLowerHex(parts[3])) return std::nullopt;
  session.name = std::move(*name);
  session.issuedMs = *issued;
  session.expiry = *expiry;
  session.id = std::string(parts[3]);
  signature = parts[4];
  // Drops the signature and the dot before it, leaving the text that was signed: of 140 characters
  // with a signature of 64, the first 75. Both views point into the caller's token and must not
  // outlive it.
  signedPart = token.substr(0, token.size() - signature.size() - 1);
  return session;
}

bool signatureMatches(std::string_view signedPart, std::string_view signature, const TokenSecret& secret) {
  const std::string_view key(reinterpret_cast<const char*>(secret.data()), secret.size());
  return sameBytes(signature, hex(hmacSha256(key, signedPart)));
}

}  // namespace detail

base::Result<TokenSecret> loadOrMakeSecret(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    // A new secret is written first and then read back below like an old one, so both pass the
    // same checks.
    if (auto written = replaceFile(path, randomHex(32) + "\n"); !written) return std::move(written).error();
  }
  auto text = readTextFile(path);
  if (!text) return std::move(text).error();
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.size() != 64 || !isLowerHex(digits)) {
    return base::failure(path.string() + " is not 64 hex digits");
  }
  TokenSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Relies on the check above that only 0-9 and a-f occur. The pair "3f" gives 3 << 4 | 15,
    // which is 63.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    secret[i] = static_cast<unsigned char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return secret;
}

}  // namespace palaverly::services
