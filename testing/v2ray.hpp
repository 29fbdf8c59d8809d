// A v2ray 4.34 peer for one test, started with a JSON configuration and stopped when destroyed.
//
//   testing_support::V2Ray peer(config, {port});     // waits until port accepts
//   ASSERT_TRUE(peer.Ready()) << peer.Log();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace testing_support {

class V2Ray {
 public:
  // Fails the test (naming the package) when v2ray is missing. env: extra "NAME=VALUE" entries.
  V2Ray(const std::string& config, std::vector<uint16_t> waitPorts, std::vector<std::string> env = {});
  bool Ready() const { return ready_; }
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// The UUID the VMess tests share with their peers.
inline constexpr const char* kVmessTestUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

}  // namespace testing_support
