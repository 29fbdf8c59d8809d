// Connection wrappers for the serving ends of test pairs.
//
//   auto c = testing_support::Holding(stream, servers);   // servers live as long as c
//   auto h = std::make_shared<testing_support::ReleasedOnClose>(accepted);
//   co_await h->released.Wait();                          // a handler holds its request until then
#pragma once

#include <memory>

#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"

namespace testing_support {

// c, keeping keep alive for as long as the wrapper is (the listeners, peers and connections
// the stream needs).
core::common::net::ConnPtr Holding(core::common::net::ConnPtr c, std::shared_ptr<void> keep);

// Sets released when closed: a server-side handler that hands its stream to a test waits on it,
// so that its request stays open until the test closes that end.
class ReleasedOnClose final : public core::common::net::ConnWrapper {
 public:
  explicit ReleasedOnClose(core::common::net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}
  core::Status Close() override {
    released.Set();
    return ConnWrapperOf::Close();
  }
  core::common::task::Event released;
};

}  // namespace testing_support
