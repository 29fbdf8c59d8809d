#include "core/component/geodata/interim/interim.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace core::component::geodata::interim {

namespace {
std::mutex mu;
std::vector<std::pair<Level, std::string>> captured;
std::string home = "/tmp";
std::string geoIPFileName = "GeoIP.dat";
std::string geoSiteFileName = "GeoSite.dat";

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string Find(std::string_view target, std::string* remember) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home, ec)) {
    if (!e.is_directory()) names.push_back(e.path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (EqualFold(n, target)) {
      if (remember) *remember = n;
      return home + "/" + n;
    }
  }
  return home + "/" + std::string(target);
}
}  // namespace

void Emit(Level level, std::string message) {
  static const char* names[] = {"debug", "info", "warning", "error"};
  std::lock_guard lock(mu);
  std::fprintf(stdout, "level=%s msg=\"%s\"\n", names[static_cast<int>(level)], message.c_str());
  captured.emplace_back(level, std::move(message));
}

std::vector<std::pair<Level, std::string>> TakeCaptured() {
  std::lock_guard lock(mu);
  return std::exchange(captured, {});
}

void SetHomeDir(std::string dir) {
  std::lock_guard lock(mu);
  home = std::move(dir);
}
std::string HomeDir() {
  std::lock_guard lock(mu);
  return home;
}
std::string GetAssetLocation(std::string_view name) {
  return std::filesystem::path(HomeDir() + "/" + std::string(name)).lexically_normal().string();
}
std::string Cache() { return HomeDir() + "/cache.db"; }
std::string MMDB() {
  std::lock_guard lock(mu);
  return Find("Country.mmdb", nullptr);
}
std::string GeoIP() {
  std::lock_guard lock(mu);
  return Find("GeoIP.dat", &geoIPFileName);
}
std::string GeoSite() {
  std::lock_guard lock(mu);
  return Find("GeoSite.dat", &geoSiteFileName);
}
std::string GeoIPFileName() {
  std::lock_guard lock(mu);
  return geoIPFileName;
}
std::string GeoSiteFileName() {
  std::lock_guard lock(mu);
  return geoSiteFileName;
}

}  // namespace core::component::geodata::interim
