/*
 * Changes the environment of the whole process between construction and destruction, so objects
 * that overlap must be destroyed in reverse order of creation to get the first values back.
 */
#include "testing/xdg_home.hpp"

#include <cstdlib>
#include <filesystem>

namespace testing_support {

XdgHome::XdgHome() {
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS"}) {
    const char* v = std::getenv(name);
    // nullopt marks a variable that was not set, as opposed to an empty one, so the destructor can
    // unset it again.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const char* d : {"home", "data", "config"}) std::filesystem::create_directories(dir_.Join(d));
  ::setenv("HOME", Home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", Data().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  // The system's own handlers stay out of the answers.
  ::setenv("XDG_DATA_DIRS", dir_.Join("none").c_str(), 1);
}

XdgHome::~XdgHome() {
  for (const auto& [name, v] : saved_) {
    if (v) {
      ::setenv(name.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// An empty name gives the directory itself.
std::string XdgHome::join(const std::string& dir, const std::string& name) const {
  return name.empty() ? dir_.Join(dir) : dir_.Join(dir + "/" + name);
}

}  // namespace testing_support
