// Our headers first: Xlib's macros (Status, Bool, None) would rewrite them.
#include "tray/hotkey.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tray::tray::hotkey {

namespace errors = core::common::errors;

namespace {

// The last X error of a grab: set by the error handler, read on the service's thread.
std::atomic<int> gLastError{0};

// Xlib's default handler ends the process on an error such as a refused grab; this one keeps the
// code for grab() to check.
int onXError(Display*, XErrorEvent* e) {
  gLastError = e->error_code;
  return 0;
}

struct Key {
  unsigned keycode;
  unsigned mods;
  std::function<void()> handler;
};

// One thread with its own connection to the X server does every X call.
class Service {
 public:
  // Never deleted, because the detached thread uses it until the process exits.
  static Service& Get() {
    static auto* s = new Service();
    return *s;
  }

  // Blocks until the service's thread has answered, so it must not be called from a hotkey
  // handler, which runs on that same thread. The promise is shared because std::function needs a
  // copyable callable.
  core::Result<int> Register(unsigned modifiers, char key, std::function<void()> handler) {
    auto done = std::make_shared<std::promise<core::Result<int>>>();
    auto result = done->get_future();
    post([this, modifiers, key, handler = std::move(handler), done]() mutable {
      done->set_value(grab(modifiers, key, std::move(handler)));
    });
    return result.get();
  }

  // Once this returns, the handler is neither running nor going to run, since handlers and ungrab
  // share one thread. The same ban on calls from a handler applies.
  void Unregister(int id) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([this, id, done] {
      ungrab(id);
      done->set_value();
    });
    finished.wait();
  }

 private:
  Service() {
    // Non-blocking, so that draining the pipe in loop() ends when it is empty, and a full pipe
    // does not hold up post(): the bytes in it already wake the loop.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
    }
    std::thread([this] { loop(); }).detach();
  }

  // Queue first, wake second. loop() drains the pipe before it takes the queue, so work added in
  // between is either taken in that round or has left a byte for the next.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }

  // The masks a grab is repeated with, so Caps Lock and Num Lock do not hide the key.
  static constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  core::Result<int> grab(unsigned modifiers, char key, std::function<void()> handler) {
    if (!display_) {
      return errors::Fail("global hotkeys need an X11 session (DISPLAY is not usable)");
    }
    char name[2] = {key, 0};
    KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) {
      return errors::Fail(std::string("no key code for ") + key);
    }
    // Modifier bits other than Alt are ignored.
    unsigned mods = (modifiers & Alt) ? Mod1Mask : 0;
    gLastError = 0;
    for (unsigned lock : kLockMasks) {
      XGrabKey(display_, code, mods | lock, root_, True, GrabModeAsync, GrabModeAsync);
    }
    // Grab requests are only buffered; XSync waits until the server has handled them, so a refusal
    // has reached onXError before the check. One refusal out of the four releases them all.
    XSync(display_, False);
    if (gLastError != 0) {
      for (unsigned lock : kLockMasks) {
        XUngrabKey(display_, code, mods | lock, root_);
      }
      XSync(display_, False);
      return errors::Fail("the key is held by another program");
    }
    // Ids start at 1, which leaves 0 free to mean "not registered".
    int id = ++nextId_;
    keys_[id] = Key{code, mods, std::move(handler)};
    return id;
  }

  void ungrab(int id) {
    auto it = keys_.find(id);
    if (it == keys_.end() || !display_) {
      return;
    }
    for (unsigned lock : kLockMasks) {
      XUngrabKey(display_, it->second.keycode, it->second.mods | lock, root_);
    }
    XSync(display_, False);
    keys_.erase(it);
  }

  void loop() {
    display_ = XOpenDisplay(nullptr);
    if (display_) {
      XSetErrorHandler(onXError);
      root_ = DefaultRootWindow(display_);
    }
    for (;;) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {display_ ? ConnectionNumber(display_) : -1, POLLIN, 0}};
      ::poll(fds, display_ ? 2 : 1, -1);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        work.swap(queue_);
      }
      for (auto& f : work) {
        f();
      }
      // XSync in the work above may already have moved events into Xlib's own queue, where poll
      // would not see them, so the queue is emptied after every wake.
      while (display_ && XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type != KeyPress) {
          continue;
        }
        // With Num Lock on, Alt+R arrives as Mod1Mask | Mod2Mask; without the lock bits it equals
        // the stored Mod1Mask. The mask below also drops the mouse button bits.
        unsigned state = ev.xkey.state & ~(LockMask | Mod2Mask);
        for (const auto& [id, k] : keys_) {
          if (k.keycode == ev.xkey.keycode && k.mods == (state & (Mod1Mask | ControlMask | ShiftMask | Mod4Mask))) {
            k.handler();
          }
        }
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  Display* display_ = nullptr;
  Window root_ = 0;
  std::map<int, Key> keys_;
  int nextId_ = 0;
};

}  // namespace

core::Result<int> Register(unsigned modifiers, char key, std::function<void()> handler) {
  return Service::Get().Register(modifiers, key, std::move(handler));
}

void Unregister(int id) { Service::Get().Unregister(id); }

}  // namespace tray::tray::hotkey
