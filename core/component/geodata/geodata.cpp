/*
 * Turns the names used in rules into matchers, and makes sure the data files behind them are
 * usable. A lookup passes through Prepare, which strips the negation mark and makes a fresh
 * loader; the loader adds file names and attribute filtering on top of a registered
 * implementation, and the result goes to the router's matcher builders. The Init functions share
 * one mutex and record success in process-wide atomics, so a verified file is not checked again
 * while it stays in place. Lookups do not call the Init functions, so the files must be there
 * beforehand.
 */
#include "core/constant/path.hpp"
#include "core/component/geodata/geodata.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/loader.hpp"
#include "core/component/geodata/memconservative/memconservative.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/geodata/standard/standard.hpp"
#include "core/component/geodata/verify.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/log/log.hpp"

namespace core::component::geodata {

std::atomic<bool> geoSiteReady{false};
std::atomic<int> geoIPReady{0};

const Error ErrDecode = Error::Sentinel("proto: cannot parse invalid wire-format data");

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // With both end iterators given, std::equal returns false for different lengths, so "cn" does
  // not equal "cnx". Only A to Z are folded; other bytes must be identical.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

// ---- loader registry ----

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::function<LoaderImplementationPtr()>, std::less<>> makers = {
      {"memconservative", memconservative::NewLoader},
      {"standard", standard::NewLoader},
  };
};

Registry& registry() {
  // Built on first use, so a registration made during static initialisation already finds the map.
  static Registry r;
  return r;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A non-blank character exists at this point, so the second search succeeds too. For " cn " b is
  // 1 and the last index 2, which gives a length of 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool HasAttribute(const Domain& d, std::string_view attr) {
  return std::any_of(d.attribute().begin(), d.attribute().end(),
                     [&](const Domain::Attribute& a) { return EqualFold(a.key(), attr); });
}

class loader final : public Loader {
 public:
  explicit loader(LoaderImplementationPtr impl) : impl_(std::move(impl)) {}

  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view country) override {
    return impl_->LoadIPByBytes(bytes, country);
  }
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view country) override {
    return impl_->LoadIPByPath(file, country);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override {
    return impl_->LoadSiteByBytes(bytes, list);
  }
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    return impl_->LoadSiteByPath(file, list);
  }

  Result<std::vector<CIDR>> LoadGeoIP(std::string_view country) override {
    return LoadIPByPath(constant::Path.geoIPFileName(), country);
  }
  Result<std::vector<Domain>> LoadGeoSite(std::string_view list) override {
    return LoadGeoSiteWithAttr(constant::Path.geoSiteFileName(), list);
  }

  Result<std::vector<Domain>> LoadGeoSiteWithAttr(std::string_view file, std::string_view siteWithAttr) override {
    std::vector<std::string_view> parts;
    // Splits at each '@' and pushes at least one part, so parts[0] exists even for an empty name.
    // "category@ads@cn" gives three parts, and "category@" gives "category" and an empty one.
    for (size_t start = 0;;) {
      const size_t at = siteWithAttr.find('@', start);
      parts.push_back(siteWithAttr.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    const std::string_view listName = TrimSpace(parts[0]);
    if (listName.empty()) return Fail(Errorf("empty listname in rule: %s", siteWithAttr));

    auto domains = LoadSiteByPath(file, listName);
    if (!domains) return Fail(domains.error());

    std::vector<std::string> attrs;
    for (size_t i = 1; i < parts.size(); ++i) {
      const auto a = TrimSpace(parts[i]);
      if (!a.empty()) attrs.push_back(strmatcher::ToLower(a));
    }
    if (attrs.empty()) {
      // "category" and "category@" both return the whole list; the '@' tells them apart, and only
      // the second is logged.
      if (siteWithAttr.find('@') != std::string_view::npos) log::Warnln("empty attribute list: %s", siteWithAttr);
      return domains;
    }
    std::vector<Domain> kept;
    for (auto& d : *domains) {
      // A domain must carry all the listed attributes: with ads and cn asked for, one tagged only
      // ads is dropped.
      if (std::all_of(attrs.begin(), attrs.end(), [&](const std::string& a) { return HasAttribute(d, a); })) {
        kept.push_back(std::move(d));
      }
    }
    // A filter that leaves nothing is not an error: the caller gets an empty list and the log a
    // warning.
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", siteWithAttr);
    return kept;
  }

 private:
  LoaderImplementationPtr impl_;
};

// Strips a leading "!" (negation) after refusing an empty name, and makes the loader.
Result<std::pair<LoaderPtr, bool>> Prepare(std::string_view& name) {
  // The emptiness test has to come before front(), which needs a character. name is a reference,
  // so the caller's view loses its "!" as well and is then used for the load. A lone "!" passes
  // here and leaves an empty name, which LoadGeoSite refuses.
  if (name.empty()) return Fail("country code could not be empty");
  auto l = GetGeoDataLoader(geodataLoaderName.Load());
  if (!l) return Fail(l.error());
  const bool negate = name.front() == '!';
  if (negate) name.remove_prefix(1);
  return std::pair{std::move(*l), negate};
}

// ---- presence and validity of the files ----

std::mutex initMu;  // InitGeoSite and InitGeoIP may run from config parsing and rule updates at once

Status CheckFor(std::string_view name, const std::string& path) {
  if (name == "GeoSite") return CheckGeoSiteFile(path);
  return CheckGeoIPFile(path);
}

Status DownloadDat(std::string_view name, const std::string& path) {
  const std::string url = name == "GeoSite" ? GeoSiteUrl.Load() : GeoIpUrl.Load();
  // Capturing name as a view is enough because the check runs before DownloadTo returns.
  return DownloadTo(url, path, [name](const std::string& p) { return CheckFor(name, p); });
}

// The shared steps of both .dat files: download when missing, check once, replace when
// invalid. name is "GeoSite" or "GeoIP"; ready says whether the file was verified already.
Status EnsureDat(std::string_view name, const std::string& path, const std::function<bool()>& ready,
                 const std::function<void(bool)>& setReady) {
  if (!FileExists(path)) {
    log::Infoln("Can't find %s.dat, start download", name);
    if (auto st = DownloadDat(name, path); !st) return Fail(Errorf("can't download %s.dat: %s", name, st.error()));
    log::Infoln("Download %s.dat finish", name);
    // Clearing the flag makes the block below check the new file, even if an earlier file at this
    // path had been verified.
    setReady(false);
  }
  if (!ready()) {
    if (auto st = CheckFor(name, path); !st) {
      log::Warnln("%s.dat invalid, remove and download: %s", name, st.error());
      // The new file is renamed over the invalid one, so a failed download leaves the old
      // file in place for the next try instead of no file at all.
      if (auto dl = DownloadDat(name, path); !dl) return Fail(Errorf("can't download %s.dat: %s", name, dl.error()));
    }
    // Reached when the file passed its check or was replaced; a replacement needs no second check,
    // since DownloadTo ran the same one before the rename.
    setReady(true);
  }
  return {};
}

}  // namespace

