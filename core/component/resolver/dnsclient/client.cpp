/*
 * Resolves host names by asking the configured name servers in turn. The public lookups all end in
 * lookup, which answers IP literals itself and otherwise sends one query through Exchange, server
 * by server and round by round, until one gives a verdict. Each run of lookup takes its
 * configuration and dial function once, so a later SetConfig or SetDial does not disturb it. The
 * configuration is either fixed or a snapshot of the file; both are replaced as a whole through
 * atomic shared pointers, so readers never see half a change.
 */
#include "core/component/resolver/dnsclient/client.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/format/format.hpp"

namespace core::component::resolver::dnsclient {

namespace net = common::net;
namespace task = common::task;

namespace {

// The parts are views into line, so the caller's text must outlive them and stay unchanged.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave i and j equal; without this test they would add an empty
    // field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole rest must be a number that fits an int: with the name "timeout:", "timeout:3" gives 3,
// while "timeout:3s" and "timeout:" give none.
std::optional<int> optionValue(std::string_view opt, std::string_view name) {
  if (!opt.starts_with(name)) return std::nullopt;
  opt.remove_prefix(name.size());
  int v = 0;
  auto [p, ec] = std::from_chars(opt.data(), opt.data() + opt.size(), v);
  if (ec != std::errc() || p != opt.data() + opt.size()) return std::nullopt;
  return v;
}

}  // namespace

Config ParseResolvConf(std::string_view text) {
  Config c;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) line.resize(hash);
    auto f = fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver" && f.size() >= 2) {
      std::string_view host = f[1];
      // A scope suffix cannot be carried in our addresses; the server is used without it.
      if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
      // An address that does not parse is passed over, and the other lines still count.
      if (auto ip = net::ParseIP(host)) c.servers.push_back(net::AddrPort{*ip, 53}.String());
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        // Values out of range are moved to the nearest limit: 0 becomes 1 second and 90 becomes
        // 30.
        if (auto v = optionValue(f[i], "timeout:")) c.timeout = std::chrono::seconds(std::clamp(*v, 1, 30));
        // At least one attempt remains, as lookup would ask nobody with zero rounds.
        if (auto v = optionValue(f[i], "attempts:")) c.attempts = std::clamp(*v, 1, 5);
      }
    }
  }
  if (c.servers.empty()) c.servers = {"127.0.0.1:53", "[::1]:53"};
  return c;
}

Client::Client(std::string resolvConfPath) : path_(std::move(resolvConfPath)) {}
Client::Client(Config fixed) { SetConfig(std::move(fixed)); }

void Client::SetConfig(std::optional<Config> cfg) {
  // A null pointer marks "no fixed configuration" and sends CurrentConfig back to the file.
  fixed_.store(cfg ? std::make_shared<const Config>(std::move(*cfg)) : nullptr);
}

void Client::SetDial(DialFunc dial) { dial_.store(dial ? std::make_shared<const DialFunc>(std::move(dial)) : nullptr); }

Config Client::CurrentConfig() {
  if (auto fixed = fixed_.load()) return *fixed;
  const auto now = common::clock::Now();
  auto state = file_.load();
  if (state && now - state->checked < kRecheck) return state->config;
  // Time to look at the file again; whoever finds another caller doing it uses what is there.
  std::unique_lock lock(reloadMu_, std::try_to_lock);
  if (!lock.owns_lock() && state) return state->config;
  // Nothing has been read yet, so there is no older state to hand out and this caller has to wait.
  if (!lock.owns_lock()) lock.lock();
  // Another caller may have stored a fresh state before the lock was gained, so it is loaded and
  // tested again.
  state = file_.load();
  if (state && now - state->checked < kRecheck) return state->config;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path_, ec);
  std::optional<std::filesystem::file_time_type> seen;
  if (!ec) seen = mtime;
  auto next = std::make_shared<fileState>();
  next->checked = now;
  next->mtime = seen;
  // An unchanged time, or a file still missing, reuses the parsed configuration. The new state is
  // stored all the same, because its check time starts the next waiting period.
  if (state && state->mtime == seen) {
    next->config = state->config;
  } else {
    std::string text;
    if (seen) {
      std::ifstream f(path_);
      std::ostringstream s;
      s << f.rdbuf();
      text = s.str();
    }
    // A missing file leaves the text empty, which parses to the local servers.
    next->config = ParseResolvConf(text);
  }
  file_.store(next);
  return next->config;
}

Task<Result<std::vector<net::IP>>> Client::LookupIPv4(Context ctx, std::string host) {
  return lookup(std::move(ctx), std::move(host), TypeA);
}

Task<Result<std::vector<net::IP>>> Client::LookupIPv6(Context ctx, std::string host) {
  return lookup(std::move(ctx), std::move(host), TypeAAAA);
}

Task<Result<std::vector<net::IP>>> Client::LookupIP(Context ctx, std::string host) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both questions at once; a family that fails only matters when the other one failed too.
  auto [v4, v6] = co_await (lookup(ctx, host, TypeA) && lookup(ctx, host, TypeAAAA));
  // When both families fail, only the IPv4 error is reported.
  if (!v4 && !v6) co_return Fail(v4.error());
  std::vector<net::IP> out;
  if (v4) out = std::move(*v4);
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

Task<Result<std::vector<net::IP>>> Client::lookup(Context ctx, std::string host, uint16_t qtype) {
  if (auto ip = net::ParseIP(host)) {
    const bool v4 = net::Unmap(*ip).is_v4();
    if ((qtype == TypeA) == v4) co_return std::vector<net::IP>{*ip};
    co_return std::vector<net::IP>{};
  }
  auto query = NewQuery(host, qtype);
  if (!query) co_return Fail(Errorf("lookup %s: %w", host, query.error()));

  const Config cfg = CurrentConfig();
  auto dialPtr = dial_.load();
  DialFunc dial = dialPtr ? *dialPtr : DialFunc(PlainDial);

  std::optional<Error> last;
  // Two servers and two attempts are asked in the order 1, 2, 1, 2. With 5 seconds each, silence
  // from both takes about 20 seconds.
  for (int attempt = 0; attempt < cfg.attempts; ++attempt) {
    for (const auto& server : cfg.servers) {
      // Checked before each try, so a caller that has given up does not wait for the remaining
      // servers.
      if (auto e = ctx.Err()) co_return Fail(Errorf("lookup %s: %w", host, *e));
      auto [tctx, cancel] = Context::WithTimeout(ctx, cfg.timeout);
      // A copy is sent because the query is needed again for the next server.
      auto reply = co_await Exchange(tctx, dial, server, query->Clone());
      cancel();
      if (!reply) {
        last = Errorf("lookup %s on %s: %w", host, server, reply.error());
        continue;
      }
      const int rcode = reply->Rcode();
      // A missing name is a final answer, so no further server is asked.
      if (rcode == RcodeNameError) {
        co_return Fail(Sprintf("lookup %s on %s: no such host", host, server));
      }
      if (rcode != RcodeSuccess) {
        // A failing or refusing server is no verdict on the name: ask the next one.
        last = Error(Sprintf("lookup %s on %s: server answered %s", host, server, RcodeText(rcode)));
        continue;
      }
      co_return AnswerAddrs(*reply);
    }
  }
  // The fallback text applies when no try was made, as with a fixed configuration without servers.
  co_return Fail(last.value_or(Error(Sprintf("lookup %s: no name server", host))));
}

Client& Default() {
  // Never destroyed: lookups may still run while static objects are torn down.
  static Client* c = new Client();
  return *c;
}

}  // namespace core::component::resolver::dnsclient
