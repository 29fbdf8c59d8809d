/*
 * Turns profile groups and the core's proxy table into the tray's own records, and measures proxy
 * delays in the background. RefreshAllDelay starts a task that walks the table, takes a slot
 * before starting a proxy's test task, and gets the slot back when testOne returns. The walk holds
 * gDelayLock, so two runs do not start tests at the same time, though tests may outlast the walk.
 * The test URL is shared under gUrlMu and read as a test starts.
 */
#include "proxy/proxy.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/common/task/context.hpp"
#include "core/common/task/runtime.hpp"
#include "core/tunnel/proxies.hpp"
#include "log/log.hpp"
#include "trayicon/menu_item.hpp"

namespace tray::proxy {

namespace errors = core::common::errors;
namespace task = core::common::task;
using core::common::value::Value;

namespace {

// A missing key and an explicit null both give an empty text, while another type is an error: a
// number under "name" fails with "json: cannot unmarshal name into a text".
Result<std::string> text(const Value* v, std::string_view key) {
  if (!v || v->IsNull()) {
    return std::string();
  }
  if (!v->IsString()) {
    return errors::Fail("json: cannot unmarshal " + std::string(key) + " into a text");
  }
  return v->AsString();
}

std::mutex gUrlMu;
std::string gUrl = "http://www.gstatic.com/generate_204";

// A run holds it for writing while it starts its tests, so a second run starts after the
// first one has started its last test.
std::shared_mutex gDelayLock;

constexpr int kSlots = 20;
constexpr auto kLimit = std::chrono::seconds(10);

// The slots of one run: at most 20 tests in flight.
class Slots {
 public:
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kSlots;
};

int16_t testOne(const core::constant::ProxyPtr& p, const std::string& name) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kLimit);
  auto started = std::chrono::steady_clock::now();
  auto test = p->URLTest(ctx, DelayTestURL());
  auto result = task::RunSync(std::move(test));
  bool late = std::chrono::steady_clock::now() - started >= kLimit;
  cancel();
  // A test that comes back after its limit is a timeout, whatever it says.
  if (late) {
    log::Warnln("[Delay] Timeout: %s", name);
    return -1;
  }
  if (!result || *result == 0) {
    log::Warnln("[%s] An error occurred in the delay test: %s", "proxy.delay", name);
    return -1;
  }
  log::Infoln("[%s] test finished: %s :: %d ms", "proxy.delay", name, *result);
  // The delay has to fit int16_t, where -1 means failure: 40000 is capped at 32767, while a bare
  // cast would make it -25536.
  return static_cast<int16_t>(std::min<uint16_t>(*result, 32767));
}

}  // namespace

Result<GroupsList> DecodeGroup(const core::common::value::Mapping& mapping) {
  GroupsList g;
  auto name = text(mapping.Find("name"), "name");
  if (!name) {
    return std::unexpected(name.error());
  }
  g.Name = *name;
  auto type = text(mapping.Find("type"), "type");
  if (!type) {
    return std::unexpected(type.error());
  }
  g.Type = *type;
  if (const Value* list = mapping.Find("proxies"); list && !list->IsNull()) {
    if (!list->IsSequence()) {
      return errors::Fail("json: cannot unmarshal proxies into a list");
    }
    for (const auto& member : list->AsSequence()) {
      // A null member is kept as an empty name: [a, null] gives {"a", ""}.
      auto m = text(&member, "proxies");
      if (!m) {
        return std::unexpected(m.error());
      }
      g.Proxies.push_back(*m);
    }
  }
  return g;
}

std::map<std::string, SelectorInfo> LoadSelectorInfos() {
  std::map<std::string, SelectorInfo> out;
  auto table = core::tunnel::Proxies();
  for (const auto& [name, p] : *table) {
    auto obj = p->MarshalJSON();
    SelectorInfo info;
    auto str = [&](const char* key) {
      auto* v = obj.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    info.Name = str("name");
    info.Now = str("now");
    info.Type = str("type");
    if (auto* all = obj.if_contains("all"); all && all->is_array()) {
      for (const auto& m : all->as_array()) {
        if (m.is_string()) {
          info.All.emplace_back(m.as_string());
        }
      }
    }
    if (auto* history = obj.if_contains("history"); history && history->is_array()) {
      info.History.assign(history->as_array().begin(), history->as_array().end());
    }
    out.emplace(name, std::move(info));
  }
  return out;
}

std::string DelayTestURL() {
  std::lock_guard lock(gUrlMu);
  // Copied while the lock is held, so the caller's text is unaffected when SetDelayTestURL
  // replaces gUrl.
  return gUrl;
}

void SetDelayTestURL(std::string url) {
  std::lock_guard lock(gUrlMu);
  gUrl = std::move(url);
}

void RefreshAllDelay(ResultFunc onResult, DoneFunc onDone) {
  trayicon::Go([onResult = std::move(onResult), onDone = std::move(onDone)] {
    std::unique_lock lock(gDelayLock);
    log::Debugln("lock");
    auto slots = std::make_shared<Slots>();
    auto table = core::tunnel::Proxies();
    for (const auto& [name, p] : *table) {
      if (name == "DIRECT" || name == "GLOBAL" || name == "REJECT") {
        continue;
      }
      // Blocks the walk while 20 tests are in flight; the 21st task is created only after a Give.
      slots->Take();
      // The task has its own copies of the pointer and the name, because it can outlive the walk
      // and its table.
      trayicon::Go([slots, p = p, name = name, onResult] {
        int16_t delay = testOne(p, name);
        // Given back before the callback, so a slow onResult does not hold up the next test.
        slots->Give();
        if (onResult) {
          onResult(name, delay);
        }
      });
    }
    log::Debugln("unlock");
    // Released before onDone, so a slow callback does not keep the next run waiting. Tests can
    // still be in flight here, and their onResult calls may come after onDone.
    lock.unlock();
    if (onDone) {
      log::Debugln("done");
      onDone({});
    }
  });
}

}  // namespace tray::proxy
