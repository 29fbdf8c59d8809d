/*
 * Builds the Task Scheduler definition in three stages: a tree of nodes, its rendering as XML
 * text, and the conversion of that text to UTF-16 behind a byte-order mark. The text stays UTF-8
 * until the last stage, so malformed input from any field is found in one place and fails the
 * whole build. buildSchtaskFile fills the variable fields from the running program and the clock,
 * while buildSchtaskDocument depends on its argument alone.
 */
#include "cmd/task/schtask.hpp"

#include <ctime>

#include "core/common/format/format.hpp"
#include "util/common/path.hpp"
#include "util/uac/tr.hpp"

namespace tray::cmd::task {

using core::Fail;

namespace {

constexpr std::string_view kDescription =
    "This task will automatically run Vorla.Tiko after the user logs in. If this task is disabled, Vorla.Tiko "
    "will not be able to run automatically.";

// One element of the document: its text, or its children.
struct Node {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attrs;
  // Rendered only when Children is empty; a node with both loses its text.
  std::string Text;
  std::vector<Node> Children;
};

Node leaf(std::string name, std::string text) { return {std::move(name), {}, std::move(text), {}}; }

// Serves element text and attribute values alike. Tab and line breaks become character references
// because an XML parser may normalise them when they stand bare. Multi-byte UTF-8 passes
// unchanged, since none of its bytes equals an ASCII character.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The line break comes before the element, so the root starts on the line after the XML
// declaration and the document ends without a trailing newline.
void render(const Node& n, int depth, std::string& out) {
  out += "\n";
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "<" + n.Name;
  for (const auto& [k, v] : n.Attrs) out += " " + k + "=\"" + escape(v) + "\"";
  out += ">";
  // A leaf stays on one line, so that indentation does not become part of its value.
  if (n.Children.empty()) {
    out += escape(n.Text);
  } else {
    for (const auto& c : n.Children) render(c, depth + 1, out);
    out += "\n";
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  out += "</" + n.Name + ">";
}

// UTF-8 to UTF-16 little-endian; nothing for malformed UTF-8.
std::optional<std::vector<uint8_t>> toUtf16le(std::string_view s) {
  std::vector<uint8_t> out;
  // Writes the low byte first: 0x4efb becomes fb 4e. The unit must fit in 16 bits.
  auto put = [&](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xff));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t len;
    // The high bits of the first byte give the sequence length. A continuation byte (0x80 to 0xbf)
    // in this position matches no case and is refused.
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xe0) == 0xc0) {
      cp = b & 0x1f, len = 2;
    } else if ((b & 0xf0) == 0xe0) {
      cp = b & 0x0f, len = 3;
    } else if ((b & 0xf8) == 0xf0) {
      cp = b & 0x07, len = 4;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text; this has to come before the loop below reads its
    // bytes.
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
    // forms, such as c0 80, which decodes to 0 in two bytes. Surrogates are refused too, as UTF-8
    // may not encode them.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits over a surrogate pair: U+1F680 leaves 0xf680, whose upper
      // part 0x3d gives d83d and lower part 0x280 gives de80.
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // Carries no zone suffix, so the text means local time. A four-digit year makes 19 characters,
  // well within the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string TaskDescription() { return util::uac::Tr(kDescription, "TASKSCHEDULER.DESCRIPTION"); }

core::Result<std::vector<uint8_t>> buildSchtaskDocument(const TaskInfo& info) {
  // The Context of Actions refers to the Principal by its id, so the two "Author" attributes must
  // change together. PT5S is a delay of five seconds and PT72H a limit of 72 hours.
  Node task{"Task",
            {{"version", "1.2"}, {"xmlns", "http://schemas.microsoft.com/windows/2004/02/mit/task"}},
            {},
            {
                {"RegistrationInfo",
                 {},
                 {},
                 {leaf("Description", info.Description), leaf("Author", "Vorla.Tiko"), leaf("Date", info.Date)}},
                {"Triggers", {}, {}, {{"LogonTrigger", {}, {}, {leaf("Enabled", "true"), leaf("Delay", "PT5S")}}}},
                {"Principals",
                 {},
                 {},
                 {{"Principal",
                   {{"id", "Author"}},
                   {},
                   {leaf("GroupId", "S-1-5-32-544"), leaf("RunLevel", "HighestAvailable")}}}},
                {"Settings",
                 {},
                 {},
                 {leaf("MultipleInstancesPolicy", "IgnoreNew"),
                  leaf("DisallowStartIfOnBatteries", "false"),
                  leaf("StopIfGoingOnBatteries", "false"),
                  leaf("AllowHardTerminate", "true"),
                  leaf("StartWhenAvailable", "false"),
                  leaf("RunOnlyIfNetworkAvailable", "true"),
                  {"IdleSettings", {}, {}, {leaf("StopOnIdleEnd", "true"), leaf("RestartOnIdle", "false")}},
                  leaf("AllowStartOnDemand", "true"),
                  leaf("Enabled", "true"),
                  leaf("Hidden", "false"),
                  leaf("RunOnlyIfIdle", "false"),
                  leaf("WakeToRun", "true"),
                  leaf("ExecutionTimeLimit", "PT72H"),
                  leaf("Priority", "7")}},
                {"Actions",
                 {{"Context", "Author"}},
                 {},
                 {{"Exec", {}, {}, {leaf("Command", info.Command), leaf("WorkingDirectory", info.WorkingDirectory)}}}},
            }};
  // Names UTF-16 while the string is still UTF-8; the conversion below makes the declaration true.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  render(task, 0, text);
  auto utf16 = toUtf16le(text);
  if (!utf16) return Fail(std::string("the task definition is not valid UTF-8"));
  std::vector<uint8_t> out{0xff, 0xfe};
  out.insert(out.end(), utf16->begin(), utf16->end());
  return out;
}

core::Result<std::vector<uint8_t>> buildSchtaskFile() {
  // The fields are filled by position, so this order must follow the declaration of TaskInfo.
  return buildSchtaskDocument({TaskDescription(), localNow(), util::common::ExePath(), util::common::ExeDir()});
}

}  // namespace tray::cmd::task
