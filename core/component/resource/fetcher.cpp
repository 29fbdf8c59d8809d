/*
 * Loads a provider's bytes, keeps a copy on disk and refreshes it from the vehicle on an interval.
 * The first load and the updates take turns through a single token in a channel, so their awaits
 * never interleave; the mutex guards just the digest and the update time and is not held across an
 * await. New bytes are parsed first, then saved, and only then recorded, so a failure on the way
 * leaves the earlier digest and time in force. The pull loop is a separate coroutine that reaches
 * its fetcher through the tick function alone.
 */
#include "core/component/resource/fetcher.hpp"

#include <openssl/evp.h>

#include "core/common/clock/clock.hpp"
#include "core/component/resource/files.hpp"
#include "core/log/log.hpp"

namespace core::component::resource {

namespace clock = common::clock;

namespace {

// The digest only tells changed bytes from unchanged ones. MD5 yields 16 bytes, which is exactly
// the size of out.
std::array<uint8_t, 16> md5(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// The parameters are taken by value because the coroutine runs on after its spawner has returned
// and must own what it uses.
Task<void> pullLoop(Context stop, clock::TimePoint next, Duration interval, std::function<Task<bool>()> tick) {
  bool pending = false;  // a tick came while the last refresh ran: it fires at once
  for (;;) {
    if (!pending) {
      if (auto st = co_await common::task::Sleep(stop, next - clock::Now()); !st) co_return;
    }
    // A pending tick skips the sleep, so this check is what notices a stop on that path.
    if (stop.Done()) co_return;
    pending = false;
    if (!co_await tick()) co_return;
    auto now = clock::Now();
    // Counting from the planned time, not from the end of the tick, keeps a refresh's own duration
    // from shifting the schedule.
    next += interval;
    // Ticks missed during a long refresh merge into one. With an interval of 10, a tick planned
    // for 10 that ends at 35 has missed 20 and 30, yet a single refresh follows at once.
    if (next <= now) {
      pending = true;
      while (next <= now) next += interval;
    }
  }
}

}  // namespace

// Holds the token and puts it back on destruction. Moving empties the source, so the token returns
// once; the channel has room for it because it stays empty while a Turn is held.
struct fetcherCore::Turn {
  common::task::Channel<int>* ch = nullptr;
  explicit Turn(common::task::Channel<int>* c) : ch(c) {}
  Turn(Turn&& o) noexcept : ch(std::exchange(o.ch, nullptr)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (ch) ch->TrySend(1);
  }
};

fetcherCore::fetcherCore(std::string name, Duration interval, provider::VehiclePtr vehicle)
    : name_(std::move(name)),
      vehicle_(std::move(vehicle)),
      interval_(interval),
      created_(clock::Now()),
      stop_(Context::WithCancel(Context::Background())) {
  // Puts the token in; without it the first takeTurn would wait for a turn nobody can give back.
  turn_.TrySend(1);
}

// The loop may outlive this object. It owns its copy of the context, so the cancel wakes it and it
// ends without touching a member.
fetcherCore::~fetcherCore() { stop(); }

void fetcherCore::stop() { stop_.second(); }

std::optional<WallTime> fetcherCore::updatedAt() const {
  std::lock_guard l(mu_);
  return updatedAt_;
}

Task<Result<fetcherCore::Turn>> fetcherCore::takeTurn() {
  if (auto t = co_await turn_.Receive(); !t) co_return Fail(t.error());
  co_return Turn(&turn_);
}

Task<Status> fetcherCore::initial(const ParseFn& parse) {
  // Declared first and so destroyed last: the token goes back only after the results are recorded
  // and the mutex is released.
  auto turn = co_await takeTurn();
  if (!turn) co_return Fail(turn.error());
  const std::string path = vehicle_->Path();
  std::vector<uint8_t> bytes;
  // local means that bytes still hold the disk copy; parsed means that a forced download has
  // already been through the parser.
  bool local = false, force = false, parsed = false;
  std::optional<WallTime> localTime;

  if (fileExists(path)) {
    auto content = readFile(path);
    if (!content) co_return Fail(content.error());
    bytes = std::move(*content);
    if (auto t = modTime(path)) localTime = *t;
    local = true;
    // With an interval of 1h, a copy last written 3h ago is stale, since its time plus 1h lies
    // before now. A zero interval or an unknown file time never forces a download.
    if (interval_ > Duration::zero() && localTime && *localTime + interval_ < clock::WallNow()) {
      log::Warnln("[Provider] %s not updated for a long time, force refresh", name_);
      force = true;
    }
  } else {
    auto content = co_await vehicle_->Read();
    if (!content) co_return Fail(content.error());
    bytes = std::move(*content);
  }

  // A stale copy is replaced by a download that parses, and kept otherwise.
  if (force) {
    auto fresh = co_await vehicle_->Read();
    // The download replaces bytes only after it has parsed, so on any failure here the disk copy
    // is still there to fall back on.
    if (fresh && parse(*fresh)) {
      bytes = std::move(*fresh);
      local = false;
      parsed = true;
    }
  }
  if (!parsed) {
    if (auto st = parse(bytes); !st) {
      // These bytes have just come from the vehicle, so there is no other source left to try.
      if (!local) co_return Fail(st.error());
      // The local copy is damaged: the vehicle must supply content that parses.
      auto fresh = co_await vehicle_->Read();
      if (!fresh) co_return Fail(fresh.error());
      if (auto again = parse(*fresh); !again) co_return Fail(again.error());
      bytes = std::move(*fresh);
      local = false;
    }
  }
  // A file vehicle's path is its own source and must not be overwritten. A disk copy used as it is
  // needs no rewrite, which would also change its modification time.
  if (vehicle_->Type() != provider::VehicleType::File && !local) {
    if (auto st = safeWrite(path, bytes); !st) co_return Fail(st.error());
  }
  std::lock_guard l(mu_);
  hash_ = md5(bytes);
  // New bytes from the vehicle count as an update; a copy used as it is keeps its own time.
  updatedAt_ = local ? localTime : std::optional<WallTime>(clock::WallNow());
  co_return Status{};
}

Task<Result<bool>> fetcherCore::update(const ParseFn& parse) {
  auto turn = co_await takeTurn();
  if (!turn) co_return Fail(turn.error());
  auto bytes = co_await vehicle_->Read();
  if (!bytes) co_return Fail(bytes.error());
  const WallTime now = clock::WallNow();
  // Hashing the content takes time in proportion to its size, so it happens before the mutex is
  // taken.
  const auto digest = md5(*bytes);
  bool same;
  {
    std::lock_guard l(mu_);
    same = digest == hash_;
    if (same) updatedAt_ = now;
  }
  if (same) {
    (void)touch(vehicle_->Path(), now);  // for a file vehicle this is the user's own file
    co_return true;
  }
  // The order parse, save, record matters: if either of the first two fails, hash_ keeps its old
  // value and the next pull tries the same bytes again instead of reporting them as unchanged.
  if (auto st = parse(*bytes); !st) co_return Fail(st.error());
  if (vehicle_->Type() != provider::VehicleType::File) {
    if (auto st = safeWrite(vehicle_->Path(), *bytes); !st) co_return Fail(st.error());
  }
  std::lock_guard l(mu_);
  updatedAt_ = now;
  hash_ = digest;
  co_return false;
}

void fetcherCore::startPullLoop(std::function<Task<bool>()> tick) {
  // A second Initial must not start a second loop, and without a positive interval there is no
  // schedule to follow.
  if (loopStarted_ || interval_ <= Duration::zero()) return;
  loopStarted_ = true;
  common::task::Spawn(pullLoop(stop_.first, created_ + interval_, interval_, std::move(tick)), "provider pull loop");
}

void logPullError(const std::string& name, const Error& e) { log::Errorln("[Provider] %s pull error: %s", name, e); }
void logUnchanged(const std::string& name) { log::Debugln("[Provider] %s's content doesn't change", name); }
void logUpdated(const std::string& name) { log::Infoln("[Provider] %s's content update", name); }

}  // namespace core::component::resource
