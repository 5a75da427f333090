#include "presence/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's `Status` is a macro for int; the host's is its own type.
#undef Status

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libraries/libx11.h"
#include "libraries/libxss.h"

namespace ovela {
namespace {

// Xlib's defaults end the process on a protocol or connection error. A
// display that goes away is only a lost source to the host, so errors are
// left to the calls that see them. Two displays may live on two threads at
// once, so Xlib locks its own state.
int ignoreXError(::Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(::Display*) { return 0; }

// Xlib locks each display, but not all it keeps for the whole process:
// libXext makes an extension's list of displays on first use and reads and
// changes it without a lock when a display opens, asks the extension, reads
// its events or closes (two displays that did so on two threads at once
// crashed the host as it quit). So every Xlib call of every display's
// thread is made holding this lock; the threads wait for their servers
// outside it, in poll(). A server that stalls inside a call holds the other
// displays' threads too (as a rule they are on that same server), never the
// loop.
std::mutex& xlibLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The displays' threads that have not ended yet.
struct RunningThreads {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;
};
RunningThreads& runningThreads() {
  static auto* running = new RunningThreads;
  return *running;
}

void prepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(ignoreXIOError);
  });
}

// Closing a display whose server is gone makes Xlib talk to it, fail, and
// unlock the display's mutex a second time (its I/O error path unlocks it and
// returns to a caller that unlocks it again). Such a display is kept as it is
// instead: one per lost server.
void abandon(::Display* display) {
  static std::mutex mu;
  static auto* abandoned = new std::vector<::Display*>;
  const std::lock_guard lock{mu};
  abandoned->push_back(display);
}

// Xlib calls this instead of ending the process; the display is dead from
// here on and every further call on it returns at once.
void onConnectionLost(::Display*, void* dead) { *static_cast<bool*>(dead) = true; }

}  // namespace

// What the loop and the display's thread share. The thread reads and
// writes only `mu`'s members and the eventfd, and posts to the loop only
// while `closed` is false (the io_context outlives the X11Display, not the
// thread).
struct X11Display::Shared : std::enable_shared_from_this<Shared> {
  Shared(boost::asio::io_context& context, std::string display, bool saver,
         std::unique_ptr<X11ThreadWork> threadWork, X11Events evs)
      : io{context},
        name{std::move(display)},
        watchSaver{saver},
        work{std::move(threadWork)},
        events{std::move(evs)} {}
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  // From the thread: runs `then` on the loop unless the X11Display is gone
  // by then.
  template <class Then>
  void tell(Then then) {
    const std::lock_guard lock{mu};
    if (closed) return;
    boost::asio::post(io, [self = shared_from_this(), then = std::move(then)]() mutable {
      if (!self->closed) then(*self);
    });
  }

  void tellOpened(Status status) {
    tell([status = std::move(status)](Shared& self) { self.opened(status); });
  }
  void tellLost(std::string why) {
    tell([why = std::move(why)](Shared& self) {
      if (self.events.lost) self.events.lost(Error{why, {}});
    });
  }

  // On the loop: the opening's outcome, told once.
  void opened(const Status& status) {
    if (told) return;
    told = true;
    if (events.opened) events.opened(status);
  }

  void run();
  // Opens the display: the screen saver's extension, or `work`'s start.
  Status prepare(::Display* display, XScreenSaverInfo*& info, int& eventBase);

  boost::asio::io_context& io;
  const std::string name;
  const bool watchSaver;
  // The thread's only, from its start.
  const std::unique_ptr<X11ThreadWork> work;
  // The loop's only. Kept until the end: a callback may destroy the
  // X11Display while it runs.
  X11Events events;
  bool told = false;  // the loop's only
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::mutex mu;
  bool closed = false;
  bool sampleWanted = false;
};

Status X11Display::Shared::prepare(::Display* display, XScreenSaverInfo*& info, int& eventBase) {
  if (work) {
    return work->start(display, [weak = weak_from_this()](std::function<void()> task) {
      if (auto self = weak.lock()) self->tell([task = std::move(task)](Shared&) { task(); });
    });
  }
  int errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase))
    return std::unexpected(Error{"display " + name + " has no MIT-SCREEN-SAVER extension", {}});
  info = XScreenSaverAllocInfo();
  if (!info) return std::unexpected(Error{"out of memory for the screen saver info", {}});
  if (watchSaver)
    XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
  return {};
}

