#include "core/constant/path.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/component/profile/profile.hpp"
#include "core/log/log.hpp"

namespace core::component::profile::cachefile {

namespace {

constexpr std::string_view bucketSelected = "selected";
constexpr std::string_view bucketFakeip = "fakeip";

// Bucket names are fixed texts of this file, never outside input.
std::string Table(std::string_view bucket) { return Sprintf("\"%s\"", bucket); }

// The statement creating a bucket, and the text SQLite keeps of it in its schema table.
std::string CreateSql(std::string_view bucket) {
  return Sprintf("CREATE TABLE IF NOT EXISTS %s (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                 Table(bucket));
}
std::string SchemaSql(std::string_view bucket) {
  return Sprintf("CREATE TABLE %s (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID", Table(bucket));
}

Error DbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// The time limit of the statement running now: the progress handler stops a statement that
// runs past it (the statement then fails with "interrupted").
struct deadline {
  std::chrono::steady_clock::time_point at;
  void Start() { at = std::chrono::steady_clock::now() + kStatementTimeLimit; }
};

int pastDeadline(void* p) { return std::chrono::steady_clock::now() > static_cast<deadline*>(p)->at ? 1 : 0; }

// A prepared statement, finalized on every way out; Reset makes it ready to run again.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Reset() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
    if (s_) rc_ = SQLITE_OK;
    return *this;
  }
  Stmt& Bind(int i, std::string_view blob) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(s_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindText(int i, std::string_view text) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Runs a statement without rows.
  Status Exec() {
    if (rc_ != SQLITE_OK) return Fail(DbError(db_));
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(DbError(db_));
    return {};
  }
  // Steps to the next row: true with a row, false at the end or on an error (see Failed).
  bool Next() {
    if (rc_ != SQLITE_OK) return false;
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) rc_ = rc;
    return false;
  }
  bool Failed() const { return rc_ != SQLITE_OK; }
  std::string Column(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    const int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::string Text(int i) const {
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

Status Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return Fail(e);
  }
  return {};
}

enum class OpenFailure { None, Damaged, Other };

struct Opened {
  sqlite3* db = nullptr;
  OpenFailure failure = OpenFailure::None;
  std::optional<Error> error;
  std::map<std::string, std::string> selected;
  fakeipMap fakeip;
};

// Whether the schema is the one this file writes: each entry one of the two bucket tables as
// created here. A trigger, view or index, another table or an altered one fails the check.
Status CheckSchema(sqlite3* db) {
  Stmt s(db, "SELECT type, name, sql FROM sqlite_schema");
  const std::set<std::string> allowed = {SchemaSql(bucketSelected), SchemaSql(bucketFakeip)};
  while (s.Next()) {
    const std::string type = s.Text(0), name = s.Text(1), sql = s.Text(2);
    if (type != "table" || !allowed.contains(sql)) {
      return Fail(Errorf("schema holds an unexpected %s %q", type, name));
    }
  }
  if (s.Failed()) return Fail(DbError(db));
  return {};
}

// True when the file's header names a database layout newer than this SQLite can read (a
// schema format past 4, or a write version past 2). SQLite reports that as a plain SQLITE_ERROR
// with no code of its own, so the header itself is the reliable sign.
bool newerFormat(const std::string& path) {
  unsigned char header[100] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return false;
  static constexpr char kMagic[] = "SQLite format 3";  // with its final NUL: 16 bytes
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t schemaFormat =
      (uint32_t{header[44]} << 24) | (uint32_t{header[45]} << 16) | (uint32_t{header[46]} << 8) | header[47];
  return schemaFormat > 4 || header[19] > 2;
}

// Opens the file, takes the exclusive lock (waiting at most a second for another holder),
// checks that the file is a sound database of this schema and reads both buckets.
Opened OpenStore(const std::string& path, deadline& limit) {
  // SQLite keeps the mode of an existing file (and gives it to its journal files), so a
  // new file is created here with the mode the cache file must have.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return {nullptr, OpenFailure::Other, common::errors::FromErrorCode(std::error_code(errno, std::system_category()))};
  }
  ::close(fd);

