/*
 * Turns an install link into a URL and a name that can serve as a subscription. checkProtocol
 * drives the steps: it matches the link, hands the text after the question mark to decodeQuery,
 * decodes the URL a second time with pathUnescape, trims it and has subscriptionScheme judge the
 * result. Failures come back as errors, and no state is kept between calls apart from the compiled
 * patterns.
 */
#include "util/uac/link.hpp"

#include <re2/re2.h>

#include <boost/url/pct_string_view.hpp>

#include "core/common/convert/url.hpp"
#include "core/common/format/format.hpp"
#include "log/log.hpp"
#include "util/http/redact.hpp"

namespace tray::util::uac {

using core::Fail;
using core::common::format::Errorf;
using core::common::format::Sprintf;

namespace {

// Percent-decoding as a path segment ("+" stays); nothing on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// An all-blank text has to return early, since substr would throw on a start of npos. The result
// points into s, so the caller must copy it while s is alive.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string VorlaProtocol::String() const { return Sprintf("{%s %s}", util::http::RedactURL(Url), Name); }

core::Result<VorlaProtocol> decodeQuery(std::string_view query) {
  auto parsed = core::common::convert::ParseQuery(query);
  if (parsed.err) return Fail(*parsed.err);
  VorlaProtocol p;
  // The flags, not an empty field, mark a key as seen: "url=&url=x" leaves Url empty because the
  // first value counts.
  bool haveUrl = false, haveName = false;
  for (const auto& [key, value] : parsed.query.Pairs()) {
    std::string_view k = trimSpace(key);
    if (k == "url" && !haveUrl) {
      p.Url = value;
      haveUrl = true;
    } else if (k == "name" && !haveName) {
      p.Name = value;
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
  // Log lines and error text that quote the link use this redacted form.
  const std::string shown = util::http::RedactURL(link);
  tray::log::Infoln("%s", shown);
  static const RE2 pattern("vorla://install-config/?\\?(.*)");
  std::string query;
  bool matched = RE2::PartialMatch(link, pattern, &query);
  tray::log::Warnln("[%s] : %t", shown, matched);
  if (!matched) {
    return Fail(
        Errorf("[protocol] not found any valid info of protocol \"vorla://\", url is not supported: \n%s", shown));
  }
  out.Found = true;
  auto decoded = decodeQuery(query);
  if (!decoded) {
    tray::log::Errorln("[protocol] %v", decoded.error());
    return Fail(decoded.error());
  }
  VorlaProtocol p = std::move(*decoded);
  // The address may be escaped once more, as a path segment; a malformed escape leaves it blank.
  p.Url = std::string(trimSpace(pathUnescape(p.Url).value_or("")));
  tray::log::Infoln("[protocol] vorlaProtocol: %v", p.String());
  if (p.Url.empty()) return Fail(std::string("[protocol] url is blank"));
  std::string scheme = subscriptionScheme(p.Url);
  if (scheme.empty()) return Fail(std::string("[protocol] url is invalid"));
  // The scheme is known to be non-empty here, so a nameless https link is called "https".
  if (p.Name.empty()) p.Name = scheme;
  out.Protocol = std::move(p);
  return out;
}

}  // namespace tray::util::uac
