#pragma once
// The deployment's access key, and the session tokens its cookie carries instead of the key.
// A token is an expiry signed with a secret derived from the key: changing the key ends every
// session, a stolen cookie ends at its expiry, and nothing in it gives the key away.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace palaverly::services {

class AccessKey {
 public:
  // An empty key lets everyone in.
  explicit AccessKey(std::string_view key);

  bool required() const { return required_; }

  // Whether `candidate` is the key; its time does not depend on where a wrong candidate
  // differs, nor on its length.
  bool matches(std::string_view candidate) const;

  // "EXPIRY.SIGNATURE": valid until `expiry` (seconds since the epoch).
  std::string issueToken(std::int64_t expiry) const;
  // True for a token this key issued whose expiry is after `now`.
  bool tokenValid(std::string_view token, std::int64_t now) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest signature(std::string_view expiry) const;

  bool required_;
  Digest keyDigest_;    // what a candidate's digest is compared with
  Digest tokenSecret_;  // signs the tokens; derived from the key, never the key itself
};

// Equal contents, examined to the end whatever the first difference (sizes are not secret).
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace palaverly::services
