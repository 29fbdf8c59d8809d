/*
 * Builds the profile table with its buttons and row actions, and carries out what they ask for.
 * Enabling and updating share one path: check the row, raise the busy count, run a worker on
 * copied values through RunAside, then lower the count, show a box and re-read the rows in the
 * callback. Editing, adding and deleting run directly on the user-interface thread. Handlers that
 * change the list set refresh_, and the one-second timer turns that flag into a fresh mark on the
 * profile in use.
 */
#include "controller/window/config_window.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <thread>

#include "controller/window/dialogs.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "profile/name.hpp"

namespace tray::controller::window {

namespace {

QString text(std::string_view key) { return QString::fromStdString(notify::Text(key)); }

// Shared by the constructor and onEnable so that the label keeps one form. Profile names carry no
// extension, hence the suffix: "b" ends in " : b.yaml".
std::string profileLabelText(const std::string& name) {
  return notify::Text("MENU_CONFIG.WINDOW.CURRENT_CONFIG") + " : " + name + ".yaml";
}

QAction* rowAction(QWidget* owner, std::string_view key, const char* shortcut) {
  auto* a = new QAction(text(key), owner);
  a->setShortcut(QKeySequence(shortcut));
  // The shortcut fires while the window is active, so the keyboard focus need not be in the table.
  a->setShortcutContext(Qt::WindowShortcut);
  return a;
}

// Returned without a parent; the addLayout call that receives it takes ownership.
QHBoxLayout* row() {
  auto* r = new QHBoxLayout;
  r->setContentsMargins(8, 0, 8, 0);
  return r;
}

}  // namespace

// The model is built from env_, which is declared before model_ and therefore already initialized.
// refreshTimer_ is a member that also has the window as its parent: members are destroyed before
// the QWidget base deletes its children, so the timer has left the child list by then.
ConfigWindow::ConfigWindow(const Env& env, QWidget* parent)
    : QWidget(parent),
      env_(env),
      model_(new ConfigInfoModel(env_, this)),
      view_(new QTableView(this)),
      profileLabel_(new QLabel(this)),
      refreshTimer_(this) {
  setObjectName("MenuSettings");
  // Closing the window deletes it, which is how the windows that ShowMenuConfig allocates are
  // freed.
  setAttribute(Qt::WA_DeleteOnClose);
  // Read once and kept for the life of the window. onEnable and onUpdate compare names with this
  // value, not with the profile enabled since.
  opening_ = env_.getProfile();
  // No current profile has been given to the model yet, so these rows carry no mark. refresh_
  // starts as true, and the first tick sets it.
  model_->ResetRows();
  setWindowTitle(QString::fromStdString(notify::Text("MENU_CONFIG.WINDOW.CONFIG_MANAGEMENT") + " - Vorla.Tiko"));

  std::optional<profile::SubscriptionUserInfo> last = profile::LastSubscriptionUserInfo();
  // The member pointer picks which text of the record to show. Without a record the label ends
  // after the colon.
  auto figure = [&](std::string_view key, std::string profile::SubscriptionUserInfo::*field) {
    return new QLabel(QString::fromStdString(notify::Text(key) + " : " + (last ? (*last).*field : "")), this);
  };
  profileLabel_->setText(QString::fromStdString(profileLabelText(opening_)));
  profileLabel_->setMinimumWidth(200);

  auto* rows = new QVBoxLayout(this);
  rows->setAlignment(Qt::AlignCenter);
  auto* first = row();
  first->addWidget(profileLabel_);
  first->addWidget(figure("NOTIFY.MESSAGE.FLOW.USED", &profile::SubscriptionUserInfo::UsedInfo));
  first->addStretch();
  rows->addLayout(first);
  auto* second = row();
  auto* expiry = figure("NOTIFY.MESSAGE.FLOW.EXPIRATION", &profile::SubscriptionUserInfo::ExpireInfo);
  expiry->setMinimumWidth(200);
  second->addWidget(expiry);
  second->addWidget(figure("NOTIFY.MESSAGE.FLOW.UNUSED", &profile::SubscriptionUserInfo::UnusedInfo));
  second->addStretch();
  rows->addLayout(second);
  auto* table = new QVBoxLayout;
  table->setContentsMargins(8, 0, 8, 0);
  table->addWidget(view_);
  rows->addLayout(table);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(8, 6, 8, 6);
  buttons->addStretch();
  updateAll_ = new QPushButton(text("MENU_CONFIG.WINDOW.UPDATE_ALL"), this);
  convert_ = new QPushButton(text("MENU_CONFIG.WINDOW.CONVERT_SUBSCRIPTION"), this);
  openDir_ = new QPushButton(text("MENU_CONFIG.WINDOW.OPEN_CONFIG_DIR"), this);
  buttons->addWidget(updateAll_);
  buttons->addWidget(convert_);
  buttons->addWidget(openDir_);
  rows->addLayout(buttons);

  // setModel comes before the column widths and the selection connection: the header has no
  // sections to size without a model, and setModel installs a new selection model, which would
  // leave an earlier connection on the old one.
  view_->setModel(model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->horizontalHeader()->setSectionsMovable(false);
  view_->verticalHeader()->hide();
  view_->setColumnWidth(0, 20);
  view_->setColumnWidth(4, 275);
  // This policy builds the context menu from the actions added to the view itself, which is why
  // they go to the view as well as to the window.
  view_->setContextMenuPolicy(Qt::ActionsContextMenu);
  enable_ = rowAction(this, "MENU_CONFIG.WINDOW.ENABLE_CONFIG", "Alt+N");
  update_ = rowAction(this, "MENU_CONFIG.WINDOW.UPDATE_CONFIG", "Alt+U");
  edit_ = rowAction(this, "MENU_CONFIG.WINDOW.EDIT_CONFIG", "Alt+E");
  delete_ = rowAction(this, "MENU_CONFIG.WINDOW.DELETE_CONFIG", "Alt+D");
  add_ = rowAction(this, "MENU_CONFIG.WINDOW.ADD_CONFIG", "Alt+A");
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  view_->addActions({enable_, update_, edit_, delete_, separator, add_});
  // The shortcuts work anywhere in the window, as the context menu's letters.
  addActions({enable_, update_, edit_, delete_, add_});

  QObject::connect(enable_, &QAction::triggered, this, [this] { onEnable(); });
  QObject::connect(update_, &QAction::triggered, this, [this] { onUpdate(); });
  QObject::connect(edit_, &QAction::triggered, this, [this] { onEdit(); });
  QObject::connect(delete_, &QAction::triggered, this, [this] { onDelete(); });
  QObject::connect(add_, &QAction::triggered, this, [this] { onAdd(); });
  QObject::connect(updateAll_, &QPushButton::clicked, this, [this] { onUpdateAll(); });
  QObject::connect(convert_, &QPushButton::clicked, this, [this] {
    if (env_.open) env_.open(env_.convertUrl);
  });
  QObject::connect(openDir_, &QPushButton::clicked, this, [this] {
    if (env_.open) env_.open(env_.profileDir);
  });
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { onRowChanged(); });
  // A model reset drops the selection: the actions follow.
  QObject::connect(model_, &QAbstractItemModel::modelReset, this, [this] { onRowChanged(); });
  // No signal has fired yet, so this call sets the first state: with no row selected, just the add
  // action shows.
  onRowChanged();

  QObject::connect(&refreshTimer_, &QTimer::timeout, this, [this] { onTick(); });
  refreshTimer_.start(1000);
  PlaceWindow(this, 650, 250);
}

int ConfigWindow::currentRow() const {
  auto idx = view_->selectionModel()->currentIndex();
  return idx.isValid() ? idx.row() : -1;
}

void ConfigWindow::SelectRow(int r) {
  if (r < 0) {
    view_->selectionModel()->clear();
  } else {
    view_->selectionModel()->setCurrentIndex(model_->index(r, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Called directly because selecting the row that is already current emits no row change.
  onRowChanged();
}

void ConfigWindow::onRowChanged() {
  const int r = currentRow();
  // The range test also guards Checked, which throws for a bad row; && reads it only when a row is
  // selected.
  const bool selected = r >= 0 && r < model_->RowCount();
  enable_->setVisible(selected && !model_->Checked(r));
  update_->setVisible(selected);
  edit_->setVisible(selected);
  delete_->setVisible(selected);
  add_->setVisible(true);
}

Answer ConfigWindow::box(const std::string& message, BoxStyle style) {
  return env_.prompter->Show(this, notify::Text("MESSAGEBOX.TITLE.TIPS"), message, style);
}

void ConfigWindow::setBusy(bool busy) {
  // A count, not a flag: each call with true needs one with false, and the controls come back at
  // 0. Enabled state is kept apart from visibility, which onRowChanged decides. The convert and
  // folder buttons stay usable throughout.
  busy_ += busy ? 1 : -1;
  const bool idle = busy_ == 0;
  for (QAction* a : {enable_, update_, edit_, delete_, add_}) a->setEnabled(idle);
  updateAll_->setEnabled(idle);
}

void ConfigWindow::usageLater() {
  // The thread gets copies and no pointer to the window, so it can outlive it. It waits for the
  // delay, asks for the usage and passes it on only if the unused amount is filled in.
  auto usage = env_.usage;
  auto push = env_.pushFlowInfo;
  const auto delay = env_.usageDelay;
  if (!usage) return;
  detail::startThread([usage, push, delay] {
    std::this_thread::sleep_for(delay);
    auto info = usage();
    if (!info.UnusedInfo.empty() && push) push(info);
  });
}

void ConfigWindow::onEnable() {
  const int r = currentRow();
  if (Busy() || r < 0 || r >= model_->RowCount()) return;
  const std::string name = model_->Row(r).Name;
  // The second argument of applyConfig. In a window opened with "a", enabling "a" passes true and
  // enabling "b" passes false, however often "b" is enabled.
  const bool refresh = name == opening_;
  setBusy(true);
  auto apply = env_.applyConfig;
  std::function<bool()> work = [apply, name, refresh] { return apply(name, refresh); };
  std::function<void(bool)> done = [this, name](bool ok) {
    setBusy(false);
    if (ok) {
      box(ConfigText("MENU_CONFIG.MESSAGE.ENABLE_CONFIG.SUCCESS", name), BoxStyle::Info);
      profileLabel_->setText(QString::fromStdString(profileLabelText(name)));
    } else {
      box(ConfigText("MENU_CONFIG.MESSAGE.ENABLE_CONFIG.FAILURE", name), BoxStyle::Error);
    }
    // Runs after a failure too. The current name is then asked for again instead of taken from the
    // request, so a failed attempt does not move the mark to the requested row.
    usageLater();
    model_->SetCurrentProfile(env_.getProfile());
    model_->ResetRows();
    refresh_ = true;
  };
  RunAside(this, std::move(work), std::move(done));
}

void ConfigWindow::onUpdate() {
  const int r = currentRow();
  if (Busy() || r < 0 || r >= model_->RowCount()) return;
  // A copy, because the rows may be rebuilt before the worker and the callback are finished with
  // it.
  const auto row = model_->Row(r);
  // Nothing to download: the rows are re-read without a box and without becoming busy.
  if (row.Url.empty()) {
    model_->ResetRows();
    refresh_ = true;
    return;
  }
  setBusy(true);
  const bool inUse = row.Name == opening_;
  auto update = env_.updateConfig;
  auto apply = env_.applyConfig;
  std::function<bool()> work = [update, apply, row, inUse] {
    // The result reports the download alone. A failed download returns before apply, so the
    // profile is not applied from it.
    if (!update(row.Name, row.Url)) return false;
    if (inUse) apply(row.Name, true);
    return true;
  };
  std::function<void(bool)> done = [this, name = row.Name](bool ok) {
    setBusy(false);
    if (!ok) {
      box(ConfigText("MENU_CONFIG.MESSAGE.UPDATE_CONFIG.FAILURE", name), BoxStyle::Error);
      return;
    }
    box(ConfigText("MENU_CONFIG.MESSAGE.UPDATE_CONFIG.SUCCESS", name), BoxStyle::Info);
    usageLater();
    model_->ResetRows();
    refresh_ = true;
  };
  RunAside(this, std::move(work), std::move(done));
}

void ConfigWindow::onEdit() {
  const int r = currentRow();
  if (Busy() || r < 0 || r >= model_->RowCount()) return;
  const auto row = model_->Row(r);
  hide();
  {
    // The inner block destroys the dialog, a child of this window living on the stack, before the
    // rows are re-read. That happens whether the dialog was accepted or not.
    EditConfigDialog dialog(env_, row.Name, row.Url, this);
    dialog.setWindowFlag(Qt::Window);
    dialog.exec();
  }
  model_->ResetRows();
  refresh_ = true;
  QPointer<ConfigWindow> self(this);
  QTimer::singleShot(200, this, [self] {
    if (self) self->show();
  });
}

void ConfigWindow::onDelete() {
  const int r = currentRow();
  if (Busy() || r < 0 || r >= model_->RowCount()) return;
  const std::string name = model_->Row(r).Name;
  if (box(ConfigText("MENU_CONFIG.MESSAGE.DELETE_CONFIG.CONFIRM_MESSAGE", name), BoxStyle::YesNo) != Answer::Yes) {
    model_->ResetRows();
    refresh_ = true;
    return;
  }
  // No usable path, an error from remove, or a file that was already gone all count as failure. In
  // the last case remove returns false with ec clear, so the log says "not found". The error_code
  // form reports errors without throwing.
  auto path = profile::ProfilePathIn(env_.profileDir, name);
  std::error_code ec;
  if (!path || !std::filesystem::remove(*path, ec) || ec) {
    log::Errorln("[controller.menuConfig] delete %s: %s", name, ec ? ec.message() : std::string("not found"));
    box(ConfigText("MENU_CONFIG.MESSAGE.DELETE_CONFIG.FAILURE", name), BoxStyle::Error);
    return;
  }
  box(ConfigText("MENU_CONFIG.MESSAGE.DELETE_CONFIG.SUCCESS", name), BoxStyle::Info);
  model_->ResetRows();
  refresh_ = true;
}

void ConfigWindow::onAdd() {
  // No row is needed here, so being busy is the sole obstacle.
  if (Busy()) return;
  hide();
  {
    AddConfigDialog dialog(env_, this);
    dialog.setWindowFlag(Qt::Window);
    dialog.exec();
  }
  model_->ResetRows();
  QPointer<ConfigWindow> self(this);
  QTimer::singleShot(100, this, [self] {
    if (!self) return;
    self->refresh_ = true;
    self->show();
  });
}

void ConfigWindow::onUpdateAll() {
  if (Busy()) return;
  setBusy(true);
  updateAll_->setText(text("MENU_CONFIG.WINDOW.UPDATING"));
  QPointer<ConfigWindow> self(this);
  // TaskCron calls back after its box has closed and the rows are rebuilt, so the window stays
  // busy until then.
  model_->TaskCron(this, [self] {
    if (!self) return;
    self->updateAll_->setText(text("MENU_CONFIG.WINDOW.UPDATE_FINISHED"));
    self->setBusy(false);
  });
}

void ConfigWindow::onTick() {
  if (!refresh_) return;
  // Cleared before the work, so each request costs one lookup and idle ticks cost none.
  // SetCurrentProfile serves later rebuilds, MarkChecked the rows on show now.
  refresh_ = false;
  const std::string current = env_.getProfile();
  model_->SetCurrentProfile(current);
  model_->MarkChecked(current);
}

void ShowMenuConfig() { ShowMenuConfig(DefaultEnv()); }

void ShowMenuConfig(Env env) {
  // Queued to the thread of the application object, so the window is created there whichever
  // thread calls. This needs a QCoreApplication to exist and its event loop to run.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [env = std::move(env)] {
        auto* w = new ConfigWindow(env);
        w->show();
        w->raise();
        w->activateWindow();
      },
      Qt::QueuedConnection);
}

}  // namespace tray::controller::window
