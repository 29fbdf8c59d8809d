/*
 * Checks the SOCKS5 address forms, the UDP header and both handshake sides against exact wire
 * bytes. Full handshakes run over loopback TCP with the server on its own thread, because the
 * success reply needs a real local address. Cases about a single side use an in-memory pipe with
 * the peer's bytes written in advance. In both setups somebody has to close the stream or end the
 * context when a side gives up, or the other side would wait for bytes that never come.
 */
#include "core/transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/conn_pair.hpp"

namespace core::transport::socks5 {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ASSERT_TRUE needs a void function and returns only from this helper; the calling test goes on
// after a failed write.
void writeAll(net::Conn& c, const Bytes& b) { ASSERT_TRUE(RunSync(c.Write(b)).has_value()); }
// Waits until n bytes have arrived, so asking for more than the peer sends hangs on an open pipe.
// A failed read is recorded and the buffer is returned anyway.
Bytes readN(net::Conn& c, size_t n) {
  Bytes b(n);
  auto s = RunSync(net::ReadFull(c, b));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return b;
}

TEST(Socks5Addr, ParseAddrGivesTheWireForm) {
  struct Case {
    std::string in;
    std::optional<Bytes> want;
  };
  // The last two bytes are the port, high byte first: 31, 144 is 31 * 256 + 144 = 8080. The names
  // of 255 and 256 bytes sit on either side of the one-byte length limit.
  const Case cases[] = {
      {"1.2.3.4:80", Bytes{1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:80", Bytes{1, 1, 2, 3, 4, 0, 80}},
      {"example.com:8080", cat({{3, 11}, text("example.com"), {31, 144}})},
      {"[::1]:443", cat({{4}, Bytes(15, 0), {1}, {1, 187}})},
      {"[fe80::1%eth0]:53", cat({{4, 0xfe, 0x80}, Bytes(13, 0), {1}, {0, 53}})},
      {std::string(255, 'a') + ":1", cat({{3, 255}, Bytes(255, 'a'), {0, 1}})},
      {std::string(256, 'a') + ":1", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com", std::nullopt},
      {"[::1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAddr(c.in);
    // Fatal, because the comparison below dereferences c.want, which is empty for the rejected
    // texts.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(bytesOf(got->Bytes()), *c.want) << c.in;
    }
  }
}

TEST(Socks5Addr, StringAndUDPAddr) {
  EXPECT_EQ(ParseAddr("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(ParseAddr("[2001:db8::1]:443")->String(), "[2001:db8::1]:443");
  EXPECT_EQ(ParseAddr("example.com:8080")->String(), "example.com:8080");
  EXPECT_EQ(Addr().String(), ":");
  // 9 is none of the known type bytes, so no length can be told.
  const Bytes unknown{9, 1, 2};
  EXPECT_EQ(AddrView(unknown).String(), ":");

  auto udp = ParseAddr("[2001:db8::1]:443")->UDPAddr();
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->String(), "[2001:db8::1]:443");
  EXPECT_FALSE(ParseAddr("example.com:53")->UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
}

TEST(Socks5Addr, ParseAddrToSocksAddrDropsTheZoneAndUnmaps) {
  // The mapped form collapses to IPv4: type 1, four address bytes, then port 53 as 0, 53.
  auto mapped = ParseAddrToSocksAddr(net::AddrPort{*net::ParseIP("::ffff:10.0.0.1"), 53});
  EXPECT_EQ(bytesOf(mapped.Bytes()), (Bytes{1, 10, 0, 0, 1, 0, 53}));
  net::Addr named{"tcp", std::nullopt, "example.org:80"};
  EXPECT_EQ(ParseAddrToSocksAddr(named).String(), "example.org:80");
  // Has neither an IP nor a port in its text, so the fallback through ParseAddr fails too.
  net::Addr pipe{"pipe", std::nullopt, "pipe"};
  EXPECT_TRUE(ParseAddrToSocksAddr(pipe).empty());
}

TEST(Socks5Addr, SplitAddrNeedsTheWholeAddress) {
  struct Case {
    Bytes in;
    size_t want;  // 0: nothing
  };
  // Rows come in near pairs around the exact size: an IPv6 address needs 19 bytes and 18 give
  // nothing, while the stray 99 after a full IPv4 address is left out. A zero-length name is
  // complete with 4 bytes.
  const Case cases[] = {
      {{}, 0},
      {{1, 1, 2, 3, 4, 0}, 0},
      {{1, 1, 2, 3, 4, 0, 80, 99}, 7},
      {{3}, 0},
      {{3, 2, 'a', 'b', 0}, 0},
      {{3, 2, 'a', 'b', 0, 1}, 6},
      {{3, 0, 0, 1}, 4},
      {cat({{4}, Bytes(18, 0)}), 19},
      {cat({{4}, Bytes(17, 0)}), 0},
      {{5, 1, 2, 3, 4, 5, 6, 7}, 0},
  };
  for (const auto& c : cases) {
    auto got = SplitAddr(c.in);
    EXPECT_EQ(got ? got->size() : 0, c.want);
    if (got) {
      EXPECT_EQ(got->Bytes().data(), c.in.data());  // a view, not a copy
    }
  }
}

TEST(Socks5Addr, ReadAddr) {
  auto [a, b] = net::Pipe();
  // One byte below the minimum. The call fails before it reads, so the same pipe can serve the
  // cases below.
  std::vector<uint8_t> small(MaxAddrLen - 1);
  auto r = RunSync(ReadAddr(*b, small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrShortBuffer);

  // A domain of every length up to 255, then the port from the two bytes after it.
  for (size_t len : {0, 1, 253, 254, 255}) {
    Bytes wire = cat({{3, static_cast<uint8_t>(len)}, Bytes(len, 'x'), {0x12, 0x34}});
    // The extra 0xee stands for the data after the address; finding it afterwards shows that
    // ReadAddr stopped at the right byte.
    writeAll(*a, cat({wire, {0xee}}));
    std::vector<uint8_t> buf(MaxAddrLen);
    auto got = RunSync(ReadAddr(*b, buf));
    ASSERT_TRUE(got) << len;
    EXPECT_EQ(bytesOf(*got), wire);
    EXPECT_EQ(readN(*b, 1), Bytes{0xee});  // nothing past the address was taken
  }

  // Only the type byte is consumed here and the two zeros stay in the pipe, so the next case
  // starts with a new one.
  writeAll(*a, {5, 0, 0});
  std::vector<uint8_t> buf(MaxAddrLen);
  auto bad = RunSync(ReadAddr(*b, buf));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrAddressNotSupported);
  EXPECT_EQ(bad.error().Message(), "SOCKS error: 8");

  auto [c, d] = net::Pipe();
  // Three of the seven bytes of an IPv4 address. The stream ends inside the second read, which had
  // already received part of its data.
  writeAll(*c, {1, 1, 2});
  (void)c->Close();
  auto cut = RunSync(ReadAddr(*d, buf));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), common::errors::ErrUnexpectedEOF) << cut.error().Message();
}

TEST(Socks5UDP, EncodeDecodeRoundTrip) {
  auto addr = *ParseAddr("example.com:53");
  const Bytes payload = text("query");
  auto packet = EncodeUDPPacket(addr, payload);
  ASSERT_TRUE(packet);
  auto d = DecodeUDPPacket(*packet);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Addr.String(), "example.com:53");
  EXPECT_EQ(bytesOf(d->Payload), payload);
  // The payload starts after 3 header bytes and the 15-byte address, at offset 18, inside the
  // packet itself.
  EXPECT_EQ(d->Payload.data(), packet->data() + 3 + addr.size());

  auto empty = EncodeUDPPacket(Addr(), payload);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrInvalidAddress);
}

TEST(Socks5UDP, DecodeRejects) {
  struct Case {
    Bytes in;
    const Error* want;
  };
  // The first row has 4 bytes, below the minimum of 5. The last two pass that test but end early:
  // an IPv4 address with 5 of its 7 bytes, and a name of 10 with only two letters present.
  const Case cases[] = {
      {{0, 0, 0, 1}, &ErrInsufficientLength},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 80}, &ErrReservedNotZero},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 80}, &ErrFragmented},
      {{0, 0, 0, 1, 1, 2, 3, 4}, &ErrUDPHeader},
      {{0, 0, 0, 3, 10, 'a', 'b'}, &ErrUDPHeader},
  };
  for (const auto& c : cases) {
    auto d = DecodeUDPPacket(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), *c.want) << d.error().Message();
  }
  // Exactly header and address, 3 + 7 bytes: an empty payload is valid.
  auto empty = DecodeUDPPacket(Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 80});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());
}

