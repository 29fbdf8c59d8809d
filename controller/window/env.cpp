#include "controller/window/env.hpp"

#include <QApplication>
#include <QMessageBox>
#include <thread>

#include "config/config.hpp"
#include "constant/path.hpp"
#include "controller/core.hpp"
#include "i18n/i18n.hpp"
#include "notify/notify.hpp"
#include "util/xdg/open.hpp"

namespace tray::controller::window {

namespace {

class MessageBoxes final : public Prompter {
 public:
  Answer Show(QWidget* owner, const std::string& caption, const std::string& text, BoxStyle style) override {
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    switch (style) {
      case BoxStyle::Error:
        box.setIcon(QMessageBox::Critical);
        box.setStandardButtons(QMessageBox::Ok);
        break;
      case BoxStyle::Info:
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Ok);
        break;
      case BoxStyle::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        break;
    }
    int pressed = box.exec();
    if (style != BoxStyle::YesNo) {
      return Answer::Ok;
    }
    return pressed == QMessageBox::Yes ? Answer::Yes : Answer::No;
  }
};

}  // namespace

std::shared_ptr<Prompter> MessageBoxPrompter() { return std::make_shared<MessageBoxes>(); }

Env DefaultEnv() {
  Env env;
  env.profileDir = constant::ProfileDir();
  env.getProfile = [] { return config::GetProfile(); };
  env.applyConfig = [](const std::string& name, bool refresh) { return controller::ApplyConfig(name, refresh); };
  env.updateConfig = [](const std::string& name, const std::string& url) { return profile::UpdateConfig(name, url); };
  env.usage = [] { return profile::UpdateSubscriptionUserInfo(); };
  env.pushFlowInfo = [](const profile::SubscriptionUserInfo& info) {
    notify::PushFlowInfo(info.UsedInfo, info.UnusedInfo, info.ExpireInfo);
  };
  env.pushError = [](const std::string& text) { notify::PushError("", text); };
  env.open = [](const std::string& target) { (void)util::xdg::Open(target); };
  env.convertUrl = kDefaultConvertUrl;
  env.prompter = MessageBoxPrompter();
  return env;
}

std::string ConfigText(std::string_view key, const std::string& name) {
  i18n::TemplateData data{{"Config", core::common::value::Value(name)}};
  return i18n::Localize("", key, &data, 0);
}

namespace detail {

void startThread(std::function<void()> f) { std::thread(std::move(f)).detach(); }

void postToUi(std::function<void()> f) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

}  // namespace detail

}  // namespace tray::controller::window
