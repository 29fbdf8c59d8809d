/*
 * Writes Shadowsocks settings as JSON, adding keys in fixed order so that equal settings give
 * equal text.
 */
#include "core/listener/config/shadowsocks.hpp"

#include <boost/json.hpp>

namespace core::listener::config {

std::string ShadowsocksServer::String() const {
  boost::json::object o;
  o["Enable"] = Enable;
  o["Listen"] = Listen;
  o["Password"] = Password;
  o["Cipher"] = Cipher;
  return boost::json::serialize(o);
}

}  // namespace core::listener::config
