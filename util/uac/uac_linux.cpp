#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "core/common/format/format.hpp"
#include "util/common/path.hpp"
#include "util/exec/exec.hpp"
#include "util/uac/uac.hpp"

namespace tray::util::uac {

namespace {

// pkexec's own exit codes: 126 when the user dismissed the prompt, 127 when authorisation was
// refused or could not be obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

bool hasEffectiveCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[static_cast<size_t>(cap / 32)].effective & (1u << (cap % 32))) != 0;
}

// The call words for an action: "call name" or "call name=value".
std::vector<std::string> callWords(std::string_view name, std::string_view value) {
  std::string word(name);
  if (!value.empty()) word.append("=").append(value);
  return {"call", std::move(word)};
}

}  // namespace

bool AmElevated() { return ::geteuid() == 0 || hasEffectiveCapability(CAP_NET_ADMIN); }

bool NeedsPrivilege(std::string_view name) {
  // The scheme handler is registered per user and store-app exemptions do not exist here.
  return !(name == "--uac-protocol-enable" || name == "--uac-protocol-disable" || name == "--uac-loopback-enable" ||
           name == "--uac-loopback-disable");
}

Status RunAsElevate(std::string_view file, std::span<const std::string> params) {
  std::vector<std::string> argv{"pkexec", std::string(file)};
  argv.insert(argv.end(), params.begin(), params.end());
  auto exit = exec::Wait(argv);
  if (!exit) return core::Fail(core::common::errors::Wrap(exit.error(), "elevate (Debian package pkexec)"));
  if (exit->Code == kPkexecDismissed || exit->Code == kPkexecRefused) return core::Fail(ErrCancelled);
  if (!exit->Ok()) return core::Fail(exec::Describe(std::string(file), *exit));
  return {};
}

Status RunMeWithArg(std::string_view name, std::string_view value) {
  const std::string& exe = common::ExePath();
  auto words = callWords(name, value);
  if (NeedsPrivilege(name) && !IsAdmin) return RunAsElevate(exe, words);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), words.begin(), words.end());
  auto exit = exec::Wait(argv);
  if (!exit) return core::Fail(exit.error());
  if (!exit->Ok()) return core::Fail(exec::Describe(exe, *exit));
  return {};
}

}  // namespace tray::util::uac
