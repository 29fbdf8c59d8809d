/*
 * Turns a subscription body into proxy mappings. ConvertsV2Ray undoes an outer base64 layer when
 * the body has one, walks the text line by line and hands each link to the reader for its scheme.
 * A reader returns a filled mapping, or nothing, in which case the line is skipped. One
 * NameRegister serves the whole conversion, so a name depends on the lines before it, including
 * some that were rejected. The caller's warning function travels in a thread-local pointer, which
 * the path shared by vless and URL-form vmess links uses to tell of a refused link.
 */
#include "core/common/convert/convert.hpp"

#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/common/base64/base64.hpp"
#include "core/common/convert/ss_methods.hpp"
#include "core/common/convert/url.hpp"
#include "core/common/format/format.hpp"
#include "core/common/value/number.hpp"
#include "core/common/value/hash.hpp"

namespace core::common::convert {
namespace {

using value::Mapping;
using value::Sequence;
using value::Value;
namespace json = boost::json;

// Hands out names unique within one conversion: a repeated name gets "-01", "-02", ...,
// skipping any that is already taken (also by a link that carries such a name itself).
class NameRegister {
 public:
  // A first use returns the name unchanged. The counter is kept per requested name, so a long run
  // of repeats goes on from the last suffix instead of searching from "-01" again. The names A, A,
  // A-01 come out as A, A-01, A-01-01, since the second link already took "A-01".
  std::string Unique(const std::string& name) {
    if (used_.insert(name).second) return name;
    int& n = repeats_[name];
    std::string candidate;
    do {
      // The width is a minimum: after "-99" comes "-100". The insert in the loop condition both
      // tests the candidate and reserves it.
      candidate = Sprintf("%s-%02d", name, ++n);
    } while (!used_.insert(candidate).second);
    return candidate;
  }

