#pragma once
// The deployment's access key, and the secret that signs the session tokens its cookie carries
// instead of the key (session_token.hpp). The secret is derived from the key: changing the key
// ends every session, and nothing in a token gives the key away.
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

  // Signs the sessions of this key; meaningless without a key.
  const std::array<unsigned char, 32>& tokenSecret() const { return tokenSecret_; }

 private:
  using Digest = std::array<unsigned char, 32>;

  bool required_;
  Digest keyDigest_;    // what a candidate's digest is compared with
  Digest tokenSecret_;  // signs the tokens; derived from the key, never the key itself
};

// Equal contents, examined to the end whatever the first difference (sizes are not secret).
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace palaverly::services
