/*
 * Turns a checked configuration into VMess requests: the client is immutable once built, and each
 * stream draws its own random body keys. NewRequest fills in the header, seals it and derives what
 * the response must look like; DialConn then builds the body writer from that same header, so the
 * keys announced and the keys used agree. The header bytes travel as the connection's prefix, sent
 * at once or with the first write.
 */
#include "core/transport/vmess/client.hpp"

#include <chrono>
#include <ctime>

#include "core/common/crypto/hash.hpp"

namespace core::transport::vmess {

namespace crypto = common::crypto;

Result<std::shared_ptr<const Client>> Client::New(const ClientOptions& o) {
  auto sec = ParseSecurity(o.Security);
  if (!sec) return Fail(sec.error());
  auto id = ParseUserID(o.UserID);
  if (!id) return Fail(id.error());
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  c->id_ = *id;
  c->cmdKey_ = CmdKey(*id);
  c->security_ = *sec;
  c->aead_ = o.AlterID == 0;
  c->globalPadding_ = o.GlobalPadding;
  c->authLen_ = o.AuthenticatedLength;
  return std::shared_ptr<const Client>(std::move(c));
}

Result<std::pair<std::vector<uint8_t>, ResponseExpect>> Client::NewRequest(uint8_t command, const socks5::Addr& target,
                                                                           RequestHeader& h, int64_t now) const {
  uint8_t rnd[16 + 16 + 2];
  if (!crypto::RandBytes(rnd)) return Fail("vmess: no random source");
  std::copy_n(rnd, 16, h.BodyIV.begin());
  std::copy_n(rnd + 16, 16, h.BodyKey.begin());
  h.ResponseAuth = rnd[32];
  // The low four bits give a padding of 0 to 15; the high four are left for the legacy time below.
  h.Padding = rnd[33] & 0x0F;
  h.Security = security_.Code;
  h.Command = command;
  if (command != CommandMux) h.Target = target;
  bool aeadSec = h.Security == SecurityAES128GCM || h.Security == SecurityChaCha20Poly1305;
  // A raw choice wins over the padding and length settings, which otherwise take effect for the
  // two AEAD ciphers alone.
  if (security_.Raw) {
    h.Options = 0;
  } else if (h.Security == SecurityAES128CFB) {
    h.Options = OptionChunkStream;
  } else {
    h.Options = OptionChunkStream | OptionChunkMasking;
    if (globalPadding_ && aeadSec) h.Options |= OptionGlobalPadding;
    if (authLen_ && aeadSec) h.Options |= OptionAuthenticatedLength;
  }
  Result<std::vector<uint8_t>> wire;
  if (aead_) {
    wire = SealAEADRequest(cmdKey_, h, now);
  } else {
    // Legacy clients send a time up to half a minute off, so the auth value is not the clock.
    int64_t ts = now + static_cast<int64_t>(rnd[33] >> 4) * 61 / 16 - 30;
    // The high four bits of rnd[33] spread ts from now - 30 (value 0) to now + 27 (value 15, as 15
    // * 61 / 16 is 57).
    wire = SealLegacyRequest(id_, cmdKey_, h, ts);
  }
  if (!wire) return Fail(wire.error());
  auto [respKey, respIV] = ResponseKeys(h.BodyKey, h.BodyIV, aead_);
  ResponseExpect e;
  e.AEAD = aead_;
  e.Auth = h.ResponseAuth;
  e.Body.Security = h.Security;
  e.Body.Options = h.Options;
  e.Body.Key = respKey;
  e.Body.IV = respIV;
  return std::pair{std::move(*wire), std::move(e)};
}

Task<Result<std::shared_ptr<BodyConn>>> Client::DialConn(net::ConnPtr transport, uint8_t command, socks5::Addr target,
                                                         bool early) const {
  RequestHeader h;
  // NewRequest also fills h, so the writer's parameters can be copied from it only after this
  // call.
  auto req = NewRequest(command, target, h, static_cast<int64_t>(std::time(nullptr)));
  if (!req) co_return Fail(req.error());
  BodyParams out;
  out.Security = h.Security;
  out.Options = h.Options;
  out.Key = h.BodyKey;
  out.IV = h.BodyIV;
  auto writer = std::make_unique<BodyWriter>(std::move(out));
  auto conn = std::make_shared<BodyConn>(std::move(transport), std::move(req->first), std::move(writer),
                                         std::move(req->second), command == CommandUDP);
  if (!early) {
    if (auto s = co_await conn->Flush(); !s) co_return Fail(s.error());
  }
  co_return conn;
}

}  // namespace core::transport::vmess
