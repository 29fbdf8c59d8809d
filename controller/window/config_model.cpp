/*
 * Turns the listing of the profile directory into rows of ready-made text and serves them to a Qt
 * table view. ResetRows replaces the rows inside one model reset, and data hands out each cell
 * through Value. TaskCron runs in two halves: the first works on copies of names and URLs without
 * touching the model, the second writes the outcomes into the rows, shows the counts and rebuilds
 * the table from disk.
 */
#include "controller/window/config_model.hpp"

#include <QDateTime>
#include <memory>

#include "core/common/format/format.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "util/file/file.hpp"

namespace tray::controller::window {

using core::common::format::Sprintf;

ConfigInfoModel::ConfigInfoModel(const Env& env, QObject* parent) : QAbstractTableModel(parent), env_(env) {}

void ConfigInfoModel::ResetRows() {
  auto files = profile::ListProfiles(env_.profileDir, [this](const std::string& line) {
    if (env_.pushError) env_.pushError("ResetRows " + line);
  });
  beginResetModel();
  items_.clear();
  for (auto& f : files) {
    // With no current profile set, no row is marked. With "b" current, the rows a, b and z get
    // false, true and false.
    items_.push_back({.Name = f.Name,
                      .Size = util::file::FormatHumanizedFileSize(f.Size),
                      .Time = f.Time,
                      .Url = f.Url,
                      .checked = !current_.empty() && f.Name == current_});
  }
  endResetModel();
}

std::string ConfigInfoModel::Value(int row, int column) const {
  // at() throws for a row out of range, whereas an unknown column ends in the empty text below.
  const auto& r = items_.at(row);
  switch (column) {
    case 0:
      return r.checked ? "√" : "";
    case 1:
      return r.Name;
    case 2:
      return r.Size;
    case 3: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Time.time_since_epoch()).count();
      return QDateTime::fromMSecsSinceEpoch(ms).toString("MM-dd HH:mm:ss").toStdString();
    }
    case 4:
      return r.Url;
    default:
      return "";
  }
}

// Sets a mark and clears none; ResetRows is what computes every mark afresh.
void ConfigInfoModel::MarkChecked(const std::string& name) {
  for (int i = 0; i < RowCount(); ++i) {
    if (items_[i].Name == name) {
      items_[i].checked = true;
      Q_EMIT dataChanged(index(i, 0), index(i, 0));
      return;
    }
  }
}

// Overwrites the stored URL, which TaskCron and the window read as the download address, so the
// row has its address back only after ResetRows has read the file again.
void ConfigInfoModel::SetUrlText(const std::string& name, std::string text) {
  for (int i = 0; i < RowCount(); ++i) {
    if (items_[i].Name == name) {
      items_[i].Url = std::move(text);
      Q_EMIT dataChanged(index(i, 4), index(i, 4));
    }
  }
}

std::string ConfigInfoModel::CronResultText(int successes, int failures) {
  // Zero failures give the single sentence, also for 0 and 0 when no row has a URL. Counts of 2
  // and 1 give a line starting "[2]" and a line starting "[1]".
  if (failures == 0) {
    return notify::Text("NOTIFY.MESSAGE.CRON.FINISH.ALL");
  }
  return Sprintf("[%d] %s\n[%d] %s", successes, notify::Text("NOTIFY.MESSAGE.CRON.NUM.SUCCESS"), failures,
                 notify::Text("NOTIFY.MESSAGE.CRON.NUM.FAIL"));
}

void ConfigInfoModel::TaskCron(QWidget* owner, std::function<void()> done) {
  struct Outcome {
    std::vector<std::pair<std::string, bool>> rows;
  };
  std::vector<std::pair<std::string, std::string>> todo;
  for (const auto& r : items_) {
    if (!r.Url.empty()) todo.emplace_back(r.Name, r.Url);
  }
  // A copy, so that the worker can call the function without reaching into the model, which may be
  // destroyed meanwhile.
  auto update = env_.updateConfig;
  std::function<Outcome()> work = [todo, update] {
    Outcome out;
    for (const auto& [name, url] : todo) {
      log::Infoln("[%s] TaskCron Info: %s", "controller.ProfileInfo", name);
      // The downloads run one after the other, and a failed one does not stop those behind it.
      const bool ok = update(name, url);
      if (ok) {
        log::Infoln("%s: %s", notify::Text("MENU_CONFIG.CRON.UPDATE.SUCCESSFUL"), name);
      } else {
        log::Errorln("%s: %s", notify::Text("MENU_CONFIG.CRON.UPDATE.FAILED"), name);
      }
      out.rows.emplace_back(name, ok);
    }
    return out;
  };
  QPointer<ConfigInfoModel> self(this);
  std::function<void(Outcome)> finish = [self, owner, done = std::move(done)](Outcome out) {
    if (!self) return;
    int ok = 0, failed = 0;
    for (const auto& [name, success] : out.rows) {
      success ? ++ok : ++failed;
      self->SetUrlText(name,
                       notify::Text(success ? "MENU_CONFIG.CRON.UPDATE.SUCCESSFUL" : "MENU_CONFIG.CRON.UPDATE.FAILED"));
    }
    self->env_.prompter->Show(owner, notify::Text("MESSAGEBOX.TITLE.TIPS"), CronResultText(ok, failed), BoxStyle::Info);
    // The model can be destroyed while the box is open, so the pointer is tested again before the
    // rows are rebuilt.
    if (!self) return;
    self->ResetRows();
    if (done) done();
  };
  RunAside(owner, std::move(work), std::move(finish));
}

int ConfigInfoModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }

int ConfigInfoModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant ConfigInfoModel::data(const QModelIndex& index, int role) const {
  // Stops a row past the end before Value would throw.
  if (!index.isValid() || index.row() >= RowCount()) return {};
  if (role == Qt::DisplayRole) return QString::fromStdString(Value(index.row(), index.column()));
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
  return {};
}

QVariant ConfigInfoModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static constexpr const char* keys[] = {"", "MENU_CONFIG.WINDOW.CONFIG_NAME", "MENU_CONFIG.WINDOW.FILE_SIZE",
                                         "MENU_CONFIG.WINDOW.UPDATE_DATETIME", "MENU_CONFIG.WINDOW.SUBSCRIPTION_URL"};
  // Section 0 returns before the lookup; the first entry of keys just keeps the others at the
  // index of their column.
  if (section == 0) return QString("-");
  if (section < 0 || section > 4) return {};
  return QString::fromStdString(notify::Text(keys[section]));
}

}  // namespace tray::controller::window
