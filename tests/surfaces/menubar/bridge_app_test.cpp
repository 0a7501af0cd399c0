// The menu-bar app's decisions against an in-memory toolkit: construction
// order, the title/status table, the one-time notification, the connect page,
// and the app started beside an engine another program runs.
#include "surfaces/menubar/bridge_app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/surfaces/menubar/fake_toolkit.hpp"

namespace lofthaven {
namespace {

using testing::FakeToolkit;

// U+FE0E after the flag asks for its plain text form instead of the coloured emoji. The two titles
// below are built from this string, so it has to be defined before them.
const std::string FLAG = "\u26F3\uFE0E";
const std::string TITLE_READY = FLAG + " \u2713";
const std::string TITLE_WAITING = FLAG + " \u2026";

// An engine body that reports when it has run, from the engine thread.
struct EngineProbe {
  // Engine bodies capture a copy of this pointer, so the promise lives as long as the body does,
  // even if the probe is destroyed first.
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  // Members are initialised in the order they are declared, so the promise has to stand above the
  // future taken from it.
  std::future<void> finished = done->get_future();

  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on with its next line.
  void wait() { ASSERT_EQ(finished.wait_for(std::chrono::seconds{10}), std::future_status::ready); }
};

TEST(BridgeApp, BuildsTheMenuBeforeStartingTheEngineAndThenBothTimers) {
  FakeToolkit toolkit;
  EngineProbe probe;
  std::vector<std::string> calls_seen_by_engine;
  std::thread::id engine_thread;
  BridgeApp app{toolkit,
                [&, done = probe.done] {
                  // These plain variables need no lock: the engine thread writes them before
                  // set_value, and the test reads them after wait has returned.
                  calls_seen_by_engine = toolkit.calls();
                  engine_thread = std::this_thread::get_id();
                  done->set_value();
                },
                {}};
  probe.wait();

  const std::vector<std::string> menu_built{"create_app", "make_item", "make_item", "make_item", "set_menu"};
  ASSERT_GE(calls_seen_by_engine.size(), menu_built.size());
  // Only the first five calls are compared, because the engine thread may take its copy of the log
  // before, between or after the two start_timer calls. The size check above keeps begin() + 5
  // inside the vector.
  EXPECT_EQ(std::vector(calls_seen_by_engine.begin(), calls_seen_by_engine.begin() + 5), menu_built);
  EXPECT_NE(engine_thread, std::this_thread::get_id());
  // By now the constructor has returned on this thread, so the log must hold both timers as well.
  EXPECT_EQ(toolkit.calls(), (std::vector<std::string>{"create_app", "make_item", "make_item", "make_item", "set_menu",
                                                       "start_timer", "start_timer"}));

  EXPECT_EQ(toolkit.name, "Lofthaven");
  EXPECT_EQ(toolkit.title, FLAG);
  EXPECT_EQ(toolkit.quit_label, "Quit");
  ASSERT_EQ(toolkit.menu.size(), 4U);
  EXPECT_EQ(toolkit.entry(0)->text, "Starting\u2026");
  EXPECT_FALSE(toolkit.entry(0)->action) << "the status entry has no action";
  EXPECT_EQ(toolkit.entry(1), nullptr) << "a separator";
  EXPECT_EQ(toolkit.entry(2)->text, "Open status page");
  EXPECT_TRUE(toolkit.entry(2)->action);
  EXPECT_EQ(toolkit.entry(3)->text, "Show shots");
  EXPECT_TRUE(toolkit.entry(3)->action);
  for (const auto& timer : toolkit.timers) {
    // Both periods are one second, which is why advance_one_second may fire each running timer
    // exactly once.
    EXPECT_EQ(timer.period, std::chrono::milliseconds{1000});
  }
  EXPECT_EQ(app.run(), 0);
}

struct TableRow {
  const char* name;
  StatusSnapshot snapshot;
  std::string title;
  std::string status;
};

// The port is set only together with sim_found, whereas a name may be given without it, which
// allows the row "not found wins over a name".
StatusSnapshot snap(bool ready, bool sim_found, std::optional<std::string> sim) {
  StatusSnapshot s;
  s.ready = ready;
  s.ble_connected = ready;
  s.sim_found = sim_found;
  s.sim = std::move(sim);
  s.port = sim_found ? std::optional<std::int64_t>{921} : std::nullopt;
  return s;
}

// The rows fix the order of the rules. Ready comes first, so ready with no simulator still reads
// "Connected". Next, sim_found being false gives the waiting text even if a name is present. Only
// then does the name matter, with "Sim" in place of a missing one.
TEST(BridgeApp, TickSetsTitleAndStatusByTheFirstRuleThatHolds) {
  const std::vector<TableRow> rows{
      {"ready with GSPro", snap(true, true, "GSPro"), TITLE_READY, "Connected \u2014 GSPro"},
      {"ready, simulator gone", snap(true, false, std::nullopt), TITLE_READY, "Connected \u2014 simulator"},
      {"nothing found yet", snap(false, false, std::nullopt), TITLE_WAITING, "Waiting for GSPro / OpenGolfSim"},
      {"not found wins over a name", snap(false, false, "GSPro"), TITLE_WAITING, "Waiting for GSPro / OpenGolfSim"},
      {"GSPro found", snap(false, true, "GSPro"), TITLE_WAITING, "GSPro ready \u2014 open Sim Mode on iPhone"},
      {"OpenGolfSim found", snap(false, true, "OpenGolfSim"), TITLE_WAITING,
       "OpenGolfSim ready \u2014 open Sim Mode on iPhone"},
      {"found without a name", snap(false, true, std::nullopt), TITLE_WAITING,
       "Sim ready \u2014 open Sim Mode on iPhone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeToolkit toolkit;
    StatusRecord record;
    // The record is declared before the app and is therefore destroyed after it, so the app's use
    // of it stays valid through its destructor.
    BridgeApp app{toolkit, {}, {}, record};
    EXPECT_EQ(toolkit.entry(0)->text, "Starting\u2026") << "unchanged until the first tick";

    // Publishing alone changes nothing in the menu; the text follows at the next firing of the
    // poll timer.
    record.publish(row.snapshot);
    toolkit.advance_one_second();
    EXPECT_EQ(toolkit.title, row.title);
    EXPECT_EQ(toolkit.entry(0)->text, row.status);
  }
}

// An exception that escaped a thread's function would end the whole process, so reaching the
// checks at all shows that the app catches it. The last published snapshot must then stay on
// display.
TEST(BridgeApp, FollowsTheStatusTheEngineThreadPublishesAndKeepsItWhenTheEngineFails) {
  FakeToolkit toolkit;
  StatusRecord record;
  EngineProbe probe;
  BridgeApp app{toolkit,
                [&record, done = probe.done] {
                  record.publish(snap(false, true, "GSPro"));
                  // The promise is fulfilled before the throw, as nothing after the throw would
                  // run and wait would time out.
                  done->set_value();
                  throw std::runtime_error{"engine failed"};
                },
                {},
                record};
  probe.wait();
  for (int second = 0; second < 3; ++second) {
    toolkit.advance_one_second();
  }
  EXPECT_EQ(toolkit.title, TITLE_WAITING);
  EXPECT_EQ(toolkit.entry(0)->text, "GSPro ready \u2014 open Sim Mode on iPhone");
}

TEST(BridgeApp, AnnouncesOnceAlthoughTheTimerRepeats) {
  FakeToolkit toolkit;
  StatusRecord record;
  BridgeApp app{toolkit, {}, {}, record};
  EXPECT_TRUE(toolkit.notes.empty()) << "nothing before the timer fires";

  for (int second = 0; second < 5; ++second) {
    toolkit.advance_one_second();
  }
  ASSERT_EQ(toolkit.notes.size(), 1U);
  EXPECT_EQ(toolkit.notes[0].title, "Lofthaven Bridge is running");
  EXPECT_EQ(toolkit.notes[0].subtitle, "Look for the \u26F3\uFE0E icon in your menu bar.");
  EXPECT_EQ(toolkit.notes[0].message, "Open Sim Mode \u2192 Bluetooth on your iPhone to connect.");
  // Timers are kept in the order they were started: the status poll is at the front, the
  // announcement at the back.
  ASSERT_EQ(toolkit.timers.size(), 2U);
  EXPECT_FALSE(toolkit.timers.front().stopped) << "the status poll keeps running";
  EXPECT_TRUE(toolkit.timers.back().stopped) << "the announcement timer stops at its first firing";

  // A toolkit that delivers one more firing after stop() still posts nothing.
  auto& announcement = toolkit.timers.back();
  // The callback is called directly, because advance_one_second skips a timer that is stopped.
  announcement.tick(announcement);
  EXPECT_EQ(toolkit.notes.size(), 1U);
}

// With fail_notify set, the toolkit counts the attempt and then throws. The three ticks below must
// still give one attempt, so a failed announcement counts as done, and the status text must keep
// following the record.
TEST(BridgeApp, AFailingNotificationLeavesTheAppRunning) {
  FakeToolkit toolkit;
  toolkit.fail_notify = true;
  StatusRecord record;
  BridgeApp app{toolkit, {}, {}, record};

  EXPECT_NO_THROW(toolkit.advance_one_second());
  EXPECT_EQ(toolkit.entry(0)->text, "Waiting for GSPro / OpenGolfSim");

  record.publish(snap(false, true, "OpenGolfSim"));
  EXPECT_NO_THROW(toolkit.advance_one_second());
  EXPECT_NO_THROW(toolkit.advance_one_second());
  EXPECT_EQ(toolkit.notify_attempts, 1) << "not retried";
  EXPECT_EQ(toolkit.entry(0)->text, "OpenGolfSim ready \u2014 open Sim Mode on iPhone");
  EXPECT_EQ(app.run(), 0);
}

TEST(BridgeApp, OpenStatusPageOpensTheConnectPage) {
  // Adjacent string literals are joined at compile time, so LOFTHAVEN_CONNECT_HOST has to be a
  // macro that expands to a string literal.
  EXPECT_EQ(CONNECT_URL, "https://" LOFTHAVEN_CONNECT_HOST "/connect");

  FakeToolkit toolkit;
  std::vector<std::string> opened;
  BridgeApp app{toolkit, {}, [&](const std::string& url) { opened.push_back(url); }};
  // Index 1 is the separator, for which entry returns nullptr, so the first item to pick after the
  // status is at 2.
  toolkit.entry(2)->action();
  EXPECT_EQ(opened, std::vector<std::string>{"https://" LOFTHAVEN_CONNECT_HOST "/connect"});
}

TEST(BridgeApp, ShowShotsOpensTheBridgesOwnPage) {
  FakeToolkit toolkit;
  std::vector<std::string> opened;
  BridgeApp app{toolkit, {}, [&](const std::string& url) { opened.push_back(url); }};
  toolkit.entry(3)->action();
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8421/dashboard"});
}

// The opener throws at each call. The count of 3 shows that both menu items and the direct call to
// open_status really reached it, and that each swallowed the error separately.
TEST(BridgeApp, OpenStatusPageWithoutABrowserIsQuiet) {
  FakeToolkit toolkit;
  int attempts = 0;
  BridgeApp app{toolkit, {}, [&](const std::string& /*url*/) {
                  ++attempts;
                  throw menubar::ToolkitError{"no handler for https"};
                }};
  EXPECT_NO_THROW(toolkit.entry(2)->action());
  EXPECT_NO_THROW(app.open_status());
  EXPECT_NO_THROW(toolkit.entry(3)->action());
  EXPECT_EQ(attempts, 3);
}

// The number is left as ShotRecord sets it. Tests that settle a shot later must assign one,
// because settle_shot takes that number.
ShotRecord shot(std::string sim, ShotOutcome outcome, std::optional<std::string> message = std::nullopt,
                std::optional<std::int64_t> code = std::nullopt) {
  ShotRecord record;
  record.sim = std::move(sim);
  record.result.outcome = outcome;
  record.result.message = std::move(message);
  record.result.code = code;
  return record;
}

TEST(LastShot, TextTable) {
  // 59 ASCII characters and then "é": the cut after 60 keeps the two bytes together.
  const std::string long_reason = std::string(59, 'x') + "\u00e9 and more";
  // The rows also fix what is left out: an accepted shot shows neither message nor code, and a
  // rejected one shows its code only if it has no message. So 501 with a reason prints the reason
  // alone, while 503 without one prints "(code 503)". Line breaks and tabs become spaces, since
  // the text has to fit one menu line.
  const std::vector<std::pair<ShotRecord, std::string>> rows{
      {shot("GSPro", ShotOutcome::accepted, "Ball Data received", 200), "Last shot: accepted by GSPro"},
      {shot("OpenGolfSim", ShotOutcome::accepted), "Last shot: accepted by OpenGolfSim"},
      {shot("GSPro", ShotOutcome::rejected, "No round in play", 501),
       "Last shot: rejected by GSPro \u2014 No round in play"},
      {shot("GSPro", ShotOutcome::rejected, long_reason, 501),
       "Last shot: rejected by GSPro \u2014 " + std::string(59, 'x') + "\u00e9\u2026"},
      {shot("GSPro", ShotOutcome::rejected, "two\nlines\tand a tab", 500),
       "Last shot: rejected by GSPro \u2014 two lines and a tab"},
      {shot("GSPro", ShotOutcome::rejected, std::nullopt, 503), "Last shot: rejected by GSPro (code 503)"},
      {shot("GSPro", ShotOutcome::no_reply), "Last shot: no reply from GSPro \u2014 is a round in play?"},
      {shot("OpenGolfSim", ShotOutcome::no_reply), "Last shot: no reply from OpenGolfSim \u2014 is a round in play?"},
      {shot("GSPro", ShotOutcome::sent), "Last shot: sent to GSPro, waiting for its reply"},
  };
  for (const auto& [record, text] : rows) {
    EXPECT_EQ(last_shot_text(record), text);
  }
}

// The new line goes in at index 1, directly below the status, and moves the separator from 1 to 2.
// Later shots change its text instead of adding entries, so the menu grows from 4 to 5 once.
TEST(BridgeApp, TheLastShotLineAppearsAtTheFirstShotAndFollowsTheNewest) {
  FakeToolkit toolkit;
  StatusRecord record;
  BridgeApp app{toolkit, {}, {}, record};
  toolkit.advance_one_second();
  ASSERT_EQ(toolkit.menu.size(), 4U) << "no line before the first shot";

  ShotRecord first = shot("GSPro", ShotOutcome::sent);
  first.number = 1;
  record.add_shot(first);
  toolkit.advance_one_second();
  ASSERT_EQ(toolkit.menu.size(), 5U);
  EXPECT_EQ(toolkit.entry(1)->text, "Last shot: sent to GSPro, waiting for its reply");
  EXPECT_FALSE(toolkit.entry(1)->action) << "a line to read, not to pick";
  EXPECT_EQ(toolkit.entry(2), nullptr) << "above the separator";

  // The number 1 matches the one given to the first shot above; the update replaces its "sent"
  // outcome, and the menu shows it at the next tick.
  record.settle_shot(1, {ShotOutcome::accepted, 200, "Ball Data received", std::nullopt, std::nullopt});
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.entry(1)->text, "Last shot: accepted by GSPro");

  ShotRecord second = shot("GSPro", ShotOutcome::sent);
  second.number = 2;
  record.add_shot(second);
  // This shot is added and settled between two ticks, so its "sent" text is not shown at all.
  record.settle_shot(2, {ShotOutcome::no_reply, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.entry(1)->text, "Last shot: no reply from GSPro \u2014 is a round in play?");
  EXPECT_EQ(toolkit.menu.size(), 5U) << "one line, however many shots";
}

// A start-at-login entry that can be made to fail, as a read-only folder would.
struct FakeLoginEntry {
  bool exists = false;
  bool fail = false;
  int writes = 0;

  // Both functions hold a pointer to this object, so it has to outlive the app that receives them;
  // the tests declare it before the app.
  LoginItemControl control() {
    return {
        "Start at login", [this] { return exists; },
        [this](bool enabled) {
          // Counted before the possible throw, so writes includes failed attempts. A failed
          // attempt leaves exists as it was.
          ++writes;
          if (fail) {
            throw std::runtime_error{"cannot create the folder /home/golfer/.config/autostart: Read-only file system"};
          }
          exists = enabled;
        }};
  }
};

TEST(BridgeApp, TheLoginItemShowsAndSwitchesTheRealEntry) {
  FakeToolkit toolkit;
  StatusRecord record;
  FakeLoginEntry entry;
  entry.exists = true;
  BridgeApp app{toolkit, {}, {}, record, entry.control()};
  ASSERT_EQ(toolkit.menu.size(), 5U);
  // The pointer stays good for the whole test: the toolkit keeps its items in a std::list, whose
  // elements do not move when others are added.
  FakeToolkit::Item* item = toolkit.entry(4);
  EXPECT_EQ(item->text, "Start at login") << "last; the toolkit adds Quit below it";
  EXPECT_EQ(item->checked, true) << "checked because the entry exists";

  item->action();
  EXPECT_FALSE(entry.exists);
  EXPECT_EQ(item->checked, false);
  item->action();
  EXPECT_TRUE(entry.exists);
  EXPECT_EQ(item->checked, true);
  EXPECT_TRUE(toolkit.notes.empty());

  // The entry vanished behind the menu's back: the next pick creates it again.
  entry.exists = false;
  // The mark still says checked here while the entry is gone. A pick that simply reversed the mark
  // would try to switch off; the expected result needs the entry itself to be asked first.
  item->action();
  EXPECT_TRUE(entry.exists);
  EXPECT_EQ(item->checked, true);
}

TEST(BridgeApp, AFailedSwitchTellsWhyAndKeepsTheCheckMarkTrue) {
  FakeToolkit toolkit;
  StatusRecord record;
  FakeLoginEntry entry;
  entry.fail = true;
  BridgeApp app{toolkit, {}, {}, record, entry.control()};
  FakeToolkit::Item* item = toolkit.entry(4);
  // The entry does not exist, so this mark is deliberately wrong. After the failed switch it must
  // show false, which a mere restoring of the earlier mark would not give.
  item->set_checked(true);  // whatever the mark showed, it returns to the truth

  item->action();
  EXPECT_EQ(entry.writes, 1);
  EXPECT_EQ(item->checked, false);
  // No timer has fired in this test, so the single note can only come from the failed switch.
  ASSERT_EQ(toolkit.notes.size(), 1U);
  EXPECT_EQ(toolkit.notes[0].subtitle, "Could not switch on \u201CStart at login\u201D");
  EXPECT_EQ(toolkit.notes[0].message, "cannot create the folder /home/golfer/.config/autostart: Read-only file system");

  // Without a notification service the mark alone tells, and nothing throws.
  toolkit.fail_notify = true;
  EXPECT_NO_THROW(item->action());
  EXPECT_EQ(item->checked, false);
}

TEST(BridgeApp, WithoutALoginControlThereIsNoLoginItem) {
  FakeToolkit toolkit;
  // A label without its two functions counts as no control, so the menu keeps its four entries.
  BridgeApp app{toolkit, {}, {}, STATE, LoginItemControl{"Start at login", {}, {}}};
  EXPECT_EQ(toolkit.menu.size(), 4U);
  // Plain items have no value in checked, while make_check_item sets one. The loop therefore also
  // catches a check item that was made but left out of the menu.
  for (const auto& item : toolkit.items) {
    EXPECT_FALSE(item.checked.has_value());
  }
}

// Another program's engine as the app sees it: whether the turn is the
// app's, and the status its endpoint would answer, read on the app's
// reading thread.
struct OtherEngine {
  // The reading thread and the test share this object, so the answer is exchanged under the mutex.
  // The flag for the turn is atomic and is set without it.
  std::mutex mutex;
  std::condition_variable read_done;
  std::optional<StatusSnapshot> answer;
  int reads = 0;
  std::atomic<bool> mine{false};

  // Waits until the reading thread has read `count` times in all.
  void wait_for_reads(int count) {
    std::unique_lock lock{mutex};
    ASSERT_TRUE(read_done.wait_for(lock, std::chrono::seconds{10}, [&] { return reads >= count; }));
  }
  void set_answer(std::optional<StatusSnapshot> s) {
    const std::lock_guard lock{mutex};
    answer = std::move(s);
  }
};

// Each function holds its own shared_ptr, so the object stays alive while a thread may still call
// one. The takeover test also uses this to see from the reference count when the reading thread
// has let go.
EngineTurnControl turn_of(const std::shared_ptr<OtherEngine>& other) {
  return {[other] { return other->mine.load(); },
          [other] {
            std::optional<StatusSnapshot> answer;
            {
              // The answer is copied and the read counted in one locked step, so a read that is
              // counted has already taken its answer. Waiters are notified after the lock is
              // released and can then take the mutex at once.
              const std::lock_guard lock{other->mutex};
              answer = other->answer;
              ++other->reads;
            }
            other->read_done.notify_all();
            return answer;
          },
          std::chrono::milliseconds{1}};
}

TEST(BridgeAppBesideAnotherEngine, RunsNoneShowsItsStatusAndTakesOverWhenItEnds) {
  FakeToolkit toolkit;
  StatusRecord record;
  EngineProbe probe;
  // Atomic because the engine thread sets it while the test thread reads it.
  std::atomic<bool> engine_ran{false};
  auto other = std::make_shared<OtherEngine>();
  other->set_answer(snap(true, true, "GSPro"));
  BridgeApp app{toolkit,
                [&engine_ran, done = probe.done] {
                  engine_ran = true;
                  done->set_value();
                },
                {},
                record,
                {},
                turn_of(other)};

  ASSERT_EQ(toolkit.menu.size(), 5U);
  EXPECT_EQ(toolkit.entry(1)->text, "Another Lofthaven Bridge runs the link; this one takes over if it stops");
  EXPECT_FALSE(toolkit.entry(1)->action);

  // Its status, as read from it, once the reading thread has stored a read
  // (its second read begins after the first is stored).
  other->wait_for_reads(2);
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.title, TITLE_READY);
  EXPECT_EQ(toolkit.entry(0)->text, "Connected \u2014 GSPro");
  ASSERT_EQ(toolkit.notes.size(), 1U);
  EXPECT_EQ(toolkit.notes[0].title, "Lofthaven Bridge is already running");
  EXPECT_EQ(toolkit.notes[0].subtitle, "This one shows its status and takes over if it stops.");

  // Its endpoint does not answer: the app still says what is going on.
  other->set_answer(std::nullopt);
  const int reads = other->reads;
  // Two more reads are needed, not one. If the count was 5, read 6 gets the empty answer, but only
  // the start of read 7 shows that the app has stored it.
  other->wait_for_reads(reads + 2);
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.title, TITLE_WAITING);
  EXPECT_EQ(toolkit.entry(0)->text, "Lofthaven Bridge is already running on this computer");
  EXPECT_FALSE(engine_ran) << "an engine beside the other one";

