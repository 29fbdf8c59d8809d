/*
 * Turns datagrams into Mux.Cool frames on a stream and back. Writing runs from WriteTo through
 * PutFrame to PutFrameMeta, which fill one buffer that goes out in a single stream write; reading
 * runs from ReadFrom through ReadFrameHead to ParseFrameMeta, and the body is then read or
 * skipped. The two directions of a connection share first_, the destination of the opening
 * datagram, under mu_: it decides the status of outgoing frames and stands in for a sender that a
 * reply leaves out.
 */
#include "core/transport/vmess/xudp.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/common/pool/pool.hpp"
#include "core/transport/vmess/streampacket.hpp"
#include "core/transport/vmess/addr.hpp"

namespace core::transport::vmess {

const Error ErrFrameMeta = Error::Sentinel("mux: malformed frame metadata");
const Error ErrDatagramTooLarge = Error::Sentinel("datagram too large for one frame");

namespace {

void putBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Reads network and address at the front of b into m; the bytes taken, or 0.
size_t parseNetworkAddr(std::span<const uint8_t> b, FrameMeta& m) {
  // m is written after both checks pass, so a failed parse leaves it untouched; the Keep case of
  // ParseFrameMeta counts on that.
  if (b.empty() || (b[0] != FrameNetworkTCP && b[0] != FrameNetworkUDP)) return 0;
  auto a = ParsePortAddr(b.subspan(1));
  if (!a) return 0;
  m.Network = b[0];
  m.Target = a->first;
  return 1 + a->second;
}

}  // namespace

Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return Fail(ErrFrameMeta);
  FrameMeta m;
  m.SessionID = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
  m.Status = meta[2];
  m.Option = meta[3];
  auto rest = meta.subspan(4);
  switch (m.Status) {
    case FrameStatusNew: {
      size_t n = parseNetworkAddr(rest, m);
      if (n == 0) return Fail(ErrFrameMeta);
      rest = rest.subspan(n);
      if (m.Network == FrameNetworkUDP && rest.size() >= 8) {
        GlobalID id;
        std::copy_n(rest.begin(), 8, id.begin());
        m.GlobalId = id;
      }
      break;
    }
    case FrameStatusKeep:
      // XUDP names each datagram's address here; plain Mux.Cool sends nothing more.
      if (!rest.empty()) (void)parseNetworkAddr(rest, m);
      break;
    case FrameStatusEnd:
    case FrameStatusKeepAlive:
      break;
    default:
      return Fail(ErrFrameMeta);
  }
  return m;
}

size_t PutFrameMeta(std::span<uint8_t> out, const FrameMeta& m) {
  // Asks for the worst case up front, so the fixed fields and the id are written without further
  // checks; a shorter buffer is refused even if this frame would fit.
  if (out.size() < MaxFrameMetaLen) return 0;
  putBE16(out.data(), m.SessionID);
  out[2] = m.Status;
  out[3] = m.Option;
  size_t n = 4;
  bool addressed = m.Status == FrameStatusNew || (m.Status == FrameStatusKeep && !m.Target.empty());
  if (addressed) {
    out[n++] = m.Network;
    size_t a = PutPortAddr(out.subspan(n), m.Target);
    if (a == 0) return 0;
    n += a;
    if (m.Status == FrameStatusNew && m.GlobalId) {
      std::copy(m.GlobalId->begin(), m.GlobalId->end(), out.begin() + n);
      n += 8;
    }
  }
  return n;
}

Result<size_t> PutFrame(std::span<uint8_t> out, const FrameMeta& m, std::span<const uint8_t> data) {
  if (m.HasData() && data.size() > MaxFrameDataLen) return Fail(ErrDatagramTooLarge);
  if (out.size() < FrameBufferLen(m.HasData() ? data.size() : 0)) return Fail(ErrFrameMeta);
  // Metadata goes in at offset 2 because its length is known only afterwards. An IPv4 New frame
  // with an id has 4 + 1 + 7 + 8 = 20 bytes of it, and with 2 bytes of data the frame is 2 + 20 +
  // 2 + 2 = 26.
  size_t meta = PutFrameMeta(out.subspan(2), m);
  if (meta == 0) return Fail(ErrFrameMeta);
  putBE16(out.data(), meta);
  size_t n = 2 + meta;
  if (m.HasData()) {
    putBE16(out.data() + n, data.size());
    if (!data.empty()) std::memcpy(out.data() + n + 2, data.data(), data.size());
    n += 2 + data.size();
  }
  return n;
}

