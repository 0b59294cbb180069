#pragma once
// The session cookie's token: whose session it is, when it began, when it ends and its id,
// signed with HMAC-SHA256. Nothing is stored per session: the signature makes a token
// unforgeable, the person's "valid from" ends every older session of theirs, and the id is
// what a logout refuses (ended_sessions.hpp).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::services {

using TokenSecret = std::array<unsigned char, 32>;

struct Session {
  std::string name;           // the person; empty for a session of the shared access key
  std::int64_t issuedMs = 0;  // milliseconds since the epoch
  std::int64_t expiry = 0;    // seconds since the epoch
  std::string id;             // 32 hex digits, random
};

// "NAME.ISSUED.EXPIRY.ID.SIGNATURE", the name in base64url (empty for the shared key), the
// signature in hex over everything before it.
std::string issueSessionToken(const Session& session, const TokenSecret& secret);

// The session of a token that `secretFor` signed, asked with the token's name (empty for the
// shared key) and null when no secret signs such sessions; nullopt for anything else. Time is
// left to the caller.
template <typename SecretFor>
std::optional<Session> readSessionToken(std::string_view token, SecretFor&& secretFor);

// 16 random bytes in hex.
std::string newSessionId();

// HMAC-SHA256 of `data` under `key`.
TokenSecret hmacSha256(std::string_view key, std::string_view data);

// The 32-byte secret kept in `path` as 64 hex digits, made (mode 0600) when the file is missing,
// so that sessions outlive a restart.
base::Result<TokenSecret> loadOrMakeSecret(const std::filesystem::path& path);

namespace detail {
std::optional<Session> parseSessionToken(std::string_view token, std::string_view& signedPart,
                                         std::string_view& signature);
bool signatureMatches(std::string_view signedPart, std::string_view signature, const TokenSecret& secret);
}  // namespace detail

template <typename SecretFor>
std::optional<Session> readSessionToken(std::string_view token, SecretFor&& secretFor) {
  std::string_view signedPart, signature;
  auto session = detail::parseSessionToken(token, signedPart, signature);
  if (!session) return std::nullopt;
  const TokenSecret* secret = secretFor(std::string_view(session->name));
  if (!secret || !detail::signatureMatches(signedPart, signature, *secret)) return std::nullopt;
  return session;
}

}  // namespace palaverly::services
