#include "testing/log_capture.hpp"

namespace testing_support {

namespace {
// A debug line that the capture logs itself: everything logged before it has reached the
// subscription once it arrives, since the log keeps the order of its calls.
constexpr std::string_view kMark = "[LogCapture] mark %d %d";
}  // namespace

LogCapture::LogCapture() : sub_(core::log::Subscribe()) {}

LogCapture::~LogCapture() { core::log::UnSubscribe(sub_); }

std::vector<core::log::Event> LogCapture::Take() {
  const std::string mark = core::Sprintf(kMark, reinterpret_cast<uintptr_t>(this), ++marks_);
  core::log::Debugln("%s", mark);
  std::vector<core::log::Event> out;
  while (auto ev = sub_.Next()) {
    if (ev->Payload == mark) break;
    if (ev->Payload.rfind("[LogCapture] mark ", 0) == 0) continue;
    out.push_back(std::move(*ev));
  }
  return out;
}

bool LogCapture::Contains(const std::string& message) {
  for (const auto& ev : Take()) {
    if (ev.Payload == message) return true;
  }
  return false;
}

}  // namespace testing_support
