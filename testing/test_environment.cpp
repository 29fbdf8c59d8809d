// Linked into every test binary (not into the helper library, whose unreferenced objects the
// linker would drop): stops the io pool once the last test has run.
//
// The pool is otherwise stopped by an atexit handler, which runs only after every static built
// later than the pool has been destroyed; io threads still running then would touch those
// statics (the tunnel's tables, the resolver, the QUIC servers' state) after they are gone.
#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"

namespace {

class StopRuntime final : public ::testing::Environment {
 public:
  void TearDown() override { core::common::task::Runtime::Get().StopAndJoin(); }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace
