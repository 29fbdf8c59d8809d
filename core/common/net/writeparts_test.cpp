#include "core/common/net/writeparts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/upstream.hpp"
#include "testing/conn_pair.hpp"

namespace core::common::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

class counting final : public ConnWrapper, public ByteCounter {
 public:
  using ConnWrapperOf::ConnWrapperOf;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto n = co_await conn_->Write(buf);
    if (n) CountWritten(*n);
    co_return n;
  }
  ConnRoles Roles() noexcept override { return RolesOf(this); }
  void CountRead(size_t) override {}
  void CountWritten(size_t n) override { written += n; }
  size_t written = 0;
};

// A wrapper that changes what is written, so that nothing may write past it.
class upper final : public ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::string s(buf.begin(), buf.end());
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    co_return co_await conn_->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<std::string> readN(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto st = co_await ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!st) co_return "read failed: " + st.error().Message();
  co_return out;
}

// The pieces arrive whole and in order, past counting and write-through wrappers to the socket
// (the counter told of them), through a wrapper that changes bytes (which sees them all), and
// over a stream that is no socket at all; a socket's pushback is waited out.
TEST(WriteParts, EveryPieceInOrderWhateverTheChain) {
  std::string big(3 << 20, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string head = "head-", tail = "-tail";
  const std::array<std::span<const uint8_t>, 4> parts{bytes(head), {}, bytes(big), bytes(tail)};
  const std::string want = head + big + tail;
  std::string wantUpper = want;
  for (auto& ch : wantUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  auto [a, b] = testing_support::TcpPair();
  auto [p, q] = Pipe();
  auto count = std::make_shared<counting>(NewBufferedConn(a));
  struct Case {
    const char* what;
    ConnPtr writer, reader;
    std::string want;
  };
  const Case cases[] = {
      {"counted, buffered, tcp", count, b, want},
      {"a changing wrapper", std::make_shared<upper>(a), b, wantUpper},
      {"a pipe", p, q, want},
  };
  for (const Case& c : cases) {
    auto got = task::RunSync([&]() -> Task<std::string> {
      auto reading = readN(c.reader, c.want.size());
      auto writing = WriteParts(c.writer, parts);
      auto [text, st] = co_await (std::move(reading) && std::move(writing));
      if (!st) co_return "write failed: " + st.error().Message();
      co_return text;
    }());
    EXPECT_TRUE(got == c.want) << c.what << ": " << got.substr(0, 40);
  }
  EXPECT_EQ(count->written, want.size());
  const std::array<std::span<const uint8_t>, kMaxWriteParts + 1> tooMany{};
  EXPECT_FALSE(task::RunSync(WriteParts(p, tooMany)));
  for (const auto& c : {a, b, p, q}) (void)c->Close();
}

}  // namespace
}  // namespace core::common::net
