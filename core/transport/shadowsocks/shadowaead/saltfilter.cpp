/*
 * Keeps recent salts in two sets behind one mutex: a lookup asks both, an insert goes into
 * current_, and a full current_ takes the place of previous_, whose salts are dropped.
 */
#include "core/transport/shadowsocks/shadowaead/saltfilter.hpp"

#include <algorithm>
#include <cstring>

namespace core::transport::shadowsocks::shadowaead {

bool SaltFilter::CheckAndAdd(std::span<const uint8_t> salt) {
  key k;
  if (salt.size() > k.bytes.size()) return true;
  std::memcpy(k.bytes.data(), salt.data(), salt.size());
  k.len = static_cast<uint8_t>(salt.size());
  std::lock_guard l(mu_);
  if (current_.contains(k) || previous_.contains(k)) return false;
  // With capacity 4, the fifth new salt moves the first four to previous_ and starts current_
  // alone.
  if (current_.size() >= capacity_) {
    previous_.swap(current_);
    current_.clear();
  }
  current_.insert(k);
  return true;
}

size_t SaltFilter::Size() const {
  std::lock_guard l(mu_);
  return current_.size() + previous_.size();
}

}  // namespace core::transport::shadowsocks::shadowaead
