/*
 * Target is its own list element, so blanks never split it.
 */
#include "util/xdg/open.hpp"

#include "util/exec/exec.hpp"

namespace tray::util::xdg {

core::Status Open(const std::string& target) { return exec::Run({"xdg-open", target}); }

}  // namespace tray::util::xdg
