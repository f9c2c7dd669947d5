// The signal loop's transitions, as a table: no process, no clock, no signal.
#include "supervision.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ostrel::event;
using ostrel::event_kind;
using ostrel::never;
using ostrel::phase;
using ostrel::run_end;

// A run of 1 s and a grace of 100 ms, started at 0: due at 1100.
const ostrel::run_limits limits{1000, 100};

// Fills in the kind and the time alone, so whatever else an event carries keeps its default. The
// builders below start from it and then set the one further field their kind needs.
event at(event_kind kind, std::int64_t now_ms) {
    event e;
    e.kind = kind;
    e.now_ms = now_ms;
    return e;
}
// `sig` is what a row later finds in the supervision's `signal`. With SIGUSR2 and then SIGTERM in
// a pause, SIGUSR2 stays, so the order of two stops in a row matters.
event stop(std::int64_t now_ms, int sig) {
    event e = at(event_kind::stop, now_ms);
    e.sig = sig;
    return e;
}
event suspend(std::int64_t now_ms) { return at(event_kind::suspend, now_ms); }
event resume(std::int64_t now_ms) { return at(event_kind::resume, now_ms); }
// Says that some child ended, not which one. While pausing or suspending the answer is `reap`, and
// `reaped` then tells whether it was the shell; while stopping or killing the answer is to ask or
// kill again, since the end of one process says nothing of the others.
event child(std::int64_t now_ms) { return at(event_kind::child, now_ms); }
// The clock alone moved on. Nothing falls due by itself in these tests: a pause of 500 ms is still
// open after `time(499)` and over after `time(500)`, and without a `time` event it would stay
// open.
event time(std::int64_t now_ms) { return at(event_kind::time, now_ms); }
// The answer to stop_in_place.
event held(std::int64_t now_ms, bool all_stopped) {
    // Has the same kind as `found` but sets another field, so a row must pick the one that fits
    // the look it answers. With the wrong one the field that matters would keep its default.
    event e = at(event_kind::looked, now_ms);
    e.all_stopped = all_stopped;
    return e;
}
// The answer to ask_to_stop or kill_all.
event found(std::int64_t now_ms, bool anything_left) {
    event e = at(event_kind::looked, now_ms);
    e.anything_left = anything_left;
    return e;
}
// With `shell_gone` false another child was reaped, and the run goes on. With true a running run
// is over, but a suspended one stays open until it is resumed.
event reaped(std::int64_t now_ms, bool shell_gone) {
    event e = at(event_kind::reaped, now_ms);
    e.shell_gone = shell_gone;
    return e;
}
// `resumed` true means the program did stop and has come back, which counts as the resume itself.
// With false it could not stop, so the phase stays suspended until a `resume` event comes.
event self_stopped(std::int64_t now_ms, bool resumed) {
    event e = at(event_kind::self_stopped, now_ms);
    e.resumed = resumed;
    return e;
}

// Turns the actions into one string, so that a row can state them all at once and a failure shows
// them in words. The words come in the fixed order of the `add` calls below, which a row must
// follow; no action gives an empty string. An action added to the struct needs an `add` here, or
// no row can notice it.
std::string describe(const ostrel::actions& todo) {
    std::string text;
    const auto add = [&text](bool on, const char* name) {
        if (on) {
            // The space goes before each word but the first, so the text neither starts nor ends
            // with one. The `std::string` is needed because two character pointers cannot be
            // added.
            text += (text.empty() ? "" : " ") + std::string(name);
        }
    };
    add(todo.journal_suspended, "journal_suspended");
    add(todo.journal_continued, "journal_continued");
    add(todo.resume_stopped, "resume_stopped");
    // `then` holds a single look, so at most one of these four words appears. `look::none` has no
    // word and leaves the text as it is.
    add(todo.then == ostrel::look::reap, "reap");
    add(todo.then == ostrel::look::stop_in_place, "stop_in_place");
    add(todo.then == ostrel::look::ask_to_stop, "ask_to_stop");
    add(todo.then == ostrel::look::kill_all, "kill_all");
    add(todo.stop_self, "stop_self");
    return text;
}

