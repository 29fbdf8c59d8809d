#include "core/common/task/affinity.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace core::common::task {

namespace {

// The CPU time per period that the control group at dir (under the hierarchy mounted at root)
// and its ancestors grant, in CPUs; a large number when none sets a quota. v2 keeps quota and
// period in one file, v1 in two.
double cgroupQuota(const std::string& root, std::string dir, bool v2) {
  double cpus = 1e9;
  for (;;) {
    double quota = -1, period = 0;
    if (v2) {
      std::ifstream f(root + dir + "/cpu.max");
      std::string q;
      if (f >> q >> period && q != "max") {
        char* end = nullptr;
        const double v = std::strtod(q.c_str(), &end);
        if (end && *end == '\0') quota = v;
      }
    } else {
      std::ifstream q(root + dir + "/cpu.cfs_quota_us"), p(root + dir + "/cpu.cfs_period_us");
      if (!(q >> quota && p >> period)) quota = -1;
    }
    if (quota > 0 && period > 0 && quota / period < cpus) cpus = quota / period;
    if (dir.empty() || dir == "/") return cpus;
    dir.resize(dir.find_last_of('/'));
  }
}

// The least CPU quota any control group of the process holds it to, in CPUs.
double cpuQuota() {
  std::ifstream f("/proc/self/cgroup");
  double cpus = 1e9;
  for (std::string line; std::getline(f, line);) {
    // "hierarchy:controllers:path"; v2 has no controllers.
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    const std::string path = line.substr(b + 1);
    double q = 1e9;
    if (controllers == ",,") {
      q = cgroupQuota("/sys/fs/cgroup", path, true);
    } else if (controllers.find(",cpu,") != std::string::npos) {
      q = cgroupQuota("/sys/fs/cgroup/cpu", path, false);
    }
    if (q < cpus) cpus = q;
  }
  return cpus;
}

bool bindTo(const cpu_set_t& set) { return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0; }

}  // namespace

bool MayBindThreads(size_t n) {
  if (n == 0 || n > CPU_SETSIZE) return false;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  if (static_cast<size_t>(CPU_COUNT(&allowed)) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!CPU_ISSET(i, &allowed)) return false;
  }
  return cpuQuota() >= static_cast<double>(n);
}

bool BindThisThread(size_t cpu) {
  if (cpu >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return bindTo(one);
}

bool UnbindThisThread(size_t n) {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (size_t i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
  return bindTo(all);
}

}  // namespace core::common::task
