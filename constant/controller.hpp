// The address and secret of the REST controller as the tray knows them. The core driver sets
// them on every full application; the tray's tasks read them to reach the controller and
// the dashboard. Each read sees one whole, consistent state.
//
//   constant::SetController("[::1]:9090", "s3cret");
//   auto c = constant::Controller();               // c.Host == "::1", c.Port == "9090"
#pragma once

#include <string>
#include <string_view>

namespace tray::constant {

struct ControllerState {
  std::string Host = "127.0.0.1";
  std::string Port = "9090";  // as text
  std::string Secret;         // the controller's bearer secret
};

// The three values, read together.
ControllerState Controller();
std::string ControllerHost();
std::string ControllerPort();
std::string ControllerSecret();

// Stores the controller's address ("host:port", "[v6]:port", ":port" or a bare host) and
// secret. A bare host takes port "9090"; an empty host means "127.0.0.1"; an unspecified
// address (0.0.0.0, [::]) keeps the previous host, since the controller is then reached on it.
void SetController(std::string_view address, std::string_view secret);

}  // namespace tray::constant
