// The HTTP adapter: TCP through an HTTP proxy's CONNECT method, optionally inside TLS and with
// Basic proxy authorization. It carries no UDP.
//
//   auto h = NewHttp(option);                                        // Result<std::shared_ptr<Http>>
//   auto c = co_await (*h)->DialContext(ctx, metadata, {});          // the tunnelled stream
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/basic_option.hpp"
#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/component/tls/config.hpp"

namespace core::adapter::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;
};
STRUCTURE_FIELDS(HttpOption, Embed(&HttpOption::Basic), Field("name", &HttpOption::Name),
                 Field("server", &HttpOption::Server), Field("port", &HttpOption::Port),
                 Field("username,omitempty", &HttpOption::UserName), Field("password,omitempty", &HttpOption::Password),
                 Field("tls,omitempty", &HttpOption::TLS), Field("sni,omitempty", &HttpOption::SNI),
                 Field("skip-cert-verify,omitempty", &HttpOption::SkipCertVerify),
                 Field("fingerprint,omitempty", &HttpOption::Fingerprint),
                 Field("headers,omitempty", &HttpOption::Headers));

class Http final : public streamAdapter {
 public:
  Http(BaseOption base, const HttpOption& option, component::tls::ConfigPtr tlsConfig);

 private:
  // TLS (when configured) and the CONNECT exchange. Bytes the proxy sent after its response
  // head are read first from the stream returned.
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  Task<Result<net::ConnPtr>> shakeHand(Context ctx, net::ConnPtr c, MetadataPtr metadata);
  // The request head for target.
  Result<std::string> connectRequest(const std::string& target) const;

  std::string user_;
  std::string pass_;
  component::tls::ConfigPtr tlsConfig_;  // only with `tls`
  std::shared_ptr<const HttpOption> option_;
};

// Builds the adapter; fails when the fingerprint does not convert.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace core::adapter::outbound
