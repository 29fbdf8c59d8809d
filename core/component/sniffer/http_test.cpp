/*
 * Checks the HTTP host parser, the sniffer factory and the host name check on bytes built in
 * memory, with no connection or dispatcher. A table of request heads runs through SniffHTTP, and
 * its expectation holds either a host or an error, which decides how the result is compared. The
 * remaining tests call parseHost, NewSniffer, BaseSniffer and validHostName directly. No state is
 * shared between tests, so their order does not matter.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/component/sniffer/sniffer.hpp"

namespace core::component::sniffer {
namespace {

// The span borrows the characters, so the string behind the view must outlive its use. The length
// comes from the view, which keeps embedded zero bytes.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Case {
  std::string name;
  std::string data;
  std::variant<std::string, Error> want;  // the host, or the error
  // When set, only the text is compared and the Error in want is ignored, as with Error("x") in
  // the bare IPv6 row.
  std::string message = {};               // the error text, where it is not a sentinel's
};

// Methods are tried in list order, and input shorter than the next one gives ErrNoClue. HELLO has
// 5 bytes: it fails against get, post, head and put, then stops at the 6-byte delete. HELLO WORLD
// has 11 bytes, enough for the whole list, so it ends in ErrNotHTTPMethod.
TEST(SniffHTTP, Heads) {
  const std::vector<Case> cases = {
      {"host with port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\nAccept: */*\r\n\r\n", "example.com"},
      {"host without port", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
      {"after other headers", "POST /x HTTP/1.1\r\nUser-Agent: t\r\nAccept: */*\r\nhost: b.example\r\n\r\n",
       "b.example"},
      {"header name in any case", "GET / HTTP/1.1\r\nHOST: c.example\r\n\r\n", "c.example"},
      {"value trimmed", "GET / HTTP/1.1\r\nHost: \t d.example \t\r\n\r\n", "d.example"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: e.example\n\n", "e.example"},
      {"first Host wins", "GET / HTTP/1.1\r\nHost: one.example\r\nHost: two.example\r\n\r\n", "one.example"},
      {"method in lower case", "get / HTTP/1.1\r\nHost: f.example\r\n\r\n", "f.example"},
      {"method matched as a prefix", "DELETEX / HTTP/1.1\r\nHost: g.example\r\n\r\n", "g.example"},
      {"connect", "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n", "h.example"},
      {"head cut inside the Host line", "GET / HTTP/1.1\r\nHost: i.exa", "i.exa"},
      {"carriage-return line is not the end", "GET / HTTP/1.1\r\n\r\nHost: j.example\r\n", "j.example"},
      {"brackets without an address kept", "GET / HTTP/1.1\r\nHost: [name]\r\n\r\n", "[name]"},
      {"IPv4 host", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", ErrHostIsIP},
      {"IPv4 host with port", "GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", ErrHostIsIP},
      {"bracketed IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", ErrHostIsIP},
      {"bracketed IPv6 host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", ErrHostIsIP},
      {"bare IPv6 host", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", Error("x"), "address ::1: too many colons in address"},
      {"two bytes", "PO", ErrNoClue},
      {"shorter than the fifth method", "HELLO", ErrNoClue},
      {"not a method", "HELLO WORLD", ErrNotHTTPMethod},
      {"TLS bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9), ErrNotHTTPMethod},
      {"request line only", "GET / HTTP/1.1", ErrNoClue},
      {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ErrNoClue},
      {"Host after the empty line", "GET / HTTP/1.1\n\nHost: k.example\n", ErrNoClue},
      {"name with a blank before the colon", "GET / HTTP/1.1\r\nHost : l.example\r\n\r\n", ErrNoClue},
      {"line without a colon skipped", "GET / HTTP/1.1\r\nnonsense\r\nHost: m.example\r\n\r\n", "m.example"},
  };
  for (const auto& c : cases) {
    auto got = SniffHTTP(bytesOf(c.data));
    if (const auto* host = std::get_if<std::string>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *host) << c.name;
    } else if (!c.message.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so got is dereferenced only
      // when it holds a value.
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error(), std::get<Error>(c.want)) << c.name << ": " << got.error().Message();
    }
  }
}

// Brackets are removed just for the address check; a name inside them comes back with the brackets
// still on.
TEST(SniffHTTP, ParseHost) {
  EXPECT_EQ(parseHost("[::1]").error(), ErrHostIsIP);
  EXPECT_EQ(parseHost("192.168.1.1").error(), ErrHostIsIP);
  EXPECT_EQ(*parseHost("[a.example]"), "[a.example]");
  EXPECT_EQ(*parseHost("a.example"), "a.example");
}

TEST(Sniffers, KindsPortsAndNames) {
  auto tls = NewSniffer(constant::sniffer::Type::TLS, false, {});
  auto http = NewSniffer(constant::sniffer::Type::HTTP, true, {});
  ASSERT_TRUE(tls && http);
  EXPECT_EQ((*tls)->Protocol(), "tls");
  EXPECT_EQ((*http)->Protocol(), "http1");
  EXPECT_EQ((*tls)->SupportNetwork(), NetWork::TCP);
  EXPECT_TRUE((*tls)->SupportPort(443));
  EXPECT_FALSE((*tls)->SupportPort(80));
  EXPECT_TRUE((*http)->SupportPort(80));

  // Given ranges replace the default port instead of adding to it, so 443 is refused here. Both
  // ends count: 8010 matches and 8011 does not.
  auto ranged = NewSniffer(constant::sniffer::Type::TLS, false, {{8000, 8010}, {9443, 9443}});
  ASSERT_TRUE(ranged);
  EXPECT_TRUE((*ranged)->SupportPort(8000));
  EXPECT_TRUE((*ranged)->SupportPort(8010));
  EXPECT_TRUE((*ranged)->SupportPort(9443));
  EXPECT_FALSE((*ranged)->SupportPort(8011));
  EXPECT_FALSE((*ranged)->SupportPort(443));

  EXPECT_EQ(NewSniffer(constant::sniffer::Type(7), false, {}).error(), ErrUnsupportedSniffer);

  BaseSniffer base({}, NetWork::UDP);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffTCP({}).error().Message(), "TODO");
  EXPECT_EQ(base.SupportNetwork(), NetWork::UDP);
}

TEST(Sniffers, ValidHostName) {
  EXPECT_TRUE(validHostName("example.com"));
  EXPECT_TRUE(validHostName("A-1.b2.C"));
  EXPECT_TRUE(validHostName("localhost"));
  // These 253 letters form a single label, so the limit tested is on the whole name.
  EXPECT_TRUE(validHostName(std::string(253, 'a')));
  EXPECT_FALSE(validHostName(std::string(254, 'a')));
  // A dot at either end, or two in a row, leaves an empty label. The other non-empty entries
  // contain a byte outside letters, digits, hyphen and dot.
  for (std::string_view bad :
       {"", ".", "a..b", ".a", "a.", "a_b.com", "a b", "[name]", "ex\xc3\xa4mple.com", "a.com\r", "a:80"}) {
    EXPECT_FALSE(validHostName(bad)) << bad;
  }
}

}  // namespace
}  // namespace core::component::sniffer
