// How the quiet monitor puts its sources together, with sources the test
// drives by hand (the real ones have tests of their own against the real
// services, tests/quiet): on while any is quiet, the strongest reason,
// watched while any is open, a lost source no longer counts, and the one
// log line.
#include "quiet/quiet_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

namespace ovela {
namespace {

// A source whose events the test sends; it opens with `outcome`.
class HandSource : public QuietSourceBase {
 public:
  // The outcome is posted rather than reported from the constructor, so it arrives after the
  // opener has returned the source. The handler holds a plain `this`, so the source must still
  // exist when the context runs.
  HandSource(boost::asio::io_context& io, std::string_view name, QuietReason reason,
             QuietEvents events, Status outcome)
      : QuietSourceBase{name, reason, std::move(events)} {
    boost::asio::post(io, [this, outcome] {
      if (outcome) return opened();
      end(outcome.error());
    });
  }
  using QuietSourceBase::changed;
  using QuietSourceBase::end;
};

class QuietMonitorTest : public ::testing::Test {
 protected:
  // Makes an opener whose source succeeds unless an error is given. The name is captured as a
  // view, so callers pass literals or other text that outlives the opener.
  QuietOpener hand(std::string_view name, QuietReason reason, Status outcome = {}) {
    return [this, name, reason, outcome](boost::asio::io_context& io, QuietEvents events) {
      auto source = std::make_shared<HandSource>(io, name, reason, std::move(events), outcome);
      // Held weakly, so that the test does not keep the source alive and can see when the monitor
      // has let it go.
      hands_.push_back(source);
      return source;
    };
  }

  // Standard error is captured across both the start and the posted outcomes, so log_ holds what
  // either of them wrote. Each call replaces the monitor and log_, but told_ keeps growing until a
  // test clears it.
  void start(std::vector<QuietOpener> openers) {
    ::testing::internal::CaptureStderr();
    monitor_ = QuietMonitor::start(
        io_, std::move(openers),
        {.changed = [this](const QuietState& state) { told_.push_back(state); },
         .ready = [this](const std::vector<std::string>& used) { used_ = used; }});
    settle();
    log_ = ::testing::internal::GetCapturedStderr();
  }

  void settle() {
    // A context that has run out of work stops, and poll() would then return at once without
    // running newly posted handlers. restart() clears that state, and poll() never blocks.
    io_.restart();
    io_.poll();
  }

  // The reference outlives the temporary shared pointer because the monitor still owns the source,
  // so this must not be called for one that has been freed.
  HandSource& source(std::size_t i) { return *hands_.at(i).lock(); }

