// One mux.cool session over a stream, as the v2ray-plugin server expects when its mux is on:
// a new-session frame, then each write as a keep frame with data; reads take the data of the
// server's data frames and skip the rest.
//
//   auto m = std::make_shared<Mux>(ws, {0, 0}, 0, *net::ParseIP("127.0.0.1"), "");
//   co_await m->Write(data);        // the new-session frame goes first, on its own
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/framereader.hpp"
#include "core/common/net/upstream.hpp"

namespace core::transport::v2ray_plugin {

namespace net = common::net;
using common::task::Task;

// The largest metadata a frame may announce.
inline constexpr size_t kMaxMetaLen = 512;
// A data frame carries at most this many bytes (its length field); longer writes are split.
inline constexpr size_t kMaxFrameData = 65535;

class Mux final : public net::ConnWrapper {
 public:
  // The network byte is 0x02 for network "udp", 0x01 otherwise. Nothing is sent yet.
  Mux(net::ConnPtr c, std::array<uint8_t, 2> id, uint16_t port, const net::IP& host, const std::string& network);

  Task<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // Fails with "invalid metalen" for a frame announcing more than kMaxMetaLen metadata bytes.
  Task<Result<size_t>> Read(std::span<uint8_t> dst) override;
  // Sends the end frame, then closes the stream underneath (also when the end frame fails);
  // with a write under way it closes the stream at once, ending that write.
  Status Close() override;

  // The pending new-session frame (empty once sent); tests read it.
  const std::vector<uint8_t>& PendingFrame() const { return otb_; }

 private:
  Task<Result<size_t>> write(std::span<const uint8_t> data);
  std::vector<uint8_t> otb_;
  std::vector<uint8_t> buf_;
  std::atomic<uint16_t> id_;
  net::FrameReader frame_;  // the head of the frame being read
  size_t remain_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
};

}  // namespace core::transport::v2ray_plugin
