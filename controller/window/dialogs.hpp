// The add and edit dialogs of the configuration manager. Add downloads a subscription and
// stores it as a new profile with a header line naming its URL; edit renames a profile and
// changes the URL its header line records, without downloading anything.
//
//   AddConfigDialog add(env, window);  add.exec();
//   EditConfigDialog edit(env, "work", "https://sub.example/x", window);  edit.exec();
//
// The download runs aside: the dialog stays responsive, its buttons disabled until it ends.
// Names pass the one profile-name check; replacing an existing profile is asked first; new
// files are 0600.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "controller/window/env.hpp"

namespace tray::controller::window {

// The caption of every result box of the two dialogs.
inline constexpr const char* kDialogCaption = "Configure Reminders";

// Sizes, titles and the centring both dialogs and the manager window share: fixed size, no
// maximise or minimise button, centred on the screen.
void PlaceWindow(QWidget* w, int width, int height);

class AddConfigDialog final : public QDialog {
 public:
  AddConfigDialog(const Env& env, QWidget* parent = nullptr);

  QLineEdit* NameEdit() const { return name_; }
  QLineEdit* UrlEdit() const { return url_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* CancelButton() const { return cancel_; }
  // Whether a download is running.
  bool Busy() const { return busy_; }

 private:
  void onAdd();
  void setBusy(bool busy);
  void box(const std::string& text, BoxStyle style);

  Env env_;
  QLineEdit* name_;
  QLineEdit* url_;
  QPushButton* add_;
  QPushButton* cancel_;
  bool busy_ = false;
};

class EditConfigDialog final : public QDialog {
 public:
  EditConfigDialog(const Env& env, std::string name, std::string url, QWidget* parent = nullptr);

  QLineEdit* NameEdit() const { return name_; }
  QLineEdit* UrlEdit() const { return url_; }
  QPushButton* SubmitButton() const { return submit_; }

 private:
  void onSubmit();

  Env env_;
  std::string oldName_, oldUrl_;
  QLineEdit* name_;
  QLineEdit* url_;
  QPushButton* submit_;
};

// The new content of a profile whose header records url instead of oldUrl: a header line is
// put in front when the content has none; otherwise the header line that holds exactly oldUrl
// gets url, and any other header is left alone.
std::string EditHeader(const std::string& content, const std::string& oldUrl, const std::string& url);

}  // namespace tray::controller::window