// Chooses which of the three functions builds the supervision of a row. An earlier run differs
// from the other two in that its start already asks for actions, before any event.
enum class start { run, pause, earlier_run };

// The events that bring each phase about, from a start at 0.
const std::vector<event> suspending = {suspend(10), held(11, true)};  // looks again at 12
// The look answered at 11 is not enough, so a second falls due at 12, and its answer lets the
// program stop itself. The list ends before that stop is answered; rows that go on add
// `self_stopped` first.
const std::vector<event> suspended = {suspend(10), held(11, true), time(12), held(12, true)};
// The stop at 10 starts a grace of 100 ms, so this phase runs out at 110 unless nothing is left
// sooner.
const std::vector<event> stopping = {stop(10, SIGTERM), found(10, true)};
// Goes on from the same stop: at 110 the grace is over and the kill is asked for, and something
// still being left then gives it another 100 ms, to 210.
const std::vector<event> killing = {stop(10, SIGTERM), found(10, true), time(110),
                                    found(110, true)};

// Called with no event it returns an empty list, and the row then checks the supervision just as
// its start left it.
template <typename... Events>
std::vector<event> after(Events... events) {
    return {events...};
}
// `first` is taken by value, so adding to it leaves the shared lists above unchanged for the other
// rows. The new events keep their order, and their times should go on from the last one in the
// list.
template <typename... Events>
std::vector<event> then(std::vector<event> first, Events... more) {
    first.insert(first.end(), {more...});
    return first;
}

