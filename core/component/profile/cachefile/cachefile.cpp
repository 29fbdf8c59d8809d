#include "core/constant/path.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/common/format/format.hpp"
#include "core/component/profile/profile.hpp"
#include "core/log/log.hpp"

namespace core::component::profile::cachefile {


namespace {

constexpr std::string_view bucketSelected = "selected";
constexpr std::string_view bucketFakeip = "fakeip";

Error DbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// A prepared statement, finalized on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Ok() const { return rc_ == SQLITE_OK; }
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

// Bucket names are fixed texts of this file, never outside input.
std::string Table(std::string_view bucket) { return Sprintf("\"%s\"", bucket); }

Status CreateBucket(sqlite3* db, std::string_view bucket) {
  return Exec(db, Sprintf("CREATE TABLE IF NOT EXISTS %s (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
                          "WITHOUT ROWID",
                          Table(bucket)));
}

bool BucketExists(sqlite3* db, std::string_view bucket) {
  Stmt s(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
  s.BindText(1, bucket);
  return s.Next();
}

// Runs fn inside one write transaction; a failure rolls everything back.
template <class Fn>
Status Update(sqlite3* db, Fn fn) {
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) return st;
  Status st = fn();
  if (st) st = Exec(db, "COMMIT");
  if (!st) (void)Exec(db, "ROLLBACK");
  return st;
}

// Writes one pair into a bucket, creating the bucket when missing, in one transaction.
Status Upsert(sqlite3* db, std::string_view bucket, std::string_view key, std::string_view value) {
  return Update(db, [&]() -> Status {
    if (auto c = CreateBucket(db, bucket); !c) return c;
    return Stmt(db, Sprintf("INSERT OR REPLACE INTO %s (key, value) VALUES (?, ?)", Table(bucket)))
        .Bind(1, key)
        .Bind(2, value)
        .Exec();
  });
}

enum class OpenFailure { None, Damaged, Other };

struct Opened {
  sqlite3* db = nullptr;
  OpenFailure failure = OpenFailure::None;
  std::optional<Error> error;
};

// Opens the file, takes the exclusive lock (waiting at most a second for another holder)
// and checks that the file is a sound database.
Opened OpenStore(const std::string& path) {
  // SQLite keeps the mode of an existing file (and gives it to its journal files), so a
  // new file is created here with the mode the cache file must have.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return {nullptr, OpenFailure::Other, common::errors::FromErrorCode(std::error_code(errno, std::system_category()))};
  }
  ::close(fd);

  // Failures below close with sqlite3_close_v2: the check's statement may still be open, and a
  // plain close would then fail and leave the connection (and its lock on the file) behind.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return {nullptr, OpenFailure::Other, e};
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_extended_result_codes(db, 0);
  auto fail = [&](const Error& e) {
    const int code = sqlite3_errcode(db);
    const bool damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT ||
                         e.Message().find("unsupported file format") != std::string::npos;
    sqlite3_close_v2(db);
    return Opened{nullptr, damaged ? OpenFailure::Damaged : OpenFailure::Other, e};
  };
  for (const char* sql : {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = WAL",
                          "PRAGMA synchronous = NORMAL", "BEGIN EXCLUSIVE", "COMMIT"}) {
    if (auto st = Exec(db, sql); !st) return fail(st.error());
  }
  Stmt check(db, "PRAGMA quick_check");
  if (!check.Next()) return fail(DbError(db));
  if (const std::string verdict = check.Column(0); verdict != "ok") {
    sqlite3_close_v2(db);
    return {nullptr, OpenFailure::Damaged, Error("database disk image is malformed: " + verdict)};
  }
  return {db, OpenFailure::None, std::nullopt};
}

Status RemoveStoreFiles(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(common::errors::FromErrorCode(std::error_code(errno, std::system_category())));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  return {};
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  Opened o = OpenStore(path);
  if (o.failure == OpenFailure::Damaged) {
    if (auto st = RemoveStoreFiles(path); !st) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", st.error());
      o.error = st.error();
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      o = OpenStore(path);
    }
  }
  if (!o.db) log::Warnln("[CacheFile] can't open cache file: %s", *o.error);
  return std::shared_ptr<CacheFile>(new CacheFile(path, o.db));
}

CacheFile::~CacheFile() { (void)Close(); }

bool CacheFile::HasStore() const {
  std::lock_guard lock(mu_);
  return DB != nullptr;
}

Status CacheFile::writeFailed(const Error& e) {
  log::Warnln("[CacheFile] write cache to %s failed: %s", path_, e);
  return Fail(e);
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelected.load()) return;
  std::lock_guard lock(mu_);
  if (!DB) return;
  if (auto st = Upsert(DB, bucketSelected, group, selected); !st) (void)writeFailed(st.error());
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!DB) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!BucketExists(DB, bucketSelected)) return out;
  Stmt s(DB, Sprintf("SELECT key, value FROM %s", Table(bucketSelected)));
  while (s.Next()) out.insert_or_assign(s.Column(0), s.Column(1));
  if (s.Failed()) log::Warnln("[CacheFile] read cache from %s failed: %s", path_, DbError(DB));
  return out;
}

Status CacheFile::PutFakeip(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!DB) return {};
  if (auto st = Upsert(DB, bucketFakeip, key, value); !st) return writeFailed(st.error());
  return {};
}

std::optional<std::string> CacheFile::GetFakeip(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!DB || !BucketExists(DB, bucketFakeip)) return std::nullopt;
  Stmt s(DB, Sprintf("SELECT value FROM %s WHERE key = ?", Table(bucketFakeip)));
  s.Bind(1, key);
  if (!s.Next()) return std::nullopt;
  return s.Column(0);
}

Status CacheFile::DelFakeipPair(std::string_view ip, std::string_view host) {
  std::lock_guard lock(mu_);
  if (!DB) return {};
  auto st = Update(DB, [&]() -> Status {
    if (auto c = CreateBucket(DB, bucketFakeip); !c) return c;
    const std::string del = Sprintf("DELETE FROM %s WHERE key = ?", Table(bucketFakeip));
    Status first = Stmt(DB, del).Bind(1, ip).Exec();
    if (host.empty()) return first;
    Status second = Stmt(DB, del).Bind(1, host).Exec();
    return second ? first : second;
  });
  if (!st) return writeFailed(st.error());
  return {};
}

Status CacheFile::FlushFakeIP() {
  std::lock_guard lock(mu_);
  if (!DB) return {};
  auto st = Update(DB, [&] { return Exec(DB, Sprintf("DROP TABLE IF EXISTS %s", Table(bucketFakeip))); });
  if (!st) return writeFailed(st.error());
  return {};
}

Status CacheFile::Close() {
  std::lock_guard lock(mu_);
  if (!DB) return {};
  const int rc = sqlite3_close(DB);
  DB = nullptr;
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
  return {};
}

std::shared_ptr<CacheFile> Cache() {
  static const std::shared_ptr<CacheFile> cacheFileInstance = CacheFile::Open(constant::Path.Cache());
  return cacheFileInstance;
}

}  // namespace core::component::profile::cachefile