 private:
  std::unordered_set<std::string, value::KeyedStringHash, std::equal_to<>> used_;
  std::unordered_map<std::string, int, value::KeyedStringHash, std::equal_to<>> repeats_;
};

// Tries the unpadded form first and the padded one second. Text whose length needs no padding is
// the same in both, so the order does not matter for it.
Result<std::string> tryDecodeBase64(std::string_view s) {
  if (auto d = base64::Decode(s, base64::RawStdEncoding)) return d;
  return base64::Decode(s, base64::StdEncoding);
}

// Maps the standard base64 alphabet to the URL one, so that a single URL-alphabet decoder reads
// links written in either.
std::string urlSafe(std::string s) {
  for (auto& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes of UTF-8 text can
  // be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The caller cannot tell a failed decode from an encoded empty text; use it where both mean "not
// given".
std::string decodedOrEmpty(std::string_view s, base64::Encoding enc) {
  auto d = base64::Decode(s, enc);
  return d ? *d : std::string();
}

// Splits at the first `sep`: (before, after), or nullopt without one.
std::optional<std::pair<std::string, std::string>> cut(std::string_view s, std::string_view sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(s.substr(0, at)), std::string(s.substr(at + sep.size()))};
}

Query queryOf(const URL& u) { return ParseQuery(u.rawQuery).query; }

// ---- vless and URL-form vmess ----

Status wsOptsFromQuery(const Query& q, Mapping& m) {
  // Host and path are set even when the query lacks them, and are then empty texts.
  Mapping ws{{"headers", Mapping{{"User-Agent", RandomBrowserAgent()}, {"Host", q.Get("host")}}},
             {"path", q.Get("path")}};
  if (const std::string ed = q.Get("ed"); !ed.empty()) {
    std::string_view digits = ed;
    // from_chars reads a minus sign but not a plus sign, so "+10" has to lose its sign first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end check refuses trailing text: for "10k" from_chars reads 10 and stops at the "k".
    // Digits too large for 64 bits are told as a range error, anything else as a syntax error.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      const Error why = ec == std::errc::result_out_of_range ? value::ErrRange(ed) : value::ErrSyntax(ed);
      return Fail(Errorf("bad WebSocket max early data size: %v", why));
    }
    ws.Set("max-early-data", n);
  }
  if (const std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
  m.Set("ws-opts", std::move(ws));
  return {};
}

Status handleVShareLink(NameRegister& names, const URL& u, const std::string& scheme, Mapping& m) {
  // Taken before the checks, so a link refused below still uses up its name: after a refused "B"
  // the next "B" becomes "B-01".
  m.Set("name", names.Unique(u.fragment));
  if (u.host.empty()) return Fail(Error("url.Hostname() is empty"));
  if (u.port.empty()) return Fail(Error("url.Port() is empty"));
  const Query q = queryOf(u);
  m.Set("type", scheme);
  m.Set("server", u.host);
  m.Set("port", u.port);
  m.Set("uuid", u.user);
  m.Set("udp", true);
  m.Set("skip-cert-verify", false);
  m.Set("tls", false);
  // Matches "tls" and "xtls" in any letter case. A missing value leaves tls false and sets no
  // fingerprint.
  if (lower(q.Get("security")).ends_with("tls")) {
    m.Set("tls", true);
    const std::string fp = q.Get("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  }
  if (const std::string sni = q.Get("sni"); !sni.empty()) m.Set("servername", sni);
  const std::string encoding = q.Get("packetEncoding");
  if (encoding == "packet") {
    m.Set("packet-addr", true);
  } else if (encoding != "none") {
    // Reached for a missing packetEncoding as well, so xudp is the default and "none" is the way
    // to switch both encodings off.
    m.Set("xudp", true);
  }

  std::string network = lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string headerType = lower(q.Get("headerType"));
  // A header type of "http" wins over the transport type. Without it, type=http stands for HTTP/2
  // and is renamed "h2".
  if (headerType == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);

  const std::string host = q.Get("host"), path = q.Get("path");
  // A malformed "ed" value refuses the whole link, so the status is handed on.
  if (network == "ws") return wsOptsFromQuery(q, m);
  // A missing header type counts here too: a bare tcp link gets http-opts with the path "/". An
  // explicit "none" leaves them out.
  if (network == "tcp" && headerType != "none") {
    Mapping http{{"path", Sequence{path.empty() ? "/" : path}}};
    if (const std::string method = q.Get("method"); !method.empty()) http.Set("method", method);
    if (!host.empty()) http.Set("headers", Mapping{{"Host", Sequence{host}}});
    m.Set("http-opts", std::move(http));
  } else if (network == "grpc") {
    m.Set("grpc-opts", Mapping{{"grpc-service-name", q.Get("serviceName")}});
  } else if (network == "http") {
    // The option records read "h2-opts" "path" as a text.
    Mapping h2{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) h2.Set("host", Sequence{host});
    h2.Set("headers", Mapping{});
    m.Set("h2-opts", std::move(h2));
  }
  return {};
}

// The caller's warning sink for the conversion running on this thread (set by ConvertsV2Ray
// for its duration, so the line helpers need not carry it).
thread_local const WarnFunc* tWarn = nullptr;

// A rejected link is told without its user info and query.
void warnRejected(const Error& err, std::string_view line) {
  // tWarn is null outside a conversion. The second test skips an empty std::function, which would
  // throw when called.
  if (tWarn && *tWarn) (*tWarn)(Sprintf("error:%s line:%s", err, RedactShareLink(line)));
}

// A vless or URL-form vmess line: the URL and its filled mapping, or nothing.
struct VLink {
  URL url;
  Mapping m;
};
// A line that is no URL is dropped silently, while a URL that handleVShareLink refuses is
// reported, and its half-filled mapping is discarded. The URL is returned with the mapping so that
// the callers can read the query items particular to their scheme.
std::optional<VLink> vShareLink(NameRegister& names, std::string_view line, const std::string& scheme) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  VLink link{std::move(*u), {}};
  if (auto st = handleVShareLink(names, link.url, scheme, link.m); !st) {
    warnRejected(st.error(), line);
    return std::nullopt;
  }
  return link;
}

std::optional<Mapping> fromVless(NameRegister& names, std::string_view line) {
  auto link = vShareLink(names, line, "vless");
  if (!link) return std::nullopt;
  if (const std::string flow = lower(queryOf(link->url).Get("flow")); !flow.empty()) link->m.Set("flow", flow);
  // A member of a local object is not moved implicitly on return; without std::move the mapping
  // would be copied.
  return std::move(link->m);
}

// ---- vmess as base64 JSON ----

// JSON numbers become floating-point values, as a generic JSON reader gives them.
Value fromJson(const json::value& j) {
  // Arrays and objects recurse. The depth is bounded by json::parse, which by default refuses
  // nesting deeper than 32 levels.
  switch (j.kind()) {
    case json::kind::null:
      return Value();
    case json::kind::bool_:
      return Value(j.get_bool());
    case json::kind::int64:
      // Whole numbers beyond 2^53 may be rounded by this conversion.
      return Value(static_cast<double>(j.get_int64()));
    case json::kind::uint64:
      return Value(static_cast<double>(j.get_uint64()));
    case json::kind::double_:
      return Value(j.get_double());
    case json::kind::string:
      return Value(std::string_view(j.get_string()));
    case json::kind::array: {
      Sequence s;
      for (const auto& e : j.get_array()) s.push_back(fromJson(e));
      return Value(std::move(s));
    }
    case json::kind::object: {
      Mapping m;
      for (const auto& [k, e] : j.get_object()) m.Set(std::string_view(k), fromJson(e));
      return Value(std::move(m));
    }
  }
  return Value();
}

// A member read as a text; absent members and other kinds read as the empty text.
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Present and not the empty text (members of other kinds count as present).
bool presentNotEmpty(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && !(v->is_string() && v->get_string().empty());
}

// Keeps the member's kind: a port written as "443" stays a text, and one written as 443 becomes
// the number 443.0.
Value memberOrNull(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? fromJson(*v) : Value();
}

std::optional<Mapping> fromVmessJson(NameRegister& names, std::string_view text) {
  boost::system::error_code ec;
  // With an error code argument a syntax error is reported through ec instead of being thrown.
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::object& o = doc.get_object();
  const json::value* ps = o.if_contains("ps");
  // A link without a textual "ps" is dropped here, before it can take a name from the register.
  if (!ps || !ps->is_string()) return std::nullopt;

  Mapping m;
  m.Set("name", names.Unique(std::string(ps->get_string())));
  m.Set("type", "vmess");
  m.Set("server", memberOrNull(o, "add"));
  m.Set("port", memberOrNull(o, "port"));
  m.Set("uuid", memberOrNull(o, "id"));
  // The default of 0 is for an absent "aid"; one that is present but null stays null.
  m.Set("alterId", o.contains("aid") ? memberOrNull(o, "aid") : Value(0));
  m.Set("udp", true);
  m.Set("xudp", true);
  m.Set("tls", lower(textOf(o, "tls")).ends_with("tls"));
  m.Set("skip-cert-verify", false);
  m.Set("cipher", presentNotEmpty(o, "scy") ? memberOrNull(o, "scy") : Value("auto"));
  if (presentNotEmpty(o, "sni")) m.Set("servername", memberOrNull(o, "sni"));

  std::string network = lower(textOf(o, "net"));
  // The "type" member wins: net=ws with type=http gives "http". Without it, net=http means HTTP/2
  // and becomes "h2".
  if (textOf(o, "type") == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);

  const std::string host = textOf(o, "host"), path = textOf(o, "path");
  // http and h2 take the Host header as a list; ws takes a plain text and so builds its own
  // mapping below.
  const Mapping hostHeaders = host.empty() ? Mapping{} : Mapping{{"Host", Sequence{host}}};
  if (network == "http") {
    m.Set("http-opts", Mapping{{"path", Sequence{path.empty() ? "/" : path}}, {"headers", hostHeaders}});
  } else if (network == "h2") {
    m.Set("h2-opts", Mapping{{"path", memberOrNull(o, "path")}, {"headers", hostHeaders}});
  } else if (network == "ws") {
    m.Set("ws-opts", Mapping{{"path", path.empty() ? "/" : path},
                             {"headers", host.empty() ? Mapping{} : Mapping{{"Host", host}}}});
  } else if (network == "grpc") {
    m.Set("grpc-opts", Mapping{{"grpc-service-name", memberOrNull(o, "path")}});
  }
  return m;
}

std::optional<Mapping> fromVmess(NameRegister& names, std::string_view line, std::string_view body) {
  if (auto decoded = tryDecodeBase64(body)) return fromVmessJson(names, *decoded);
  auto link = vShareLink(names, line, "vmess");
  if (!link) return std::nullopt;
  link->m.Set("alterId", 0);
  const std::string encryption = queryOf(link->url).Get("encryption");
  link->m.Set("cipher", encryption.empty() ? "auto" : encryption);
  return std::move(link->m);
}

// ---- ss ----

// The plugin of an ss link: "name;key=value;..." with simple-obfs as "obfs" and "obfs-host".
void ssPlugin(const std::string& plugin, Mapping& m) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = plugin;;) {
    const auto semi = rest.find(';');
    // When no ";" is left, semi is npos and substr takes all of the rest, so the last part needs
    // no case of its own.
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Looks at the plugin's name alone: "v2ray-plugin;host=obfs.example" does not match, though one
  // of its values contains "obfs".
  if (parts.front().find("obfs") == std::string_view::npos) return;  // other plugins are not carried over
  std::string mode, host;
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    const std::string_view key = parts[i].substr(0, eq);
    // The test for npos is needed because npos + 1 wraps to 0, which would make a part without "="
    // its own value.
    const std::string_view val = eq == std::string_view::npos ? std::string_view() : parts[i].substr(eq + 1);
    if (key == "obfs") mode = val;
    if (key == "obfs-host") host = val;
  }
  Mapping opts;
  if (!host.empty()) opts.Set("host", host);
  if (!mode.empty()) opts.Set("mode", mode);
  // "obfs-local" and "simple-obfs" both end up under this one name. The options are set even when
  // they are empty.
  m.Set("plugin", "obfs");
  m.Set("plugin-opts", std::move(opts));
}

std::optional<Mapping> fromSS(NameRegister& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  // Must come first: the legacy form below replaces u with the URL inside the base64, and the
  // link's name is not in there.
  const std::string name = names.Unique(u->fragment);
  if (u->port.empty()) {
    // The legacy form: the whole "method:password@host:port" in base64 where the host is.
    auto decoded = base64::Decode(u->host, base64::RawStdEncoding);
    if (!decoded) return std::nullopt;
    u = ParseURL("ss://" + *decoded);
    if (!u) return std::nullopt;
  }
  std::string cipher = u->user, password = u->password.value_or("");
  // A user info with a plain password skips this block: its method and password are taken as the
  // URL gives them.
  if (!u->password) {
    // "method:password" in base64 of any form, decoded whole: a partly decoded text would
    // pass a truncated password off as the real one.
    std::optional<std::string> plain;
    // The first decoder that accepts the whole text wins, and the later ones are not tried.
    for (auto enc : {base64::RawURLEncoding, base64::StdEncoding, base64::RawStdEncoding, base64::URLEncoding}) {
      if (auto d = base64::Decode(u->user, enc)) {
        plain = std::move(*d);
        break;
      }
    }
    auto parts = plain ? cut(*plain, ":") : std::nullopt;
    if (!parts) return std::nullopt;
    std::tie(cipher, password) = *parts;
    // A pair that does not fit is read once more as unpadded standard base64 and then used as it
    // comes. Without a colon the whole text becomes the cipher and the password is empty. The link
    // is kept in either case; an unknown method does not reject it here.
    if (!ShadowsocksMethodAccepts(cipher, password)) {
      const std::string stdText = decodedOrEmpty(u->user, base64::RawStdEncoding);
      auto again = cut(stdText, ":");
      std::tie(cipher, password) = again ? *again : std::pair{stdText, std::string()};
    }
  }
  const Query q = queryOf(*u);
  Mapping m{{"name", name},     {"type", "ss"},         {"server", u->host}, {"port", u->port},
            {"cipher", cipher}, {"password", password}, {"udp", true}};
  // The two spellings have one accepted value each: "true" for udp-over-tcp and "1" for uot.
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Set("udp-over-tcp", true);
  if (const std::string plugin = q.Get("plugin"); !plugin.empty()) ssPlugin(plugin, m);
  return m;
}

// ---- ssr ----

std::optional<Mapping> fromSSR(NameRegister& names, std::string_view body) {
  // The decoded text is host:port:protocol:cipher:obfs:password/?params, in which the password is
  // base64 again.
  auto decoded = base64::Decode(body, base64::RawStdEncoding);
  if (!decoded) return std::nullopt;
  auto halves = cut(*decoded, "/?");
  if (!halves) return std::nullopt;
  std::vector<std::string> f;
  for (std::string_view rest = halves->first;;) {
    const auto colon = rest.find(':');
    f.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Exactly six fields are taken, so a host that itself contains colons makes the link unreadable.
  if (f.size() != 6) return std::nullopt;
  const std::string password = decodedOrEmpty(urlSafe(f[5]), base64::RawURLEncoding);
  // urlSafe has to run before ParseQuery, which turns a raw "+" into a space and would damage the
  // base64 values.
  auto params = ParseQuery(urlSafe(halves->second));
  // Stricter than queryOf, which drops the error and keeps the pairs that could be read.
  if (params.err) return std::nullopt;
  const Query& q = params.query;
  // All the checks are behind us here, so a rejected ssr link does not use up a name.
  const std::string name = names.Unique(decodedOrEmpty(q.Get("remarks"), base64::RawURLEncoding));
  const std::string obfsParam = decodedOrEmpty(q.Get("obfsparam"), base64::RawURLEncoding);
  const std::string protocolParam = q.Get("protoparam");
  Mapping m{{"name", name},         {"type", "ssr"}, {"server", f[0]},   {"port", f[1]}, {"cipher", f[3]},
            {"password", password}, {"obfs", f[4]},  {"protocol", f[2]}, {"udp", true}};
  if (!obfsParam.empty()) m.Set("obfs-param", obfsParam);
  if (!protocolParam.empty()) m.Set("protocol-param", protocolParam);
  return m;
}

// ---- trojan and hysteria ----

std::optional<Mapping> fromTrojan(NameRegister& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  const Query q = queryOf(*u);
  Mapping m{{"name", names.Unique(u->fragment)},
            {"type", "trojan"},
            {"server", u->host},
            {"port", u->port},
            {"password", u->user},
            {"udp", true},
            {"skip-cert-verify", false}};
  if (const std::string sni = q.Get("sni"); !sni.empty()) m.Set("sni", sni);
  // Without a type neither a network nor transport options are set, unlike the vless reader, which
  // fills in "tcp".
  if (const std::string network = lower(q.Get("type")); !network.empty()) {
    m.Set("network", network);
    if (network == "ws") {
      m.Set("ws-opts", Mapping{{"headers", Mapping{{"User-Agent", RandomBrowserAgent()}}}, {"path", q.Get("path")}});
    } else if (network == "grpc") {
      m.Set("grpc-opts", Mapping{{"grpc-service-name", q.Get("serviceName")}});
    }
  }
  const std::string fp = q.Get("fp");
  m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  return m;
}

std::optional<Mapping> fromHysteria(NameRegister& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  const Query q = queryOf(*u);
  const std::string up = q.Get("up"), down = q.Get("down"), insecure = q.Get("insecure");
  // These six spellings switch certificate checks off; any other text, such as "yes" or an empty
  // one, leaves them on.
  const bool skip = insecure == "1" || insecure == "t" || insecure == "T" || insecure == "true" || insecure == "True" ||
                    insecure == "TRUE";
  // Missing query items are stored as empty texts, and alpn as a list of one empty text. An empty
  // speed falls back to its other spelling: up=&upmbps=10 gives "10".
  return Mapping{{"name", names.Unique(u->fragment)},
                 {"type", "hysteria"},
                 {"server", u->host},
                 {"port", u->port},
                 {"sni", q.Get("peer")},
                 {"obfs", q.Get("obfs")},
                 {"alpn", Sequence{q.Get("alpn")}},
                 {"auth_str", q.Get("auth")},
                 {"protocol", q.Get("protocol")},
                 {"up", up.empty() ? q.Get("upmbps") : up},
                 {"down", down.empty() ? q.Get("downmbps") : down},
                 {"skip-cert-verify", skip}};
}

}  // namespace

Result<std::vector<Mapping>> ConvertsV2Ray(std::string_view body, WarnFunc warn) {
  // Puts the previous sink back on every way out, so tWarn does not keep pointing at warn after
  // this call ends, and a conversion started from within another leaves the outer one's sink in
  // place.
  struct scopedWarn {
    const WarnFunc* before;
    explicit scopedWarn(const WarnFunc* w) : before(std::exchange(tWarn, w)) {}
    ~scopedWarn() { tWarn = before; }
  } scope(&warn);
  // Checked before decoding, so refusing costs no copy of the body. Exactly 32 MiB is still
  // accepted.
  if (body.size() > kMaxSubscriptionBytes) {
    return Fail(
        Errorf("convert v2ray subscribe error: body of %d bytes is larger than the %d MiB a subscription may be",
               body.size(), kMaxSubscriptionBytes >> 20));
  }
  // A plain list of links contains ":", which is not a base64 symbol, so decoding fails and the
  // body is used as it is.
  auto decoded = tryDecodeBase64(body);
  const std::string text = decoded ? std::move(*decoded) : std::string(body);

  NameRegister names;
  std::vector<Mapping> proxies;
  // rest, and the line views cut from it, point into text, which must stay unchanged until the
  // loop ends.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Trimming was done at the end of the line only, so a leading space becomes part of the scheme
    // and matches none below.
    const auto sep = line.find("://");
    if (line.empty() || sep == std::string_view::npos) continue;
    const std::string scheme = lower(line.substr(0, sep));
    const std::string_view linkBody = line.substr(sep + 3);

    std::optional<Mapping> m;
    if (scheme == "ss")
      m = fromSS(names, line);
    else if (scheme == "ssr")
      m = fromSSR(names, linkBody);
    else if (scheme == "vmess")
      m = fromVmess(names, line, linkBody);
    else if (scheme == "vless")
      m = fromVless(names, line);
    else if (scheme == "trojan")
      m = fromTrojan(names, line);
    else if (scheme == "hysteria")
      m = fromHysteria(names, line);
    // m is still empty for an unknown scheme, which is therefore skipped like a link that could
    // not be read.
    if (m) proxies.push_back(std::move(*m));
  }
  // One good line is enough for success; the refused ones then show up only as warnings, if at
  // all.
  if (proxies.empty()) return Fail(Error("convert v2ray subscribe error: format invalid"));
  return proxies;
}

}  // namespace core::common::convert
