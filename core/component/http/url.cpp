#include "core/component/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/utils/strings.hpp"

namespace core::component::http {

namespace urls = boost::urls;

const Error ErrMalformedURL = Error::Sentinel("malformed url");

namespace {

Error malformed(std::string_view url, const boost::system::error_code& ec) {
  return common::errors::WrapAs(Error(Sprintf("parse %q: %s", RedactURL(url), ec.message())), ErrMalformedURL);
}

Result<RequestURL> fromParsed(const urls::url_view& u) {
  RequestURL r;
  r.Scheme = common::utils::ToLowerASCII(u.scheme());
  if (r.Scheme != "http" && r.Scheme != "https") {
    return Fail(Sprintf("unsupported protocol scheme %q", std::string(u.scheme())));
  }
  r.Host = u.host_address();
  if (r.Host.empty()) return Fail("http: no Host in request URL");
  r.Port = r.TLS() ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    // Port 0 and numbers past 65535 cannot be dialed.
    std::string_view text = u.port();
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return Fail(Sprintf("invalid port %q after host", ":" + std::string(text)));
    r.Port = static_cast<uint16_t>(value);
  }
  r.HostHeader = u.encoded_host_and_port();
  if (!r.HostHeader.empty() && r.HostHeader.back() == ':') r.HostHeader.pop_back();
  r.Target = u.encoded_path();
  if (r.Target.empty()) r.Target = "/";
  if (u.has_query()) r.Target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    r.User = u.user();
    r.Password = u.password();
  }
  r.Text = std::string(u.buffer());
  return r;
}

}  // namespace

std::string RequestURL::DialAddress() const { return common::net::JoinHostPort(Host, std::to_string(Port)); }

Result<RequestURL> ParseRequestURL(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Fail(malformed(url, parsed.error()));
  return fromParsed(*parsed);
}

Result<RequestURL> ResolveRedirect(const RequestURL& base, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) {
    return Fail(Sprintf("failed to parse Location header %q: %s", RedactURL(location), ref.error().message()));
  }
  auto b = urls::parse_uri(base.Text);
  if (!b) return Fail(malformed(base.Text, b.error()));
  urls::url dest;
  if (auto rv = urls::resolve(*b, *ref, dest); !rv) {
    return Fail(Sprintf("failed to parse Location header %q: %s", RedactURL(location), rv.error().message()));
  }
  // A relative reference keeps nothing of the base's user information.
  if (!ref->has_authority()) dest.remove_userinfo();
  return ParseRequestURL(dest.buffer());
}

std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find('/', authority);
  std::string_view auth =
      url.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace core::component::http
