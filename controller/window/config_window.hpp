// The configuration manager window: the profiles of the profile directory in a table with the
// profile in use marked, row actions (enable, update, edit, delete, add), update-all, the
// subscription-conversion page and the profile folder. Downloads and applications run aside:
// the window stays responsive and its buttons and actions are disabled until they end.
//
//   ShowMenuConfig();                        // from any thread: opens a new window
//
// The window's one-second refresh timer belongs to the window and ends with it.
#pragma once

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <string>

#include "controller/window/config_model.hpp"
#include "controller/window/env.hpp"

namespace tray::controller::window {

class ConfigWindow final : public QWidget {
 public:
  explicit ConfigWindow(const Env& env, QWidget* parent = nullptr);

  ConfigInfoModel* Model() const { return model_; }
  QTableView* View() const { return view_; }
  QLabel* ProfileLabel() const { return profileLabel_; }
  QPushButton* UpdateAllButton() const { return updateAll_; }
  QPushButton* ConvertButton() const { return convert_; }
  QPushButton* OpenDirButton() const { return openDir_; }
  // The row actions in menu order: enable, update, edit, delete, add.
  QAction* EnableAction() const { return enable_; }
  QAction* UpdateAction() const { return update_; }
  QAction* EditAction() const { return edit_; }
  QAction* DeleteAction() const { return delete_; }
  QAction* AddAction() const { return add_; }
  // Selects a row (-1: none), as a click would.
  void SelectRow(int row);
  // Whether an update or an application is running.
  bool Busy() const { return busy_ > 0; }
  // The profile in use when the window opened.
  const std::string& OpeningProfile() const { return opening_; }

 private:
  int currentRow() const;
  void onRowChanged();
  void onEnable();
  void onUpdate();
  void onEdit();
  void onDelete();
  void onAdd();
  void onUpdateAll();
  void onTick();
  void setBusy(bool busy);
  void usageLater();
  Answer box(const std::string& text, BoxStyle style);

  Env env_;
  std::string opening_;
  bool refresh_ = true;
  int busy_ = 0;
  ConfigInfoModel* model_;
  QTableView* view_;
  QLabel* profileLabel_;
  QAction *enable_, *update_, *edit_, *delete_, *add_;
  QPushButton *updateAll_, *convert_, *openDir_;
  QTimer refreshTimer_;
};

// Opens a new manager window on the user-interface thread (the newest one is the owner of the
// boxes); returns at once.
void ShowMenuConfig();
void ShowMenuConfig(Env env);

}  // namespace tray::controller::window