Task<Result<FrameHead>> ReadFrameHead(net::Conn& c, net::FrameReader& fr) {
  // ReadHead lengths count from the start of the frame, not from the last read: 2, then 2 + len,
  // then 2 + len + 2, which is why the data length sits at Head()[2 + len].
  if (auto s = co_await fr.ReadHead(c, 2); !s) co_return Fail(s.error());
  const size_t len = size_t{fr.Head()[0]} << 8 | fr.Head()[1];
  if (len < 4 || len > MaxFrameMetaReadLen) co_return Fail(ErrFrameMeta);
  if (auto s = co_await fr.ReadHead(c, 2 + len); !s) co_return Fail(s.error());
  auto m = ParseFrameMeta(fr.Head().subspan(2, len));
  if (!m) co_return Fail(m.error());
  if (!m->HasData()) {
    // No body call will follow, so the reader is moved to the next frame here.
    fr.Next();
    co_return FrameHead{std::move(*m), 0};
  }
  if (auto s = co_await fr.ReadHead(c, 2 + len + 2); !s) co_return Fail(s.error());
  const size_t data = size_t{fr.Head()[2 + len]} << 8 | fr.Head()[2 + len + 1];
  co_return FrameHead{std::move(*m), data};
}

GlobalID NewGlobalID(std::string_view source) {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without the system's randomness the ids are merely unlinkable per source text.
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return k;
  }();
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(source.data()),
       source.size(), mac, &macLen);
  GlobalID id;
  // Keeps the first 8 of the 32 HMAC-SHA256 bytes.
  std::copy_n(mac, id.size(), id.begin());
  return id;
}

namespace {

class XUDPConn final : public StreamPacketConn {
 public:
  XUDPConn(net::ConnPtr stream, GlobalID id) : StreamPacketConn(std::move(stream)), id_(id) {}

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      if (ended_) co_return Fail(errors::ErrEOF);
      auto h = co_await ReadFrameHead(*stream_, frame_);
      if (!h) co_return Fail(h.error());
      const FrameMeta& m = h->Meta;
      if (m.Status == FrameStatusEnd) {
        ended_ = true;  // the far end is done: whatever follows is not read
        co_return Fail(errors::ErrEOF);
      }
      if (!m.HasData()) continue;
      // These frames carry data this connection does not deliver, yet the body must be consumed or
      // its bytes would be read as the next frame's prefix.
      if (m.SessionID != 0 || m.Status == FrameStatusKeepAlive || m.Status == FrameStatusNew) {
        if (auto s = co_await frame_.SkipBody(*stream_, h->DataLen); !s) co_return Fail(s.error());
        continue;
      }
      auto whole = co_await frame_.ReadBody(*stream_, h->DataLen, buf);
      if (!whole) co_return Fail(whole.error());
      if (!*whole) {
        // A datagram longer than buf is dropped whole, and the read goes on with the next one.
        oversized_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Without an address in the frame the sender is first_, and before any WriteTo a default
      // AddrPort.
      std::optional<net::AddrPort> from = m.Target.UDPAddr();
      if (!from) {
        std::lock_guard l(mu_);
        from = first_;
      }
      co_return std::pair{h->DataLen, from.value_or(net::AddrPort{})};
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    if (buf.size() > MaxFrameDataLen) co_return Fail(ErrDatagramTooLarge);
    FrameMeta m;
    m.SessionID = 0;
    m.Option = FrameOptionData;
    m.Network = FrameNetworkUDP;
    m.Target = socks5::ParseAddrToSocksAddr(to);
    {
      // Testing and setting first_ under one lock gives the New status and id_ to a single call,
      // even with concurrent writers.
      std::lock_guard l(mu_);
      if (!first_) {
        first_ = to;
        m.Status = FrameStatusNew;
        m.GlobalId = id_;
      } else {
        m.Status = FrameStatusKeep;
      }
    }
    // need is the worst case, 276 bytes plus the payload; sizes above kMaxSize get a buffer of
    // their own instead of a pooled one.
    size_t need = FrameBufferLen(buf.size());
    common::pool::Buffer frame =
        need <= size_t(common::pool::kMaxSize) ? common::pool::Get(int64_t(need)) : common::pool::Buffer(need);
    auto n = PutFrame(frame.Bytes(), m, buf);
    if (!n) co_return Fail(n.error());
    auto w = co_await stream_->Write(frame.Bytes().first(*n));
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 private:
  GlobalID id_;
  std::mutex mu_;
  std::optional<net::AddrPort> first_;  // the New frame's destination
  net::FrameReader frame_;              // one reader at a time
  bool ended_ = false;                  // an End frame came (the reader's own)
  std::atomic<uint64_t> oversized_{0};  // datagrams dropped because they did not fit the read buffer
};

}  // namespace

net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, GlobalID id) {
  return std::make_shared<XUDPConn>(std::move(stream), id);
}

}  // namespace core::transport::vmess