void RegisterLoader(std::string name, std::function<LoaderImplementationPtr()> make) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A later registration under the same name replaces the earlier one, built-in loaders included.
  r.makers.insert_or_assign(std::move(name), std::move(make));
}

Result<LoaderPtr> GetGeoDataLoader(std::string_view name) {
  auto& r = registry();
  std::function<LoaderImplementationPtr()> make;
  {
    std::lock_guard lock(r.mu);
    auto it = r.makers.find(name);
    if (it == r.makers.end()) return Fail(Errorf("unable to locate GeoData loader %s", name));
    // The maker is copied so that it can run after the lock is released; one that used the
    // registry itself would otherwise deadlock on this non-recursive mutex.
    make = it->second;
  }
  return std::make_unique<loader>(make());
}

Result<SiteMatcher> LoadGeoSiteMatcher(std::string_view list) {
  auto prepared = Prepare(list);
  if (!prepared) return Fail(prepared.error());
  auto& [l, negate] = *prepared;
  auto domains = l->LoadGeoSite(list);
  if (!domains) return Fail(domains.error());
  auto m = router::NewMphMatcherGroup(*domains, negate);
  if (!m) return Fail(m.error());
  return SiteMatcher{std::move(*m), domains->size()};
}

Result<IPMatcher> LoadGeoIPMatcher(std::string_view country) {
  auto prepared = Prepare(country);
  if (!prepared) return Fail(prepared.error());
  auto& [l, reverse] = *prepared;
  auto cidrs = l->LoadGeoIP(country);
  if (!cidrs) return Fail(cidrs.error());
  router::GeoIP geoip;
  // country has already lost its "!", so "!CN" is passed on as code CN with the reverse flag set.
  geoip.set_country_code(std::string(country));
  geoip.set_reverse_match(reverse);
  const size_t n = cidrs->size();
  for (auto& c : *cidrs) *geoip.add_cidr() = std::move(c);
  auto m = router::DefaultContainer().Add(geoip);
  if (!m) return Fail(m.error());
  return IPMatcher{std::move(*m), n};
}

Status Verify(std::string_view name) {
  // The argument is compared as a bare file name and resolved to a full path only afterwards, so
  // passing a path gives "not support name".
  if (name == constant::Path.geoSiteFileName()) return CheckGeoSiteFile(constant::Path.GetAssetLocation(name));
  if (name == constant::Path.geoIPFileName()) return CheckGeoIPFile(constant::Path.GetAssetLocation(name));
  return Fail("not support name");
}

Status InitGeoSite() {
  // Held during the download as well, so a second caller waits and then finds the file ready
  // instead of fetching it again.
  std::lock_guard lock(initMu);
  return EnsureDat(
      "GeoSite", constant::Path.GeoSite(), [] { return geoSiteReady.load(); }, [](bool v) { geoSiteReady.store(v); });
}

Status InitGeoIP() {
  std::lock_guard lock(initMu);
  if (GeodataMode.load()) {
    // Ready means exactly 1 here: a 2 left from the country database does not count, so after a
    // change of mode GeoIP.dat still gets its own check.
    return EnsureDat(
        "GeoIP", constant::Path.GeoIP(), [] { return geoIPReady.load() == 1; },
        [](bool v) { geoIPReady.store(v ? 1 : 0); });
  }
  const std::string path = constant::Path.MMDB();
  if (!FileExists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = DownloadTo(MmdbUrl.Load(), path, mmdb::CheckFile); !st)
      return Fail(Errorf("can't download MMDB: %s", st.error()));
  }
  if (geoIPReady.load() != 2) {
    if (!mmdb::Verify()) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto st = DownloadTo(MmdbUrl.Load(), path, mmdb::CheckFile); !st)
        return Fail(Errorf("can't download MMDB: %s", st.error()));
    }
    // Failed downloads return above without reaching this line, so the next call tries again.
    geoIPReady.store(2);
  }
  return {};
}

}  // namespace core::component::geodata
