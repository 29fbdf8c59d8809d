/*
 * Binds command-line names to actions and runs those that a command line names. Init has to come
 * before the binding, because it replaces the process's tables with empty ones. DoAllFuncWithArgs
 * then walks the words, builds an Arg from a word and looks its name up in the elevated table, the
 * general one, or both in turn. The free functions work on the one Actions object behind Process.
 */
#include "util/uac/uac.hpp"

#include "core/common/format/format.hpp"
#include "util/uac/clean.hpp"

namespace tray::util::uac {

using core::common::format::Errorf;

const Error ErrCancelled = Error::Sentinel("the operation was canceled by the user");

std::atomic<bool> IsAdmin{false};

namespace {

// The name of a word: its text before the first "=", or all of it.
std::string_view wordName(std::string_view word) { return word.substr(0, word.find('=')); }

}  // namespace

// Kinds below 2 pass through both blocks, so each name in the general table is in the elevated one
// too; the look-ahead in DoAllFuncWithArgs relies on that.
Status Actions::BindFuncWithArg(std::string_view name, int kind, DoFunc fn) {
  if (kind <= 2) {
    if (uacFuncs_.contains(name)) {
      return core::Fail(Errorf("[uac] a doFunc has been bound in uac funcs with the same arg [%s]", name));
    }
    uacFuncs_.emplace(std::string(name), fn);
  }
  if (kind < 2) {
    if (generalFuncs_.contains(name)) {
      return core::Fail(Errorf("[uac] a doFunc has been bound in general funcs with the same arg [%s]", name));
    }
    generalFuncs_.emplace(std::string(name), std::move(fn));
  }
  return {};
}

bool Actions::BoundInUac(std::string_view name) const { return uacFuncs_.contains(name); }

std::optional<int> Actions::DoAllFuncWithArgs(std::span<const std::string> args, bool elevated) {
  auto run = [&](const DoFunc& fn, const Arg& arg) -> std::optional<int> {
    switch (fn(arg, args)) {
      case Outcome::kDone:
        // The flag outlives the call, so a later dispatch on the same object also returns 0 unless
        // an action fails.
        actionDone_ = true;
        break;
      case Outcome::kFailed:
        return 1;
      case Outcome::kNotDone:
        break;
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    Arg arg;
    if (auto eq = word.find('='); eq != std::string::npos) {
      arg.ArgName = word.substr(0, eq);
      arg.EqualValue = CleanValue(std::string_view(word).substr(eq + 1));
    } else {
      arg.ArgName = word;
      if (i + 1 < args.size()) {
        // A word followed by a bound name is not a value of its own: "call call --uac-..." still
        // reaches the action.
        if (uacFuncs_.contains(wordName(args[i + 1]))) continue;
        arg.TackValue = CleanValue(args[i + 1]);
      }
    }
    // The elevated table answers when the process holds what the action needs.
    if (elevated || !NeedsPrivilege(arg.ArgName)) {
      if (auto it = uacFuncs_.find(arg.ArgName); it != uacFuncs_.end()) {
        if (auto code = run(it->second, arg)) return code;
        // Ends the work on this word, so an action bound in both tables runs once.
        continue;
      }
    }
    if (auto it = generalFuncs_.find(arg.ArgName); it != generalFuncs_.end()) {
      if (auto code = run(it->second, arg)) return code;
    }
  }
  if (actionDone_) return 0;
  return std::nullopt;
}

Actions& Process() {
  static Actions actions;
  return actions;
}

void Init() {
  IsAdmin = AmElevated();
  Process() = Actions{};
}

Status BindFuncWithArg(std::string_view name, int kind, DoFunc fn) {
  return Process().BindFuncWithArg(name, kind, std::move(fn));
}

std::optional<int> DoAllFuncWithArgs(std::span<const std::string> args) {
  return Process().DoAllFuncWithArgs(args, IsAdmin);
}

std::optional<int> RunWhenAdmin(std::span<const std::string> args) { return DoAllFuncWithArgs(args); }

}  // namespace tray::util::uac
