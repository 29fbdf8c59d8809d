#include "constant/controller.hpp"

#include <gtest/gtest.h>

namespace tray::constant {
namespace {

TEST(SetController, SplitsTheAddress) {
  struct Case {
    const char* address;
    const char* host;  // after starting from host "10.0.0.1"
    const char* port;
  };
  const Case cases[] = {
      {"0.0.0.0:9091", "10.0.0.1", "9091"},      // unspecified: the previous host stays
      {":9092", "127.0.0.1", "9092"},            // no host
      {"  :9092", "127.0.0.1", "9092"},          // a blank host is no host
      {"example.test", "example.test", "9090"},  // bare host
      {" example.test ", "example.test", "9090"},
      {" host :9093", " host ", "9093"},  // spaces before the colon are kept
      {"192.168.1.2:80:extra", "192.168.1.2", "80"},
      {"[::1]:9094", "::1", "9094"},  // brackets keep an IPv6 host whole
      {"[fe80::1]", "fe80::1", "9090"},
      {"[::]:9095", "10.0.0.1", "9095"},
      {"[]:9096", "127.0.0.1", "9096"},
      {"localhost:", "localhost", ""},
  };
  for (const auto& c : cases) {
    SetController("10.0.0.1:1", "old");
    SetController(c.address, "s");
    const auto st = Controller();
    EXPECT_EQ(st.Host, c.host) << c.address;
    EXPECT_EQ(st.Port, c.port) << c.address;
    EXPECT_EQ(st.Secret, "s") << c.address;
  }
  SetController("127.0.0.1:9090", "");
}

}  // namespace
}  // namespace tray::constant
