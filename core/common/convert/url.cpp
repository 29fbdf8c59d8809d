/*
 * Splits a share link into decoded parts, reads its query into pairs, and produces a redacted form
 * for logging. ParseURL cuts the text from the outside in and checks each delimiter on the raw
 * text before unescape decodes the part, so an escaped delimiter never splits anything. The query
 * stays raw until ParseQuery splits and decodes it. Failures come back as errors, while ParseQuery
 * also keeps the pairs it could read. RedactShareLink uses plain searches of its own, so it also
 * handles links that ParseURL rejects.
 */
#include "core/common/convert/url.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/common/format/format.hpp"

namespace core::common::convert {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Percent escapes must be well formed; the decoded text may hold any bytes.
Result<std::string> unescape(std::string_view s, bool plusAsSpace) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) {
    // The message quotes at most three characters; substr stops at the end, so a cut-off "%2" is
    // quoted as it is.
    const auto at = s.find('%');
    return Fail(Errorf("invalid URL escape %q", s.substr(at == std::string_view::npos ? 0 : at, 3)));
  }
  boost::urls::encoding_opts opt;
  // Only query text turns "+" into a space. Elsewhere it stays, so a base64 credential such as
  // "a+b=" survives decoding.
  opt.space_as_plus = plusAsSpace;
  return pct->decode(opt);
}

// Runs on the text before decoding, so "%" is allowed and other bytes, non-ASCII ones included,
// must be escaped. A raw "@" passes because the caller splits at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ASCII characters a host name may hold as they stand (non-ASCII bytes are let through for
// internationalised names).
bool validHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Fills u.host and u.port from the authority without its user info. "[fe80::1%25eth0]:443" gives
// port "443" and, after decoding, host "fe80::1%eth0". An empty host is accepted.
Status splitHostPort(std::string_view hostport, URL& u) {
  std::string_view host = hostport, colonPort;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    colonPort = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!colonPort.empty() && colonPort[0] != ':') {
      return Fail(Errorf("invalid port %q after host", colonPort));
    }
    // An IPv6 literal, optionally with a zone ("%25" then the zone name).
    std::string_view addr = host.substr(0, host.find("%25"));
    if (!boost::urls::parse_ipv6_address(addr)) return Fail(Errorf("invalid IPv6 host %q", host));
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // colonPort keeps its ":" so that the error messages can quote it; substr(1) drops it below.
    colonPort = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!colonPort.empty()) {
    // Digits are the only check: the port's range, and an empty port after ":", are left to the
    // caller.
    for (char c : colonPort.substr(1)) {
      if (!isDigit(c)) return Fail(Errorf("invalid port %q after host", colonPort));
    }
    u.port = std::string(colonPort.substr(1));
  }
  for (char c : host) {
    if (!validHostChar(c)) return Fail(Errorf("invalid character %q in host name", std::string(1, c)));
  }
  auto decoded = unescape(host, false);
  if (!decoded) return Fail(decoded.error());
  u.host = std::move(*decoded);
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // The cast matters: where char is signed, non-ASCII bytes would be negative and count as
    // control characters. Escaped control characters such as "%0A" pass this check.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(Error("invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so a "?", "/" or "@" in a link's name cannot be taken for a
  // delimiter.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // scheme ":" — a letter, then letters, digits, "+", "-" or ".".
  size_t i = 0;
  while (i < rest.size() &&
         (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))))
    ++i;
  // The size test comes before rest[i], which would otherwise read past the end when the text is
  // all scheme characters.
  if (i == 0 || i == rest.size() || rest[i] != ':') return Fail(Error("missing protocol scheme"));
  u.scheme = std::string(rest.substr(0, i));
  rest.remove_prefix(i + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: host and port stay empty and the rest becomes the path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user info but the first ":" splits it: "a:b@c:d@h" gives user "a",
    // password "b@c:d" and host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (!validUserinfo(info)) return Fail(Error("invalid userinfo"));
      u.hasUser = true;
      const auto colon = info.find(':');
      auto user = unescape(info.substr(0, colon), false);
      if (!user) return Fail(user.error());
      u.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pass = unescape(info.substr(colon + 1), false);
        if (!pass) return Fail(pass.error());
        u.password = std::move(*pass);
      }
    }
    if (auto st = splitHostPort(authority, u); !st) return Fail(st.error());
  }
  auto path = unescape(rest, false);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

// Tells a missing key from one with an empty value, which Get returns alike.
bool Query::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

// "a=1&&b=x+y&c" gives a="1", b="x y" and c="": empty pairs are skipped without an error, and a
// key without "=" gets an empty value.
QueryResult ParseQuery(std::string_view raw) {
  QueryResult r;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      r.err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto val = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !val) {
      // One error is kept, the latest: a later bad pair overwrites it, and within a pair the key's
      // error comes first.
      r.err = key ? val.error() : key.error();
      continue;
    }
    r.query.Add(std::move(*key), std::move(*val));
  }
  return r;
}

std::string RedactShareLink(std::string_view line) {
  std::string out;
  const auto sep = line.find("://");
  if (sep == std::string_view::npos) return "REDACTED";
  out.append(line.substr(0, sep + 3));
  std::string_view rest = line.substr(sep + 3);
  std::string_view fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  // Needs at least one digit after the last ":" and nothing but digits, as in "a.example:443".
  // Without an "@", only such text is copied.
  const bool hostPort = colon != std::string_view::npos && colon + 1 < authority.size() &&
                        authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
  // The index is found in authority but used on rest; that works because authority is a prefix of
  // rest.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "REDACTED";
    out.append(rest.substr(at));
  } else if (hostPort) {
    out.append(rest);
  } else {
    out += "REDACTED";  // one opaque block (base64) that may be all credentials
  }
  if (!query.empty()) out += query.size() > 1 ? "?REDACTED" : "?";
  out.append(fragment);
  return out;
}

}  // namespace core::common::convert
