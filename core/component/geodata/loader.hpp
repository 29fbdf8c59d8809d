// Loading of one list from a geodata file: the loader interface, the two implementations'
// common base, and the registry that makes a loader by name.
//
//   auto l = GetGeoDataLoader("standard");                // Result<LoaderPtr>
//   auto domains = (*l)->LoadGeoSite("category@ads");     // Result<std::vector<Domain>>
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/component/geodata/router/router.hpp"

namespace core::component::geodata {

using router::CIDR;
using router::Domain;

// How one loader reads the files. File names are relative to the home directory.
class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view country) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view country) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
};
using LoaderImplementationPtr = std::unique_ptr<LoaderImplementation>;

class Loader : public LoaderImplementation {
 public:
  // The prefixes of one country from the GeoIP file.
  virtual Result<std::vector<CIDR>> LoadGeoIP(std::string_view country) = 0;
  // One list of the GeoSite file, "name" or "name@attr@attr".
  virtual Result<std::vector<Domain>> LoadGeoSite(std::string_view list) = 0;
  // The domains of "name@attr..." in the file that carry every attribute named (ignoring
  // case); "empty listname in rule: %s" when the name is empty.
  virtual Result<std::vector<Domain>> LoadGeoSiteWithAttr(std::string_view file, std::string_view siteWithAttr) = 0;
};
using LoaderPtr = std::unique_ptr<Loader>;

// Codes and list names compare ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// "proto: cannot parse invalid wire-format data", the codec's failure.
extern const Error ErrDecode;

// A new loader instance by name; an unknown name fails with
// "unable to locate GeoData loader %s".
Result<LoaderPtr> GetGeoDataLoader(std::string_view name);

// Adds a loader kind to the registry (the built-in "memconservative" and "standard" are
// there from the start).
void RegisterLoader(std::string name, std::function<LoaderImplementationPtr()> make);

}  // namespace core::component::geodata
