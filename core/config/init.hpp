// The configuration files on disk: making sure the home directory and a profile exist and read
// as a document before anything is parsed, and replacing the geodata files with fresh
// downloads.
//
//   if (auto st = config::Init(homeDir); !st) log::Errorln("%s", st.error());
//   auto st = config::UpdateGeoDatabases();   // "invalid GeoSite database file: ..." etc.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::config {

// The first profile written when there is none.
inline constexpr std::string_view kInitialConfig = "mixed-port: 7890";

// Creates the home directory (0755) and, when the configuration file is missing, one holding
// kInitialConfig (0600: a profile may hold passwords). Reads the file as a document: when it is
// none, logs the reason, prints "configuration file %s test failed" and ends the process with
// exit code 1. Then takes the document's geodata mode (only ever switching it on) and download
// addresses, and makes sure the address database of that mode is present.
Status Init(const std::string& dir);

// Downloads the address database of the geodata mode and GeoSite.dat again; each file is
// replaced only by a download that passed its check (the old file stays otherwise).
Status UpdateGeoDatabases();

}  // namespace core::config
