/*
 * Pins the VMess identity, key derivation and header code to fixed byte strings, so that a change
 * in the wire format fails here even when sealing and opening still agree with each other. hex,
 * hexOf and key16 convert between text and bytes, and sampleHeader builds the header that the
 * command, request and legacy tests share. Times and random bytes are passed in as constants,
 * which keeps the sealed output repeatable. The AEAD tests then open the bytes again, and damage
 * them to see them refused.
 */
#include "core/transport/vmess/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::transport::vmess {
namespace {

using Bytes = std::vector<uint8_t>;

// A trailing odd digit is dropped, so abc gives the single byte ab.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
// Digits come out in lower case, so expected values must be written that way too.
std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}
// Takes at most 32 digits, since the copy is bounded by the input and not by k; a shorter text
// leaves zeros at the end.
Key16 key16(std::string_view h) {
  Key16 k{};
  auto b = hex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

const std::string kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

TEST(VmessIdentity, UserIDsAndDerivedKeys) {
  struct Case {
    std::string text, id;
  };
  // The first text is a UUID and maps to its own bytes. The other two are names, and the 5 in the
  // high half of their seventh byte is the UUID version.
  const Case cases[] = {
      {kUser, "278487397e6241389fd3098a63964b6b"},
      {"example", "feb54431301b52bba6dde1e93e81bb9e"},
      {"我爱🍉老师1314", "5783a3e7e37351cd8642c83782b807c5"},
  };
  for (const auto& c : cases) {
    auto id = ParseUserID(c.text);
    ASSERT_TRUE(id);
    EXPECT_EQ(hexOf(*id), c.id);
  }
  EXPECT_FALSE(ParseUserID(""));
  auto id = *ParseUserID(kUser);
  EXPECT_EQ(hexOf(CmdKey(id)), "6f87e1b19f8da25df715d655ae9a1764");
  auto alt = AlterIDs(id, 2);
  EXPECT_EQ(hexOf(alt[0]), "2bbd2628154d041151a5488b24b9fc33");
  EXPECT_EQ(hexOf(alt[1]), "e82cc96015dd537c497c67916bd8c4b9");
}

TEST(VmessIdentity, SecurityNames) {
  struct Case {
    std::string name;
    int code;
    bool raw;
  };
  // A code of -1 means the name must be refused. What auto resolves to depends on the machine, so
  // its row expects one where AES-GCM is chosen.
  const Case cases[] = {{"auto", SecurityAES128GCM, false},
                        {"aes-128-gcm", SecurityAES128GCM, false},
                        {"chacha20-poly1305", SecurityChaCha20Poly1305, false},
                        {"aes-128-cfb", SecurityAES128CFB, false},
                        {"none", SecurityNone, false},
                        {"zero", SecurityNone, true},
                        {"rc4", -1, false}};
  for (const auto& c : cases) {
    auto s = ParseSecurity(c.name);
    ASSERT_EQ(s.has_value(), c.code >= 0) << c.name;
    if (s) {
      EXPECT_EQ(std::pair(int(s->Code), s->Raw), std::pair(c.code, c.raw)) << c.name;
    }
  }
}

TEST(VmessPrimitives, ChecksumsAndKDF) {
  EXPECT_EQ(FNV1a({}), 0x811C9DC5u);
  EXPECT_EQ(FNV1a(Text("hello")), 0x4F9F2CABu);
  // The usual check input for CRC-32, whose standard result is this value.
  EXPECT_EQ(CRC32(Text("123456789")), 0xCBF43926u);
  // The nested construction, not a chain; the gist value 82ce2cf9... would be the chained one.
  auto uuid = hex("96c8924cb61e11eb85290242ac130003");
  // Compares 32 digits, the first 16 of the 32 derived bytes.
  EXPECT_EQ(hexOf(KDF(uuid, {Text("AES Auth ID Encryption")})).substr(0, 32), "97eaf3b2dc29b026f4253337f1728c5e");
  auto cmdKey = CmdKey(*ParseUserID(kUser));
  EXPECT_EQ(hexOf(KDF(cmdKey, {Text("AES Auth ID Encryption")})),
            "1d3a02ab9f56cff3ec46c641e6b897160d6fd5eeab938ccaca9b6c4baaa2d95b");
  // This auth id and nonce are the ones in GoldenAEADRequest, so a mismatch below also explains a
  // failure there. Their order in the path matters.
  auto eauid = hex("6868c12572a3ce177baac5f08cc54ec3");
  auto nonce = hex("0001020304050607");
  struct Case {
    std::string label, want;
  };
  const Case cases[] = {
      {"VMess Header AEAD Key_Length", "0b5ee9a90ae06a0134ea3300df2029a0e431521bc32d2998a1c898354c6d6d4d"},
      {"VMess Header AEAD Nonce_Length", "bb57c13cddddc1ec62d0d94216263c5d5107d0764ec569f431697cb87f6d5f78"},
      {"VMess Header AEAD Key", "8a95d339fa600b8e6e20b532bc5337133beeeaa38f3827fd3473abc3f94498b6"},
      {"VMess Header AEAD Nonce", "29e7c7d96a6683a5be9d22e6d618bd08839718c19fc44393da89e641d2cf6915"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(KDF(cmdKey, {Text(c.label), eauid, nonce})), c.want) << c.label;
}

// Options 0x05 is chunk stream plus chunk masking. Padding stays 0, so the encoding holds no
// random bytes and can be compared whole.
RequestHeader sampleHeader() {
  RequestHeader h;
  for (int i = 0; i < 16; ++i) h.BodyIV[i] = static_cast<uint8_t>(i), h.BodyKey[i] = static_cast<uint8_t>(16 + i);
  h.ResponseAuth = 0x2a;
  h.Options = 0x05;
  h.Security = SecurityAES128GCM;
  h.Command = CommandTCP;
  h.Target = *socks5::ParseAddr("example.com:443");
  return h;
}

TEST(VmessHeader, GoldenAEADRequest) {
  auto cmdKey = CmdKey(*ParseUserID(kUser));
  uint8_t rnd[4] = {1, 2, 3, 4};
  EXPECT_EQ(hexOf(SealAuthID(cmdKey, 1700000000, rnd)), "6868c12572a3ce177baac5f08cc54ec3");
  auto cmd = EncodeCommand(sampleHeader());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(hexOf(*cmd),
            "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2a0503000101bb020b6578616d706c652e636f"
            "6df8375dbf");
  auto nonce = hex("0001020304050607");
  // The wire is 16 bytes of auth id, 18 of sealed length, 8 of nonce and the sealed command: 57 +
  // 16 = 73, so 115 in all. The offsets 16, 34 and 42 used below follow from this.
  auto wire = SealAEADRequest(cmdKey, *cmd, 1700000000, rnd, std::span<const uint8_t, 8>(nonce.data(), 8));
  EXPECT_EQ(hexOf(wire),
            "6868c12572a3ce177baac5f08cc54ec3487954ac370bce154b77fed6a6785931c75e0001020304050607"
            "c0a90265cfb5e30d835bbdc87325a6c0f34d0cb5097d7819db3b6f2f80e91a36a667d20671e3d3febaaadae3f1"
            "0397f5baa22c8b8c125bcc2783a385bd5a104e95aa7db52172222943");

  // And back, as a server reads it.
  auto ts = OpenAuthID(cmdKey, std::span<const uint8_t, 16>(wire.data(), 16));
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, 1700000000);
  std::span<const uint8_t, 16> au(wire.data(), 16);
  std::span<const uint8_t, 8> cn(wire.data() + 34, 8);
  auto len = OpenAEADLength(cmdKey, au, cn, std::span(wire).subspan(16, 18));
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 57);
  auto opened = OpenAEADCommand(cmdKey, au, cn, std::span(wire).subspan(42));
  ASSERT_TRUE(opened);
  auto h = DecodeCommand(*opened);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Target.String(), "example.com:443");
  // A flipped bit anywhere in the sealed part fails the tag; another user's key fails the CRC.
  auto bad = wire;
  // Byte 60 lies in the sealed command, which starts at 42.
  bad[60] ^= 1;
  EXPECT_FALSE(OpenAEADCommand(cmdKey, au, cn, std::span(bad).subspan(42)));
  auto other = CmdKey(*ParseUserID("b831381d-6324-4d53-ad4f-8cda48b30811"));
  EXPECT_FALSE(OpenAuthID(other, au));
}

