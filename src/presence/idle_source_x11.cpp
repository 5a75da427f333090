#include "presence/idle_source_x11.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <string>

#include "presence/x11_display.h"

namespace ovela {
namespace {

// While away, the first input is seen within this.
constexpr auto kAwayCheckInterval = std::chrono::seconds{1};

// A display callback that reaches `source` only while it lives.
template <class Source, class Method>
auto relay(std::weak_ptr<Source> source, Method method) {
  return [source = std::move(source), method](const auto& value) {
    if (auto self = source.lock()) method(*self, value);
  };
}

class X11Source : public IdleSourceBase, public std::enable_shared_from_this<X11Source> {
 public:
  X11Source(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"x11", watch, std::move(events)}, io_{io}, timer_{io} {}

  // Starts connecting; tells the outcome from the loop.
  void open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return decline("$DISPLAY is not set");
    // There $DISPLAY is XWayland, whose idle time counts only the input to
    // X11 windows: the user typing elsewhere would look away.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return decline("a Wayland session: XWayland sees only the input to X11 windows");
    display_ = X11Display::open(
        io_, name, false,
        X11Events{
            .opened = relay(weak_from_this(),
                            [](X11Source& self, const Status& status) { self.onOpened(status); }),
            .sampled = relay(weak_from_this(),
                             [](X11Source& self, X11Sample sample) { self.onSample(sample); }),
            .saver = {},
            .lost = relay(weak_from_this(),
                          [](X11Source& self, const Error& why) { self.finish(why); }),
        });
  }

 private:
  void decline(std::string why) {
    boost::asio::post(io_, [weak = weak_from_this(), why = std::move(why)] {
      if (auto self = weak.lock()) self->end(Error{why, {}});
    });
  }

  void onOpened(const Status& status) {
    if (!status) return finish(status.error());
    opened();
    display_->sample();
  }

  // The display's thread ends (or is given up) with the source.
  void finish(const Error& why) {
    timer_.cancel();
    display_.reset();
    end(why);
  }

  // What an answer can change: while the user is active, the next question
  // comes at the moment the threshold could first be reached (the answer's
  // idle time tells when that is); while away, once a second, to see the
  // first input.
  void onSample(X11Sample sample) {
    if (ended()) return;
    wokeUp();
    const auto idle = sample.idle;
    // The moment of the last input, which only an input moves: the idle
    // time alone cannot tell, since it grows between two questions.
    const auto lastInput = std::chrono::steady_clock::now() - idle;
    if (away_ && lastInput > awaySince_ + watch().threshold / 2) {
      away_ = false;
      active();
    } else if (!away_ && idle >= watch().threshold) {
      away_ = true;
      awaySince_ = lastInput;
      this->idle(watch().now() - idle);
    }
    // Input that comes meanwhile only moves the moment further out; the next
    // answer tells by how much.
    waitFor(away_ ? std::chrono::milliseconds{kAwayCheckInterval} : watch().threshold - idle);
  }

  void waitFor(std::chrono::milliseconds delay) {
    timer_.expires_after(std::max(delay, std::chrono::milliseconds{1}));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      if (!error && self && self->display_) self->display_->sample();
    });
  }

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<X11Display> display_;
  std::chrono::steady_clock::time_point awaySince_;
  bool away_ = false;
};

}  // namespace

std::shared_ptr<IdleSource> openX11IdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                              IdleEvents events) {
  return startOpening<X11Source>(io, watch, std::move(events));
}

}  // namespace ovela
