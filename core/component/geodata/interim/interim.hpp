// INTERIM STAND-IN, to be removed: the core log (core/log) and the home directory
// (core/constant) are being written elsewhere. Until they land, the geodata, country
// database, cache file and fake-address code log and find their files through these few
// functions, which mirror the calls they will make on the real ones.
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

// The home directory and its data files.
void SetHomeDir(std::string dir);
std::string HomeDir();
std::string GetAssetLocation(std::string_view name);
std::string Cache();
std::string MMDB();
std::string GeoIP();
std::string GeoSite();
std::string GeoIPFileName();
std::string GeoSiteFileName();

}  // namespace core::component::geodata::interim
