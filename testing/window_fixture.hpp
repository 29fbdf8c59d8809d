// Shared by the tests of the tray's windows: an offscreen application, the English texts, a profile
// directory of the test's own, a prompter that records every box and answers from a list, and
// the operations of the tray recorded.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/window/env.hpp"
#include "i18n/i18n.hpp"
#include "profile/name.hpp"
#include "profile/subscription.hpp"
#include "profile/write.hpp"
#include "static/languages.hpp"
#include "testing/testing.hpp"

namespace tray::controller::window::fixture {

struct Box {
  std::string caption, text;
  BoxStyle style;
};

class RecordingPrompter final : public Prompter {
 public:
  Answer Show(QWidget*, const std::string& caption, const std::string& text, BoxStyle style) override {
    boxes.push_back({caption, text, style});
    if (onShow) onShow();
    if (style != BoxStyle::YesNo) return Answer::Ok;
    if (answers.empty()) return Answer::No;
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
  }
  std::vector<Box> boxes;
  std::deque<Answer> answers;
  // Runs while a box is open.
  std::function<void()> onShow;
};

// Processes events until pred holds or ten seconds passed; whether it held.
inline bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string Text(std::string_view key) { return i18n::Localize("", key, nullptr, 0); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    const auto english = [](std::span<const i18n::Option>) -> core::Result<std::vector<i18n::Lang>> {
      auto files = static_::LoadEmbedLanguages();
      auto en = i18n::ReadLangFromBytes(files[0].bytes, files[0].path);
      if (!en) return core::Fail(std::string("no English language file"));
      en->Data = files[0].bytes;
      return std::vector<i18n::Lang>{*en};
    };
    ASSERT_TRUE(i18n::InitI18nWithAllFunc(std::nullopt, nullptr, nullptr, nullptr, english));

    prompter = std::make_shared<RecordingPrompter>();
    env.profileDir = dir.Path();
    env.prompter = prompter;
    env.getProfile = [this] {
      std::lock_guard lock(mu);
      return current;
    };
    env.applyConfig = [this](const std::string& name, bool refresh) {
      std::lock_guard lock(mu);
      applied.emplace_back(name, refresh);
      if (applyOk) current = name;
      return applyOk;
    };
    // The real download and write, into the test's own directory.
    env.updateConfig = [this](const std::string& name, const std::string& url) {
      auto body = profile::FetchSubscription(url);
      auto path = profile::ProfilePathIn(dir.Path(), name);
      return body && path && profile::WriteProfile(*path, profile::HeaderLine(url) + *body).has_value();
    };
    env.pushError = [this](const std::string& line) {
      std::lock_guard lock(mu);
      notices.push_back(line);
    };
    env.open = [this](const std::string& target) { opened.push_back(target); };
    env.convertUrl = "https://convert.test/";
  }

  void TearDown() override {
    // Work still running aside must not outlive the application it posts to.
    WaitFor([] { return true; });
    app_.reset();
  }

  std::vector<std::pair<std::string, bool>> Applied() {
    std::lock_guard lock(mu);
    return applied;
  }

  testing_support::TempDir dir;
  Env env;
  std::shared_ptr<RecordingPrompter> prompter;
  std::mutex mu;
  std::string current;
  bool applyOk = true;
  std::vector<std::pair<std::string, bool>> applied;
  std::vector<std::string> notices;
  std::vector<std::string> opened;

 private:
  std::unique_ptr<QApplication> app_;
};

// A body the subscription check accepts.
inline const std::string kProfileBody = "mixed-port: 0\nproxies: []\nproxy-groups: []\nrules: []\n";

}  // namespace tray::controller::window::fixture