  // Failures below close with sqlite3_close_v2: a statement may still be open, and a plain
  // close would then fail and leave the connection (and its lock on the file) behind.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return {nullptr, OpenFailure::Other, e};
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_extended_result_codes(db, 0);
  // Nothing stored in the file may run code: no triggers, no views, no functions from the
  // schema; and no statement runs past its time limit.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_progress_handler(db, 1000, pastDeadline, &limit);
  auto fail = [&](const Error& e, bool damaged) {
    // The primary code of the extended one: every kind of SQLITE_CORRUPT counts.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    damaged = damaged || code == SQLITE_NOTADB || code == SQLITE_CORRUPT || (code == SQLITE_ERROR && newerFormat(path));
    sqlite3_close_v2(db);
    return Opened{nullptr, damaged ? OpenFailure::Damaged : OpenFailure::Other, e};
  };
  for (const char* sql : {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                          "BEGIN EXCLUSIVE", "COMMIT"}) {
    limit.Start();
    if (auto st = Exec(db, sql); !st) return fail(st.error(), false);
  }
  limit.Start();
  {
    Stmt check(db, "PRAGMA quick_check");
    if (!check.Next()) return fail(DbError(db), sqlite3_errcode(db) == SQLITE_INTERRUPT);
    if (const std::string verdict = check.Column(0); verdict != "ok") {
      return fail(Error("database disk image is malformed: " + verdict), true);
    }
  }
  limit.Start();
  if (auto st = CheckSchema(db); !st) return fail(st.error(), true);
  for (auto bucket : {bucketSelected, bucketFakeip}) {
    limit.Start();
    if (auto st = Exec(db, CreateSql(bucket)); !st) return fail(st.error(), false);
  }
  Opened o{db, OpenFailure::None, std::nullopt, {}, {}};
  // A file too slow to read within the limit is as good as damaged.
  limit.Start();
  {
    Stmt s(db, Sprintf("SELECT key, value FROM %s", Table(bucketSelected)));
    while (s.Next()) o.selected.insert_or_assign(s.Column(0), s.Column(1));
    if (s.Failed()) return fail(DbError(db), true);
  }
  limit.Start();
  {
    Stmt s(db, Sprintf("SELECT key, value FROM %s", Table(bucketFakeip)));
    while (s.Next()) o.fakeip.insert_or_assign(s.Column(0), s.Column(1));
    if (s.Failed()) return fail(DbError(db), true);
  }
  return o;
}

Status RemoveStoreFiles(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(common::errors::FromErrorCode(std::error_code(errno, std::system_category())));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  return {};
}

}  // namespace

// The connection and its prepared statements, used by the store's thread only.
class CacheFile::writer {
 public:
  writer(sqlite3* db, std::unique_ptr<deadline> limit) : db_(db), limit_(std::move(limit)), s_(std::in_place, db) {}
  ~writer() { (void)Close(); }

  // Applies the writes in order, in one transaction; a failure rolls them all back.
  Status Apply(const std::vector<write>& batch) {
    limit_->Start();
    if (auto st = s_->begin.Reset().Exec(); !st) return st;
    Status st;
    for (const auto& w : batch) {
      limit_->Start();
      st = one(w);
      if (!st) break;
    }
    limit_->Start();
    if (st) st = s_->commit.Reset().Exec();
    if (!st) (void)s_->rollback.Reset().Exec();
    return st;
  }

  Status Close() {
    if (!db_) return {};
    s_.reset();  // the statements first, or the close would fail while they are open
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
    return {};
  }

 private:
  struct statements {
    explicit statements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          putSelected(db, Sprintf("INSERT OR REPLACE INTO %s (key, value) VALUES (?, ?)", Table(bucketSelected))),
          putFakeip(db, Sprintf("INSERT OR REPLACE INTO %s (key, value) VALUES (?, ?)", Table(bucketFakeip))),
          delFakeip(db, Sprintf("DELETE FROM %s WHERE key = ?", Table(bucketFakeip))),
          flushFakeip(db, Sprintf("DELETE FROM %s", Table(bucketFakeip))) {}
    Stmt begin, commit, rollback, putSelected, putFakeip, delFakeip, flushFakeip;
  };

  Status one(const write& w) {
    switch (w.kind) {
      case write::PutSelected:
        return s_->putSelected.Reset().Bind(1, w.key).Bind(2, w.value).Exec();
      case write::PutFakeip:
        return s_->putFakeip.Reset().Bind(1, w.key).Bind(2, w.value).Exec();
      case write::DelFakeip: {
        if (auto st = s_->delFakeip.Reset().Bind(1, w.key).Exec(); !st) return st;
        if (w.value.empty()) return {};
        return s_->delFakeip.Reset().Bind(1, w.value).Exec();
      }
      case write::FlushFakeip:
        return s_->flushFakeip.Reset().Exec();
    }
    return {};
  }

