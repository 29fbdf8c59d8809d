/*
 * Keeps the tray's settings as a tree of lower-case keys in memory and mirrors changes to a YAML
 * file. Loading parses the file into data_, then decodes the same file into texts, lays them over
 * a default record, writes the result and reads it back. Later changes go through setLocked, which
 * edits data_ and rewrites the file with sorted keys. The Locked methods expect the caller to hold
 * mu_, a plain std::mutex that the public methods take themselves, so calling a public method with
 * it held would deadlock. The free functions work on one store for the process.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "cmd/parser/parser.hpp"
#include "constant/path.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "core/common/value/yaml.hpp"
#include "log/log.hpp"
#include "util/file/file.hpp"
#include "util/string/string.hpp"

namespace tray::config {

namespace fs = std::filesystem;
using core::common::value::Mapping;

namespace {

std::mutex notifierMu;
std::function<void(const std::string&)> fatalNotifier;  // guarded by notifierMu

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys are matched without regard to letter case: the store keeps them lower-case.
Value lowerKeys(const Value& v) {
  const auto* m = v.IfMapping();
  if (!m) return v;
  Mapping out;
  // Two keys that differ only in letter case become one and the later wins: LANG: en followed by
  // lang: fr leaves lang with fr. Mappings inside a sequence keep their keys, because anything but
  // a mapping is returned unchanged.
  for (const auto& [k, inner] : *m) out.Set(Value(lower(k.IsString() ? k.AsString() : k.Text())), lowerKeys(inner));
  return out;
}

// Render writes keys in the order the mapping holds them, so sorting means building a new mapping
// at each level. The entries point into v and copy no values until the rebuild, which is sound
// because v outlives them.
Value sortedKeys(const Value& v) {
  const auto* m = v.IfMapping();
  if (!m) return v;
  std::vector<std::pair<std::string, const Value*>> entries;
  for (const auto& [k, inner] : *m) entries.emplace_back(k.Text(), &inner);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Mapping out;
  for (const auto& [k, inner] : entries) out.Set(Value(k), sortedKeys(*inner));
  return out;
}

// Takes local time from the shared clock, so a fake clock in a test governs it too. The format
// must fit the buffer with its terminator: %Y%m%d_%H%M%S gives 15 characters, such as
// 20240305_170409. When the text does not fit, strftime leaves the buffer unspecified.
std::string timeStamp(const char* format) {
  const std::time_t secs = core::common::clock::WallTime::clock::to_time_t(core::common::clock::WallNow());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Writes bytes as the whole file, private to the user, replacing it in one rename.
core::Status writePrivate(const std::string& path, std::string_view bytes) {
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The mode is set on the temporary file, so the settings never appear under their final name
  // with wider permissions.
  return core::common::utils::WriteFileAtomic(path, data, [](const std::string& tmp) -> core::Status {
    if (::chmod(tmp.c_str(), 0600) != 0) return core::Fail(core::common::utils::PathError("chmod", tmp, errno));
    return {};
  });
}

// A settings file's text read by weak rules: any scalar becomes its text, null the empty text.
core::Result<std::string> textOf(const Value& v, const std::string& key) {
  if (v.IsNull()) return std::string();
  // A list or a mapping has no single text, so lang: [a] ends the decoding with an error that
  // names the key and the kind found.
  if (v.IsSequence() || v.IsMapping()) {
    return core::Fail(core::Sprintf("'%s' expected type 'string', got unconvertible type '%s'", key,
                                    core::common::value::KindName(v.kind())));
  }
  return v.Text();
}

// Ties a lower-case key to the string that receives its text. The pointer is borrowed, so the
// string must outlive the decoding.
struct Field {
  const char* key;
  std::string* out;
};

// Decodes one mapping of the record: known keys fill their fields, others are left over.
core::Status decodeMapping(const Value& v, const std::string& prefix, std::span<const Field> fields,
                           std::vector<std::string>& leftovers) {
  // A bare "cmd:" with nothing after it counts as an empty mapping: its fields stay empty and the
  // defaults apply.
  if (v.IsNull()) return {};
  const auto* m = v.IfMapping();
  if (!m) {
    return core::Fail(core::Sprintf("'%s' expected a map, got '%s'", prefix, core::common::value::KindName(v.kind())));
  }
  for (const auto& [k, inner] : *m) {
    const std::string key = lower(k.Text());
    const auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return key == f.key; });
    const std::string dotted = prefix.empty() ? key : prefix + "." + key;
    // An unknown key does not stop the decoding. With cron and turbo under cmd, cron is still
    // filled and cmd.turbo is noted.
    if (f == fields.end()) {
      leftovers.push_back(dotted);
      continue;
    }
    auto t = textOf(inner, dotted);
    if (!t) return core::Fail(t.error());
    *f->out = std::move(*t);
  }
  return {};
}

// The texts of a settings file by field, empty where the file has none.
struct Texts {
  std::string lang, profile;
  std::string cron, proxy, startup, autosys, breaker, protocol, hotkey;
  std::string general, tun, dns;
};

// Sends each top-level key to the table it belongs to. It stops at the first error, which can
// leave t partly filled, so the caller has to discard t when this fails.
core::Status decode(const Value& doc, Texts& t, std::vector<std::string>& leftovers) {
  if (doc.IsNull()) return {};
  const auto* m = doc.IfMapping();
  if (!m) return core::Fail(core::Sprintf("'' expected a map, got '%s'", core::common::value::KindName(doc.kind())));
  const Field top[] = {{"lang", &t.lang}, {"profile", &t.profile}};
  const Field cmd[] = {{"cron", &t.cron},       {"proxy", &t.proxy},     {"startup", &t.startup},
                       {"autosys", &t.autosys}, {"breaker", &t.breaker}, {"protocol", &t.protocol},
                       {"hotkey", &t.hotkey}};
  const Field mix[] = {{"general", &t.general}, {"tun", &t.tun}, {"dns", &t.dns}};
  for (const auto& [k, inner] : *m) {
    const std::string key = lower(k.Text());
    core::Status st;
    if (key == "cmd") {
      st = decodeMapping(inner, "cmd", cmd, leftovers);
    } else if (key == "mixin") {
      st = decodeMapping(inner, "mixin", mix, leftovers);
    } else {
      // A top-level setting is wrapped in a mapping of one entry so that decodeMapping applies the
      // same rules to it. The empty prefix keeps the name undotted: extra: 1 is noted as extra.
      Mapping one;
      one.Set(Value(key), inner);
      st = decodeMapping(Value(std::move(one)), "", top, leftovers);
    }
    if (!st) return st;
  }
  return {};
}

// An empty text means the file gave no value, so the default stays. The text is not checked
// against the option's values here: cron: maybe is carried over as it is and settled when
// IsCmdPositive reads it.
template <class T>
void mergeText(T& field, const std::string& text) {
  if (!text.empty()) field = T(text);
}

void merge(Config& c, const Texts& t) {
  if (!t.lang.empty()) c.Lang = t.lang;
  if (!t.profile.empty()) c.Profile = t.profile;
  mergeText(c.Cmd.Cron, t.cron);
  mergeText(c.Cmd.Proxy, t.proxy);
  mergeText(c.Cmd.Startup, t.startup);
  mergeText(c.Cmd.Autosys, t.autosys);
  mergeText(c.Cmd.Breaker, t.breaker);
  mergeText(c.Cmd.Protocol, t.protocol);
  mergeText(c.Cmd.Hotkey, t.hotkey);
  mergeText(c.Mixin.General, t.general);
  mergeText(c.Mixin.Tun, t.tun);
  mergeText(c.Mixin.Dns, t.dns);
}

// Temporary files of writes that a crash cut short.
void removeStaleTemporaries(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".tmp-";
  // With an error_code, a missing or unreadable directory ends the loop instead of throwing. For
  // config.yaml the prefix is config.yaml.tmp-, which no backup name matches.
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

void SetFatalNotifier(std::function<void(const std::string&)> notify) {
  std::lock_guard l(notifierMu);
  fatalNotifier = std::move(notify);
}

core::Status Store::readLocked() {
  // Cleared first, so a failure below leaves an empty mapping and not the settings of an earlier
  // read. A missing file is a success with that empty mapping.
  data_ = Mapping{};
  if (auto there = util::file::IsExists(path_); there && !*there) return {};
  auto content = core::common::utils::ReadFile(path_);
  if (!content) return core::Fail(core::common::errors::Wrap(content.error(), "While parsing config"));
  auto doc = core::common::value::FromYamlText(*content);
  if (!doc) return core::Fail(core::common::errors::Wrap(doc.error(), "While parsing config"));
  if (!doc->IsNull() && !doc->IsMapping()) {
    return core::Fail(core::Sprintf("While parsing config: the document is a %s, not a mapping",
                                    core::common::value::KindName(doc->kind())));
  }
  data_ = doc->IsNull() ? Value(Mapping{}) : lowerKeys(*doc);
  return {};
}

core::Status Store::LoadConfig() {
  std::lock_guard l(mu_);
  // This read must come first: it returns on a text that is not a YAML mapping before initLocked
  // can replace the file. InitConfig alone has no such gate, so there the same file is backed up
  // and rebuilt from the defaults.
  if (auto st = readLocked(); !st) return st;
  initLocked();
  return {};
}

void Store::InitConfig() {
  std::lock_guard l(mu_);
  initLocked();
}

void Store::initLocked() {
  Config def;
  // mu_ is held here, so no write of this store is under way whose temporary file could be
  // removed.
  removeStaleTemporaries(path_);
  const auto exists = util::file::IsExists(path_);
  if (!exists) {
    log::Errorln("[%s] find config file error: %v", "config", exists.error());
    return;
  }
  if (*exists) {
    std::string content;
    if (auto r = core::common::utils::ReadFile(path_); r) {
      content = std::move(*r);
    } else {
      log::Errorln("[%s] IgnoreError: %v", "util.string", r.error());
    }
    // Both kinds of failure lead to a backup but differ in what survives. With lang: fr and extra:
    // 1, only the extra key is lost and fr is kept. With lang: fr and cmd: [a, b], the decoding
    // fails, the texts are cleared and lang returns to en.
    Texts texts;
    std::vector<std::string> leftovers;
    std::optional<std::string> failure;
    auto doc = core::common::value::FromYamlText(content);
    if (!doc) {
      failure = doc.error().Message();
    } else if (auto st = decode(*doc, texts, leftovers); !st) {
      failure = st.error().Message();
      texts = Texts{};  // an undecodable file contributes nothing
    } else if (!leftovers.empty()) {
      failure = core::Sprintf("found %d useless field(s)", leftovers.size());
    }
    // The old bytes are set aside before saveLocked replaces the file. An empty text has nothing
    // to keep.
    if (failure && !content.empty()) {
      const std::string backup = path_ + "_" + timeStamp("%Y%m%d_%H%M%S") + ".bak";
      log::Warnln("[%s] decode error: %s, it will backup the file to %s and regenerate a new", "config", *failure,
                  backup);
      if (auto st = writePrivate(backup, content); !st) {
        log::Errorln("[%s] backup the file to %s failed: %s", "config", backup, st.error().Message());
      }
    }
    merge(def, texts);
    // Done for a sound file as well, so options it lacks are written out with their defaults.
    saveLocked(ToMapping(def));
  } else {
    log::Warnln("[%s] cannot find config file, it will generate default to: %s", "config", path_);
    const fs::path dir = fs::path(path_).parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      if (fs::create_directories(dir, ec); ec) {
        log::Errorln("[config] create config directory %s failed: %s", dir.string(), ec.message());
      } else {
        log::Infoln("[config] created default config directory: %s", dir.string());
      }
    }
    data_ = ToMapping(def);
    saveLocked(data_);
    log::Infoln("[config] created default config file: %s", path_);
  }
  // Reading back what was written gives data_ the keys and kinds that the next start would see.
  if (auto st = readLocked(); !st) log::Errorln("[%s] read config error: %s", "config", st.error().Message());
}

void Store::saveLocked(const Value& mapping) {
  const std::string text = Render(mapping, core::common::clock::WallNow());
  if (auto st = writePrivate(path_, text); !st) {
    log::Errorln("[config] save config failed: %s: %v", "write to file failed", st.error());
  }
}

void Store::SaveConfig(const Config& c) {
  std::lock_guard l(mu_);
  saveLocked(ToMapping(c));
}

void Store::SaveConfig() {
  std::lock_guard l(mu_);
  saveLocked(sortedKeys(data_));
}

// Walks the dotted key segment by segment. For Cmd.Cron, the first turn finds cmd and steps into
// it; the second meets no further dot, sets cron and leaves the loop, so v is moved from once.
void Store::setLocked(std::string_view key, Value v) {
  if (!data_.IsMapping()) data_ = Mapping{};
  Value* at = &data_;
  std::string_view rest = key;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string part = lower(rest.substr(0, dot));
    Mapping& m = at->AsMapping();
    if (dot == std::string_view::npos) {
      m.Set(Value(part), std::move(v));
      break;
    }
    Value* next = m.Find(part);
    // A missing segment, or one holding a plain value, is replaced by an empty mapping, which
    // drops the plain value. The lookup is repeated because the old pointer is null or refers to
    // what was replaced.
    if (!next || !next->IsMapping()) {
      m.Set(Value(part), Value(Mapping{}));
      next = m.Find(part);
    }
    at = next;
    rest.remove_prefix(dot + 1);
  }
  saveLocked(sortedKeys(data_));
}

void Store::Set(std::string_view key, Value v) {
  std::lock_guard l(mu_);
  setLocked(key, std::move(v));
}

// Follows segments as setLocked does but creates nothing: a missing segment, or a plain value with
// more segments to go, gives nullopt. The string k must live through the loop, since rest is a
// view into it.
std::optional<Value> Store::getLocked(std::string_view key) const {
  const std::string k = lower(util::string::toCamelCase(key, false));
  const Value* at = &data_;
  std::string_view rest = k;
  for (;;) {
    const auto* m = at->IfMapping();
    if (!m) return std::nullopt;
    const size_t dot = rest.find('.');
    at = m->Find(rest.substr(0, dot));
    if (!at) return std::nullopt;
    if (dot == std::string_view::npos) return *at;
    rest.remove_prefix(dot + 1);
  }
}

std::optional<Value> Store::Get(std::string_view key) const {
  std::lock_guard l(mu_);
  return getLocked(key);
}

std::string Store::GetProfile() const {
  auto v = Get("profile");
  return v && !v->IsNull() ? v->Text() : std::string();
}

namespace {

// The type's default can differ from the one in a new file: cron is on in a fresh Config but falls
// back to off here.
template <class Option>
Option validOrDefault(const Option& v) {
  if (v.IsValid()) return v;
  log::Infoln("[%s] 被动新建键值: %s", "config", v.GetCommandType().GetName());
  return v.GetDefault();
}

// The stored text of an option; values of other kinds read as a text no option table holds.
std::string optionText(const Value& v) {
  if (const auto* s = v.IfString()) return *s;
  return "\x01" + v.Text();
}

}  // namespace

core::Status Store::SetCmd(const cmd::GeneralType& v) {
  const auto use = validOrDefault(v);
  Set("cmd." + use.GetCommandType().GetName(), Value(use.String()));
  return {};
}

core::Status Store::SetMixin(const mixin::GeneralType& v) {
  const auto use = validOrDefault(v);
  Set("mixin." + use.GetCommandType().GetName(), Value(use.String()));
  return {};
}

// Serves both option queries; parse turns a text the option does not know into the type default. A
// stored cron of maybe is parsed as off, off is saved in its place and the answer is false.
template <class Parse>
bool Store::isPositive(std::string_view family, std::string_view name, Parse parse) {
  const std::string key = std::string(family) + "." + std::string(name);
  std::lock_guard l(mu_);
  const auto stored = getLocked(key);
  if (!stored) return false;
  const auto v = parse(name, optionText(*stored));
  // Read and written back under one hold of the lock, so no change slips in between. A name
  // that no option has is not written.
  if (!v.GetCommandType().GetName().empty()) setLocked(key, Value(v.String()));
  return v.IsPositive();
}

bool Store::IsCmdPositive(std::string_view name) { return isPositive("cmd", name, cmd::parser::GetCmdOrDefaultValue); }

bool Store::IsMixinPositive(std::string_view name) {
  return isPositive("mixin", name, cmd::parser::GetMixinOrDefaultValue);
}

Store& Default() {
  // Created on the first call, which the language makes thread-safe, and never deleted, so it
  // stays usable while other static objects are destroyed at exit.
  static Store* store = new Store((fs::path(constant::ConfigDir()) / "config.yaml").string());
  return *store;
}

void LoadConfig() {
  if (auto st = Default().LoadConfig(); !st) {
    const std::string message = core::Sprintf("[config] Fatal error config file: %v \n", st.error());
    // The notifier is copied under the lock and called after its release, so it may itself call
    // SetFatalNotifier without deadlock. It must run before Panicln, which ends the program.
    std::function<void(const std::string&)> notify;
    {
      std::lock_guard l(notifierMu);
      notify = fatalNotifier;
    }
    if (notify) notify(message);
    log::Panicln(message);
  }
}

void InitConfig() { Default().InitConfig(); }
void SaveConfig() { Default().SaveConfig(); }
void SaveConfig(const Config& c) { Default().SaveConfig(c); }
void Set(std::string_view key, Value v) { Default().Set(key, std::move(v)); }
std::optional<Value> Get(std::string_view key) { return Default().Get(key); }
std::string GetProfile() { return Default().GetProfile(); }
core::Status SetCmd(const cmd::GeneralType& v) { return Default().SetCmd(v); }
core::Status SetMixin(const mixin::GeneralType& v) { return Default().SetMixin(v); }
bool IsCmdPositive(std::string_view name) { return Default().IsCmdPositive(name); }
bool IsMixinPositive(std::string_view name) { return Default().IsMixinPositive(name); }

}  // namespace tray::config
