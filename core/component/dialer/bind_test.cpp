/*
 * Checks which destination addresses count as global unicast and how control hooks combine on a
 * dialer or a listen configuration. No socket is opened: one test runs the predicate over a table,
 * the other calls the combined hook directly with made-up descriptor numbers.
 */
#include "core/component/dialer/bind.hpp"

#include <gtest/gtest.h>

namespace core::component::dialer {
namespace {

namespace net = common::net;

TEST(Binding, OnlyGlobalUnicastDestinationsAreBound) {
  struct Case {
    const char* ip;
    bool global;
  } cases[] = {
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"224.0.0.251", false},
      {"239.1.1.1", false},
      {"169.254.3.4", false},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"192.168.1.10", true},
      {"10.0.0.1", true},
      {"8.8.8.8", true},
      {"fd00::1", true},
      {"2001:db8::1", true},
      {"fec0::1", true},
      // Judged by the IPv6 rules: neither loopback nor link-local there.
      {"::ffff:127.0.0.1", true},
  };
  // ParseIP's result is dereferenced unchecked, so each row must hold a valid literal. The
  // streamed text names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(isGlobalUnicast(*net::ParseIP(c.ip)), c.global) << c.ip;
}

TEST(Binding, HooksRunInTheOrderAddedAndAFailureStopsTheChain) {
  std::vector<std::string> ran;
  StreamDialer d;
  addControlToDialer(d, [&](Context, std::string_view, std::string_view, int) -> Status {
    ran.push_back("first");
    return {};
  });
  addControlToDialer(d, [&](Context, std::string_view network, std::string_view address, int fd) -> Status {
    ran.push_back(std::string(network) + " " + std::string(address) + " " + std::to_string(fd));
    return Fail(std::string("second failed"));
  });
  addControlToDialer(d, [&](Context, std::string_view, std::string_view, int) -> Status {
    ran.push_back("third");
    return {};
  });
  // The 7 is only passed through; no hook uses it as a real descriptor. The second hook's failure
  // becomes the result of the whole chain, so ran holds two entries and "third" is absent.
  auto st = d.control(Context::Background(), "tcp4", "10.0.0.1:80", 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "second failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "tcp4 10.0.0.1:80 7"}));

  ListenConfig lc;
  addControlToListenConfig(lc, [&](Context, std::string_view, std::string_view, int) -> Status {
    ran.push_back("listen");
    return {};
  });
  EXPECT_TRUE(lc.control(Context::Background(), "udp4", ":0", 3));
  EXPECT_EQ(ran.back(), "listen");
}

}  // namespace
}  // namespace core::component::dialer
