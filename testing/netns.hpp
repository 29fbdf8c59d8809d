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

// One more network namespace, made from inside the test's own (after RerunInNetns) and held by a
// sleeping process, so that the two ends of a veth pair can live apart: traffic between them
// then crosses the link instead of being taken for local.
//
//   testing_support::InnerNetns peer;
//   Sh("ip link add v0 type veth peer name v1 && ip link set v1 netns " + peer.Pid());
//   Sh(peer.Run("ip link set v1 up"));     // a command run inside it
//   peer.EnterThisThread();               // sockets made on this thread from now on live there
class InnerNetns {
 public:
  InnerNetns();
  ~InnerNetns();
  InnerNetns(const InnerNetns&) = delete;
  InnerNetns& operator=(const InnerNetns&) = delete;

  bool Ready() const { return ready_; }
  std::string Pid() const;
  // command prefixed so that it runs inside the namespace.
  std::string Run(const std::string& command) const;
  // Moves the calling thread into the namespace (for good).
  bool EnterThisThread() const;

 private:
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace testing_support
