// Whether a geodata file decodes, read one entry at a time so that a whole file is never
// held in memory.
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace core::component::geodata {

Status CheckGeoSiteFile(const std::string& path);
Status CheckGeoIPFile(const std::string& path);

}  // namespace core::component::geodata
