#include "core/transport/v2ray-plugin/mux.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/task/runtime.hpp"

namespace core::transport::v2ray_plugin {

namespace {

constexpr uint8_t kStatusNew = 0x01, kStatusKeep = 0x02, kStatusEnd = 0x03, kStatusKeepAlive = 0x04;
constexpr uint8_t kOptionData = 0x01;
constexpr auto kEndFrameLimit = std::chrono::seconds(2);

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Writes the end frame of the session, then closes the stream, whatever the write gave.
Task<void> endSession(net::ConnPtr c, std::array<uint8_t, 6> frame) {
  (void)c->SetWriteDeadline(std::chrono::steady_clock::now() + kEndFrameLimit);
  (void)co_await c->Write(frame);
  (void)c->Close();
}

}  // namespace

Mux::Mux(net::ConnPtr c, std::array<uint8_t, 2> id, uint16_t port, const net::IP& host, const std::string& network)
    : ConnWrapperOf(std::move(c)), id_(static_cast<uint16_t>(id[0] << 8 | id[1])) {
  otb_ = {0, 0, id[0], id[1], kStatusNew, 0x00, static_cast<uint8_t>(network == "udp" ? 0x02 : 0x01)};
  put16(otb_, port);
  const net::IP ip = net::Unmap(host);
  if (ip.is_v4()) {
    otb_.push_back(0x01);
    const auto b = ip.to_v4().to_bytes();
    otb_.insert(otb_.end(), b.begin(), b.end());
  } else {
    otb_.push_back(0x03);
    const auto b = ip.to_v6().to_bytes();
    otb_.insert(otb_.end(), b.begin(), b.end());
  }
  const size_t meta = otb_.size() - 2;
  otb_[0] = static_cast<uint8_t>(meta >> 8);
  otb_[1] = static_cast<uint8_t>(meta);
}

Task<Result<size_t>> Mux::Write(std::span<const uint8_t> data) {
  // Marked before closed_ is looked at, so that Close sees either this write or its own mark.
  writing_.store(true);
  if (closed_.load()) {
    writing_.store(false);
    co_return Fail(common::errors::ErrClosed);
  }
  auto w = co_await write(data);
  writing_.store(false);
  co_return w;
}

Task<Result<size_t>> Mux::write(std::span<const uint8_t> data) {
  if (!otb_.empty()) {
    auto w = co_await conn_->Write(otb_);
    if (!w) co_return Fail(w.error());
    otb_.clear();
  }
  size_t done = 0;
  do {
    const size_t n = std::min(kMaxFrameData, data.size() - done);
    const uint16_t id = id_.load();
    buf_.assign({0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), kStatusKeep, kOptionData});
    put16(buf_, n);
    buf_.insert(buf_.end(), data.begin() + done, data.begin() + done + n);
    auto w = co_await conn_->Write(buf_);
    if (!w) co_return Fail(w.error());
    done += n;
  } while (done < data.size());
  co_return data.size();
}

Task<Result<size_t>> Mux::Read(std::span<uint8_t> dst) {
  if (dst.empty()) co_return 0;
  while (remain_ == 0) {
    // The head: metadata length, metadata, and with data its length; a read cut short inside
    // it goes on next time from what frame_ holds.
    if (auto st = co_await frame_.ReadHead(*conn_, 2); !st) co_return Fail(st.error());
    const size_t metaLen = size_t{frame_.Head()[0]} << 8 | frame_.Head()[1];
    if (metaLen > kMaxMetaLen || metaLen < 4) co_return Fail("invalid metalen");
    if (auto st = co_await frame_.ReadHead(*conn_, 2 + metaLen); !st) co_return Fail(st.error());
    const auto meta = frame_.Head().subspan(2);
    const uint16_t id = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
    const uint8_t status = meta[2], option = meta[3];
    size_t dataLen = 0;
    if (option & kOptionData) {
      if (auto st = co_await frame_.ReadHead(*conn_, 2 + metaLen + 2); !st) co_return Fail(st.error());
      dataLen = size_t{frame_.Head()[2 + metaLen]} << 8 | frame_.Head()[2 + metaLen + 1];
    }
    id_.store(id);
    // The server ended the session: nothing more will come for it.
    if (status == kStatusEnd && dataLen == 0) {
      frame_.Next();
      co_return Fail(common::errors::ErrEOF);
    }
    if (status == kStatusKeepAlive || option != kOptionData) {
      // A frame that carries nothing for us: its data is skipped so the next header is read
      // where it starts.
      if (auto st = co_await frame_.SkipBody(*conn_, dataLen); !st) co_return Fail(st.error());
      continue;
    }
    frame_.Next();
    remain_ = dataLen;
  }
  auto n = co_await conn_->Read(dst.first(std::min(dst.size(), remain_)));
  if (!n) co_return Fail(n.error());
  remain_ -= *n;
  co_return *n;
}

Status Mux::Close() {
  if (closed_.exchange(true)) return {};
  // A write under way may have half a frame out: no end frame can follow it, and the writer
  // must not wait for one, so the stream closes at once.
  if (writing_.load()) return conn_->Close();
  const uint16_t id = id_.load();
  const std::array<uint8_t, 6> frame{0x00,       0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                                     kStatusEnd, 0x00};
  auto ex = conn_->GetExecutor();
  common::task::Spawn(ex, endSession(conn_, frame), "v2ray-plugin mux end");
  return {};
}

}  // namespace core::transport::v2ray_plugin
