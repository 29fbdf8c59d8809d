#include "testing/dnsdist.hpp"

namespace testing_support {

DnsDist::DnsDist(const Certificate& cert, const std::vector<std::pair<std::string, std::string>>& spoof) {
  if (!RequireProgram("dnsdist", "dnsdist")) return;
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort();
    // No security poll: the server must not look anything up off the machine.
    std::string conf = "setSecurityPollSuffix(\"\")\n";
    conf += "addDOHLocal(\"127.0.0.1:" + std::to_string(port_) + "\", \"" + cert.CertFile + "\", \"" + cert.KeyFile +
            "\", {\"/dns-query\", \"/fail\", \"/big\"})\n";
    conf +=
        "getDOHFrontend(0):setResponsesMap({newDOHResponseMapEntry(\"fail\", 500, \"boom\"), "
        "newDOHResponseMapEntry(\"big\", 200, string.rep(\"x\", 70000))})\n";
    for (const auto& [name, ip] : spoof)
      conf += "addAction(QNameRule(\"" + name + "\"), SpoofAction(\"" + ip + "\"))\n";
    conf += "addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))\n";
    dir_.Write("dnsdist.conf", conf);
    // It prints its banner and settings on standard output; the shell execs it, so the peer's
    // pid is dnsdist's.
    const std::string command =
        "exec dnsdist --supervised --disable-syslog -C '" + dir_.Join("dnsdist.conf") + "' >/dev/null 2>&1";
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", command});
    ready_ = WaitForPort(port_, std::chrono::seconds(5)) && peer_->Running();
    if (!ready_) peer_.reset();
  }
}

}  // namespace testing_support
