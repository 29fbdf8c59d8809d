/*
 * Checks that the wrapper reports the outcome of its first write exactly once, whether that write
 * succeeds or fails. A scripted stream sits under a small outbound adapter class, which sits under
 * the wrapper, so each write travels through all three. The callback appends to a vector, whose
 * size and content are then compared after each step.
 */
#include "core/adapter/outbound/callback.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/script_conn.hpp"

namespace core::adapter::outbound {
namespace {

using testing_support::ScriptConn;

// An outbound connection over a scripted stream.
class Outbound final : public constant::Conn {
 public:
  // Shares ownership of the script, so the test can keep its own pointer to it.
  explicit Outbound(std::shared_ptr<ScriptConn> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Status Close() override { return s_->Close(); }
  Status CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return s_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  // A fixed text, so that reading it through the wrapper shows the call was forwarded.
  std::string RemoteDestination() const override { return "198.51.100.1:443"; }

 private:
  std::shared_ptr<ScriptConn> s_;
};

// A view without the terminating zero byte; it copies nothing, so the text must outlive it, as
// string literals do.
std::span<const uint8_t> bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWrite) {
  struct Case {
    const char* name;
    bool firstFails;
  };
  for (const Case c : {Case{"first write succeeds", false}, Case{"first write fails", true}}) {
    auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
    if (c.firstFails) (void)script->CloseWrite();  // writes now fail with ErrClosed
    // Captured by reference in the callback, so it is declared before conn and destroyed after it.
    std::vector<std::optional<Error>> calls;
    auto conn = std::make_shared<FirstWriteCallBackConn>(std::make_shared<Outbound>(script),
                                                         [&](const std::optional<Error>& e) { calls.push_back(e); });
    EXPECT_TRUE(calls.empty()) << c.name;
    auto first = task::RunSync(conn->Write(bytes("one")));
    EXPECT_EQ(first.has_value(), !c.firstFails) << c.name;
    // Asserted, not just expected, because the next check indexes calls[0].
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].has_value(), c.firstFails) << c.name;
    // A successful write passes an empty optional, which must not be dereferenced.
    if (c.firstFails) {
      EXPECT_TRUE(*calls[0] == common::errors::ErrClosed) << c.name;
    }
    (void)task::RunSync(conn->Write(bytes("two")));
    // Still one call after the second write, in the failing case too: a failed first write uses up
    // the report.
    EXPECT_EQ(calls.size(), 1u) << c.name << ": later writes do not call it";
    EXPECT_EQ(conn->RemoteDestination(), "198.51.100.1:443");
    EXPECT_NE(net::UpstreamOf(conn), nullptr);
  }
}

}  // namespace
}  // namespace core::adapter::outbound
