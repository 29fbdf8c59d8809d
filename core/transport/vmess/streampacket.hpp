// The base of packet connections that carry their datagrams over one stream: closing and the
// deadlines go to the stream.
#pragma once

#include "core/common/net/conn.hpp"

namespace core::transport::vmess {

class StreamPacketConn : public common::net::PacketConn {
 public:
  explicit StreamPacketConn(common::net::ConnPtr stream) : stream_(std::move(stream)) {}

  Status Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(common::net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(common::net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return stream_->GetExecutor(); }

 protected:
  common::net::ConnPtr stream_;
};

}  // namespace core::transport::vmess
