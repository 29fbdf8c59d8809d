// What the configuration manager window and its dialogs use of the rest of the tray, as one
// record of replaceable operations, so that tests drive the windows against a directory and a
// server of their own; and the message boxes through a replaceable prompter.
//
//   auto env = DefaultEnv();                 // the tray's own profile directory, core and boxes
//   env.prompter = recorder;                  // tests: every box recorded and answered
//   ConfigWindow w(env); w.show();
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "profile/subscription.hpp"

namespace tray::controller::window {

enum class BoxStyle { Error, Info, YesNo };
enum class Answer { Ok, Yes, No };

// Shows one message box and returns the button pressed (Ok for the boxes without a choice).
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual Answer Show(QWidget* owner, const std::string& caption, const std::string& text, BoxStyle style) = 0;
};

// The desktop's message boxes, modal to their owner.
std::shared_ptr<Prompter> MessageBoxPrompter();

struct Env {
  std::string profileDir;
  std::function<std::string()> getProfile;
  // (name, refresh) as controller::ApplyConfig.
  std::function<bool(const std::string& name, bool refresh)> applyConfig;
  // (name, url) as profile::UpdateConfig.
  std::function<bool(const std::string& name, const std::string& url)> updateConfig;
  // The subscription-usage query of the profile in use.
  std::function<profile::SubscriptionUserInfo()> usage;
  std::function<void(const profile::SubscriptionUserInfo&)> pushFlowInfo;
  std::function<void(const std::string& text)> pushError;
  // Opens an address or a folder with the desktop's default handler.
  std::function<void(const std::string& target)> open;
  // The address of the subscription-conversion page.
  std::string convertUrl;
  std::shared_ptr<Prompter> prompter;
  // The add dialog's download limit.
  std::chrono::milliseconds addTimeout{10000};
  // The wait before the subscription-usage query after an enable or an update.
  std::chrono::milliseconds usageDelay{1000};
};

// The tray's own operations and the desktop's message boxes.
Env DefaultEnv();

// The address of the subscription-conversion page the window's button opens.
inline constexpr const char* kDefaultConvertUrl = "https://acl4ssr-sub.github.io/";

// The localised text of key with the profile name as its template value "Config".
std::string ConfigText(std::string_view key, const std::string& name);

// Runs work on a thread of its own and then done(result) on the user-interface thread, unless
// the widget is gone by then. Keeps the window responsive during downloads.
template <typename R>
void RunAside(QWidget* owner, std::function<R()> work, std::function<void(R)> done);

namespace detail {
void startThread(std::function<void()> f);
void postToUi(std::function<void()> f);
}  // namespace detail

template <typename R>
void RunAside(QWidget* owner, std::function<R()> work, std::function<void(R)> done) {
  QPointer<QWidget> guard(owner);
  detail::startThread([guard, work = std::move(work), done = std::move(done)]() mutable {
    auto result = std::make_shared<R>(work());
    detail::postToUi([guard, result, done = std::move(done)] {
      if (guard) {
        done(std::move(*result));
      }
    });
  });
}

}  // namespace tray::controller::window