  // Declared before monitor_ and so destroyed after it.
  boost::asio::io_context io_{1};
  std::vector<std::weak_ptr<HandSource>> hands_;
  std::unique_ptr<QuietMonitor> monitor_;
  std::vector<QuietState> told_;
  std::vector<std::string> used_;
  std::string log_;
};

const Error kNone{"no such service", {}};

// Sources that declined for one reason are named together, in the order
// they were opened.
TEST_F(QuietMonitorTest, TheOneLineNamesTheSourcesUsedAndWhyTheOthersDeclined) {
  // gnome and logind decline with the same error and share one entry, although kde declined
  // between them.
  start({hand("gnome", QuietReason::dnd, std::unexpected(kNone)), hand("dunst", QuietReason::dnd),
         hand("kde", QuietReason::dnd, std::unexpected(Error{"no Inhibited", {}})),
         hand("x11", QuietReason::fullscreen),
         hand("logind", QuietReason::call, std::unexpected(kNone))});
  EXPECT_EQ(used_, (std::vector<std::string>{"dunst", "x11"}));
  EXPECT_TRUE(
      log_.ends_with(" INFO do not disturb watched sources=dunst,x11 declined=\"gnome, logind: "
                     "no such service; kde: no Inhibited\"\n"))
      << log_;
  // Two sources opened, yet there is one call, since only the first changed the state.
  EXPECT_EQ(told_, (std::vector<QuietState>{{false, QuietReason::dnd, true}}))
      << "watched, and not quiet";
  EXPECT_EQ(monitor_->state(), (QuietState{false, QuietReason::dnd, true}));
}

TEST_F(QuietMonitorTest, WithoutSourcesNothingIsWatched) {
  start({hand("kde", QuietReason::dnd, std::unexpected(kNone))});
  EXPECT_TRUE(used_.empty());
  EXPECT_TRUE(log_.ends_with(" INFO do not disturb: no source declined=\"kde: no such service\"\n"))
      << log_;
  EXPECT_TRUE(told_.empty());
  EXPECT_FALSE(monitor_->state().watched);
  told_.clear();
  // With no openers there is nobody to have declined, so the line ends without that part.
  start({});
  EXPECT_TRUE(log_.ends_with(" INFO do not disturb: no source\n")) << log_;
}

// Sources 0, 1, 2: dnd, fullscreen, call.
TEST_F(QuietMonitorTest, OnWhileAnySourceIsQuietWithTheStrongestReasonThatHolds) {
  start({hand("dunst", QuietReason::dnd), hand("x11", QuietReason::fullscreen),
         hand("logind", QuietReason::call)});
  struct Step {
    std::size_t source;
    bool quiet;
    bool on;
    QuietReason reason;
  };
  // The steps build on each other. After the first three all sources are quiet and dnd has won
  // over fullscreen and call. Dropping fullscreen changes nothing, dropping dnd falls back to
  // call, and dropping call turns it off, where the reason reads dnd again.
  const Step steps[] = {
      {2, true, true, QuietReason::call},  {1, true, true, QuietReason::fullscreen},
      {0, true, true, QuietReason::dnd},   {1, false, true, QuietReason::dnd},
      {0, false, true, QuietReason::call}, {2, false, false, QuietReason::dnd},
      {0, true, true, QuietReason::dnd},   {0, false, false, QuietReason::dnd},
  };
  for (const auto& step : steps) {
    const QuietState before = monitor_->state();
    told_.clear();
    source(step.source).changed(step.quiet);
    settle();
    const QuietState want{step.on, step.reason, true};
    EXPECT_EQ(monitor_->state(), want) << step.source << " " << step.quiet;
    // Only the fourth step leaves the state as it was, so it alone expects no call.
    EXPECT_EQ(told_, want == before ? std::vector<QuietState>{} : std::vector<QuietState>{want})
        << "told once per change";
  }
  told_.clear();
  source(1).changed(true);
  source(2).changed(true);
  // Read without settle(), so the call must come from within changed() itself.
  EXPECT_EQ(told_.size(), 1u) << "a weaker reason beside a stronger one changes nothing";
}

TEST_F(QuietMonitorTest, ALostSourceNoLongerCountsAndTheLastOneLostLeavesNothingWatched) {
  start({hand("dunst", QuietReason::dnd), hand("logind", QuietReason::call)});
  source(0).changed(true);
  source(1).changed(true);
  ::testing::internal::CaptureStderr();
  source(0).end(Error{"the session bus closed the connection", {}});
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      line.ends_with(" INFO do not disturb: source lost source=dunst why=\"the session "
                     "bus closed the connection\"\n"))
      << line;
  // The dnd source was still quiet when it was lost, so its reason has to go with it and call, the
  // weaker one, takes over.
  EXPECT_EQ(monitor_->state(), (QuietState{true, QuietReason::call, true}));
  // Freeing is checked after the context has run, so the monitor may let go of the source in
  // posted work rather than inside its own end().
  settle();
  EXPECT_TRUE(hands_[0].expired()) << "freed";
  source(1).end(Error{"gone", {}});
  EXPECT_EQ(monitor_->state(), (QuietState{false, QuietReason::dnd, false}));
  EXPECT_EQ(told_.back(), (QuietState{false, QuietReason::dnd, false}));
}

}  // namespace
}  // namespace ovela
