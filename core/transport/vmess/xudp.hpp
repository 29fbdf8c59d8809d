// Mux.Cool frames and XUDP: many datagrams, each with its own address, over one stream.
//
//   auto pc = NewXUDPConn(stream, NewGlobalID("192.168.1.2:5353"));
//   co_await pc->WriteTo(query, dns);          // the first datagram opens session 0 (New)
//   auto [n, from] = *co_await pc->ReadFrom(buf);
//
// A frame is BE16(metadata length) || metadata || [BE16(data length) || data], the data part
// present with option D. Metadata: session id (2), status (1), option (1), then for New:
// network (1), destination (port-first form, addr.hpp), and for XUDP an 8-byte global id;
// XUDP Keep frames carry network and address too. Unknown trailing metadata is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/framereader.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::vmess {

namespace errors = common::errors;
namespace net = common::net;
namespace socks5 = transport::socks5;
using common::task::Task;

// The destination host that names a multiplexed connection.
inline constexpr std::string_view MuxCoolHost = "v1.mux.cool";
inline constexpr uint16_t MuxCoolPort = 9527;

inline constexpr uint8_t FrameStatusNew = 0x01;
inline constexpr uint8_t FrameStatusKeep = 0x02;
inline constexpr uint8_t FrameStatusEnd = 0x03;
inline constexpr uint8_t FrameStatusKeepAlive = 0x04;

inline constexpr uint8_t FrameOptionData = 0x01;
inline constexpr uint8_t FrameOptionError = 0x02;

inline constexpr uint8_t FrameNetworkTCP = 0x01;
inline constexpr uint8_t FrameNetworkUDP = 0x02;

// Longest metadata this side writes: id, status, option, network, address, global id.
inline constexpr size_t MaxFrameMetaLen = 2 + 1 + 1 + 1 + 259 + 8;
// Longest metadata this side reads; longer frames are refused as malformed.
inline constexpr size_t MaxFrameMetaReadLen = 512;
// The data length field is 16 bits.
inline constexpr size_t MaxFrameDataLen = 0xFFFF;

using GlobalID = std::array<uint8_t, 8>;

struct FrameMeta {
  uint16_t SessionID = 0;
  uint8_t Status = 0;
  uint8_t Option = 0;
  uint8_t Network = 0;               // New frames and addressed Keep frames; 0 when absent
  socks5::Addr Target;               // empty when the frame names no address
  std::optional<GlobalID> GlobalId;  // XUDP New frames only
  bool HasData() const { return (Option & FrameOptionData) != 0; }
};

extern const Error ErrFrameMeta;         // "mux: malformed frame metadata"
extern const Error ErrDatagramTooLarge;  // "datagram too large for one frame"

// Parses metadata (without its length prefix). A New frame must name its network and address;
// a global id is taken when at least 8 bytes follow a UDP New frame's address; a Keep frame's
// address is taken when one follows the option byte.
Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta);
// Writes metadata (without its length prefix) into out (MaxFrameMetaLen bytes suffice) and
// returns its length; 0 when the frame's address cannot be encoded.
size_t PutFrameMeta(std::span<uint8_t> out, const FrameMeta& m);
// Writes a whole frame: prefix, metadata and, when the option says so, data. Returns its length.
// Fails with ErrDatagramTooLarge beyond MaxFrameDataLen and ErrFrameMeta for a bad address.
Result<size_t> PutFrame(std::span<uint8_t> out, const FrameMeta& m, std::span<const uint8_t> data);
// The buffer PutFrame needs at most for that much data.
inline constexpr size_t FrameBufferLen(size_t data) { return 2 + MaxFrameMetaLen + 2 + data; }

// A frame's head as read from a stream: its metadata and, when it has data, the data's length.
struct FrameHead {
  FrameMeta Meta;
  size_t DataLen = 0;
};
// Reads the next frame's head (prefix, metadata, data length), its progress kept in fr across
// reads that a deadline or a close cuts short. The data then comes through fr.ReadBody or
// fr.SkipBody; a frame without data leaves fr at the next frame already.
Task<Result<FrameHead>> ReadFrameHead(net::Conn& c, net::FrameReader& fr);

// A global id for a UDP source: a keyed hash of its text under a key drawn once per process,
// so the same source gets the same id for the process's life and nothing outside can guess it.
GlobalID NewGlobalID(std::string_view source);

// The XUDP packet connection over a stream that already carries Mux.Cool (a VMess command-3
// body, a VLESS mux body): session 0, one datagram per frame. A reply frame without an address
// is reported as coming from the first datagram's destination. An End frame ends reading
// (ErrEOF). Writing a datagram over MaxFrameDataLen fails with ErrDatagramTooLarge.
net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, GlobalID id);

}  // namespace core::transport::vmess