  // The other one ends: at the next tick the app runs its own engine, drops
  // the line and the reading thread, and follows its own record.
  other->mine = true;
  toolkit.advance_one_second();
  probe.wait();
  ASSERT_EQ(toolkit.menu.size(), 4U);
  // Nothing has been published to this record yet, so the text shows its initial state and nothing
  // left over from the other engine.
  EXPECT_EQ(toolkit.entry(0)->text, "Waiting for GSPro / OpenGolfSim") << "from its own record at once";
  record.publish(snap(false, true, "OpenGolfSim"));
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.entry(0)->text, "OpenGolfSim ready \u2014 open Sim Mode on iPhone");
  // The reading thread has ended once it lets go of its copy of the reading
  // function: then only this test and the app's own two functions hold `other`.
  constexpr long HOLDERS_WITHOUT_THE_THREAD = 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  // A reference count gives no signal when it drops, so it is polled, with a deadline that turns a
  // thread that does not end into a failed check instead of a hang.
  while (other.use_count() > HOLDERS_WITHOUT_THE_THREAD && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  EXPECT_EQ(other.use_count(), HOLDERS_WITHOUT_THE_THREAD) << "the reading thread still runs";
}

// When the turn is the app's from the beginning, it must look like an ordinary start: four menu
// entries, the usual notification, and no call of the reading function even after a tick.
TEST(BridgeAppBesideAnotherEngine, ItsTurnAtStartRunsTheEngineAndReadsNothing) {
  FakeToolkit toolkit;
  StatusRecord record;
  EngineProbe probe;
  auto other = std::make_shared<OtherEngine>();
  other->mine = true;
  BridgeApp app{toolkit, [done = probe.done] { done->set_value(); }, {}, record, {}, turn_of(other)};
  probe.wait();
  EXPECT_EQ(toolkit.menu.size(), 4U);
  toolkit.advance_one_second();
  EXPECT_EQ(toolkit.notes.at(0).title, "Lofthaven Bridge is running");
  const std::lock_guard lock{other->mutex};
  EXPECT_EQ(other->reads, 0);
}

}  // namespace
}  // namespace lofthaven