TEST(VmessHeader, CommandSectionChecks) {
  auto h = sampleHeader();
  auto cmd = *EncodeCommand(h);
  // The two errors are distinct: a wrong checksum is ErrAuth, a section cut short is ErrHeader.
  auto broken = cmd;
  broken.back() ^= 1;
  EXPECT_EQ(DecodeCommand(broken).error(), ErrAuth);
  EXPECT_EQ(DecodeCommand(std::span(cmd).first(cmd.size() - 1)).error(), ErrHeader);
  // Lengths told from the front: mux has no address; padding counts; bad types are malformed.
  EXPECT_EQ(CommandLength(std::span(cmd).first(37)), 0u);
  EXPECT_EQ(CommandLength(cmd), cmd.size());
  h.Command = CommandMux;
  h.Padding = 7;
  auto mux = *EncodeCommand(h);
  // 38 fixed bytes, 7 of padding and 4 of checksum make 49. Only sizes are compared, because
  // padding is random.
  EXPECT_EQ(mux.size(), 38u + 7 + 4);
  EXPECT_EQ(CommandLength(mux), mux.size());
  EXPECT_TRUE(DecodeCommand(mux)->Target.empty());
  // Byte 40 is the address type, after the 38 fixed bytes and the 2 of the port.
  cmd[40] = 9;
  EXPECT_EQ(CommandLength(cmd), SIZE_MAX);
}

