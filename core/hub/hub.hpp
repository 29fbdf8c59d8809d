// The core's start-up, in one place for every program that runs it (the tray program and the
// test runner): the process-wide modules, the home directory and profile, the application of a
// profile with the REST controller it names, and the end.
//
//   hub::Start();                                        // once, before anything else
//   if (auto st = hub::InitHome(home); !st) log::Errorln("%s", st.error());
//   if (auto st = hub::ApplyFile(constant::Path.Config(), true); !st) ...;
//   ...
//   hub::Stop();                                         // at the end of the process
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"
#include "core/config/config.hpp"

namespace core::hub {

// Starts what the core needs before any profile: the log with its fan-out, the dialer's and
// resolver's defaults, the direct download function, and the tunnel's dispatcher, UDP workers
// and statistics ticker. Later calls do nothing.
void Start();

// Points the core at its home directory and runs the configuration initialisation there (the
// directory and a first profile when missing, a test parse, the address database). A profile
// that is no document ends the process with exit code 1, as config::Init says.
Status InitHome(const std::string& home);

// Applies a parsed profile (force: a full application that also re-binds the port listeners),
// then starts the REST controller when the profile names one; the controller starts once per
// process, with the address and secret of the first profile that names one.
void Apply(const config::Config& cfg, bool force);

// Reads and parses the profile at path and applies it. A profile that does not parse changes
// nothing and its error is returned (and logged as "Parse config error: %s").
Status ApplyFile(const std::string& path, bool force);

// Ends what the applications started (listeners, DNS server, connections, the cache file written
// out), flushes the log and stops the core's io threads. Once, at the end of the process.
void Stop();

}  // namespace core::hub
