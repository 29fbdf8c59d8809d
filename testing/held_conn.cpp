/*
 * Wraps a connection so that it also owns an arbitrary shared object, whose reference is dropped
 * with the wrapper and not by Close.
 */
#include "testing/held_conn.hpp"

namespace testing_support {

namespace net = core::common::net;

namespace {

class holding final : public net::ConnWrapper {
 public:
  holding(net::ConnPtr c, std::shared_ptr<void> keep) : ConnWrapperOf(std::move(c)), keep_(std::move(keep)) {}

 private:
  std::shared_ptr<void> keep_;
};

}  // namespace

net::ConnPtr Holding(net::ConnPtr c, std::shared_ptr<void> keep) {
  return std::make_shared<holding>(std::move(c), std::move(keep));
}

}  // namespace testing_support