TEST(VmessHeader, GoldenResponseAndLegacyParts) {
  auto [rk, riv] =
      ResponseKeys(key16("101112131415161718191a1b1c1d1e1f"), key16("000102030405060708090a0b0c0d0e0f"), true);
  EXPECT_EQ(hexOf(rk), "fc2e2c73072bfa2bda03ff9307472deb");
  EXPECT_EQ(hexOf(riv), "be45cb2605bf36bebde684841a28f0fd");
  // The 4-byte header seals to 38 bytes: 18 for the length, then 4 + 16.
  auto sealed = SealAEADResponse(rk, riv, hex("2a000000"));
  EXPECT_EQ(hexOf(sealed), "9bdfb1639712b6a6348d0087b8d1af379ecf18afb5ebf2c77efe2b4d82a8503f9b9e72471be0");
  auto len = OpenAEADResponseLength(rk, riv, std::span(sealed).first(18));
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 4);
  EXPECT_EQ(hexOf(*OpenAEADResponse(rk, riv, std::span(sealed).subspan(18))), "2a000000");
  // Byte 20 is the third of the sealed header, so the length part stays intact.
  sealed[20] ^= 1;
  EXPECT_EQ(OpenAEADResponse(rk, riv, std::span(sealed).subspan(18)).error(), ErrResponseAuth);

  auto id = *ParseUserID(kUser);
  EXPECT_EQ(hexOf(LegacyCommandIV(1700000000)), "7a29d7bdc972aaefb1f54e5205589e78");
  auto legacy = SealLegacyRequest(id, CmdKey(id), sampleHeader(), 1700000000);
  ASSERT_TRUE(legacy);
  // Pins only the leading HMAC, not the encrypted command after it.
  EXPECT_EQ(hexOf(std::span(*legacy).first(16)), "a965548db6bc114289eecbc893ca0c6f");
}

}  // namespace
}  // namespace core::transport::vmess
