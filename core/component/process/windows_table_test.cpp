/*
 * Checks the table search against tables built in memory, so no live connections are needed.
 * table() lays out Row values through the same searcher that later reads them, which means a wrong
 * offset could cancel out between writer and reader. The Layouts test closes that gap by pinning
 * the offsets as literal numbers. The other tests cover TCP state, unspecified and mapped
 * addresses, short buffers and the fixed process names.
 */
#include "core/component/process/windows_table.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/process/process.hpp"

namespace core::component::process {
namespace {

struct Row {
  std::vector<uint8_t> addr;  // 4 or 16 bytes
  uint16_t port;
  uint32_t pid;
  // Established by default, so a row listed with three values passes the TCP state check; table()
  // leaves it out for UDP layouts.
  uint32_t state = 5;
};

void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A table as the system writes it: row count, then rows in the searcher's layout, the port's
// low 16 bits in network order.
std::vector<uint8_t> table(const searcher& s, const std::vector<Row>& rows, uint32_t count = UINT32_MAX) {
  // The filler is nonzero so that a field read from bytes no one set shows up as 0xcccccccc, not
  // as a plausible zero.
  std::vector<uint8_t> b(4 + rows.size() * s.itemSize, 0xcc);
  // UINT32_MAX stands for the real number of rows; another value is written as given, which lets a
  // test state a false count.
  putU32(b, 0, count == UINT32_MAX ? static_cast<uint32_t>(rows.size()) : count);
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t at = 4 + i * s.itemSize;
    std::memcpy(b.data() + at + s.ip, rows[i].addr.data(), rows[i].addr.size());
    // High byte first: port 50000 is 0xC350 and becomes c3 50 00 00.
    const uint8_t port[4] = {static_cast<uint8_t>(rows[i].port >> 8), static_cast<uint8_t>(rows[i].port), 0, 0};
    std::memcpy(b.data() + at + s.port, port, 4);
    putU32(b, at + s.pid, rows[i].pid);
    if (s.tcpState >= 0) putU32(b, at + s.tcpState, rows[i].state);
  }
  return b;
}

net::IP ip(const char* s) { return boost::asio::ip::make_address(s); }

const std::vector<uint8_t> kLoop4 = {127, 0, 0, 1};
const std::vector<uint8_t> kAny4 = {0, 0, 0, 0};
const std::vector<uint8_t> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Parentheses make sixteen zero bytes; braces would make a two-element vector holding 16 and 0.
const std::vector<uint8_t> kAny6(16, 0);
const std::vector<uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// The arrays list ip and ipSize before port, unlike the struct's declaration order, so keep both
// sides in step when adding a field.
TEST(WindowsTable, Layouts) {
  const auto t4 = newSearcher(true, true), u4 = newSearcher(true, false);
  const auto t6 = newSearcher(false, true), u6 = newSearcher(false, false);
  EXPECT_EQ((std::array{t4.itemSize, t4.ip, t4.ipSize, t4.port, t4.pid, t4.tcpState}),
            (std::array{24, 4, 4, 8, 20, 0}));
  EXPECT_EQ((std::array{u4.itemSize, u4.ip, u4.ipSize, u4.port, u4.pid, u4.tcpState}),
            (std::array{12, 0, 4, 4, 8, -1}));
  EXPECT_EQ((std::array{t6.itemSize, t6.ip, t6.ipSize, t6.port, t6.pid, t6.tcpState}),
            (std::array{56, 0, 16, 20, 52, 48}));
  EXPECT_EQ((std::array{u6.itemSize, u6.ip, u6.ipSize, u6.port, u6.pid, u6.tcpState}),
            (std::array{28, 0, 16, 20, 24, -1}));
}

TEST(WindowsTable, TcpRowsCountOnlyWhileEstablished) {
  const auto s = newSearcher(true, true);
  const auto listening = table(s, {{kLoop4, 50000, 111, 2}});
  EXPECT_EQ(s.Search(listening, ip("127.0.0.1"), 50000).error(), ErrNotFound);
  // Row 111 has the right endpoint but state 2, and 222 has another port. Both 333 and 444
  // qualify, so the result also shows that table order decides.
  const auto b = table(s, {{kLoop4, 50000, 111, 2}, {kLoop4, 50001, 222}, {kLoop4, 50000, 333}, {kLoop4, 50000, 444}});
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 50000).value(), 333u);  // first established match
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 50001).value(), 222u);
  EXPECT_EQ(s.Search(b, ip("127.0.0.2"), 50000).error(), ErrNotFound);
  // A TCP socket bound to every address is no match for a concrete source.
  EXPECT_EQ(s.Search(table(s, {{kAny4, 80, 9}}), ip("127.0.0.1"), 80).error(), ErrNotFound);
}

