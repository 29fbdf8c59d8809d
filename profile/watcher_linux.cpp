/*
 * Watches one directory with inotify and hands its changes to a Debouncer. The constructor opens
 * the descriptors, adds the watch and starts a reader thread; that thread polls, splits each read
 * into events and passes writes, removals and renames on. The receiver therefore runs on the
 * debouncer's thread and does not hold up the reading. An eventfd wakes the reader when the
 * Watcher is destroyed.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/common/utils/file.hpp"
#include "profile/watcher.hpp"
#include "log/log.hpp"

namespace tray::profile {

namespace {

using common::FileEvent;

// Joins the names of the set bits for the log: Create and Write together give "CREATE|WRITE".
std::string opName(uint32_t ops) {
  std::string out;
  auto add = [&](uint32_t bit, std::string_view name) {
    if ((ops & bit) == 0) return;
    if (!out.empty()) out += "|";
    out += name;
  };
  add(FileEvent::Create, "CREATE");
  add(FileEvent::Write, "WRITE");
  add(FileEvent::Remove, "REMOVE");
  add(FileEvent::Rename, "RENAME");
  add(FileEvent::Chmod, "CHMOD");
  return out;
}

// The kernel's mask as the operations of a file event; a file moved in is written.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & IN_CREATE) ops |= FileEvent::Create;
  if (mask & (IN_MODIFY | IN_MOVED_TO)) ops |= FileEvent::Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= FileEvent::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= FileEvent::Rename;
  if (mask & IN_ATTRIB) ops |= FileEvent::Chmod;
  return ops;
}

}  // namespace

// The reader thread uses the other members through a plain pointer, so it has to be joined before
// this object goes away.
struct Watcher::impl {
  int fd = -1;    // inotify
  int stop = -1;  // eventfd: wakes the reader to end
  std::string dir;
  Debouncer debounce;
  std::thread reader;

  impl(std::string d, DeliverFunc deliver)
      : dir(std::move(d)), debounce(std::chrono::milliseconds(100), std::move(deliver)) {}

  void handle(const inotify_event& e) {
    const uint32_t ops = opsOf(e.mask);
    if (ops == 0) return;
    // An event about the directory itself carries no name and is reported under the directory's
    // path.
    const std::string path = e.len > 0 ? dir + "/" + e.name : dir;
    const FileEvent ev{path, ops};
    log::Infoln("[profile] watcher event: %v", opName(ops) + " \"" + path + "\"");
    // Creations and attribute changes are logged but go no further; a new file with content is
    // reported through the write that follows.
    if (!ev.Has(FileEvent::Write) && !ev.Has(FileEvent::Remove) && !ev.Has(FileEvent::Rename)) return;
    log::Infoln("[profile] modified file: %s", path);
    log::Warnln("[profile] waiting 100ms and even multi changes will be once in 50ms: %s", path);
    debounce.Add(ev);
  }

  void run() {
    // Room for at least 16 events with the longest file name; a buffer too small for the next
    // event would make read fail.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::Errorln("[profile] watcher error: %v", core::common::utils::PathError("poll", dir, errno));
        return;
      }
      // Checked before the inotify descriptor, so stopping wins over events still queued.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // The descriptor does not block, so a read that finds nothing returns to poll.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        log::Errorln("[profile] watcher error: %v", core::common::utils::PathError("read", dir, n < 0 ? errno : EIO));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        // Events vary in length: the header is followed by len bytes of padded name. The offset
        // moves on before the checks below use the event.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Events were lost, so the reader ends instead of reporting an incomplete picture.
        if (e->mask & IN_Q_OVERFLOW) {
          log::Errorln("[profile] watcher error: %v", "event queue overflow");
          return;
        }
        if (e->mask & IN_IGNORED) {
          // The directory itself is gone: nothing more will come.
          log::Errorln("[profile] watcher error: %v", "the profile directory is no longer watched");
          return;
        }
        handle(*e);
      }
    }
  }
};

Watcher::Watcher(const std::string& dir, DeliverFunc deliver) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    log::Errorln("[profile] profiles watcher create error: %v", core::common::utils::PathError("inotify", dir, errno));
    // Leaves impl_ null, which the destructor takes as nothing to stop.
    return;
  }
  impl_ = std::make_unique<impl>(dir, std::move(deliver));
  impl_->fd = fd;
  impl_->stop = ::eventfd(0, EFD_CLOEXEC);
  constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (impl_->stop < 0 || ::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    log::Errorln("[profile] watch profile dir error: %v", core::common::utils::PathError("watch", dir, errno));
    // impl has no destructor of its own that closes descriptors, so both are closed by hand before
    // it is dropped.
    if (impl_->stop >= 0) ::close(impl_->stop);
    if (::close(fd) != 0) {
      log::Errorln("[profile] profiles watcher close error: %v", core::common::utils::PathError("close", dir, errno));
    }
    impl_.reset();
    return;
  }
  // Started last, when both descriptors are set and the watch exists, because run reads them
  // without a lock.
  impl_->reader = std::thread([p = impl_.get()] { p->run(); });
  watching_ = true;
}

Watcher::~Watcher() {
  if (!impl_) return;
  const uint64_t one = 1;
  // Makes the eventfd readable and so ends the endless poll. The descriptors are closed after the
  // join, as the reader may use them until then.
  [[maybe_unused]] ssize_t n = ::write(impl_->stop, &one, sizeof one);
  impl_->reader.join();
  ::close(impl_->fd);
  ::close(impl_->stop);
}

}  // namespace tray::profile
