#include "testing/desktop_session.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// A missing file reads as an empty string, which waitLine relies on while the writer has not
// created it yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line of a file another process writes, waiting for it to appear.
std::string waitLine(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = readFile(path);
    // Text without a newline may be half written, so it is not returned; at the limit the result
    // is empty.
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      return text.substr(0, nl);
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

std::string script(const std::string& name) { return std::string(VORLA_SOURCE_DIR) + "/testing/desktop/" + name; }

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::Start() {
  if (!RequireProgram("Xvfb", "xvfb") || !RequireProgram("dbus-daemon", "dbus-daemon") ||
      !RequireProgram("/usr/bin/python3", "python3-dbus")) {
    return std::unexpected("a desktop program is missing");
  }
  // The constructor is private, which rules out make_unique. On an early return below, s is
  // destroyed and takes the processes started so far with it.
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  // Each server tells the name it took on a descriptor, so parallel tests never collide.
  auto displayFile = s->dir_.Join("display");
  // exec replaces the shell, so the Peer's pid is that of Xvfb itself, which EndDisplay signals.
  // The shell opens descriptor 3 on the file first.
  s->x_ = std::make_unique<Peer>(std::vector<std::string>{
      "sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>" + quote(displayFile)});
  auto busFile = s->dir_.Join("bus");
  s->dbus_ = std::make_unique<Peer>(std::vector<std::string>{
      "sh", "-c", "exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>" + quote(busFile)});
  // Both servers are already starting at this point, so their start-up times overlap.
  auto display = waitLine(displayFile, 10s);
  s->bus_ = waitLine(busFile, 10s);
  if (display.empty() || s->bus_.empty()) {
    return std::unexpected("Xvfb or dbus-daemon did not start");
  }
  // Xvfb writes only the number: 99 becomes ":99".
  s->display_ = ":" + display;
  ::setenv("DISPLAY", s->display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto ready = s->dir_.Join("ready");
  // The environment is set before this because no bus address is on the command line.
  s->standins_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", script("standins.py"), "--watcher",
                                                                 s->dir_.Join("items"), "--notify",
                                                                 s->dir_.Join("notes"), "--ready", ready});
  if (waitLine(ready, 10s).empty()) {
    return std::unexpected("the desktop stand-ins did not start (python3-dbus, python3-gi)");
  }
  return s;
}

DesktopSession::~DesktopSession() {
  standins_.reset();
  dbus_.reset();
  x_.reset();
}

void DesktopSession::EndDisplay() {
  // x_ keeps the process, so the destructor still disposes of it.
  if (x_) ::kill(x_->Pid(), SIGTERM);
}

std::string DesktopSession::WaitForItem(std::chrono::milliseconds limit) {
  // A found item is kept for the session, even if others register later. A timeout is not kept, so
  // the next call waits again.
  if (item_.empty()) {
    item_ = waitLine(dir_.Join("items"), limit);
  }
  return item_;
}

std::string DesktopSession::run(const std::string& args) {
  // args reaches the shell unquoted on purpose: the item "SERVICE PATH" must split into two
  // arguments. The bus address is quoted, as it may contain characters special to the shell.
  return CommandOutput("DBUS_SESSION_BUS_ADDRESS=" + quote(bus_) + " /usr/bin/python3 " + quote(script("dbusmenu.py")) +
                       " " + args);
}

// Null stands both for no item in time and for output that is not JSON.
boost::json::value DesktopSession::Layout() {
  auto item = WaitForItem();
  if (item.empty()) {
    return nullptr;
  }
  auto out = run("layout " + item);
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  return ec ? boost::json::value(nullptr) : v;
}

bool DesktopSession::Click(int64_t id) {
  auto item = WaitForItem();
  if (item.empty()) {
    return false;
  }
  // The script's output is ignored, so true means that an item existed, not that the click had an
  // effect.
  run("click " + item + " " + std::to_string(id));
  return true;
}

std::string DesktopSession::Tooltip() {
  auto item = WaitForItem();
  if (item.empty()) {
    return "";
  }
  auto out = run("tooltip " + item);
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

std::vector<boost::json::object> DesktopSession::Notifications() {
  std::vector<boost::json::object> out;
  std::istringstream lines(readFile(dir_.Join("notes")));
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // A line still being written fails to parse and is skipped; a later call reads the file afresh
    // and can pick it up.
    if (!ec && v.is_object()) {
      out.push_back(v.as_object());
    }
  }
  return out;
}

// The node itself is tested before its children. The result points into node, so the caller must
// keep that value alive while using it.
const boost::json::object* FindEntry(const boost::json::value& node, const std::string& label) {
  if (!node.is_object()) {
    return nullptr;
  }
  const auto& obj = node.as_object();
  if (auto* l = obj.if_contains("label"); l && l->is_string() && l->as_string() == label) {
    return &obj;
  }
  if (auto* c = obj.if_contains("children"); c && c->is_array()) {
    for (const auto& child : c->as_array()) {
      if (auto* hit = FindEntry(child, label)) {
        return hit;
      }
    }
  }
  return nullptr;
}

}  // namespace testing_support
