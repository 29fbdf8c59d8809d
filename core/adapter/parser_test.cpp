/*
 * Checks the parser from two sides. Whole entries go through ParseProxy to compare the exact error
 * text or the name of the finished proxy, while the presets are tested by decoding entries over
 * them directly, without building an adapter. Most entries are YAML text put together from shared
 * base strings, to which a case adds the lines it is about.
 */
#include "core/adapter/parser.hpp"

#include <gtest/gtest.h>

#include "core/adapter/outbound/trojan.hpp"
#include "core/adapter/outbound/vless.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/adapter/outbound/yaml_testing.hpp"
#include "core/common/structure/structure.hpp"

namespace core::adapter {
namespace {

namespace structure = common::structure;

using outbound::yaml;

const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
// A WireGuard entry complete but for a local address; used alone it gives "missing local address".
// It ends in a newline so that cases can append further keys. It is built from key, which
// therefore has to be defined before it.
const std::string wg =
    "type: wireguard\nname: w\nserver: 10.9.9.9\nport: 51820\nprivate-key: " + key + "\npublic-key: " + key + "\n";
// The keys that many protocols share. Each case adds its own type line in front and the protocol's
// keys behind.
const std::string server = "name: p\nserver: a.example\nport: 443\n";

TEST(ParseProxy, EveryBadEntrySaysWhy) {
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"name: p\n", "missing type"},
      {"type: 1\nname: p\n", "missing type"},
      {"type: [ss]\n", "missing type"},
      {"Type: ss\n", "missing type"},  // "type" itself is matched exactly
      {"type: HTTP\n", "unsupport proxy type: HTTP"},
      {"type: shadowsocks\n", "unsupport proxy type: shadowsocks"},
      {"type: ' ss'\n", "unsupport proxy type:  ss"},
      {"type: direct\n", "unsupport proxy type: direct"},
      // the decoder's failures, unchanged
      {"type: vmess\n" + server + "alterId: 0\ncipher: auto\n", "key 'uuid' missing"},
      {"type: trojan\nname: p\nserver: a.example\nport: 65536\npassword: x\n",
       "cannot parse 'port' as int: parsing \"65536\": value out of range"},
      // a constructor's own refusal
      {"type: vmess\n" + server + "uuid: u\nalterId: 0\ncipher: rc4\n", "unknown security type: rc4"},
      {"type: tuic\n" + server + "token: t\nca-str: nope\n", "CA cert is not PEM"},
      // protocols whose adapters are not built yet: parsed, then refused by the constructor
      {"type: ss\n" + server + "password: x\ncipher: AES-128-GCM\n",
       "ss a.example:443 initialize error: shadowsocks: unsupported method AES-128-GCM"},
      {"type: ssr\n" + server + "password: x\ncipher: aes-128-cfb\nobfs: http-simple\nprotocol: origin\n",
       "ssr a.example:443 initialize obfs error: Obfs http-simple not supported"},
      {"type: snell\n" + server + "psk: k\nversion: 9\n", "snell version error: 9"},
      {"type: hysteria\nname: p\nserver: a.example\nup: 10\ndown: fast\n", "invaild download speed: fast"},
      // wireguard: the checks in order, then the device that cannot be made
      {"type: wireguard\nname: w\nserver: s\nport: 1\npublic-key: " + key + "\n", "key 'private-key' missing"},
      {wg + "reserved: [1, 2]\nip: 10.0.0.2\n", "invalid reserved value, required 3 bytes, got 2"},
      {wg + "reserved: [1, 2, 3, 4]\n", "invalid reserved value, required 3 bytes, got 4"},
      {wg, "missing local address"},
      {wg + "ip: 10.0.0.2/40\n", "ip address parse error: invalid CIDR address: 10.0.0.2/40"},
      {wg + "ip: 10.0.0\n", "ip address parse error: invalid CIDR address: 10.0.0/32"},
      {wg + "ipv6: 'fd00::2/129'\n", "ipv6 address parse error: invalid CIDR address: fd00::2/129"},
      {wg + "ip: 10.0.0.2\nipv6: 10.0.0.3\n", "ipv6 address parse error: invalid CIDR address: 10.0.0.3/128"},
      {"type: wireguard\nname: w\nserver: s\nport: 1\nip: 10.0.0.2\nprivate-key: 'not base64!'\npublic-key: x\n",
       "decode private key: illegal base64 data at input byte 3"},
      {"type: wireguard\nname: w\nserver: s\nport: 1\nip: 10.0.0.2\nprivate-key: " + key + "\npublic-key: abc\n",
       "decode peer public key: illegal base64 data at input byte 0"},
      {wg + "ip: 10.0.0.2\npre-shared-key: '***'\n", "decode pre shared key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(yaml(c.entry));
    // Stops the test if an entry parses, because the next line reads an error that would not be
    // there.
    ASSERT_FALSE(p) << c.entry;
    EXPECT_EQ(p.error().Message(), c.want) << c.entry;
  }
}

// One entry per protocol with little more than its required keys, to show that decoding,
// construction and wrapping all succeed.
TEST(ParseProxy, ProtocolEntriesBuildTheirAdapters) {
  for (const std::string& entry :
       {"type: vmess\n" + server + "uuid: u\nalterId: 0\ncipher: auto\n", "type: vless\n" + server + "uuid: u\n",
        "type: trojan\n" + server + "password: x\n", "type: ss\n" + server + "password: x\ncipher: aes-128-gcm\n"}) {
    auto p = ParseProxy(yaml(entry));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(p) << entry << p.error().Message();
    EXPECT_EQ((*p)->Name(), "p");
  }
}

// Reaching the device step shows that everything before it accepted the entry: an address with or
// without a prefix, IPv6 alone, `reserved` as text or as a list, and an empty `reserved` list,
// which counts as none given.
TEST(ParseProxy, ValidWireGuardEntryIsRejectedBecauseNoDeviceCanBeMade) {
  const std::string device = "create WireGuard device: ";
  for (const std::string& extra :
       std::vector<std::string>{"ip: 10.0.0.2\n", "ipv6: 'fd00::2/64'\n", "ip: 10.0.0.2/24\nreserved: AAEC\n",
                                "ip: 10.0.0.2\nreserved: [0, 1, 2]\npre-shared-key: " + key + "\nudp: true\n",
                                "ip: 10.0.0.2\nreserved: []\n"}) {
    auto p = ParseProxy(yaml(wg + extra));
    ASSERT_FALSE(p) << extra;
    // Only the start is compared, since the rest of the message carries the cause of the failure.
    EXPECT_EQ(p.error().Message().substr(0, device.size()), device) << p.error().Message();
  }
}

// Decodes with the same decoder settings as parseProxy but stops before the build step, so the
// later fallback for an empty fingerprint plays no part in the results.
template <class T>
T decodeOver(T preset, const std::string& entry) {
  auto st = structure::NewDecoder(structure::ProxyOption()).Decode(yaml(entry), &preset);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(st) << st.error().Message();
  return preset;
}

TEST(ParseProxy, PresetsStayUnlessTheEntrySetsTheKey) {
  const std::string vmess = server + "uuid: u\nalterId: 0\ncipher: auto\n";
  auto plain = decodeOver(vmessPreset(""), vmess);
  EXPECT_EQ(plain.HTTPOpts.Method, "GET");
  EXPECT_EQ(plain.HTTPOpts.Path, std::vector<std::string>{"/"});
  EXPECT_EQ(plain.ClientFingerprint, "");
  EXPECT_FALSE(plain.UDP);

  auto ownPath = decodeOver(vmessPreset(""), vmess + "http-opts: {path: [/a, /b]}\n");
  // The nested record is merged key by key, so the method survives, but a list is replaced as a
  // whole: {"/"} becomes {"/a", "/b"}, not three paths.
  EXPECT_EQ(ownPath.HTTPOpts.Method, "GET");
  EXPECT_EQ(ownPath.HTTPOpts.Path, (std::vector<std::string>{"/a", "/b"}));

  // The preset's fingerprint holds when the entry has no such key, and the entry's own value wins
  // when it does.
  EXPECT_EQ(decodeOver(trojanPreset("chrome"), server + "password: x\n").ClientFingerprint, "chrome");
  EXPECT_EQ(decodeOver(trojanPreset("chrome"), server + "password: x\nclient-fingerprint: firefox\n").ClientFingerprint,
            "firefox");
  EXPECT_EQ(decodeOver(vlessPreset("safari"), server + "uuid: u\n").ClientFingerprint, "safari");
  EXPECT_EQ(decodeOver(vmessPreset("ios"), vmess).ClientFingerprint, "ios");

  // Keys are read with "_" as "-" and regardless of letter case.
  auto spelled = decodeOver(trojanPreset(""), server + "password: x\nskip_cert_verify: true\nSNI: b.example\n");
  // This differs from "type", which parseProxy looks up itself and matches exactly.
  EXPECT_TRUE(spelled.SkipCertVerify);
  EXPECT_EQ(spelled.SNI, "b.example");
}

}  // namespace
}  // namespace core::adapter
