/*
 * Turns a profile name into a TLS client whose hello follows that profile. GetFingerprint maps the
 * name to an id; UClient expands the id into a HelloSpec through helloSpecFor and passes it on
 * with a reduced Config. Ids are matched by value, so a new profile needs both an entry in the
 * name table and a branch in helloSpecFor, or UClient fails for it. The profile rolled for
 * "random" is shared by the whole process under a mutex, while the random generators are per
 * thread and need no lock.
 */
#include "core/component/tls/fingerprint.hpp"

#include <map>
#include <mutex>
#include <random>

#include "core/component/tls/hello.hpp"
#include "core/component/tls/session.hpp"
#include "core/log/log.hpp"

namespace core::component::tls {

namespace {

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string first.
const std::map<std::string, UClientHelloID, std::less<>>& fingerprints() {
  static const std::map<std::string, UClientHelloID, std::less<>> table{
      {"chrome", HelloChrome_106}, {"firefox", HelloFirefox_105},   {"safari", HelloSafari_16_0},
      {"ios", HelloIOS_14},        {"randomized", HelloRandomized},
  };
  return table;
}

std::mutex rolledMu;
std::optional<UClientHelloID> rolled;  // guarded by rolledMu; set once per process

// Browsers offer SHA-1 signatures and 3DES suites too; OpenSSL leaves out those below its
// security level, and refuses Safari's repeated rsa_pss_rsae_sha384.
constexpr const char* kTls13Aes128First = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

HelloSpec chrome106() {
  HelloSpec s;
  s.Ciphers13 = kTls13Aes128First;
  s.Ciphers12 =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
  s.Groups = "X25519:P-256:P-384";
  s.SigAlgs =
      "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:"
      "rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
  s.Alpn = {"h2", "http/1.1"};
  // Flags not named here keep their default of false, so this profile sends no record_size_limit.
  s.Grease = s.Padding = s.SessionTicket = s.StatusRequest = s.SignedCertTimestamps = true;
  return s;
}

HelloSpec firefox105() {
  HelloSpec s;
  // ChaCha20 comes before AES-256 here, the reverse of kTls13Aes128First, so the shared constant
  // does not fit.
  s.Ciphers13 = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
  s.Ciphers12 =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
      "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
  s.Groups = "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072";
  s.SigAlgs =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
      "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ECDSA+SHA1:"
      "rsa_pkcs1_sha1";
  s.Alpn = {"h2", "http/1.1"};
  // The only profile that turns on RecordSizeLimit; Grease and SignedCertTimestamps stay off.
  s.Padding = s.SessionTicket = s.StatusRequest = s.RecordSizeLimit = true;
  return s;
}

// Safari and iOS share everything but their TLS 1.2 suites and ALPN lists.
HelloSpec apple(const char* ciphers12, std::vector<std::string> alpn) {
  HelloSpec s;
  s.Ciphers13 = kTls13Aes128First;
  s.Ciphers12 = ciphers12;
  s.Groups = "X25519:P-256:P-384:P-521";
  s.SigAlgs =
      "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:ECDSA+SHA1:"
      "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";
  s.Alpn = std::move(alpn);
  // SessionTicket stays false, which makes applyHelloSpec switch OpenSSL's ticket extension off
  // for both Apple profiles.
  s.Grease = s.Padding = s.StatusRequest = s.SignedCertTimestamps = true;
  return s;
}

HelloSpec safari16() {
  return apple(
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
      "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:"
      "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA",
      {"h2", "http/1.1"});
}

// Compared with safari16, the suite list adds the CBC suites with SHA-256 and SHA-384, and the
// ALPN list adds the older h2 drafts and SPDY names.
HelloSpec ios14() {
  return apple(
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:"
      "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
      "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:"
      "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA",
      {"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"});
}

// A fresh draw for every connection: a shuffled subset of the usual suites, groups and
// signature algorithms, and a coin for each optional extension.
HelloSpec randomized() {
  // One generator per thread, seeded once, so concurrent connections can draw without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  auto coin = [](double p) { return std::bernoulli_distribution(p)(rng); };
  auto pickSome = [&](std::vector<std::string> all, size_t keepAtLeast) {
    std::shuffle(all.begin(), all.end(), rng);
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
      // The list is already shuffled, so the first keepAtLeast entries are a random choice and
      // always stay; each later one stays with probability 0.6. For the 14 TLS 1.2 suites with a
      // minimum of 4, that gives 4 + 10 * 0.6 = 10 on average. The minimum also keeps the result
      // from being empty, which applyHelloSpec would take as "leave OpenSSL's default".
      if (i >= keepAtLeast && !coin(0.6)) continue;
      if (!out.empty()) out += ':';
      out += all[i];
    }
    return out;
  };
  HelloSpec s;
  s.Ciphers13 = pickSome({"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}, 1);
  s.Ciphers12 =
      pickSome({"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
                "ECDHE-ECDSA-AES128-SHA", "ECDHE-RSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-RSA-AES256-SHA",
                "AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA", "AES256-SHA"},
               4);
  s.Groups = pickSome({"X25519", "P-256", "P-384", "P-521"}, 2);
  // The minimum equals the list's length of 8, so no algorithm is dropped and only the order
  // varies.
  s.SigAlgs = pickSome({"ecdsa_secp256r1_sha256", "rsa_pss_rsae_sha256", "rsa_pkcs1_sha256", "ecdsa_secp384r1_sha384",
                        "rsa_pss_rsae_sha384", "rsa_pkcs1_sha384", "rsa_pss_rsae_sha512", "rsa_pkcs1_sha512"},
                       8);
  // Half of the draws offer both protocols, a quarter offer only http/1.1, and the last quarter
  // leave the list empty.
  if (coin(0.5))
    s.Alpn = {"h2", "http/1.1"};
  else if (coin(0.5))
    s.Alpn = {"http/1.1"};
  s.Grease = coin(0.5);
  s.Padding = coin(0.5);
  s.SessionTicket = coin(0.5);
  s.StatusRequest = coin(0.5);
  s.SignedCertTimestamps = coin(0.5);
  return s;
}

}  // namespace

// The randomized profile is drawn anew on each call, so two calls with the same id can give
// different specs; the other profiles are fixed.
std::optional<HelloSpec> helloSpecFor(const UClientHelloID& id) {
  if (id == HelloChrome_106) return chrome106();
  if (id == HelloFirefox_105) return firefox105();
  if (id == HelloSafari_16_0) return safari16();
  if (id == HelloIOS_14) return ios14();
  if (id == HelloRandomized) return randomized();
  return std::nullopt;
}

UClientHelloID RollFingerprint() {
  static constexpr std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  thread_local std::minstd_rand rng{std::random_device{}()};
  int total = 0;
  for (const auto& [name, w] : kWeights) total += w;
  // The weights add up to 12, so draw is 0 to 11: 0 to 5 gives chrome, 6 to 8 safari, 9 and 10
  // ios, and 11 firefox. With 7, chrome is passed over (7 is not below 6), draw becomes 1, and 1 <
  // 3 picks safari.
  int draw = std::uniform_int_distribution<int>(0, total - 1)(rng);
  // Only a starting value: draw is below the total, so the loop always finds an entry.
  const char* chosen = kWeights[0].first;
  for (const auto& [name, w] : kWeights) {
    if (draw < w) {
      chosen = name;
      break;
    }
    draw -= w;
  }
  log::Debugln("initial random HelloID:%s", chosen);
  // The result of find is used unchecked, so each name in kWeights must also be a key of
  // fingerprints().
  return fingerprints().find(chosen)->second;
}

std::optional<UClientHelloID> GetFingerprint(std::string_view name) {
  if (name == "none") return std::nullopt;
  UClientHelloID roll;
  {
    // The roll happens for any name except "none", even when a fixed profile is asked for, and the
    // first such call settles it for the process. The copy lets the logging and the return below
    // run outside the lock.
    std::lock_guard l(rolledMu);
    if (!rolled) rolled = RollFingerprint();
    roll = *rolled;
  }
  if (name == "random") {
    log::Debugln("use initial random HelloID:%s", roll.Client);
    return roll;
  }
  auto it = fingerprints().find(name);
  // An unknown name gives the same empty result as "none" and logs nothing, so the caller cannot
  // tell the two apart.
  if (it == fingerprints().end()) return std::nullopt;
  log::Debugln("use specified fingerprint:%s", it->second.Client);
  return it->second;
}

namespace detail {
void ResetRolledFingerprint() {
  // The next GetFingerprint call with a name other than "none" then rolls again.
  std::lock_guard l(rolledMu);
  rolled.reset();
}
}  // namespace detail

Task<Status> UConn::WebsocketHandshake() {
  // The ALPN list travels in the ClientHello, so it has to be replaced before Handshake; if that
  // fails, no handshake is started.
  if (auto st = setAlpn({"http/1.1"}); !st) co_return st;
  co_return co_await Handshake(Context::Background());
}

Result<UConnPtr> UClient(net::ConnPtr conn, const Config& cfg, const UClientHelloID& id) {
  auto spec = helloSpecFor(id);
  if (!spec) return Fail(Sprintf("tls: unknown client hello profile %s", id.Str()));
  // Starts from a default Config and copies just the fields a profile leaves to the caller.
  // Anything else set in cfg, such as NextProtos, is dropped here, so a new Config field has no
  // effect on profile clients until it is copied too.
  Config only;
  only.RootCAs = cfg.RootCAs;
  only.ServerName = cfg.ServerName;
  only.InsecureSkipVerify = cfg.InsecureSkipVerify;
  only.VerifyPeerCertificate = cfg.VerifyPeerCertificate;
  only.MaxVersion = cfg.MaxVersion;
  return UConn::make(std::move(conn), only, *spec, id);
}

}  // namespace core::component::tls