void X11Display::Shared::run() {
  for (SharedLibrary* library : {&libx11, &libxss}) {
    if (auto loaded = loadLibrary(*library); !loaded) return tellOpened(loaded);
  }
  std::unique_lock xlib{xlibLock()};
  prepareXlib();
  ::Display* display = XOpenDisplay(name.c_str());
  if (!display) return tellOpened(std::unexpected(Error{"cannot open display " + name, {}}));
  bool dead = false;
  XSetIOErrorExitHandler(display, onConnectionLost, &dead);
  int eventBase = 0;
  XScreenSaverInfo* info = nullptr;
  const auto fail = [&](Error why) {
    if (info) XFree(info);
    if (dead) {
      abandon(display);
    } else {
      XCloseDisplay(display);
    }
    return tellOpened(std::unexpected(std::move(why)));
  };
  if (Status ready = prepare(display, info, eventBase); !ready) return fail(ready.error());
  XFlush(display);
  if (dead) return fail(Error{"the X server closed the connection", {}});
  tellOpened({});
  const ::Window root = DefaultRootWindow(display);

  const int connection = ConnectionNumber(display);
  bool gone = false;
  for (;;) {
    // Events that came with a reply wait in Xlib's queue: take them first.
    while (!dead && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (work) {
        work->event(display, event);
        continue;
      }
      if (!watchSaver || event.type != eventBase + ScreenSaverNotify) continue;
      const int state = reinterpret_cast<XScreenSaverNotifyEvent*>(&event)->state;
      if (state != ScreenSaverOn && state != ScreenSaverOff) continue;
      tell([on = state == ScreenSaverOn](Shared& self) {
        if (self.events.saver) self.events.saver(on);
      });
    }
    if (dead) break;
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake, POLLIN, 0}};
    xlib.unlock();
    const int polled = ::poll(fds, 2, -1);
    const int pollError = errno;
    xlib.lock();
    if (polled < 0 && pollError != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
    }
    bool stop = false;
    bool wanted = false;
    {
      const std::lock_guard lock{mu};
      stop = closed;
      wanted = std::exchange(sampleWanted, false);
    }
    if (stop) break;
    // The server ended the connection: seen here, without a question that
    // Xlib would fail on.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte = 0;
      const ssize_t n = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        gone = true;
        break;
      }
    }
    if (!wanted || !info) continue;
    if (XScreenSaverQueryInfo(display, root, info) == 0 || dead) break;
    const X11Sample sample{std::chrono::milliseconds{info->idle}, info->state == ScreenSaverOn};
    tell([sample](Shared& self) {
      if (self.events.sampled) self.events.sampled(sample);
    });
  }
  if (info) XFree(info);
  bool stopped = false;
  {
    const std::lock_guard lock{mu};
    stopped = closed;
  }
  if (gone || dead) {
    abandon(display);
  } else {
    XCloseDisplay(display);
  }
  xlib.unlock();
  if (!stopped) tellLost("the X server closed the connection");
}

std::unique_ptr<X11Display> X11Display::open(boost::asio::io_context& io, std::string name,
                                             bool watchSaver, X11Events events) {
  return start(
      io, std::make_shared<Shared>(io, std::move(name), watchSaver, nullptr, std::move(events)));
}

std::unique_ptr<X11Display> X11Display::open(boost::asio::io_context& io, std::string name,
                                             std::unique_ptr<X11ThreadWork> work,
                                             X11Events events) {
  return start(
      io, std::make_shared<Shared>(io, std::move(name), false, std::move(work), std::move(events)));
}

std::unique_ptr<X11Display> X11Display::start(boost::asio::io_context& io,
                                              std::shared_ptr<Shared> shared) {
  std::unique_ptr<X11Display> display{new X11Display{shared, io}};
  if (shared->wake < 0) {
    boost::asio::post(io, [shared] {
      if (!shared->closed)
        shared->opened(std::unexpected(Error{"no eventfd for the display's thread", {}}));
    });
    return display;
  }
  // Never joined: a thread held by a silent server must not hold the loop
  // when the display is given up. It takes no signal (it starts with every
  // one blocked, as the mask is inherited): the process's signals go to the
  // loop's threads, and Xlib's write to a server that has gone fails with
  // EPIPE on this thread instead of ending the process by SIGPIPE, whatever
  // the process does with SIGPIPE.
  sigset_t all{};
  sigset_t before{};
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  {
    const std::lock_guard lock{runningThreads().mu};
    ++runningThreads().count;
  }
  std::thread{[shared] {
    shared->run();
    RunningThreads& running = runningThreads();
    const std::lock_guard lock{running.mu};
    --running.count;
    running.ended.notify_all();
  }}.detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  display->limit_->expires_after(kX11OpenLimit);
  display->limit_->async_wait([weak = std::weak_ptr{shared}](boost::system::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->closed || self->told) return;
    self->opened(std::unexpected(
        Error{"display " + self->name + " did not answer within " +
                  std::to_string(std::chrono::seconds{kX11OpenLimit}.count()) + " s",
              {}}));
  });
  return display;
}

X11Display::X11Display(std::shared_ptr<Shared> shared, boost::asio::io_context& io)
    : shared_{std::move(shared)}, limit_{std::make_unique<boost::asio::steady_timer>(io)} {}

X11Display::~X11Display() {
  {
    const std::lock_guard lock{shared_->mu};
    shared_->closed = true;
  }
  if (shared_->wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(shared_->wake, &one, sizeof one);
  }
}

bool X11Display::awaitThreads(std::chrono::milliseconds limit) {
  RunningThreads& running = runningThreads();
  std::unique_lock lock{running.mu};
  return running.ended.wait_for(lock, limit, [&] { return running.count == 0; });
}

void X11Display::sample() {
  {
    const std::lock_guard lock{shared_->mu};
    shared_->sampleWanted = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(shared_->wake, &one, sizeof one);
}

}  // namespace ovela
