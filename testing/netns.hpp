// Runs a test again inside a user and network namespace of its own (unshare -rn), where it may
// create interfaces and addresses. The test body checks InNetns() to know which side it is on.
//
//   TEST(Bind, Device) {
//     if (!testing_support::InNetns()) return testing_support::RerunInNetns();
//     testing_support::Sh("ip link set lo up");   ... the real test ...
//   }
#pragma once

#include <string>

namespace testing_support {

// True inside the namespace made by RerunInNetns or RerunInUserns.
bool InNetns();

// Runs the current test in a new user and network namespace and fails it, with the inner
// output, when it fails there (or when unshare is missing, naming its package).
void RerunInNetns();

// The same in a new user namespace only (unshare -r): root there, but without privileges over
// the machine's network, so socket options that need CAP_NET_ADMIN are refused.
void RerunInUserns();

// Runs a shell command; fails the current test with the command's output when it fails.
bool Sh(const std::string& command);

}  // namespace testing_support
