// Test helper: builds the tiny country database of make_mmdb.pl at a path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/testing.hpp"

namespace core::component::mmdb::testdata {

// Writes the database (203.0.113.0/24 JP, 198.51.100.0/24 US, 2001:db8::/32 DE) to path.
inline bool MakeCountryDatabase(const std::string& path) {
  if (!testing_support::RequireProgram("perl", "perl")) return false;
  if (std::system("perl -MMaxMind::DB::Writer::Tree -e 1 >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "the Perl module MaxMind::DB::Writer::Tree is missing: install the Debian package "
                     "libmaxmind-db-writer-perl (scripts/setup does)";
    return false;
  }
  const auto script = std::filesystem::path(__FILE__).parent_path() / "make_mmdb.pl";
  const std::string cmd = "perl '" + script.string() + "' '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "make_mmdb.pl failed: " << cmd;
    return false;
  }
  return true;
}

}  // namespace core::component::mmdb::testdata
