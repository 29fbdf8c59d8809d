/*
 * Shows a box through a replaceable function, falling back to the terminal when none is set; alert
 * goes through MessageBox and so follows the same choice.
 */
#include "util/uac/messagebox.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "core/common/utils/strings.hpp"
#include "util/uac/tr.hpp"

namespace tray::util::uac {

namespace {

std::mutex mu;
MessageBoxFunc current;

}  // namespace

void SetMessageBox(MessageBoxFunc fn) {
  std::lock_guard lock(mu);
  current = std::move(fn);
}

bool TerminalMessageBox(const Box& box) {
  std::fprintf(stderr, "%s: %s\n", box.Title.c_str(), box.Text.c_str());
  if (!box.WithCancel) return true;
  std::fprintf(stderr, "[OK/Cancel]? ");
  std::fflush(stderr);
  std::string answer;
  // End of input or a read error counts as Cancel, so nothing is agreed to without an answer.
  if (!std::getline(std::cin, answer)) return false;
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  auto a = core::common::utils::ToLowerASCII(answer);
  return a == "ok" || a == "y" || a == "yes";
}

bool MessageBox(const Box& box) {
  // The copy lets the box run without the lock, so one that stays open does not block
  // SetMessageBox, nor deadlock if it calls it.
  MessageBoxFunc fn;
  {
    std::lock_guard lock(mu);
    fn = current;
  }
  return fn ? fn(box) : TerminalMessageBox(box);
}

void alert(bool ok, const std::string& message) {
  MessageBox({Tr("Tips", "MESSAGEBOX.TITLE.TIPS"), message, ok ? BoxIcon::kInformation : BoxIcon::kError, false});
}

}  // namespace tray::util::uac
