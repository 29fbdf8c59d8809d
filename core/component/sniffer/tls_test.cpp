/*
 * Feeds hand-built ClientHello bytes to the server-name reader and checks for the expected name or
 * the exact error. The table tests start from a well-formed message or record made by the
 * testhello builders, bend one part of it, and let expectResult compare the outcome. ClientHello
 * messages are read twice, bare through ReadClientHello and wrapped in a record through SniffTLS,
 * and both must agree. The last test cuts a good hello at each possible length and expects no cut
 * to yield a name.
 */
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/component/sniffer/clienthello_testing.hpp"
#include "core/component/sniffer/sniffer.hpp"

namespace core::component::sniffer {
namespace {

using namespace testhello;

using Want = std::variant<std::string, Error>;  // the name, or the error

// The ASSERT macros return from this helper only, so a failed case is reported and the calling
// loop goes on to the next one. They also keep the later lines from reading a value or an error
// that is not there.
void expectResult(const Result<std::string>& got, const Want& want, const std::string& name) {
  if (const auto* host = std::get_if<std::string>(&want)) {
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, *host) << name;
  } else {
    ASSERT_FALSE(got.has_value()) << name << ": got " << *got;
    EXPECT_EQ(got.error(), std::get<Error>(want)) << name << ": " << got.error().Message();
  }
}

// Size of the fixed part before the session id (type, length, version, random) plus its length byte.
constexpr size_t kAfterSessionLen = 39;

// The message is a function, so each case's bytes are built when the loop reaches it. Some of
// these lambdas capture locals of the test by reference and must not outlive it.
struct MessageCase {
  std::string name;
  std::function<Bytes()> message;
  Want want;
};

TEST(SniffTLS, ClientHelloMessages) {
  auto withExt = [](std::vector<Extension> exts) {
    ClientHello h;
    h.extensions = std::move(exts);
    return h.Message();
  };
  // Puts raw bytes where the extension block belongs, so that its lengths can disagree with its
  // contents.
  auto withTail = [](Bytes tail) {
    ClientHello h;
    h.rawTail = std::move(tail);
    return h.Message();
  };
  // An extension of a type the reader skips; in the first case it stands ahead of the server name
  // to show that the loop steps over it by its length.
  const Extension other{0x0010, {0x00, 0x03, 0x02, 'h', '2'}};
  const std::vector<MessageCase> cases = {
      {"server name",
       [&] {
         return withExt({other, ServerName({{0, "example.com"}})});
       },
       "example.com"},
      {"letter case kept",
       [&] {
         return withExt({ServerName({{0, "Example.COM"}})});
       },
       "Example.COM"},
      {"empty name is a result",
       [&] {
         // A host-name entry of length 0 still counts as found: the reader returns an engaged
         // optional holding "", so the result is a success and not errNotTLS.
         return withExt({ServerName({{0, ""}})});
       },
       ""},
      {"first host-name entry decides",
       [&] {
         // Type 1 is skipped, the first type 0 entry returns at once, and "b.test" is never
         // reached.
         return withExt({ServerName({{1, "x"}, {0, "a.test"}, {0, "b.test"}})});
       },
       "a.test"},
      {"list without a host name moves on",
       [&] {
         // The first list ends without a host name, which is an empty optional rather than an
         // error, so the outer loop goes on to the next extension.
         return withExt({ServerName({{1, "x"}}), ServerName({{0, "later.test"}})});
       },
       "later.test"},
      {"no server name", [&] { return withExt({other}); }, errNotTLS},
      {"no extensions at all", [&] { return withExt({}); }, errNotTLS},
      {"only other name types",
       [&] {
         return withExt({ServerName({{1, "x"}, {2, "y"}})});
       },
       errNotTLS},
      {"name ending in a dot",
       [&] {
         return withExt({ServerName({{0, "example.com."}})});
       },
       errNotClientHello},
      {"shorter than 42 bytes", [] { return Bytes(41, 0); }, ErrNoClue},
      {"session id above 32",
       [] {
         ClientHello h;
         h.sessionID = Bytes(33, 1);
         return h.Message();
       },
       ErrNoClue},
      {"session id past the end",
       [] {
         auto m = ClientHello{}.Message();
         // 39 + 10 = 49 bytes pass the 42-byte minimum, but a 32-byte id needs 39 + 32 = 71.
         m.resize(kAfterSessionLen + 10);  // 42 bytes or more, but not the 32 of the id
         return m;
       },
       ErrNoClue},
      {"cut after the session id",
       [] {
         auto m = ClientHello{}.Message();
         // Leaves one byte after the id, where the cipher-suite length needs two.
         m.resize(kAfterSessionLen + 32 + 1);
         return m;
       },
       ErrNoClue},
      {"odd cipher-suite length",
       [] {
         ClientHello h;
         // Three bytes of suites give an odd length, which is refused because a suite takes two.
         h.suites = {0x13, 0x01, 0x13};
         return h.Message();
       },
       errNotClientHello},
      {"cipher suites past the end",
       [] {
         auto m = ClientHello{}.Message();
         m[kAfterSessionLen + 32] = 0x40;  // 0x4006 bytes of suites
         return m;
       },
       errNotClientHello},
      {"cut after the cipher suites",
       [] {
         ClientHello h;
         auto m = h.Message();
         // Ends right after the suites, so the byte counting the compression methods is absent.
         m.resize(kAfterSessionLen + 32 + 2 + h.suites.size());
         return m;
       },
       ErrNoClue},
      {"compression length past the end",
       [] {
         ClientHello h;
         h.compression = {};
         h.rawTail = Bytes{0x00, 0x00};  // then the length byte says 9 methods follow
         auto m = h.Message();
         // Nine methods need 10 bytes with their length byte, but only 3 are left: that byte and
         // the two of the tail.
         m[kAfterSessionLen + 32 + 2 + h.suites.size()] = 9;
         return m;
       },
       ErrNoClue},
      {"no extension block", [&] { return withTail({}); }, errNotClientHello},
      {"one byte of extension block", [&] { return withTail({0x00}); }, errNotClientHello},
      {"extension block longer than the rest",
       [&] {
         // The block claims 5 bytes and 4 follow; the next case claims 3 with the same 4. The two
         // must be equal, so both fail.
         return withTail({0x00, 0x05, 0x00, 0x00, 0x00, 0x00});
       },
       errNotClientHello},
      {"extension block shorter than the rest",
       [&] {
         return withTail({0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
       },
       errNotClientHello},
      {"extension header cut",
       [&] {
         // The block length of 3 is right, so the failure comes from the extension header, which
         // needs 4 bytes.
         return withTail({0x00, 0x03, 0x00, 0x00, 0x00});
       },
       errNotClientHello},
      {"extension overrunning the block",
       [&] {
         return withTail({0x00, 0x05, 0x00, 0x10, 0x00, 0x20, 0x01});
       },
       errNotClientHello},
      {"server name overrunning the block",
       [&] {
         // The block length, 10, matches. The extension's own length, 0xFFF0, exceeds the 6 bytes
         // left, so it is refused before the name list is looked at.
         return withTail({0x00, 0x0A, 0x00, 0x00, 0xFF, 0xF0, 0x00, 0x05, 0x00, 0x00, 0x02, 'a'});
       },
       errNotClientHello},
      {"server-name data of one byte",
       [&] {
         return withExt({{0, {0x00}}});
       },
       errNotClientHello},
      {"server-name list length too long",
       [&] {
         // 9 + 2 is not the 6 bytes of the extension; in the next case 1 + 2 is not either.
         return withExt({{0, {0x00, 0x09, 0x00, 0x00, 0x01, 'a'}}});
       },
       errNotClientHello},
      {"server-name list length too short",
       [&] {
         return withExt({{0, {0x00, 0x01, 0x00, 0x00, 0x01, 'a'}}});
       },
       errNotClientHello},
      {"server-name entry header cut",
       [&] {
         return withExt({{0, {0x00, 0x02, 0x00, 0x00}}});
       },
       errNotClientHello},
      {"server-name entry overrunning the list",
       [&] {
         // The list length of 5 is right, but the entry claims a 9-byte name with 2 bytes left.
         return withExt({{0, {0x00, 0x05, 0x00, 0x00, 0x09, 'a', 'b'}}});
       },
       errNotClientHello},
  };
  for (const auto& c : cases) {
    const Bytes m = c.message();
    expectResult(ReadClientHello(m), c.want, c.name);
    // Inside a complete record the message reads the same.
    expectResult(SniffTLS(ClientHello::RecordOf(m)), c.want, c.name + " (record)");
  }
}

struct RecordCase {
  std::string name;
  Bytes record;
  Want want;
};

TEST(SniffTLS, RecordHeader) {
  const Bytes good = HelloFor("example.com");
  // Changes one byte of a copy, so good stays intact for the other cases. Offset 0 is the record
  // type, 1 and 2 the version, 3 and 4 the length.
  auto patched = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  // A second record with a 2-byte body; the reader must stop at the first record's length and
  // ignore it.
  append(trailing, Bytes{23, 3, 3, 0, 2, 1, 2});
  const std::vector<RecordCase> cases = {
      {"complete record", good, "example.com"},
      {"a second record after it", trailing, "example.com"},
      {"any minor version", patched(2, 0x09), "example.com"},
      {"empty", {}, ErrNoClue},
      {"four bytes", {22, 3, 1, 0}, ErrNoClue},
      {"not a handshake", patched(0, 23), errNotTLS},
      {"major version not 3", patched(1, 2), errNotTLS},
      {"plain text", {'G', 'E', 'T', ' ', '/'}, errNotTLS},
      {"record not fully arrived", Bytes(good.begin(), good.end() - 1), ErrNoClue},
      {"record length beyond everything", patched(3, 0xFF), ErrNoClue},
  };
  for (const auto& c : cases) expectResult(SniffTLS(c.record), c.want, c.name);
}

// Every length is checked against what is left: no cut of a good message is read as a hello.
TEST(SniffTLS, NoPrefixOfAClientHelloIsAccepted) {
  const Bytes record = HelloFor("prefix.example");
  const Bytes message(record.begin() + 5, record.end());
  // Stops one short of the full size, since the whole message is a valid hello.
  for (size_t n = 0; n < message.size(); ++n) {
    const Bytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ReadClientHello(cut).has_value()) << n;
    // RecordOf writes a length that fits the cut, so the record check passes and the hello parser
    // itself has to refuse it.
    EXPECT_FALSE(SniffTLS(ClientHello::RecordOf(cut)).has_value()) << n;
    // Here the header still announces the full length, so the answer is ErrNoClue, the error for
    // data not fully arrived, rather than a refusal.
    EXPECT_EQ(SniffTLS(std::span(record).first(5 + n)).error(), ErrNoClue) << n;
  }
}

}  // namespace
}  // namespace core::component::sniffer