// Each row starts a new supervision at 0, feeds it the events in order and checks the state after
// the last one. What the events before it asked for is not compared, so a step in the middle needs
// a row of its own.
TEST(Supervision, EachPhaseTakesEachEventAsTheTableSays) {
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): in the order a row reads
    const struct {
        // Shown when a check fails. Two rows are both named "the grace over, SIGKILL", one for a
        // run and one for an earlier run, so look at the phase and times as well.
        const char* name;
        start from;
        std::vector<event> events;
        phase at;
        const char* todo;  // what the last event asks for
        // The time of the next wake, in ms from the start, or `never` when only an event can move
        // things on. A resumed run gets the later of its old due time and a grace from now:
        // resumed at 1050 it is due at 1150, at 10 still at 1100. Looks back off by doubling up to
        // 100 ms: one answered at 12 leads to 14, at 14 to 18, and the seventh, at 80, to 180. A
        // time already past, such as 1 after a stop at 5, means a look is due.
        std::int64_t wake_ms;
        bool over;
        // `finished` is also the value before anything has ended, so it tells an outcome only
        // together with `over`. `killed_at_limit` comes at 1100, the limit of 1000 and the grace
        // of 100, when no stop came first.
        run_end end;
        // The first stop's signal, or 0 when none came. An earlier run that is taken down without
        // a stop keeps 0, as the job itself was not told to end.
        int signal;
    } cases[] = {
        // A pause of 500 ms.
        {"a pause waits for its end", start::pause, after(), phase::pausing, "", 500, false,
         run_end::finished, 0},
        {"a pause ends when due", start::pause, after(time(500)), phase::pausing, "", 500, true,
         run_end::finished, 0},
        {"a pause is not over before", start::pause, after(time(499)), phase::pausing, "", 500,
         false, run_end::finished, 0},
        {"a stop ends a pause, with nothing to take down", start::pause, after(stop(10, SIGTERM)),
         phase::ending, "", 10, true, run_end::stopped, SIGTERM},
        {"of two stops the first is the one", start::pause,
         after(stop(10, SIGUSR2), stop(10, SIGTERM)), phase::ending, "", 10, true, run_end::stopped,
         SIGUSR2},
        {"SIGTSTP stops the program in a pause", start::pause, after(suspend(10)), phase::suspended,
         "journal_suspended stop_self", never, false, run_end::finished, 0},
        {"the return from its stop is the resume", start::pause,
         after(suspend(10), self_stopped(800, true)), phase::pausing, "journal_continued", 500,
         false, run_end::finished, 0},
        {"a program that could not stop waits for SIGCONT", start::pause,
         after(suspend(10), self_stopped(10, false)), phase::suspended, "", never, false,
         run_end::finished, 0},
        {"a resume past the pause's end leaves it due then", start::pause,
         after(suspend(10), self_stopped(10, false), resume(900)), phase::pausing,
         "journal_continued", 500, false, run_end::finished, 0},
        {"SIGCONT in a pause is nothing", start::pause, after(resume(10)), phase::pausing, "", 500,
         false, run_end::finished, 0},
        {"a pause reaps leftovers", start::pause, after(child(10)), phase::pausing, "reap", 500,
         false, run_end::finished, 0},
        {"a stop while a pause is suspended", start::pause,
         after(suspend(10), self_stopped(10, false), stop(20, SIGHUP)), phase::ending, "", 20, true,
         run_end::stopped, SIGHUP},
        {"SIGTSTP again while a pause waits for SIGCONT", start::pause,
         after(suspend(10), self_stopped(10, false), suspend(20)), phase::suspended,
         "journal_suspended stop_self", never, false, run_end::finished, 0},
        // A run.
        {"a run waits for its shell until a grace past its limit", start::run, after(),
         phase::running, "", 1100, false, run_end::finished, 0},
        {"a run is over once its shell is reaped", start::run, after(child(50), reaped(50, true)),
         phase::running, "", 1100, true, run_end::finished, 0},
        {"another child's end is not the shell's", start::run, after(child(50), reaped(50, false)),
         phase::running, "", 1100, false, run_end::finished, 0},
        {"a grace past its limit a run is killed", start::run, after(time(1100)), phase::killing,
         "kill_all", 1200, false, run_end::killed_at_limit, 0},
        {"a stop asks the run to stop, with a grace", start::run, after(stop(10, SIGINT)),
         phase::stopping, "resume_stopped ask_to_stop", 110, false, run_end::stopped, SIGINT},
        {"SIGTSTP stops the run in place", start::run, after(suspend(10)), phase::suspending,
         "journal_suspended stop_in_place", 11, false, run_end::finished, 0},
        {"SIGCONT from outside gives the run its grace from now", start::run, after(resume(1050)),
         phase::running, "", 1150, false, run_end::finished, 0},
        {"but never less time than it had", start::run, after(resume(10)), phase::running, "", 1100,
         false, run_end::finished, 0},
        {"two SIGCONT: the grace from the last", start::run, after(resume(1050), resume(1120)),
         phase::running, "", 1220, false, run_end::finished, 0},
        // Suspending: the look that came with SIGTSTP is followed by another 1 ms later.
        {"the first look is not trusted", start::run, suspending, phase::suspending, "", 12, false,
         run_end::finished, 0},
        {"the next look is due", start::run, then(suspending, time(12)), phase::suspending,
         "stop_in_place", 12, false, run_end::finished, 0},
        {"all stopped: the program stops itself", start::run, suspended, phase::suspended,
         "stop_self", never, false, run_end::finished, 0},
        {"not all stopped: the looks back off", start::run,
         then(suspending, time(12), held(12, false)), phase::suspending, "", 14, false,
         run_end::finished, 0},
        {"up to 100 ms", start::run,
         then(suspending, held(12, false), held(14, false), held(18, false), held(26, false),
              held(42, false), held(74, false), held(80, false)),
         phase::suspending, "", 180, false, run_end::finished, 0},
        {"a grace after SIGTSTP the program stops anyway", start::run,
         then(suspending, time(110), held(110, false)), phase::suspended, "stop_self", never, false,
         run_end::finished, 0},
        {"SIGTSTP again while suspending is nothing", start::run, then(suspending, suspend(11)),
         phase::suspending, "", 12, false, run_end::finished, 0},
        {"SIGCONT while suspending resumes the run", start::run, then(suspending, resume(20)),
         phase::running, "journal_continued resume_stopped", 1100, false, run_end::finished, 0},
        {"a stop while suspending resumes before it asks", start::run,
         then(suspending, stop(20, SIGTERM)), phase::stopping, "resume_stopped ask_to_stop", 120,
         false, run_end::stopped, SIGTERM},
        {"a child's end while suspending is reaped", start::run, then(suspending, child(11)),
         phase::suspending, "reap", 12, false, run_end::finished, 0},
        // Suspended.
        {"the return from its stop resumes the run, its grace from now", start::run,
         then(suspended, self_stopped(2000, true)), phase::running,
         "journal_continued resume_stopped", 2100, false, run_end::finished, 0},
        {"resumed before its limit, the run keeps it", start::run,
         then(suspended, self_stopped(500, true)), phase::running,
         "journal_continued resume_stopped", 1100, false, run_end::finished, 0},
        {"PID 1 waits for SIGCONT for ever", start::run, then(suspended, self_stopped(12, false)),
         phase::suspended, "", never, false, run_end::finished, 0},
        {"then SIGCONT resumes it", start::run,
         then(suspended, self_stopped(12, false), resume(3000)), phase::running,
         "journal_continued resume_stopped", 3100, false, run_end::finished, 0},
        {"SIGTSTP while suspended stops the run again", start::run,
         then(suspended, self_stopped(12, false), suspend(20)), phase::suspending,
         "journal_suspended stop_in_place", 21, false, run_end::finished, 0},
        {"a stop while suspended resumes before it asks", start::run,
         then(suspended, self_stopped(12, false), stop(20, SIGQUIT)), phase::stopping,
         "resume_stopped ask_to_stop", 120, false, run_end::stopped, SIGQUIT},
        {"a shell gone while suspended ends the run only at the resume", start::run,
         then(suspended, self_stopped(12, false), child(20), reaped(20, true)), phase::suspended,
         "", never, false, run_end::finished, 0},
        {"and then it does", start::run,
         then(suspended, self_stopped(12, false), child(20), reaped(20, true), resume(30)),
         phase::running, "journal_continued resume_stopped", 1100, true, run_end::finished, 0},
        // Stopping.
        {"stopped once nothing is left", start::run, then(stopping, found(40, false)),
         phase::stopping, "", 110, true, run_end::stopped, SIGTERM},
        {"a second stop ends the grace, the first one named", start::run,
         then(stopping, stop(20, SIGUSR1)), phase::killing, "kill_all", 120, false,
         run_end::stopped, SIGTERM},
        {"the grace over, SIGKILL", start::run, then(stopping, time(110)), phase::killing,
         "kill_all", 210, false, run_end::stopped, SIGTERM},
        {"each end while stopping asks what started since", start::run, then(stopping, child(20)),
         phase::stopping, "ask_to_stop", 110, false, run_end::stopped, SIGTERM},
        {"SIGTSTP and SIGCONT while stopping are nothing", start::run,
         then(stopping, suspend(20), resume(30)), phase::stopping, "", 110, false, run_end::stopped,
         SIGTERM},
        // Killing.
        {"killed once nothing is left", start::run, then(killing, found(120, false)),
         phase::killing, "", 210, true, run_end::stopped, SIGTERM},
        {"each end while killing kills again", start::run, then(killing, child(120)),
         phase::killing, "kill_all", 210, false, run_end::stopped, SIGTERM},
        {"another stop while killing changes nothing", start::run, then(killing, stop(120, SIGINT)),
         phase::killing, "", 210, false, run_end::stopped, SIGTERM},
        {"what SIGKILL has not ended in a grace is left behind", start::run,
         then(killing, time(210)), phase::killing, "", 210, true, run_end::stopped, SIGTERM},
        // An earlier start's run: stopped as a run would be, and looked at by a poll.
        {"an earlier run is asked to stop at once", start::earlier_run, after(), phase::stopping,
         "resume_stopped ask_to_stop", 1, false, run_end::finished, 0},
        {"stopped once nothing is left, which is no stop of the job", start::earlier_run,
         after(found(0, false)), phase::stopping, "", 1, true, run_end::finished, 0},
        {"it is polled", start::earlier_run, after(found(0, true), time(1)), phase::stopping,
         "ask_to_stop", 3, false, run_end::finished, 0},
        {"ever less often", start::earlier_run, after(found(0, true), time(1), time(3), time(7)),
         phase::stopping, "ask_to_stop", 15, false, run_end::finished, 0},
        {"a stop meanwhile: SIGKILL, and the job ends by it", start::earlier_run,
         after(found(0, true), stop(5, SIGTERM)), phase::killing, "kill_all", 1, false,
         run_end::stopped, SIGTERM},
        {"the grace over, SIGKILL", start::earlier_run, after(found(0, true), time(100)),
         phase::killing, "kill_all", 1, false, run_end::finished, 0},
        {"polled while killing", start::earlier_run,
         after(found(0, true), time(100), found(100, true), time(101)), phase::killing, "kill_all",
         103, false, run_end::finished, 0},
    };
    for (const auto& c : cases) {
        // The checks below do not end the test when they fail, so the rows after it still run; the
        // name tells which row a failure belongs to.
        SCOPED_TRACE(c.name);
        // Declared outside the event loop because a row without events is checked too: it then
        // holds what `earlier_run_supervision` put in, or, for a run or a pause, its defaults,
        // which read as an empty string.
        ostrel::actions todo;
        ostrel::supervision s;
        switch (c.from) {
            case start::run:
                // The last argument says that the shell is not yet gone. With true the run would
                // be over before its first event, which the last test covers.
                s = ostrel::run_supervision(0, limits, false);
                break;
            case start::pause:
                s = ostrel::pause_supervision(0, 500);
                break;
            case start::earlier_run:
                s = ostrel::earlier_run_supervision(0, limits, todo);
                break;
        }
        for (const event& e : c.events) {
            todo = ostrel::take_event(s, e);
            // One look, or the program's own stop, at a time: one answer says what it found.
            EXPECT_FALSE(todo.stop_self && todo.then != ostrel::look::none);
        }
        EXPECT_EQ(s.at, c.at);
        EXPECT_EQ(describe(todo), c.todo);
        EXPECT_EQ(ostrel::next_wake_ms(s), c.wake_ms);
        // Checked apart from the phase, since being over is not a phase: a run whose shell was
        // reaped is still `running`, and one killed to the end still `killing`.
        EXPECT_EQ(ostrel::supervision_over(s), c.over);
        EXPECT_EQ(s.end, c.end);
        EXPECT_EQ(s.signal, c.signal);
    }
}

