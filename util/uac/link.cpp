#include "util/uac/link.hpp"

#include <re2/re2.h>

#include "core/common/format/format.hpp"
#include "log/log.hpp"
#include "util/http/redact.hpp"

namespace tray::util::uac {

using core::Fail;
using core::common::format::Errorf;
using core::common::format::Sprintf;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus: "+" is a space (query form). Nothing on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string VorlaProtocol::String() const { return Sprintf("{%s %s}", util::http::RedactURL(Url), Name); }

core::Result<VorlaProtocol> decodeQuery(std::string_view query) {
  VorlaProtocol p;
  bool haveUrl = false, haveName = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = unescape(rawKey, true);
    if (!key) return Fail(Errorf("invalid URL escape in %q", rawKey));
    auto value = unescape(rawValue, true);
    if (!value) return Fail(Errorf("invalid URL escape in the value of %q", *key));
    std::string_view k = trimSpace(*key);
    if (k == "url" && !haveUrl) {
      p.Url = *value;
      haveUrl = true;
    } else if (k == "name" && !haveName) {
      p.Name = *value;
      haveName = true;
    }
  }
  return p;
}

std::string subscriptionScheme(std::string_view url) {
  static const RE2 urlRegexp("^(https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|.]");
  std::string scheme;
  if (!RE2::PartialMatch(url, urlRegexp, &scheme)) return {};
  return scheme;
}

core::Result<CheckedLink> checkProtocol(std::string_view link) {
  CheckedLink out;
  if (link.empty()) return out;
  const std::string shown = util::http::RedactURL(link);
  tray::log::Infoln("%s", shown);
  static const RE2 pattern("vorla://install-config/?\\?(.*)");
  std::string query;
  bool matched = RE2::PartialMatch(link, pattern, &query);
  tray::log::Warnln("[%s] : %t", shown, matched);
  if (!matched) {
    return Fail(Errorf("[protocol] not found any valid info of protocol \"vorla://\", url is not supported: \n%s", shown));
  }
  out.Found = true;
  auto decoded = decodeQuery(query);
  if (!decoded) {
    tray::log::Errorln("[protocol] %v", decoded.error());
    return Fail(decoded.error());
  }
  VorlaProtocol p = std::move(*decoded);
  // The address may be escaped once more, as a path segment; a malformed escape leaves it blank.
  p.Url = std::string(trimSpace(unescape(p.Url, false).value_or("")));
  tray::log::Infoln("[protocol] vorlaProtocol: %v", p.String());
  if (p.Url.empty()) return Fail(std::string("[protocol] url is blank"));
  std::string scheme = subscriptionScheme(p.Url);
  if (scheme.empty()) return Fail(std::string("[protocol] url is invalid"));
  if (p.Name.empty()) p.Name = scheme;
  out.Protocol = std::move(p);
  return out;
}

}  // namespace tray::util::uac
