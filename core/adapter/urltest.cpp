// The delay test: the core's HTTP client in its delay mode, over one connection dialed through
// the adapter under test.
#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>

#include "core/adapter/adapter.hpp"
#include "core/common/format/format.hpp"
#include "core/component/http/http.hpp"
#include "core/component/http/url.hpp"

namespace core::adapter {

namespace urls = boost::urls;

namespace {

Result<urls::url_view> parseURL(std::string_view rawURL) {
  auto u = urls::parse_uri_reference(rawURL);
  if (!u) return Fail(Errorf("parse %q: %s", component::http::RedactURL(rawURL), u.error().message()));
  return *u;
}

uint16_t delayOf(common::clock::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 0 stands for a failed test, so a quick success counts as 1; the value has 16 bits.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xFFFF));
}

}  // namespace

Result<MetadataPtr> urlToMetadata(std::string_view rawURL) {
  auto u = parseURL(rawURL);
  if (!u) return Fail(u.error());
  std::string port(u->port());
  if (port.empty()) {
    switch (u->scheme_id()) {
      case urls::scheme::http:
        port = "80";
        break;
      case urls::scheme::https:
        port = "443";
        break;
      default:
        return Fail(Errorf("%s scheme not Support", component::http::RedactURL(rawURL)));
    }
  }
  auto m = std::make_shared<Metadata>();
  m->Host = u->host_address();
  m->DstPort = std::move(port);
  return m;
}

Task<Result<uint16_t>> urlTest(Context ctx, constant::ProxyAdapter& adapter, std::string rawURL, bool unified) {
  auto meta = urlToMetadata(rawURL);
  if (!meta) co_return Fail(meta.error());
  // Whatever address the client asks for, the connection is the adapter's to the URL's host.
  component::http::DialFunc dial = [&adapter, m = *meta](Context dctx, std::string,
                                                         std::string) -> Task<Result<net::ConnPtr>> {
    co_return co_await adapter.DialContext(std::move(dctx), m, {});
  };
  auto d = co_await component::http::Delay(std::move(ctx), std::move(rawURL), std::move(dial), unified);
  if (!d) co_return Fail(d.error());
  co_return delayOf(*d);
}

}  // namespace core::adapter
