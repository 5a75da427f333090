/*
 * Feeds the state of an X11 display's screen saver to the base class. open() checks the
 * environment and starts an X11Display; once that is open, one sample is requested, and its answer
 * both reports the opening and gives the first state. Later saver events go straight to changed(),
 * and a display that fails or goes away ends the source through finish().
 */
#include "presence/screen_saver_x11.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <string>

#include "presence/x11_display.h"

namespace ovela {
namespace {

// A display callback that reaches `source` only while it lives.
template <class Source, class Method>
auto relay(std::weak_ptr<Source> source, Method method) {
  // The locked pointer is held for the whole call, so the source outlives its method even if an
  // event handler drops the last other reference.
  return [source = std::move(source), method](const auto& value) {
    if (auto self = source.lock()) method(*self, value);
  };
}

class X11ScreenSaver : public ScreenSaverSourceBase,
                       public std::enable_shared_from_this<X11ScreenSaver> {
 public:
  X11ScreenSaver(boost::asio::io_context& io, ScreenSaverEvents events)
      : ScreenSaverSourceBase{"x11", std::move(events)}, io_{io} {}

  void open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return decline("$DISPLAY is not set");
    // XWayland sets $DISPLAY too, so that variable alone does not prove an X11 session.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return decline("a Wayland session: XWayland's screen saver is not the compositor's");
    display_ = X11Display::open(
        io_, name, true,
        X11Events{
            .opened = relay(weak_from_this(),
                            [](X11ScreenSaver& self, const Status& status) {
                              if (!status) return self.finish(status.error());
                              // The state at the opening comes with the first answer.
                              self.display_->sample();
                            }),
            .sampled = relay(weak_from_this(),
                             [](X11ScreenSaver& self, X11Sample sample) {
                               // opened() must come first, since changed() drops states until
                               // then. A saver event that arrived earlier was dropped the same
                               // way; this sample covers it.
                               self.opened();
                               self.changed(sample.saverOn);
                             }),
            .saver =
                relay(weak_from_this(), [](X11ScreenSaver& self, bool on) { self.changed(on); }),
            .lost = relay(weak_from_this(),
                          [](X11ScreenSaver& self, const Error& why) { self.finish(why); }),
        });
  }

 private:
  // Posted, so that the caller holds the source before it hears the refusal.
  void decline(std::string why) {
    boost::asio::post(io_, [weak = weak_from_this(), why = std::move(why)] {
      if (auto self = weak.lock()) self->end(Error{why, {}});
    });
  }

  void finish(const Error& why) {
    display_.reset();
    end(why);
  }

  boost::asio::io_context& io_;
  std::unique_ptr<X11Display> display_;
};

}  // namespace

std::shared_ptr<ScreenSaverSource> openX11ScreenSaver(boost::asio::io_context& io,
                                                      ScreenSaverEvents events) {
  auto source = std::make_shared<X11ScreenSaver>(io, std::move(events));
  // Not done in the constructor, where weak_from_this() is still empty and the callbacks would
  // reach nothing.
  source->open();
  return source;
}

}  // namespace ovela
