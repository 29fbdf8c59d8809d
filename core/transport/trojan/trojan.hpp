// The client side of Trojan: the TLS layer it runs on, the request header that names the
// password's digest, the command and the destination, and the framing of UDP datagrams inside
// the stream.
//
//   auto t = trojan::New(option);                                  // one per proxy
//   auto tls = co_await t->StreamConn(ctx, tcp);                   // TLS, pinned or verified
//   co_await t->WriteHeader(**tls, trojan::CommandTCP, socksAddr);   // then the proxied bytes
//   auto pc = std::make_shared<trojan::PacketConn>(*tls);          // after CommandUDP
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/context.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::trojan {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t commandXRD = 0xf0;  // TCP with the direct XTLS flow
inline constexpr uint8_t commandXRO = 0xf1;  // TCP with the origin XTLS flow

// The largest payload one datagram frame carries (its length field says at most this).
inline constexpr size_t maxPayloadLength = 8192;

inline constexpr const char* XRO = "xtls-rprx-origin";
inline constexpr const char* XRD = "xtls-rprx-direct";
inline constexpr const char* XRS = "xtls-rprx-splice";

struct Option {
  std::string Password;
  std::vector<std::string> ALPN;  // empty: the defaults of the layer
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // SHA-256 pin of the server certificate, "" for none
  std::string Flow;         // "" or one of the three XTLS flows
  bool FlowShow = false;
  std::string ClientFingerprint;  // browser ClientHello profile; "none" or unknown: standard client
};

struct WebsocketOption {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::vector<std::string>> Headers;
};

class Trojan {
 public:
  explicit Trojan(Option option);

  // The TLS layer over an open stream to the server, bounded by 5 seconds (and ctx). An XTLS
  // flow fails: this core has no XTLS layer.
  Task<Result<net::ConnPtr>> StreamConn(Context ctx, net::ConnPtr c) const;
  // TLS and WebSocket over an open stream (the WebSocket transport's own time limits).
  Task<Result<net::ConnPtr>> StreamWebsocketConn(Context ctx, net::ConnPtr c, const WebsocketOption& ws) const;
  // Switches an XTLS connection into the flow's mode; without a flow c is returned as it is.
  Result<net::ConnPtr> PresetXTLSConn(net::ConnPtr c) const;
  // The request header in one write: digest, CR LF, command (CommandTCP becomes the flow's
  // byte), the address, CR LF.
  Task<Status> WriteHeader(net::Conn& w, uint8_t command, socks5::AddrView addr) const;
  // The header bytes WriteHeader writes.
  std::vector<uint8_t> header(uint8_t command, socks5::AddrView addr) const;

  // The flow in force: the splice flow runs as the direct flow.
  std::string Flow() const;
  const Option& option() const { return option_; }

 private:
  Option option_;
  std::string hexPassword_;  // 56 lower-case hexadecimal digits
};
using TrojanPtr = std::shared_ptr<Trojan>;

TrojanPtr New(Option option);

// The lower-case hexadecimal SHA-224 digest of password.
std::string hexSha224(std::string_view password);

// One datagram frame to addr. A payload over maxPayloadLength is refused: splitting it would
// hand the far end several datagrams where the sender meant one.
Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload);

// One frame, its progress kept in fr across reads that a deadline or a close cuts short: the
// source and the datagram when it fits buf, or Dropped when it is larger than buf (then
// dropped whole, and nothing is in buf).
struct Packet {
  net::AddrPort Source;
  size_t N = 0;
  bool Dropped = false;
};
Task<Result<Packet>> ReadPacket(net::Conn& r, net::FrameReader& fr, std::span<uint8_t> buf);

// Datagrams over a Trojan stream after a UDP header. Each ReadFrom returns one datagram: one
// larger than the caller's buffer is dropped whole (Oversized() counts it) and the read goes on
// with the next, as every packet connection does.
class PacketConn final : public net::PacketConnOver<net::ConnPtr> {
 public:
  explicit PacketConn(net::ConnPtr c) : PacketConnOver(std::move(c)) {}

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

  // Datagrams so far dropped because they did not fit the buffer they were read into.
  uint64_t Oversized() const { return oversized_.load(std::memory_order_relaxed); }
  const net::ConnPtr& Stream() const { return held_; }

 private:
  net::FrameReader frame_;  // one reader at a time
  std::atomic<uint64_t> oversized_{0};
};

}  // namespace core::transport::trojan
