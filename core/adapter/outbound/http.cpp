#include "core/adapter/outbound/http.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/version.hpp>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/common/base64/base64.hpp"
#include "core/component/http/head.hpp"
#include "core/component/http/http.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/addr.hpp"

namespace core::adapter::outbound {

namespace http = boost::beast::http;

namespace {

// A header value on one line: line breaks become blanks, so no value can start a header of its
// own or end the request head.
std::string oneLine(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

Http::Http(BaseOption base, const HttpOption& option, component::tls::ConfigPtr tlsConfig)
    : streamAdapter(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tlsConfig)),
      option_(std::make_shared<const HttpOption>(option)) {}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  component::tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    auto cfg = newTLSConfig(option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify, option.Fingerprint);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Http, false);
  return std::make_shared<Http>(std::move(base), option, std::move(tlsConfig));
}

Task<Result<net::ConnPtr>> Http::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (tlsConfig_) {
    auto t = co_await clientTLS(ctx, c, *tlsConfig_, Addr());
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  co_return co_await shakeHand(ctx, std::move(c), std::move(metadata));
}

Result<std::string> Http::connectRequest(const std::string& target) const {
  // The target goes into the request line and the Host header as it is: a CR, LF, space or
  // other control byte in it would split or extend the request.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f;
      })) {
    return Fail(Errorf("invalid CONNECT target %q", target));
  }
  // The configured headers under their canonical keys, after the fixed ones.
  std::vector<std::pair<std::string, std::string>> extra{{"Proxy-Connection", "Keep-Alive"}};
  std::string userAgent = BOOST_BEAST_VERSION_STRING;
  bool userAgentSet = false;
  for (const auto& [k, v] : option_->Headers) {
    if (!component::http::ValidHeaderName(k)) return Fail(Errorf("invalid header field name %q", k));
    std::string key = component::http::CanonicalHeaderKey(k);
    if (key == "User-Agent") {
      if (!userAgentSet) userAgent = oneLine(v);
      userAgentSet = true;
      continue;
    }
    if (key == "Host") continue;  // the request's own Host names the target
    extra.emplace_back(std::move(key), oneLine(v));
  }
  if (!user_.empty() && !pass_.empty()) {
    extra.emplace_back("Proxy-Authorization",
                       "Basic " + common::base64::Encode(user_ + ":" + pass_, common::base64::StdEncoding));
  }
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  extra.insert(extra.begin(), {{"Host", target}, {"User-Agent", userAgent}});
  return component::http::WriteHead(Sprintf("CONNECT %s HTTP/1.1", target), extra);
}

Task<Result<net::ConnPtr>> Http::shakeHand(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  auto head = connectRequest(metadata->RemoteAddress());
  if (!head) co_return Fail(head.error());

  // The exchange is bounded by the caller's context: a proxy that never answers ends it.
  auto exchange = [](net::ConnPtr c, std::string head) -> Task<Result<net::ConnPtr>> {
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) co_return Fail(w.error());

    // The response head; whatever follows it stays in the reader and is the first thing the
    // caller reads.
    auto bc = net::NewBufferedConn(c);
    auto answer = co_await component::http::ReadHead(*bc, net::BufferedReader::kSize);
    if (!answer) {
      if (answer.error() == component::http::ErrHeadTooLarge) co_return Fail("http: response header too long");
      co_return Fail(answer.error() == common::errors::ErrEOF ? common::errors::ErrUnexpectedEOF : answer.error());
    }
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the tunnel starts right after the head
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(*answer), ec);
    if (ec || !parser.is_header_done()) {
      co_return Fail(Errorf("malformed HTTP response: %s", ec ? ec.message() : std::string("incomplete head")));
    }

    auto& res = parser.get();
    unsigned code = res.result_int();
    if (code == 200) {
      if (bc->Buffered() == 0) co_return c;  // nothing held back: the plain stream will do
      co_return net::ConnPtr(bc);
    }
    if (code == 407) co_return Fail("HTTP need auth");
    if (code == 405) co_return Fail("CONNECT method not allowed by proxy");
    if (code < 500) co_return Fail(Errorf("can not connect remote err code: %d", code));
    co_return Fail(Sprintf("%d %s", code, std::string_view(res.reason().data(), res.reason().size())));
  };
  co_return co_await common::task::WithContext(ctx, exchange(std::move(c), std::move(*head)));
}

}  // namespace core::adapter::outbound
