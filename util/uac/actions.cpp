#include "util/uac/uac.hpp"

namespace tray::util::uac {

void BindActions() {}

}  // namespace tray::util::uac
