/*
 * Follows a Wayland compositor's toplevels on the Asio loop and tells quiet while one of them is
 * activated and fullscreen. open() connects, asks for the registry and limits the wait; onGlobal
 * binds the manager, and two sync answers in onListed mark the end of the globals and then of the
 * first toplevels. The listeners leave their results in toplevels_, ready_ and why_, and
 * waitForEvents reads these after each dispatch and tells the outcome. The proxies are owned here
 * and destroyed by hand.
 */
#include "quiet/fullscreen_wayland.h"

#include <wayland-client.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "presence/wayland_connection.h"
#include "quiet/front_window.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace ovela {
namespace {

// Version 2 added the fullscreen state; 3 the parent event, which is taken
// and ignored.
constexpr std::uint32_t kLeastVersion = 2;
constexpr std::uint32_t kMostVersion = 3;
// A compositor that has not listed its windows in this time is given up.
constexpr auto kOpenLimit = std::chrono::seconds{3};

class WaylandFullscreenSource : public QuietSourceBase,
                                public std::enable_shared_from_this<WaylandFullscreenSource> {
 public:
  WaylandFullscreenSource(boost::asio::io_context& io, QuietEvents events)
      : QuietSourceBase{"wayland", QuietReason::fullscreen, std::move(events)},
        io_{io},
        connection_{io},
        limit_{io} {}

  // The proxies go before the connection (a member).
  ~WaylandFullscreenSource() override {
    for (auto* handle : handles_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    if (listed_) wl_callback_destroy(listed_);
    if (registry_) wl_registry_destroy(registry_);
  }

  // Connects now and asks for the globals; their list ends with the sync's
  // answer, and the toplevels the compositor has with the next one, when
  // the outcome is told.
  void open() {
    // The connection is tried at once but its outcome is posted, so the caller holds the returned
    // source before it is told anything. The handler takes a weak pointer, so it does nothing for
    // a source dropped meanwhile.
    Status status = connect();
    boost::asio::post(io_, [weak = weak_from_this(), status = std::move(status)] {
      auto self = weak.lock();
      if (!self) return;
      if (!status) return self->finish(status.error());
      self->waitForEvents();
    });
    // A compositor that accepted the connection and never answers is given
    // up, so that the opening is told.
    limit_.expires_after(kOpenLimit);
    limit_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      // A cancelled wait comes back with an error set. ready_ is checked as well, because an
      // expiry already queued when cancel() runs still arrives without one.
      if (error || !self || self->ready_) return;
      self->end(Error{"the compositor did not answer within " +
                          std::to_string(std::chrono::seconds{kOpenLimit}.count()) + " s",
                      {}});
    });
  }

 private:
  Status connect() {
    if (Status connected = connection_.connect(); !connected) return connected;
    display_ = connection_.display();
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    listed_ = wl_display_sync(display_);
    wl_callback_add_listener(listed_, &kListedListener, this);
    return {};
  }

  // The state is told once the compositor's events are dispatched, never
  // from inside libwayland's dispatch: the one told may end the source.
  void waitForEvents() {
    connection_.next(weak_from_this(), [this](const Status& read) {
      if (!read) return finish(read.error());
      // why_ is looked at before ready_: if the manager finishes in the same batch that completes
      // the listing, the source ends without being told as opened.
      if (!why_.message.empty()) return finish(why_);
      // ready_ stays true once set, so later batches pass here too and hand on the current
      // quiet(), whether or not it differs from the last.
      if (ready_) {
        limit_.cancel();
        opened();
        changed(toplevels_.quiet());
      }
      if (!ended()) waitForEvents();
    });
  }

  void finish(const Error& why) {
    limit_.cancel();
    end(why);
  }

