/*
 * Expands message templates in one pass from left to right, without building a tree.
 * ExecuteTemplate copies the plain text, cuts out each action and keeps a stack with one frame for
 * each open if. The helpers above it look up fields and judge conditions. Actions in a skipped
 * branch are still parsed and their conditions evaluated, so a malformed one fails even where
 * nothing would be written.
 */
#include "i18n/template.hpp"

#include <vector>

#include "core/common/format/format.hpp"

namespace tray::i18n {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

const core::common::value::Value* field(const TemplateData* data, std::string_view name) {
  if (!data) return nullptr;
  const auto it = data->find(name);
  return it == data->end() ? nullptr : &it->second;
}

// The placeholder also takes part in comparisons: a missing field compares as the text "<no
// value>", not as an empty one.
std::string textOf(const core::common::value::Value* v) { return v ? v->Text() : "<no value>"; }

// A literal of a comparison: a quoted text or a bare number.
core::Result<std::string> literal(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  // Only the characters are checked and the text is kept as it stands, so the literals 1 and 1.0
  // are different operands.
  if (!s.empty() && s.find_first_not_of("-0123456789.") == std::string_view::npos) return std::string(s);
  return core::Fail(core::Sprintf("template: bad operand %q", s));
}

// The truth of an if condition: ".X" or "eq .X literal".
core::Result<bool> condition(std::string_view cond, const TemplateData* data) {
  cond = trim(cond);
  if (cond.starts_with("eq ")) {
    cond = trim(cond.substr(3));
    // For .Hours "half" the space is at 6, so the field name is the 5 characters after the dot and
    // the rest is the literal.
    const size_t sp = cond.find(' ');
    if (!cond.starts_with('.') || sp == std::string_view::npos) {
      return core::Fail(core::Sprintf("template: bad condition %q", cond));
    }
    auto lit = literal(trim(cond.substr(sp + 1)));
    if (!lit) return core::Fail(lit.error());
    return textOf(field(data, cond.substr(1, sp - 1))) == *lit;
  }
  if (cond.starts_with('.') && cond.find(' ') == std::string_view::npos) {
    const auto* v = field(data, cond.substr(1));
    // Absent, null and empty text are false; a value of any other kind counts as true whatever it
    // holds.
    return v && !v->IsNull() && !(v->IsString() && v->AsString().empty());
  }
  return core::Fail(core::Sprintf("template: bad condition %q", cond));
}

}  // namespace

core::Result<std::string> ExecuteTemplate(std::string_view text, const TemplateData* data) {
  struct Frame {
    bool active;  // text at this level is written
    bool taken;   // the if's branch was taken (else writes when it was not)
  };
  std::vector<Frame> stack;
  const auto writing = [&] { return stack.empty() || stack.back().active; };
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find("{{");
    if (writing()) out.append(text.substr(0, open));
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return core::Fail(std::string("template: unclosed action"));
    const std::string_view action = trim(text.substr(open + 2, close - open - 2));
    text.remove_prefix(close + 2);
    const bool outer = writing();
    if (action.starts_with("if ")) {
      auto c = condition(action.substr(3), data);
      if (!c) return core::Fail(c.error());
      // The condition is kept apart from active, so that a later else can tell a false condition
      // from an if inside a skipped branch.
      stack.push_back({outer && *c, *c});
    } else if (action == "else") {
      if (stack.empty()) return core::Fail(std::string("template: unexpected {{else}}"));
      // The top frame is the if itself, so the enclosing level is the one below it. Without this
      // check an else inside a skipped branch would start writing.
      const bool parent = stack.size() < 2 || stack[stack.size() - 2].active;
      stack.back().active = parent && !stack.back().taken;
    } else if (action == "end") {
      if (stack.empty()) return core::Fail(std::string("template: unexpected {{end}}"));
      stack.pop_back();
    } else if (action.starts_with('.') && action.find(' ') == std::string_view::npos) {
      if (outer) out += textOf(field(data, action.substr(1)));
    } else {
      return core::Fail(core::Sprintf("template: unsupported action %q", action));
    }
  }
  if (!stack.empty()) return core::Fail(std::string("template: unexpected EOF"));
  return out;
}

}  // namespace tray::i18n