TEST(WindowsTable, UdpUnspecifiedMatchesAnyAddress) {
  const auto s = newSearcher(true, false);
  const auto b = table(s, {{kLoop4, 53, 1}, {kAny4, 5353, 2}});
  EXPECT_EQ(s.Search(b, ip("10.1.2.3"), 5353).value(), 2u);
  // Without an address the port alone selects the row, as long as that row is bound to the
  // unspecified address.
  EXPECT_EQ(s.Search(b, std::nullopt, 5353).value(), 2u);
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 53).value(), 1u);
  // The unspecified row cannot help here, since its port is 5353, and the row on port 53 is bound
  // to loopback.
  EXPECT_EQ(s.Search(b, ip("10.1.2.3"), 53).error(), ErrNotFound);

  const auto s6 = newSearcher(false, false);
  const auto b6 = table(s6, {{kAny6, 5353, 3}, {kLoop6, 53, 4}});
  EXPECT_EQ(s6.Search(b6, ip("fe80::1"), 5353).value(), 3u);
  EXPECT_EQ(s6.Search(b6, ip("::1"), 53).value(), 4u);
}

TEST(WindowsTable, Ipv6RowsAndMappedAddresses) {
  const auto s = newSearcher(false, true);
  // The first row matches address and port but has state 1, so 11 must be returned, not 10.
  const auto b = table(s, {{kLoop6, 443, 10, 1}, {kLoop6, 443, 11}, {kMapped, 8080, 12}});
  EXPECT_EQ(s.Search(b, ip("::1"), 443).value(), 11u);
  // A dual-stack socket's mapped address is the IPv4 endpoint, whichever form the source has.
  EXPECT_EQ(s.Search(b, ip("::ffff:127.0.0.1"), 8080).value(), 12u);
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 8080).value(), 12u);
}

TEST(WindowsTable, ShortOrLyingBuffersAreNotOverread) {
  const auto s = newSearcher(true, true);
  EXPECT_EQ(s.Search({}, ip("127.0.0.1"), 1).error(), ErrNotFound);
  // Two bytes cannot hold the 4-byte row count, so the search ends before reading it.
  const uint8_t tiny[] = {1, 0};
  EXPECT_EQ(s.Search(tiny, ip("127.0.0.1"), 1).error(), ErrNotFound);
  // The count claims more rows than the buffer holds: only the rows held are read.
  auto b = table(s, {{kLoop4, 1000, 7}, {kLoop4, 2000, 8}}, 1000);
  // The buffer is 4 + 2 * 24 = 52 bytes, so the stated 1000 rows are capped at 48 / 24 = 2.
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 2000).value(), 8u);
  // Now 47 / 24 leaves one whole row, the one for port 1000.
  b.resize(b.size() - 1);  // the second row is cut
  EXPECT_EQ(s.Search(b, ip("127.0.0.1"), 2000).error(), ErrNotFound);
}

TEST(WindowsTable, SpecialProcesses) {
  EXPECT_EQ(specialProcessPath(0), ":System Idle Process");
  EXPECT_EQ(specialProcessPath(4), ":System");
  EXPECT_EQ(specialProcessPath(8), std::nullopt);
}

}  // namespace
}  // namespace core::component::process