// A pause of nothing takes only the signals that came meanwhile; a negative one is none.
TEST(Supervision, APauseOfNothingIsOverFromItsStart) {
    // The negative length shows that it is taken as zero: the wake below must be 1000, where 1000
    // - 5 would give 995.
    for (const std::int64_t length : {0, -5}) {
        SCOPED_TRACE(length);
        // The start is not 0 here, so a wake that forgot to add it could not pass.
        ostrel::supervision s = ostrel::pause_supervision(1000, length);
        EXPECT_TRUE(ostrel::supervision_over(s));
        EXPECT_EQ(ostrel::next_wake_ms(s), 1000);
        // A suspension that came meanwhile holds it until the resume.
        EXPECT_EQ(describe(ostrel::take_event(s, suspend(1000))), "journal_suspended stop_self");
        // The due time has long been reached, yet a suspended pause must not end, or the program
        // would go on while it is meant to be stopped.
        EXPECT_FALSE(ostrel::supervision_over(s));
        // The call also moves `s` on, so these lines depend on their order: the suspension has to
        // come before the resume that ends it.
        EXPECT_EQ(describe(ostrel::take_event(s, resume(5000))), "journal_continued");
        // No `time` event is needed here. A pause of 500 ms resumed at 900 is not yet over in the
        // table above, while one of no length is over as soon as nothing holds it.
        EXPECT_TRUE(ostrel::supervision_over(s));
    }
}

// A run whose shell the system reaped as it started (SIGCHLD ignored) is over at once.
TEST(Supervision, ARunWhoseShellIsGoneAtItsStartIsOver) {
    // No `reaped` event could be expected for such a shell, so the start itself has to say that it
    // is gone; otherwise the run would wait until its limit and grace had passed. The line after
    // it is the same start with the shell alive.
    EXPECT_TRUE(ostrel::supervision_over(ostrel::run_supervision(0, limits, true)));
    EXPECT_FALSE(ostrel::supervision_over(ostrel::run_supervision(0, limits, false)));
}

}  // namespace
