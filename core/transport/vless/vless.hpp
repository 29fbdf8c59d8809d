// The client side of VLESS: the request that opens a TCP, UDP or multiplexed stream, the
// server's response header, and the flows that change how the stream is carried.
//
//   auto client = vless::NewClient(uuidText, vless::Addons{.Flow = vless::XRV}, false);
//   auto s = client->StreamConn(tlsConn, dst);    // Result<ConnPtr>; the request goes out with
//   co_await (*s)->Write(first);                  // the first write, the response is read first
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/component/tls/conn.hpp"
#include "core/transport/vless/record.hpp"
#include "core/transport/vless/vision.hpp"

namespace core::transport::vless {

namespace net = common::net;
using common::task::Task;

inline constexpr uint8_t Version = 0x00;
inline constexpr uint8_t CommandTCP = 0x01;
inline constexpr uint8_t CommandUDP = 0x02;
inline constexpr uint8_t CommandMux = 0x03;

inline constexpr uint8_t AtypIPv4 = 0x01;
inline constexpr uint8_t AtypDomainName = 0x02;
inline constexpr uint8_t AtypIPv6 = 0x03;

inline constexpr const char* XRO = "xtls-rprx-origin";
inline constexpr const char* XRD = "xtls-rprx-direct";
inline constexpr const char* XRS = "xtls-rprx-splice";
inline constexpr const char* XRV = "xtls-rprx-vision";

struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
};
// Field 1 Flow and field 2 Seed as length-delimited Protocol Buffers fields; empty ones left out.
std::vector<uint8_t> encodeAddons(const Addons& a);

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = AtypDomainName;
  std::vector<uint8_t> Addr;  // 4 bytes; or a length byte and the name; or 16 bytes
  uint16_t Port = 0;
  bool Mux = false;
};

class Client;

// One VLESS stream. The request goes out with the first write (NeedHandshake until then), the
// response header is consumed by the first read. Closing, addresses and deadlines go to the
// stream beneath (for Vision, the raw socket under the TLS layer).
class Conn final : public net::Conn, public net::EarlyConn, public net::WithUpstream {
 public:
  Conn(net::ConnPtr c, UserID id, DstAddr dst, std::optional<Addons> addons);

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return conn_->GetExecutor(); }

  bool NeedHandshake() const override;
  // The TLS layer while Vision holds it, else the stream beneath.
  net::ConnPtr Upstream() const override;
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
  bool IsXTLSVisionEnabled() const { return vision_; }
  // The bytes a buffer writer keeps free in front of its data: 5 under Vision.
  int FrontHeadroom() const { return vision_ ? 5 : 0; }

 private:
  friend class Client;
  // Makes this a Vision stream over tlsConn, whose raw stream is raw.
  void setupVision(component::tls::TlsConnPtr tlsConn, RecordConnPtr raw);

  // The request and the first data in one write.
  Task<Result<size_t>> sendRequest(std::span<const uint8_t> data);
  std::vector<uint8_t> requestHeader() const;
  // The framed write of Vision, piece by piece while framing lasts, the rest unframed.
  Task<Status> writeFramed(std::span<const uint8_t> data);
  // One framed piece: the command the filter calls for, the padding, one write.
  Task<Status> writeFrame(std::span<const uint8_t> piece);
  // Ends Vision for the stream in both directions (the inner traffic is not TLS).
  void stopVision();

  // The response header: version 0, a length and that many bytes of addons, dropped.
  Task<Status> readResponse();
  // The framed read of Vision.
  Task<Result<size_t>> readFramed(std::span<uint8_t> buf);
  // Bytes already read from reader_ first, then one read of reader_.
  Task<Result<size_t>> readSome(std::span<uint8_t> buf);
  Task<Status> readFull(std::span<uint8_t> buf);
  // Skips n bytes, counting n down as they go: after a failure only the rest is skipped later.
  Task<Status> discard(size_t& n);

  net::ConnPtr conn_;    // closing, addresses, deadlines
  net::ConnPtr reader_;  // where reads come from: the stream, or the raw socket after direct
  net::ConnPtr writer_;  // where writes go: the stream, or the raw socket after direct
  UserID id_;
  DstAddr dst_;
  std::optional<Addons> addons_;

  mutable std::mutex handshakeMutex_;
  bool needHandshake_ = true;
  std::optional<Error> err_;
  bool received_ = false;
  bool respVersion_ = false;          // the response's version byte has been taken
  std::optional<size_t> respAddons_;  // addon bytes of the response still to skip

  // Bytes read from reader_ and not handed out yet.
  common::pool::Buffer in_;
  size_t inPos_ = 0, inEnd_ = 0;

  // Vision.
  bool vision_ = false;
  component::tls::TlsConnPtr tlsConn_;  // until the request went out
  // The outer TLS layer for the stream's whole life: once both directions copy raw it is
  // unused, but dropping it would close the socket beneath.
  component::tls::TlsConnPtr outer_;
  RecordConnPtr raw_;
  TLSFilter filter_;
  std::atomic<bool> readProcess_{false};  // also cleared by the writing task
  bool readFilterUUID_ = true;
  uint8_t readLastCommand_ = CommandPaddingContinue;
  size_t readRemainingContent_ = 0;
  size_t readRemainingPadding_ = 0;
  bool writeFilterApplicationData_ = false;
  bool writeDirect_ = false;
  std::vector<uint8_t> frame_;  // the frame being written, kept for its capacity
};

class Client {
 public:
  Client(UserID id, std::optional<Addons> addons, bool xtlsShow)
      : id_(id), addons_(std::move(addons)), xtlsShow_(xtlsShow) {}

  // A VLESS stream over c to dst. The XTLS flows fail (this core has no XTLS layer); Vision
  // needs c to be a TLS client over a RecordConn.
  Result<net::ConnPtr> StreamConn(net::ConnPtr c, const DstAddr& dst) const;
  const std::optional<Addons>& addons() const { return addons_; }

 private:
  UserID id_;
  std::optional<Addons> addons_;
  bool xtlsShow_;
};
using ClientPtr = std::shared_ptr<Client>;

// The text becomes 16 bytes: a UUID text as it is, any other text the name-based UUID of it.
ClientPtr NewClient(std::string_view uuid, std::optional<Addons> addons, bool xtlsShow);

}  // namespace core::transport::vless
