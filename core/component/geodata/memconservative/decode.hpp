// Finds one entry of a geodata list file without reading the others: it reads only each
// entry's tag, length and code and seeks over the rest.
//
//   auto entry = Decode("/home/GeoSite.dat", "cn");   // the bytes of the whole entry
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::component::geodata::memconservative {

extern const Error errCodeNotFound;             // "code not found"
extern const Error errFailedToReadBytes;        // "failed to read bytes"
extern const Error errFailedToReadExpectedLen;  // "failed to read expected length of bytes"
extern const Error errInvalidGeodataFile;       // "invalid geodata file"
extern const Error errInvalidGeodataVarint;     // "invalid geodata varint length"

// True for the five errors above (the file is there but not laid out as expected).
bool IsScanError(const Error& e);

// The bytes of the first entry whose code equals code ignoring case. Every length read is
// checked against the bytes left in the file. A file that cannot be opened fails with
// "failed to open file: %s, base error: %s".
Result<std::string> Decode(const std::string& path, std::string_view code);

}  // namespace core::component::geodata::memconservative