// Both sides over loopback TCP, so the server has a real local address to answer with.
struct Outcome {
  Request server;
  // A starting value that counts as failure, so an outcome whose client side never ran cannot look
  // like success.
  Result<Addr> client = Fail("not run");
};

// Runs one complete handshake and returns what each side saw. The shared 10 s deadline bounds a
// run in which both sides wait for each other.
Outcome handshake(component::auth::AuthenticatorPtr authenticator, std::optional<User> user, uint8_t command,
                  Addr target) {
  auto [client, server] = testing_support::TcpPair();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // The server side runs on a thread of its own, as a listener would.
  auto serverSide = std::async(std::launch::async, [&, server = server] {
    auto r = RunSync(ServerHandshake(ctx, *server, authenticator));
    // Without this a client still waiting for a reply would sit until the deadline and report that
    // error instead of the end of the stream.
    if (!r.Err) (void)server->Close();  // what the listener does
    return r;
  });
  Outcome out;
  out.client = RunSync(ClientHandshake(ctx, *client, target, command, user));
  // The reverse case: a client that gives up closes, so the server's pending read ends.
  if (!out.client) (void)client->Close();
  // Waits for the server thread, which uses ctx and authenticator by reference. Cancelling before
  // this point could cut short a handshake that is still running.
  out.server = serverSide.get();
  cancel();
  return out;
}

