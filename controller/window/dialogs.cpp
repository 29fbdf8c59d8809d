/*
 * Two dialogs that add a subscription profile and edit an existing one, sharing their layout and a
 * header line that records the subscription URL in the profile file. Adding checks the fields,
 * hands the download to RunAside and does the rest in the completion callback: check the reply,
 * ask before replacing, write the header and body. Editing works in place: it confirms, rewrites
 * the header through EditHeader and then renames the file if the name changed. Either dialog is
 * accepted only after its last file step succeeded; a failure leaves it open for another try.
 */
#include "controller/window/dialogs.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <filesystem>

#include "core/common/utils/file.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "profile/http_client.hpp"
#include "profile/name.hpp"
#include "profile/write.hpp"
#include "util/http/http.hpp"
#include "util/http/redact.hpp"

namespace tray::controller::window {

namespace {

// The URL follows directly and runs to the end of the line. Adding, searching and replacing all
// build on this exact text, trailing space included, so changing it would leave existing profiles
// unrecognised.
constexpr std::string_view kHeader = "# Vorla.Tiko : ";

QString text(std::string_view key) { return QString::fromStdString(notify::Text(key)); }

// Carries the download's outcome from the work function to the completion callback. With no reply,
// status stays -1 and error holds the reason.
struct Download {
  bool answered = false;  // a reply of any status came
  long status = -1;
  std::string body;
  std::string error;
};

// The name and URL rows and the button row both dialogs share.
void layOut(QDialog* d, QLineEdit* name, QLineEdit* url, QPushButton* ok, QPushButton* cancel, std::string_view nameKey,
            std::string_view urlKey) {
  // Constructing the layout with d installs it on the dialog, which then owns the nested layouts
  // and widgets.
  auto* rows = new QVBoxLayout(d);
  rows->setAlignment(Qt::AlignCenter);
  auto* fields = new QVBoxLayout;
  fields->addWidget(new QLabel(text(nameKey), d));
  fields->addWidget(name);
  fields->addWidget(new QLabel(text(urlKey), d));
  fields->addWidget(url);
  rows->addLayout(fields);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  // The stretch takes up the spare width and pushes both buttons to the right.
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  rows->addLayout(buttons);
}

}  // namespace

void PlaceWindow(QWidget* w, int width, int height) {
  // Changing window flags hides a widget that is already visible, so this belongs before the
  // window is shown.
  w->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  w->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  w->setFixedSize(width, height);
  if (auto* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The area's origin counts, because a panel can shift it: with 1920x1040 available at (0, 40),
    // a 420x160 window lands at (750, 480).
    w->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

// Without any header, one is put in front of the content. With a header that records oldUrl, the
// first such line gets the new URL. With headers for other URLs only, the content comes back
// unchanged.
std::string EditHeader(const std::string& content, const std::string& oldUrl, const std::string& url) {
  if (content.find(kHeader) == std::string::npos) {
    return std::string(kHeader) + url + "\n" + content;
  }
  const std::string from = std::string(kHeader) + oldUrl;
  for (size_t at = content.find(from); at != std::string::npos; at = content.find(from, at + 1)) {
    const size_t end = at + from.size();
    // Only the whole recorded URL: a longer one that merely begins with it is another URL.
    if (end == content.size() || content[end] == '\n' || content[end] == '\r') {
      // The line ending stays in the tail, so a file with "\r\n" keeps it.
      return content.substr(0, at) + std::string(kHeader) + url + content.substr(end);
    }
  }
  return content;
}

AddConfigDialog::AddConfigDialog(const Env& env, QWidget* parent)
    : QDialog(parent),
      env_(env),
      name_(new QLineEdit(this)),
      url_(new QLineEdit(this)),
      add_(new QPushButton(text("MENU_CONFIG.WINDOW.ADD_CONFIG.ADD_BOTTOM"), this)),
      cancel_(new QPushButton(text("MENU_CONFIG.WINDOW.ADD_CONFIG.CANCEL_BOTTOM"), this)) {
  setObjectName("AddConfig");
  setWindowTitle(QString::fromStdString(notify::Text("ADD_CONFIG.WINDOW.TITLE") + " - Vorla.Tiko"));
  layOut(this, name_, url_, add_, cancel_, "MENU_CONFIG.WINDOW.CONFIG_NAME", "MENU_CONFIG.WINDOW.SUBSCRIPTION_URL");
  PlaceWindow(this, 420, 160);
  QObject::connect(add_, &QPushButton::clicked, this, [this] { onAdd(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

void AddConfigDialog::box(const std::string& message, BoxStyle style) {
  env_.prompter->Show(this, kDialogCaption, message, style);
}

// Cancel is left enabled, so the user can still leave while a download runs.
void AddConfigDialog::setBusy(bool busy) {
  busy_ = busy;
  add_->setEnabled(!busy);
  name_->setEnabled(!busy);
  url_->setEnabled(!busy);
}

void AddConfigDialog::onAdd() {
  if (busy_) return;
  const std::string name = name_->text().toStdString();
  const std::string url = url_->text().toStdString();
  // The name must give a path inside the profile directory. This is settled before going busy, so
  // bad input costs no request.
  auto path = profile::ProfilePathIn(env_.profileDir, name);
  if (!util::http::IsURL(url) || !path) {
    box(notify::Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.FAIL"), BoxStyle::Error);
    return;
  }
  setBusy(true);
  const auto limit = env_.addTimeout;
  // Captures plain copies and touches no widget or member, so the download does not depend on the
  // dialog; everything that does is left to the callback below.
  std::function<Download()> work = [url, limit] {
    Download d;
    auto reply = profile::Get({.Url = url, .UserAgent = "vorla", .Timeout = limit});
    if (!reply) {
      d.error = reply.error().Message();
      return d;
    }
    d.answered = true;
    d.status = reply->Status;
    d.body = std::move(reply->Body);
    return d;
  };
  std::function<void(Download)> done = [this, name, url, file = *path](Download d) {
    // Comes first so that each early return below leaves the fields usable again.
    setBusy(false);
    const char* tag = "controller.addConfig";
    if (!d.answered || d.status != 200) {
      // The body may hold the subscription's secrets, the link its token: neither is logged.
      log::Warnln("[%s] AddConfig Do error: %s, request url: %s, response: [%d] %d bytes", tag, d.error,
                  util::http::RedactURL(url), d.status, d.body.size());
      const char* key = "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.DOWNLOAD_FAIL";
      // The status picks the first message: 503 gives the timeout text, 404 its own, and 403 or no
      // reply at all the general download failure. The second box follows in every case.
      if (d.status == 500 || d.status == 503) {
        key = "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.TIMEOUT";
      } else if (d.status == 404) {
        key = "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.CODE_FAIL";
      }
      box(notify::Text(key), BoxStyle::Error);
      box(notify::Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.FAIL"), BoxStyle::Error);
      return;
    }
    // A plain text search, not a parse: it turns away replies such as a web page sent with status
    // 200.
    if (d.body.find("proxy-groups") == std::string::npos) {
      const auto message = notify::Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.NOT_VORLA");
      log::Errorln("[%s] %s", tag, message);
      box(message, BoxStyle::Error);
      return;
    }
    std::error_code ec;
    // The question comes only when the file exists and the download is usable. With an error code
    // passed in, exists does not throw but returns false, which skips the question.
    if (std::filesystem::exists(file, ec) &&
        env_.prompter->Show(this, notify::Text("MESSAGEBOX.TITLE.TIPS"),
                            ConfigText("MENU_CONFIG.MESSAGE.REPLACE_CONFIG.CONFIRM_MESSAGE", name),
                            BoxStyle::YesNo) != Answer::Yes) {
      return;
    }
    if (auto st = profile::WriteProfile(file, std::string(kHeader) + url + "\n" + d.body); !st) {
      log::Errorln("[%s] write %s: %s", tag, name, st.error());
      box(ConfigText("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.WRITE_FAIL", name), BoxStyle::Error);
      return;
    }
    box(notify::Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.SUCCESS"), BoxStyle::Info);
    accept();
  };
  RunAside(this, std::move(work), std::move(done));
}

// The fields are filled from oldName_ and oldUrl_, not from the moved-from parameters. Members are
// initialised in declaration order, so those two must stay declared before name_ and url_.
EditConfigDialog::EditConfigDialog(const Env& env, std::string name, std::string url, QWidget* parent)
    : QDialog(parent),
      env_(env),
      oldName_(std::move(name)),
      oldUrl_(std::move(url)),
      name_(new QLineEdit(QString::fromStdString(oldName_), this)),
      url_(new QLineEdit(QString::fromStdString(oldUrl_), this)),
      submit_(new QPushButton(text("BUTTON.SUBMIT"), this)) {
  setObjectName("EditConfig");
  setWindowTitle(QString::fromStdString(notify::Text("EDIT_CONFIG.WINDOW.TITLE") + " - Vorla.Tiko"));
  auto* cancel = new QPushButton(text("BUTTON.CANCEL"), this);
  layOut(this, name_, url_, submit_, cancel, "EDIT_CONFIG.WINDOW.SUBSCRIPTION_NAME",
         "EDIT_CONFIG.WINDOW.SUBSCRIPTION_URL");
  PlaceWindow(this, 420, 160);
  QObject::connect(submit_, &QPushButton::clicked, this, [this] { onSubmit(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// The checks and questions all come before the first write, so declining or failing any of them
// leaves the files untouched.
void EditConfigDialog::onSubmit() {
  const std::string name = name_->text().toStdString();
  const std::string url = url_->text().toStdString();
  if (!util::http::IsURL(url)) {
    env_.prompter->Show(this, kDialogCaption, notify::Text("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.NOTHING"), BoxStyle::Error);
    return;
  }
  if (env_.prompter->Show(this, notify::Text("MESSAGEBOX.TITLE.TIPS"),
                          ConfigText("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.CONFIRM_MESSAGE", oldName_),
                          BoxStyle::YesNo) != Answer::Yes) {
    return;
  }
  auto fail = [&] {
    env_.prompter->Show(this, kDialogCaption, ConfigText("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.FAILURE", oldName_),
                        BoxStyle::Error);
  };
  auto oldPath = profile::ProfilePathIn(env_.profileDir, oldName_);
  auto newPath = profile::ProfilePathIn(env_.profileDir, name);
  if (!oldPath || !newPath) {
    fail();
    return;
  }
  std::error_code ec;
  // Asked only when the name leads to another path; keeping the name always finds the profile's
  // own file, which is no conflict.
  if (*newPath != *oldPath && std::filesystem::exists(*newPath, ec) &&
      env_.prompter->Show(this, notify::Text("MESSAGEBOX.TITLE.TIPS"),
                          ConfigText("MENU_CONFIG.MESSAGE.REPLACE_CONFIG.CONFIRM_MESSAGE", name),
                          BoxStyle::YesNo) != Answer::Yes) {
    return;
  }
  auto content = core::common::utils::ReadFile(*oldPath);
  if (!content) {
    log::Errorln("[controller.editConfig] %s", content.error());
    fail();
    return;
  }
  // The new header is written under the old name and the file renamed afterwards, so a failed
  // rename leaves the profile under its old name with the new URL already in it.
  if (auto st = profile::WriteProfile(*oldPath, EditHeader(*content, oldUrl_, url)); !st) {
    log::Errorln("[controller.editConfig] %s", st.error());
    fail();
    return;
  }
  if (*newPath != *oldPath) {
    // On POSIX systems rename silently replaces an existing target, so the question above is what
    // protects another profile. The call also resets ec, so an error left by exists does not count
    // here.
    std::filesystem::rename(*oldPath, *newPath, ec);
    if (ec) {
      log::Errorln("[controller.editConfig] rename %s: %s", oldName_, ec.message());
      fail();
      return;
    }
  }
  env_.prompter->Show(this, kDialogCaption, ConfigText("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.SUCCESS", oldName_),
                      BoxStyle::Info);
  accept();
}

}  // namespace tray::controller::window
