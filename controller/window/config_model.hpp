// The table behind the configuration manager window: one row per ".yaml" file of the profile
// directory (name, size, modification time, subscription URL of the header line), the profile
// in use marked.
//
//   ConfigInfoModel model(env);
//   model.ResetRows();                       // re-reads the directory
//   model.TaskCron([&](int ok, int failed) { ... });   // every subscription again, aside
#pragma once

#include <QAbstractTableModel>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "controller/window/env.hpp"
#include "profile/listing.hpp"

namespace tray::controller::window {

struct ConfigInfo {
  int Index = 0;
  std::string Name;
  std::string Size;
  std::chrono::system_clock::time_point Time;
  std::string Url;
  bool checked = false;
};

class ConfigInfoModel final : public QAbstractTableModel {
 public:
  explicit ConfigInfoModel(const Env& env, QObject* parent = nullptr);

  // The name of the profile the window shows as in use; ResetRows marks the rows by it.
  void SetCurrentProfile(std::string name) { current_ = std::move(name); }
  const std::string& CurrentProfile() const { return current_; }

  // Rebuilds the rows from the profile directory. A file that is empty or cannot be read is
  // left out with a notice; the files after it are still listed.
  void ResetRows();
  int RowCount() const { return static_cast<int>(items_.size()); }
  // The text of a cell: "√" or "" for column 0, then name, size, time ("MM-dd HH:mm:ss") and URL.
  std::string Value(int row, int column) const;
  bool Checked(int row) const { return items_.at(row).checked; }
  const ConfigInfo& Row(int row) const { return items_.at(row); }
  // Marks the first row of that name (the refresh of the window); other marks stay.
  void MarkChecked(const std::string& name);
  // Shows text in the URL column of the row of that name (an update's outcome).
  void SetUrlText(const std::string& name, std::string text);

  // Downloads every row's subscription on a thread of its own, shows each outcome in the URL
  // column, reports the counts in a box owned by owner, re-reads the rows and then calls done.
  // Nothing happens once owner is gone.
  void TaskCron(QWidget* owner, std::function<void()> done);
  // The text of the box after an update of every subscription.
  static std::string CronResultText(int successes, int failures);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  Env env_;
  std::string current_;
  std::vector<ConfigInfo> items_;
};

}  // namespace tray::controller::window
