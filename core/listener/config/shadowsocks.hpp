// The settings of a Shadowsocks server inbound. Its JSON text is what decides whether a
// running server can stay; that text stays inside the core (it holds the password).
#pragma once

#include <string>

namespace core::listener::config {

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // one or more "host:port", separated by commas
  std::string Password;
  std::string Cipher;

  // {"Enable":...,"Listen":...,"Password":...,"Cipher":...}
  std::string String() const;
};

}  // namespace core::listener::config
