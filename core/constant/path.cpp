#include "core/constant/path.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"

namespace core::constant {
namespace fs = std::filesystem;

path Path;

namespace {

std::string defaultHomeDir() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  std::string base;
  if (home && *home) {
    base = home;
  } else {
    std::error_code ec;
    base = fs::current_path(ec).string();
  }
  return (fs::path(base) / ".config" / "vorla").lexically_normal().string();
}

// Joins with "/" and cleans, as the asset paths are built.
std::string joinSlash(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// Joins with the platform's separator and cleans.
std::string joinNative(std::string_view dir, std::string_view name) {
  std::string joined = joinSlash(dir, name);
#ifdef _WIN32
  std::replace(joined.begin(), joined.end(), '/', '\\');
#endif
  return joined;
}

struct Found {
  bool readable = false;
  std::optional<std::string> name;  // the matching entry, when there is one
};

// The first entry of dir, in ascending byte order, that is not a directory and whose name
// equals target without regard to letter case.
Found findDataFile(const std::string& dir, std::string_view target) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    // The entry's own type: a link to a directory is not skipped, as a plain listing shows it.
    bool isDir = it->symlink_status(sec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) return {};
  std::sort(entries.begin(), entries.end());
  Found f{.readable = true};
  for (const auto& [name, isDir] : entries) {
    if (!isDir && common::utils::EqualFoldASCII(name, target)) {
      f.name = name;
      break;
    }
  }
  return f;
}

// true when target is base or lies below it.
bool within(const fs::path& base, const fs::path& target) {
  fs::path rel = target.lexically_relative(base);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

path::path() : homeDir_(defaultHomeDir()), configFile_("config.yaml") {}

path::path(std::string homeDir, std::string configFile)
    : homeDir_(std::move(homeDir)), configFile_(std::move(configFile)) {}

void path::SetHomeDir(std::string dir) {
  std::lock_guard lock(mu_);
  homeDir_ = std::move(dir);
}

void path::SetConfig(std::string file) {
  std::lock_guard lock(mu_);
  configFile_ = std::move(file);
}

std::string path::HomeDir() const {
  std::lock_guard lock(mu_);
  return homeDir_;
}

std::string path::Config() const {
  std::lock_guard lock(mu_);
  return configFile_;
}

std::string path::Resolve(std::string_view p) const {
  if (fs::path(p).is_absolute()) return std::string(p);
  return joinNative(HomeDir(), p);
}

Result<std::string> path::ResolveConfined(std::string_view p) const {
  auto outside = [&] { return Fail(Errorf("path is not inside the home directory: %s", p)); };
  // Absolute paths, and on Windows drive- or root-relative ones, name places of their own.
  if (fs::path(p).has_root_path()) return outside();
  std::string rel = CleanPath(p);
  if (rel == ".." || rel.starts_with("../")) return outside();
  std::string home = HomeDir();
  std::string joined = joinNative(home, rel);
  // Follow the symbolic links that exist, on both sides, before comparing.
  std::error_code ec;
  fs::path realHome = fs::weakly_canonical(home, ec);
  if (ec) return Fail(Errorf("resolve %s: %s", p, common::errors::FromErrorCode(ec)));
  fs::path realTarget = fs::weakly_canonical(joined, ec);
  if (ec) return Fail(Errorf("resolve %s: %s", p, common::errors::FromErrorCode(ec)));
  if (!within(realHome, realTarget)) return outside();
  return joined;
}

std::string path::GetAssetLocation(std::string_view file) const { return joinSlash(HomeDir(), file); }

std::string path::Cache() const { return joinSlash(HomeDir(), kCacheFileName); }

std::string path::dataFile(std::string_view target, std::string* remember) const {
  std::string home = HomeDir();
  Found f = findDataFile(home, target);
  if (!f.readable) return {};
  if (!f.name) return joinSlash(home, target);
  if (remember) {
    std::lock_guard lock(mu_);
    *remember = *f.name;
  }
  return joinSlash(home, *f.name);
}

std::string path::MMDB() const { return dataFile(kMMDBFileName, nullptr); }
std::string path::GeoIP() { return dataFile(kGeoIPFileName, &geoIPFileName_); }
std::string path::GeoSite() { return dataFile(kGeoSiteFileName, &geoSiteFileName_); }

std::string path::geoIPFileName() const {
  std::lock_guard lock(mu_);
  return geoIPFileName_;
}

std::string path::geoSiteFileName() const {
  std::lock_guard lock(mu_);
  return geoSiteFileName_;
}

}  // namespace core::constant