TEST(Socks5Handshake, ConnectWithoutAuthentication) {
  auto target = *ParseAddr("example.org:443");
  auto out = handshake(nullptr, std::nullopt, CmdConnect, target);
  ASSERT_TRUE(out.server.Err) << out.server.Err.error().Message();
  EXPECT_EQ(out.server.Command, CmdConnect);
  EXPECT_EQ(out.server.Target, target);
  ASSERT_TRUE(out.client) << out.client.error().Message();
  // The bound address is the server's end of the loopback connection; its port varies, so only the
  // type and the IP are compared.
  EXPECT_EQ(out.client->Type(), AtypIPv4);
  EXPECT_EQ(out.client->UDPAddr()->addr.to_string(), "127.0.0.1");
}

TEST(Socks5Handshake, Authentication) {
  auto users = component::auth::NewAuthenticator({{"alice", "s3cret"}});
  auto target = *ParseAddr("10.0.0.1:53");

  auto ok = handshake(users, User{"alice", "s3cret"}, CmdUDPAssociate, target);
  ASSERT_TRUE(ok.server.Err);
  EXPECT_EQ(ok.server.Command, CmdUDPAssociate);
  ASSERT_TRUE(ok.client);

  // The two sides name the same refusal differently: ErrAuth on the server, ErrRejected on the
  // client after it reads status 1.
  auto wrong = handshake(users, User{"alice", "guess"}, CmdConnect, target);
  ASSERT_FALSE(wrong.server.Err);
  EXPECT_EQ(wrong.server.Err.error(), ErrAuth);
  ASSERT_FALSE(wrong.client);
  EXPECT_EQ(wrong.client.error(), ErrRejected);

  // An empty password is sent as such and refused by the server's rules.
  auto empty = handshake(users, User{"alice", ""}, CmdConnect, target);
  EXPECT_EQ(empty.server.Err.error(), ErrAuth);
  EXPECT_EQ(empty.client.error(), ErrRejected);

  // The server asks for a login even from a client that offered none.
  auto none = handshake(users, std::nullopt, CmdConnect, target);
  // The client stops as soon as it sees method 2 and sends no login, so the server fails on the
  // closed stream.
  ASSERT_FALSE(none.client);
  EXPECT_EQ(none.client.error(), ErrAuth);
  EXPECT_FALSE(none.server.Err);
}

TEST(Socks5Handshake, BindIsRefusedWithoutReply) {
  auto out = handshake(nullptr, std::nullopt, CmdBind, *ParseAddr("1.2.3.4:80"));
  ASSERT_FALSE(out.server.Err);
  EXPECT_EQ(out.server.Err.error(), ErrCommandNotSupported);
  EXPECT_EQ(out.server.Err.error().Message(), "SOCKS error: 7");
  EXPECT_EQ(out.server.Command, CmdBind);
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error(), common::errors::ErrEOF);  // the listener closed without a reply
}

TEST(Socks5Handshake, ServerWithoutSocketAddressAnswersNothing) {
  auto [a, b] = net::Pipe();
  // Greeting 5, 1, 0 and request 5, 1, 0 plus the address, written together; the server must take
  // them apart by length alone.
  writeAll(*a, {5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80});
  auto r = RunSync(ServerHandshake(Context::Background(), *b, nullptr));
  ASSERT_FALSE(r.Err);
  // A pipe's local address has no host and port, so there is nothing to put in the success reply.
  // The target had been read by then and is still reported.
  EXPECT_EQ(r.Err.error(), ErrAddressNotSupported);
  EXPECT_EQ(r.Target.String(), "1.2.3.4:80");
  EXPECT_EQ(readN(*a, 2), (Bytes{5, 0}));  // the method choice only
}

