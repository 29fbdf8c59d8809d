// INTERIM STAND-IN, to be removed: the core log (core/log) is being written elsewhere.
// Until it lands, the geodata, country database, cache file and fake-address code log
// through these few functions, which mirror the calls they will make on the real one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/format/format.hpp"

namespace core::component::geodata::interim {

enum class Level { Debug, Info, Warning, Error };

void Emit(Level level, std::string message);
// Lines logged since the last call (for tests).
std::vector<std::pair<Level, std::string>> TakeCaptured();

template <class... A>
void Infoln(std::string_view f, const A&... a) { Emit(Level::Info, Sprintf(f, a...)); }
template <class... A>
void Warnln(std::string_view f, const A&... a) { Emit(Level::Warning, Sprintf(f, a...)); }
template <class... A>
void Errorln(std::string_view f, const A&... a) { Emit(Level::Error, Sprintf(f, a...)); }
template <class... A>
void Debugln(std::string_view f, const A&... a) { Emit(Level::Debug, Sprintf(f, a...)); }

}  // namespace core::component::geodata::interim