  sqlite3* db_;
  std::unique_ptr<deadline> limit_;  // the progress handler points at it
  std::optional<statements> s_;
};

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, size_t maxPending) {
  auto limit = std::make_unique<deadline>();
  Opened o = OpenStore(path, *limit);
  if (o.failure == OpenFailure::Damaged) {
    if (auto st = RemoveStoreFiles(path); !st) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", st.error());
      o.error = st.error();
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      o = OpenStore(path, *limit);
    }
  }
  if (!o.db) log::Warnln("[CacheFile] can't open cache file: %s", *o.error);
  std::shared_ptr<CacheFile> c(new CacheFile(path, o.db, std::move(o.selected), std::move(o.fakeip)));
  c->maxPending_ = maxPending;
  if (o.db) {
    c->writer_ = std::make_unique<writer>(o.db, std::move(limit));
    c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  }
  return c;
}

CacheFile::CacheFile(std::string path, sqlite3* db, std::map<std::string, std::string> selected, fakeipMap fakeip)
    : path_(std::move(path)), open_(db != nullptr), selected_(std::move(selected)), fakeip_(std::move(fakeip)) {}

CacheFile::~CacheFile() { (void)Close(); }

bool CacheFile::HasStore() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Called under mu_, so the file receives the writes in the order the copy took them. Never
// waits: when the file has fallen far behind, the write is dropped and counted.
void CacheFile::enqueue(write w) {
  {
    std::lock_guard lock(qmu_);
    if (queue_.size() >= maxPending_ && w.kind != write::FlushFakeip) {
      const uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      if ((n & (n - 1)) == 0) {
        log::Warnln("[CacheFile] %s falls behind: %d writes dropped so far", path_, n);
      }
      return;
    }
    queue_.push_back(std::move(w));
  }
  qcv_.notify_one();
}

void CacheFile::run() {
  std::vector<write> batch;
  for (;;) {
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything written
      // Whatever has gathered goes in one transaction, at most a bounded number at a time.
      constexpr size_t kBatch = 1024;
      batch.clear();
      while (!queue_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (auto st = writer_->Apply(batch); !st) {
      log::Warnln("[CacheFile] write cache to %s failed: %s", path_, st.error());
    }
  }
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelected.load()) return;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    selected_.insert_or_assign(std::string(group), std::string(selected));
    enqueue({write::PutSelected, std::string(group), std::string(selected)});
  }
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!open_) return std::nullopt;
  return selected_;
}

Status CacheFile::PutFakeip(std::string_view key, std::string_view value) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    fakeip_.insert_or_assign(std::string(key), std::string(value));
    enqueue({write::PutFakeip, std::string(key), std::string(value)});
  }
  return {};
}

std::optional<std::string> CacheFile::GetFakeip(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!open_) return std::nullopt;
  auto it = fakeip_.find(key);
  if (it == fakeip_.end()) return std::nullopt;
  return it->second;
}

Status CacheFile::DelFakeipPair(std::string_view ip, std::string_view host) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    fakeip_.erase(std::string(ip));
    if (!host.empty()) fakeip_.erase(std::string(host));
    enqueue({write::DelFakeip, std::string(ip), std::string(host)});
  }
  return {};
}

Status CacheFile::FlushFakeIP() {
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    fakeip_.clear();
    enqueue({write::FlushFakeip, {}, {}});
  }
  return {};
}

Status CacheFile::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    open_ = false;
  }
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
  }
  qcv_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (const uint64_t n = DroppedWrites()) log::Warnln("[CacheFile] %d writes to %s were dropped in all", n, path_);
  Status st = writer_ ? writer_->Close() : Status();
  writer_.reset();
  return st;
}

namespace {
std::atomic<bool> cacheOpened{false};
}  // namespace

std::shared_ptr<CacheFile> Cache() {
  // Never destroyed: io threads and the orderly stop may still use it while exit() runs the
  // static destructors; the stop closes the file itself.
  static const auto* cacheFileInstance = new std::shared_ptr<CacheFile>([] {
    auto c = CacheFile::Open(constant::Path.Cache());
    cacheOpened.store(true);
    return c;
  }());
  return *cacheFileInstance;
}

std::shared_ptr<CacheFile> OpenedCache() { return cacheOpened.load() ? Cache() : nullptr; }

}  // namespace core::component::profile::cachefile
