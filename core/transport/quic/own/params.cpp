/*
 * Turns a TransportParams into the byte list a QUIC endpoint announces, and parses a peer's list
 * back into one. Both directions treat the list as records of id, length and value, with ids and
 * lengths written as varints. Encoding leaves out values that equal the defaults in the struct.
 * Decoding starts from those same defaults, so an omitted value comes back unchanged. Nothing is
 * shared between calls.
 */
#include "core/transport/quic/own/params.hpp"

#include "core/transport/quic/wire/codec.hpp"

namespace core::transport::quic::own {

namespace {

// Unscoped and 64 bits wide, so the ids pass to the writer and serve as case labels without casts.
// All are below 64, which gives each its own bit in the decoder's duplicate mask. 0x0d has no
// entry, so the decoder skips it like an unknown id.
enum : uint64_t {
  kOriginalDCID = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUDPPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kActiveConnectionIDLimit = 0x0e,
  kInitialSCID = 0x0f,
  kRetrySCID = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The length is the size of the encoded varint, not of the number's type: id 0x0b with value 5
// becomes 0b 01 05, and id 0x04 with 1048576 becomes 04 04 80 10 00 00.
void putInt(wire::Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(wire::VarintLen(v));
  w.Varint(v);
}

void putBytes(wire::Writer& w, uint64_t id, std::span<const uint8_t> v) {
  w.Varint(id);
  w.Varint(v.size());
  w.Bytes(v);
}

}  // namespace

std::vector<uint8_t> EncodeParams(const TransportParams& p) {
  // Room for the largest list: twelve integers of at most 10 bytes, three connection ids of at
  // most 22, the token's 18 and the flag's 2 make 206, provided no connection id exceeds 20 bytes.
  std::vector<uint8_t> buf(512);
  wire::Writer w(buf);
  if (p.originalDCID) putBytes(w, kOriginalDCID, *p.originalDCID);
  if (p.maxIdleTimeoutMs) putInt(w, kMaxIdleTimeout, p.maxIdleTimeoutMs);
  if (p.statelessResetToken) putBytes(w, kStatelessResetToken, *p.statelessResetToken);
  if (p.maxUDPPayloadSize != 65527) putInt(w, kMaxUDPPayloadSize, p.maxUDPPayloadSize);
  // The six initial limits are written even when zero.
  putInt(w, kInitialMaxData, p.initialMaxData);
  putInt(w, kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  putInt(w, kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  putInt(w, kInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  putInt(w, kInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  putInt(w, kInitialMaxStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != 3) putInt(w, kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelayMs != 25) putInt(w, kMaxAckDelay, p.maxAckDelayMs);
  if (p.disableActiveMigration) {
    // A flag has no value; its presence with length zero (0c 00) means true.
    w.Varint(kDisableActiveMigration);
    w.Varint(0);
  }
  if (p.activeConnectionIDLimit != 2) putInt(w, kActiveConnectionIDLimit, p.activeConnectionIDLimit);
  if (p.initialSCID) putBytes(w, kInitialSCID, *p.initialSCID);
  if (p.retrySCID) putBytes(w, kRetrySCID, *p.retrySCID);
  if (p.maxDatagramFrameSize) putInt(w, kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  buf.resize(w.Len());
  return buf;
}

// An empty list succeeds and yields the defaults. Absent connection ids stay unset without an
// error, so a caller that needs one must check for it.
Result<TransportParams> DecodeParams(std::span<const uint8_t> b, bool fromServer) {
  TransportParams p;
  wire::Reader r(b);
  uint64_t seen = 0;  // the ids up to 0x3f seen once each
  auto bad = [](const char* what) { return Fail(std::string("quic: bad transport parameter: ") + what); };
  while (!r.Empty()) {
    const uint64_t id = r.Varint();
    const uint64_t len = r.Varint();
    auto v = r.Bytes(len);
    // One check covers the three reads above, before any of their results is used.
    if (!r.Ok()) return bad("truncated");
    // Shifting a 64-bit value by 64 or more is undefined, so larger ids are not tracked. Id 0x04
    // sets bit 4, and a second 0x04 then fails.
    if (id < 64) {
      if (seen & (uint64_t{1} << id)) return bad("repeated");
      seen |= uint64_t{1} << id;
    }
    wire::Reader vr(v);
    // The varint must fill the value exactly: a length of 2 holding one-byte 05 and a spare byte
    // is refused. It advances vr, so call it once per parameter.
    auto num = [&]() -> std::optional<uint64_t> {
      const uint64_t x = vr.Varint();
      if (!vr.Ok() || !vr.Empty()) return std::nullopt;
      return x;
    };
    auto cid = [&]() -> std::optional<std::vector<uint8_t>> {
      // An empty id is valid and stays distinct from an absent one.
      if (v.size() > 20) return std::nullopt;
      return std::vector<uint8_t>(v.begin(), v.end());
    };
    std::optional<uint64_t> n;
    switch (id) {
      case kOriginalDCID:
      case kInitialSCID:
      case kRetrySCID: {
        // Either side may send its initial source id; the other two come only from a server.
        if ((id != kInitialSCID) && !fromServer) return bad("server-only parameter from a client");
        auto c = cid();
        if (!c) return bad("connection id");
        (id == kOriginalDCID ? p.originalDCID : id == kInitialSCID ? p.initialSCID : p.retrySCID) = std::move(*c);
        break;
      }
      case kStatelessResetToken:
        // The exact size also keeps the copy below within the 16-byte array.
        if (!fromServer || v.size() != 16) return bad("stateless reset token");
        p.statelessResetToken.emplace();
        std::copy(v.begin(), v.end(), p.statelessResetToken->begin());
        break;
      case kDisableActiveMigration:
        if (!v.empty()) return bad("disable_active_migration");
        p.disableActiveMigration = true;
        break;
      case kMaxIdleTimeout:
      case kMaxUDPPayloadSize:
      case kInitialMaxData:
      case kInitialMaxStreamDataBidiLocal:
      case kInitialMaxStreamDataBidiRemote:
      case kInitialMaxStreamDataUni:
      case kInitialMaxStreamsBidi:
      case kInitialMaxStreamsUni:
      case kAckDelayExponent:
      case kMaxAckDelay:
      case kActiveConnectionIDLimit:
      case kMaxDatagramFrameSize:
        n = num();
        if (!n) return bad("integer");
        // A new integer parameter needs a case in both switches; with only the outer one it would
        // be parsed and silently dropped.
        switch (id) {
          case kMaxIdleTimeout:
            p.maxIdleTimeoutMs = *n;
            break;
          case kMaxUDPPayloadSize:
            if (*n < 1200) return bad("max_udp_payload_size");
            p.maxUDPPayloadSize = *n;
            break;
          case kInitialMaxData:
            p.initialMaxData = *n;
            break;
          case kInitialMaxStreamDataBidiLocal:
            p.initialMaxStreamDataBidiLocal = *n;
            break;
          case kInitialMaxStreamDataBidiRemote:
            p.initialMaxStreamDataBidiRemote = *n;
            break;
          case kInitialMaxStreamDataUni:
            p.initialMaxStreamDataUni = *n;
            break;
          case kInitialMaxStreamsBidi:
            // Stream ids carry two type bits below the count, so 2^60 streams already use up the
            // 62-bit varint range.
            if (*n > (uint64_t{1} << 60)) return bad("initial_max_streams_bidi");
            p.initialMaxStreamsBidi = *n;
            break;
          case kInitialMaxStreamsUni:
            if (*n > (uint64_t{1} << 60)) return bad("initial_max_streams_uni");
            p.initialMaxStreamsUni = *n;
            break;
          case kAckDelayExponent:
            if (*n > 20) return bad("ack_delay_exponent");
            p.ackDelayExponent = *n;
            break;
          case kMaxAckDelay:
            // 16383 passes, 16384 is refused.
            if (*n >= (1 << 14)) return bad("max_ack_delay");
            p.maxAckDelayMs = *n;
            break;
          case kActiveConnectionIDLimit:
            if (*n < 2) return bad("active_connection_id_limit");
            p.activeConnectionIDLimit = *n;
            break;
          case kMaxDatagramFrameSize:
            p.maxDatagramFrameSize = *n;
            break;
        }
        break;
      default:
        break;  // unknown and reserved parameters are ignored
    }
  }
  return p;
}

}  // namespace core::transport::quic::own
