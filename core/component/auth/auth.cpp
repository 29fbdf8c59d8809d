#include "core/component/auth/auth.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace core::component::auth {

namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

// Passwords are kept and compared as SHA-256 digests: the clear text is not held, and comparing
// two fixed-size digests with CRYPTO_memcmp takes the same time whatever the passwords' lengths.
Digest digest(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      auto [it, inserted] = storage_.insert_or_assign(u.User, digest(u.Pass));
      if (inserted) usernames_.push_back(u.User);
    }
  }

  const std::vector<std::string>& Users() const override { return usernames_; }

  bool Verify(std::string_view user, std::string_view pass) const override {
    const Digest given = digest(pass);
    auto it = storage_.find(user);
    if (it == storage_.end()) return false;
    return CRYPTO_memcmp(given.data(), it->second.data(), given.size()) == 0;
  }

 private:
  std::unordered_map<std::string, Digest, NameHash, std::equal_to<>> storage_;
  std::vector<std::string> usernames_;
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

}  // namespace core::component::auth
