// A private desktop home for one test: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a fresh
// temporary directory, and no desktop is named (XDG_CURRENT_DESKTOP unset), so the freedesktop
// tools read and write only there. The old values come back when it is destroyed.
//
//   testing_support::XdgHome home;
//   home.Config("autostart/vorla-tiko.desktop");   // the path under XDG_CONFIG_HOME
#pragma once

#include <map>
#include <optional>
#include <string>

#include "testing/testing.hpp"

namespace testing_support {

class XdgHome {
 public:
  XdgHome();
  ~XdgHome();
  XdgHome(const XdgHome&) = delete;
  XdgHome& operator=(const XdgHome&) = delete;

  std::string Home(const std::string& name = "") const { return join("home", name); }
  std::string Data(const std::string& name = "") const { return join("data", name); }
  std::string Config(const std::string& name = "") const { return join("config", name); }

 private:
  std::string join(const std::string& dir, const std::string& name) const;
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