TEST(Socks5Handshake, ServerRejectsEmptyCredentialFields) {
  auto users = component::auth::NewAuthenticator({{"u", "p"}});
  // The first login has an empty user name and stops there; the pipe stays open, so a server that
  // waited for the password length would hang. The second has an empty password.
  for (const Bytes& login : {Bytes{1, 0}, Bytes{1, 1, 'u', 0}}) {
    auto [a, b] = net::Pipe();
    writeAll(*a, cat({{5, 1, 2}, login}));
    auto r = RunSync(ServerHandshake(Context::Background(), *b, users));
    EXPECT_EQ(r.Err.error(), ErrAuth);
    // 5, 2 is the method choice and 1, 1 the refused login.
    EXPECT_EQ(readN(*a, 4), (Bytes{5, 2, 1, 1}));
  }
}

// The client against a scripted server whose answers are written in advance.
Result<Addr> clientAgainst(const Bytes& answers, std::optional<User> user = std::nullopt) {
  auto [a, b] = net::Pipe();
  // Ending the writing side after the script turns a missing answer into a read error. The
  // background context has no deadline that would stop the wait.
  writeAll(*b, answers);
  (void)b->CloseWrite();
  auto r = RunSync(ClientHandshake(Context::Background(), *a, *ParseAddr("example.org:80"), CmdConnect, user));
  (void)a->Close();
  return r;
}

TEST(Socks5Handshake, ClientChecksEveryAnswer) {
  struct Case {
    Bytes answers;
    std::optional<User> user;
    std::string want;  // "" for success
  };
  // Each script is the method choice, a login status where method 2 was picked, then the reply. In
  // the row ending in 9 the server reports success, and "SOCKS error: 8" comes from the client
  // finding an unknown address type.
  const Case cases[] = {
      {{5, 255}, std::nullopt, "SOCKS need auth"},
      {{5, 1}, std::nullopt, "SOCKS need auth"},
      {{4, 0}, std::nullopt, "SOCKS version error"},
      {{5, 2}, std::nullopt, "auth failed"},
      {{5, 2, 1, 1}, User{"u", "p"}, "rejected username/password"},
      {{5, 2, 1, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1}, User{"u", "p"}, ""},
      {{5, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1}, std::nullopt, ""},
      // A refusal fails the dial with the server's reply code.
      {{5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, "SOCKS error: 1"},
      {{5, 0, 5, 5, 0}, std::nullopt, "SOCKS error: 5"},
      {{5, 0, 5, 0, 0, 9}, std::nullopt, "SOCKS error: 8"},
      {{5, 0, 5, 0, 0, 1, 9}, std::nullopt, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = clientAgainst(c.answers, c.user);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), "9.9.9.9:1");
    } else {
      ASSERT_FALSE(r);
      // Messages are compared because codes other than 7 and 8 have no shared error to test
      // against.
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  auto refused = clientAgainst({5, 0, 5, 7, 0});
  EXPECT_EQ(refused.error(), ErrCommandNotSupported);
}

TEST(Socks5Handshake, ClientSendsExactlyTheGreetingLoginAndRequest) {
  auto [a, b] = net::Pipe();
  writeAll(*b, {5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto r = RunSync(ClientHandshake(Context::Background(), *a, *ParseAddr("1.2.3.4:80"), CmdConnect, User{"u", ""}));
  ASSERT_TRUE(r);
  EXPECT_EQ(readN(*b, 3), (Bytes{5, 1, 2}));
  EXPECT_EQ(readN(*b, 4), (Bytes{1, 1, 'u', 0}));  // an empty password still logs in
  // Version, command and reserved byte, then the target as 7 bytes, with port 80 as 0, 80.
  EXPECT_EQ(readN(*b, 10), (Bytes{5, 1, 0, 1, 1, 2, 3, 4, 0, 80}));
}

TEST(Socks5Handshake, OverlongCredentialsAreNotTruncated) {
  // The script is empty, so getting this error instead of an end of stream shows that the lengths
  // are checked before any exchange.
  auto r = clientAgainst({}, User{std::string(256, 'u'), "p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCredentialTooLong);
}

TEST(Socks5Handshake, BoundToTheCallersContext) {
  // A server that accepts the connection and never answers.
  auto [a, b] = net::Pipe();
  // b stays open and silent, so the deadline is what ends the client's wait for the method choice.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunSync(ClientHandshake(ctx, *a, *ParseAddr("1.2.3.4:80"), CmdConnect, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::errors::ErrDeadlineExceeded);

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  // Cancelled before the handshake starts. The greeting the client wrote may still be waiting in
  // b, but no request follows it, so the server cannot finish and has to report the cancellation.
  cancel2();
  auto s = RunSync(ServerHandshake(ctx2, *b, nullptr));
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(s.Err.error(), common::errors::ErrCanceled);
  cancel();
}

}  // namespace
}  // namespace core::transport::socks5
