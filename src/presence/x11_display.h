// An X11 display watched from a thread of its own. Every Xlib call on it
// (the opening, each round trip, reading events) happens on that thread, so
// a server that stops answering, or a "display" that accepts the connection
// and never answers, holds only that thread, never the loop: the loop asks
// without waiting, and what the thread learns is posted to the loop.
//
// The display needs the MIT-SCREEN-SAVER extension, which tells the input
// idle time and whether the screen saver is on (blanking the screen or
// showing its pictures), and sends an event when it turns on or off;
// unless it is opened for the work of another part (X11ThreadWork), which
// then makes Xlib calls of its own on the thread and is given every event.
//
// Every callback runs on the loop's thread, and none after the X11Display
// is destroyed. Destroying it ends the thread once the thread is free; a
// thread held by a silent server stays until the server answers or goes,
// and then ends without touching the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

// Xlib's own types, for X11ThreadWork (<X11/Xlib.h> defines them).
struct _XDisplay;
union _XEvent;

namespace ovela {

// A display that has not answered its opening in this time is given up.
inline constexpr auto kX11OpenLimit = std::chrono::seconds{3};

struct X11Sample {
  std::chrono::milliseconds idle{0};  // since the last input
  bool saverOn = false;               // the screen saver is on
};

struct X11Events {
  // Once: the display is open, or why not (it did not open, it lacks the
  // extension, or it did not answer within kX11OpenLimit).
  std::function<void(Status)> opened;
  // The answer to sample().
  std::function<void(X11Sample)> sampled;
  // The screen saver turned on or off (only when asked to watch it).
  std::function<void(bool on)> saver;
  // The server ended the connection; nothing follows.
  std::function<void(const Error&)> lost;
};

// Work that another part does on the display's thread, with Xlib calls of
// its own on the display it is given. It tells the loop through `post`,
// which runs a task on the loop only while the X11Display lives.
class X11ThreadWork {
 public:
  using Post = std::function<void(std::function<void()>)>;
  virtual ~X11ThreadWork() = default;
  // Once the display is open: empty when the work can be done there, else
  // why not (the opening fails with it).
  virtual Status start(_XDisplay* display, Post post) = 0;
  // Every event the server sends, in order.
  virtual void event(_XDisplay* display, const _XEvent& event) = 0;
};

class X11Display {
 public:
  // Opens display `name` on a new thread; with `watchSaver`, the server's
  // screen saver events are told.
  static std::unique_ptr<X11Display> open(boost::asio::io_context& io, std::string name,
                                          bool watchSaver, X11Events events);
  // Opens display `name` on a new thread for `work`; of `events`, only
  // opened() and lost() are told.
  static std::unique_ptr<X11Display> open(boost::asio::io_context& io, std::string name,
                                          std::unique_ptr<X11ThreadWork> work, X11Events events);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // Waits until the thread of every display destroyed before has ended, for
  // at most `limit`: the process calls it before it exits, since Xlib's own
  // end (its destructors) must not run while a thread still closes its
  // display. False when a thread still runs (a server that does not answer).
  static bool awaitThreads(std::chrono::milliseconds limit);

  // Asks for the idle time and the screen saver's state; sampled() answers.
  // Questions asked while one is still unanswered get that one's answer.
  void sample();

  struct Shared;

 private:
  X11Display(std::shared_ptr<Shared> shared, boost::asio::io_context& io);
  static std::unique_ptr<X11Display> start(boost::asio::io_context& io,
                                           std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  // The opening's limit.
  std::unique_ptr<boost::asio::steady_timer> limit_;
};

}  // namespace ovela
