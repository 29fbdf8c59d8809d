/*
 * Builds the application's paths once, from the executable's folder and the user's home, and hands
 * out references to the stored strings. Every accessor but WorkDir goes through the same static
 * record, so whichever is called first builds them all.
 */
#include "constant/path.hpp"

#include <filesystem>

#include "util/common/path.hpp"

namespace tray::constant {

namespace {

std::string join(const std::string& base, const char* rel) { return (std::filesystem::path(base) / rel).string(); }

struct Paths {
  std::string configDir, profileDir, mixinDir, taskFile, startMenuDir, homeDir;
};

const Paths& paths() {
  // Initialisation of a local static runs once even when threads race to it, and the record is
  // const afterwards, so readers need no lock.
  static const Paths p = [] {
    Paths out;
    const std::string& exeDir = util::common::ExeDir();
    out.configDir = join(exeDir, ".cm");
    out.profileDir = join(exeDir, ".core/.profile");
    out.mixinDir = join(exeDir, ".core/.mixin");
    // Built on configDir, which must be set before it.
    out.taskFile = join(out.configDir, "task.xml");
    out.homeDir = detail::homeDir();
    out.startMenuDir = detail::startMenuDir(out.homeDir);
    return out;
  }();
  return p;
}

}  // namespace

const std::string& WorkDir() { return util::common::WorkDir(); }
const std::string& ConfigDir() { return paths().configDir; }
const std::string& ProfileDir() { return paths().profileDir; }
const std::string& MixinDir() { return paths().mixinDir; }
const std::string& TaskFile() { return paths().taskFile; }
const std::string& StartMenuDir() { return paths().startMenuDir; }
const std::string& HomeDir() { return paths().homeDir; }
void InitPaths() { (void)paths(); }

}  // namespace tray::constant