  void onGlobal(std::uint32_t id, const char* interface, std::uint32_t version) {
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0 || manager_)
      return;
    if (version < kLeastVersion) {
      oldVersion_ = true;
      return;
    }
    // Binds the highest version both sides know: a compositor offering 5 gives min(5, 3) = 3, one
    // offering 2 gives 2. A higher one could send events that kHandleListener has no entry for, so
    // kMostVersion may rise only together with that listener.
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry_, id, &zwlr_foreign_toplevel_manager_v1_interface,
                         std::min(version, kMostVersion)));
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
  }

  // The first answer ends the list of globals; the second comes after every
  // toplevel the compositor has, with its states.
  void onListed() {
    wl_callback_destroy(listed_);
    listed_ = nullptr;
    // With a manager bound, the first answer sets asked_ and sends another sync behind the bind.
    // The compositor handles requests in order, so the second answer finds asked_ true and goes on
    // to ready_. Without a manager the first answer is already the last.
    if (manager_ && !asked_) {
      asked_ = true;
      listed_ = wl_display_sync(display_);
      wl_callback_add_listener(listed_, &kListedListener, this);
      return;
    }
    if (manager_) {
      ready_ = true;
    } else {
      why_ = Error{oldVersion_ ? "the compositor's zwlr_foreign_toplevel_manager_v1 tells no "
                                 "fullscreen state (version 1)"
                               : "the compositor offers no zwlr_foreign_toplevel_manager_v1",
                   {}};
    }
  }

  void onToplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    handles_.push_back(handle);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, this);
  }

  void onState(zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    // wl_array counts bytes: a size of 8 is two 32-bit states, and 0 gives an empty span.
    const std::span items{static_cast<const std::uint32_t*>(states->data),
                          states->size / sizeof(std::uint32_t)};
    const auto has = [&](std::uint32_t state) { return std::ranges::count(items, state) > 0; };
    // The event carries the full set of states, so one that is absent is recorded as false.
    // Nothing counts until done() takes it over.
    toplevels_.pending(id(handle), has(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED),
                       has(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN));
  }

  void onClosed(zwlr_foreign_toplevel_handle_v1* handle) {
    // The handle's address is its key, so it is forgotten before the proxy is freed: a later
    // toplevel may get the same address. Taking it out of handles_ keeps the destructor from
    // destroying it twice.
    toplevels_.closed(id(handle));
    std::erase(handles_, handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
  }

  // The compositor destroys the manager after this.
  void onFinished() {
    zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    // Null keeps the destructor from destroying the manager again; why_ ends the source once this
    // dispatch is over.
    manager_ = nullptr;
    why_ = Error{"the compositor stopped telling its windows' states", {}};
  }

  static Toplevels::Id id(zwlr_foreign_toplevel_handle_v1* handle) {
    return reinterpret_cast<Toplevels::Id>(handle);
  }
  static WaylandFullscreenSource& of(void* data) {
    return *static_cast<WaylandFullscreenSource*>(data);
  }

  // libwayland keeps a pointer to a listener, not a copy, so these must outlive the proxies, as
  // static objects do.
  static const wl_registry_listener kRegistryListener;
  static const wl_callback_listener kListedListener;
  static const zwlr_foreign_toplevel_manager_v1_listener kManagerListener;
  static const zwlr_foreign_toplevel_handle_v1_listener kHandleListener;

  boost::asio::io_context& io_;
  WaylandConnection connection_;
  boost::asio::steady_timer limit_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_callback* listed_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::vector<zwlr_foreign_toplevel_handle_v1*> handles_;
  Toplevels toplevels_;
  bool asked_ = false;
  bool oldVersion_ = false;
  // The opening's outcome, told after the dispatch: the toplevels are known,
  // or why there is nothing to watch.
  bool ready_ = false;
  Error why_;
};

const wl_registry_listener WaylandFullscreenSource::kRegistryListener{
    .global = [](void* data, wl_registry*, std::uint32_t id, const char* interface,
                 std::uint32_t version) { of(data).onGlobal(id, interface, version); },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};
const wl_callback_listener WaylandFullscreenSource::kListedListener{
    .done = [](void* data, wl_callback*, std::uint32_t) { of(data).onListed(); },
};
const zwlr_foreign_toplevel_manager_v1_listener WaylandFullscreenSource::kManagerListener{
    .toplevel = [](void* data, zwlr_foreign_toplevel_manager_v1*,
                   zwlr_foreign_toplevel_handle_v1* handle) { of(data).onToplevel(handle); },
    .finished = [](void* data, zwlr_foreign_toplevel_manager_v1*) { of(data).onFinished(); },
};
// Events of no interest get empty functions, since libwayland aborts the process on an event whose
// listener entry is null.
const zwlr_foreign_toplevel_handle_v1_listener WaylandFullscreenSource::kHandleListener{
    .title = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .app_id = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state = [](void* data, zwlr_foreign_toplevel_handle_v1* handle,
                wl_array* states) { of(data).onState(handle, states); },
    .done = [](void* data,
               zwlr_foreign_toplevel_handle_v1* handle) { of(data).toplevels_.done(id(handle)); },
    .closed = [](void* data,
                 zwlr_foreign_toplevel_handle_v1* handle) { of(data).onClosed(handle); },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

}  // namespace

std::shared_ptr<QuietSource> openWaylandFullscreenSource(boost::asio::io_context& io,
                                                         QuietEvents events) {
  // open() needs weak_from_this(), which works only once a shared_ptr owns the source, so the
  // constructor cannot call it.
  auto source = std::make_shared<WaylandFullscreenSource>(io, std::move(events));
  source->open();
  return source;
}

}  // namespace ovela
