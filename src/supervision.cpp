#include "supervision.hpp"

#include <algorithm>

namespace ostrel {

namespace {

// The longest wait between two looks at a run that is being stopped in place, or polled.
constexpr std::int64_t longest_look_ms = 100;

std::int64_t backed_off(std::int64_t every_ms) { return std::min(every_ms * 2, longest_look_ms); }

actions looking(look what) {
    actions todo;
    todo.then = what;
    return todo;
}

// Resumes what the suspension stopped (nothing if it stopped nothing), then SIGTERM.
actions begin_stop(supervision& s, std::int64_t now_ms) {
    s.at = phase::stopping;
    s.due_ms = now_ms + s.grace_ms;
    actions todo = looking(look::ask_to_stop);
    todo.resume_stopped = true;
    return todo;
}

actions begin_kill(supervision& s, std::int64_t now_ms) {
    s.at = phase::killing;
    s.due_ms = now_ms + s.grace_ms;
    return looking(look::kill_all);
}

// The run was stopped, by SIGTSTP or from outside: timeout's own hour may have passed
// meanwhile. It acts on it now, and the run gets its grace from here. A pause has no such
// rule: it ends when it was due, or at the resume if that is later.
void after_a_stop(supervision& s, std::int64_t now_ms) {
    s.due_ms = std::max(s.due_ms, now_ms + s.grace_ms);
    s.limit_ms = s.due_ms;
}

// From suspending or suspended.
actions resume(supervision& s, std::int64_t now_ms) {
    actions todo;
    todo.journal_continued = true;
    if (s.what == watched::nothing) {
        s.at = phase::pausing;
        return todo;
    }
    todo.resume_stopped = true;
    s.at = phase::running;
    s.due_ms = s.limit_ms;
    after_a_stop(s, now_ms);
    return todo;
}

actions on_stop(supervision& s, const event& e) {
    // The first one is the one the job ends by.
    if (s.end != run_end::stopped) {
        s.end = run_end::stopped;
        s.signal = e.sig;
    }
    switch (s.at) {
        case phase::running:
        case phase::suspending:
        case phase::suspended:
            if (s.what != watched::nothing) {
                return begin_stop(s, e.now_ms);
            }
            break;
        case phase::pausing:
            break;
        case phase::stopping:  // a second stop: no more grace
            return begin_kill(s, e.now_ms);
        case phase::killing:
        case phase::ending:
            return {};
    }
    // Nothing to take down: what remains is to take what came with it.
    s.at = phase::ending;
    s.due_ms = e.now_ms;
    return {};
}

actions on_suspend(supervision& s, const event& e) {
    if (s.at != phase::pausing && s.at != phase::running && s.at != phase::suspended) {
        return {};
    }
    actions todo;
    todo.journal_suspended = true;
    if (s.what == watched::nothing) {
        s.at = phase::suspended;
        todo.stop_self = true;
        return todo;
    }
    // A process ends the system call it is in before it stops (a write to a log, say),
    // and one held in the kernel cannot stop at all: give them as long as a stop would.
    s.at = phase::suspending;
    s.look_every_ms = 1;
    s.look_again = true;
    s.give_up_ms = e.now_ms + s.grace_ms;
    s.due_ms = e.now_ms + s.look_every_ms;
    todo.then = look::stop_in_place;
    return todo;
}

actions on_resume(supervision& s, const event& e) {
    switch (s.at) {
        case phase::running:  // resumed from outside, with its whole session say
            after_a_stop(s, e.now_ms);
            break;
        case phase::suspending:
        case phase::suspended:
            return resume(s, e.now_ms);
        case phase::pausing:
        case phase::stopping:
        case phase::killing:
        case phase::ending:
            break;
    }
    return {};
}

// While stopping, each end is a moment to look again: what the run started since it was
// last looked at gets the same treatment as the rest.
actions on_child(const supervision& s) {
    switch (s.at) {
        case phase::stopping:
            return looking(look::ask_to_stop);
        case phase::killing:
            return looking(look::kill_all);
        case phase::pausing:
        case phase::running:
        case phase::suspending:
        case phase::suspended:
        case phase::ending:
            break;
    }
    return looking(look::reap);
}

actions on_time(supervision& s, const event& e) {
    const std::int64_t now_ms = e.now_ms;
    if (now_ms < s.due_ms) {
        if (now_ms < s.poll_ms) {
            return {};
        }
        // No SIGCHLD tells of the ends of processes that are not the program's children.
        s.poll_every_ms = backed_off(s.poll_every_ms);
        s.poll_ms = now_ms + s.poll_every_ms;
        if (s.at == phase::stopping) {
            return looking(look::ask_to_stop);
        }
        return s.at == phase::killing ? looking(look::kill_all) : actions{};
    }
    switch (s.at) {
        case phase::pausing:
            s.pause_over = true;
            break;
        // A grace past the limit that timeout enforces. busybox's timeout needs it: it runs
        // the probe in its own place and watches it from a process in a session of its own
        // (not the run's: a suspension does not stop it, and it outlives each run by up to
        // a second), and at the limit signals the probe alone, not what the probe started.
        case phase::running:
            s.end = run_end::killed_at_limit;
            return begin_kill(s, now_ms);
        case phase::suspending:
            return looking(look::stop_in_place);
        case phase::stopping:
            return begin_kill(s, now_ms);
        case phase::killing:
            // What even SIGKILL has not ended in a grace (stuck in the kernel) is left
            // behind rather than waited for without end.
            s.anything_left = false;
            break;
        case phase::suspended:
        case phase::ending:
            break;
    }
    return {};
}

actions on_looked(supervision& s, const event& e) {
    s.shell_gone = e.shell_gone;
    switch (s.at) {
        case phase::suspending:
            // A process stopped in the middle of a fork shows its child only after: the
            // look that comes with SIGTSTP is followed by another.
            if (s.look_again) {
                s.look_again = false;
            } else if (e.all_stopped || e.now_ms >= s.give_up_ms) {
                // The run is held; now the program. A SIGCONT or a stop that came meanwhile
                // is taken instead, by the next turn of the loop.
                s.at = phase::suspended;
                actions todo;
                todo.stop_self = true;
                return todo;
            } else {
                s.look_every_ms = backed_off(s.look_every_ms);
            }
            s.due_ms = e.now_ms + s.look_every_ms;
            break;
        case phase::stopping:
        case phase::killing:
            s.anything_left = e.anything_left;
            break;
        case phase::pausing:
        case phase::running:
        case phase::suspended:
        case phase::ending:
            break;
    }
    return {};
}

}  // namespace

supervision run_supervision(std::int64_t now_ms, const run_limits& limits, bool shell_gone) {
    supervision s;
    s.what = watched::run;
    s.at = phase::running;
    s.shell_gone = shell_gone;
    s.grace_ms = limits.grace_ms;
    s.limit_ms = now_ms + limits.limit_ms + limits.grace_ms;
    s.due_ms = s.limit_ms;
    return s;
}

supervision pause_supervision(std::int64_t now_ms, std::int64_t pause_ms) {
    supervision s;
    // A negative length would reach the system as many years: it means no pause instead.
    s.due_ms = now_ms + std::max<std::int64_t>(pause_ms, 0);
    s.pause_over = pause_ms <= 0;
    return s;
}

supervision earlier_run_supervision(std::int64_t now_ms, const run_limits& limits, actions& first) {
    supervision s;
    s.what = watched::earlier_run;
    s.grace_ms = limits.grace_ms;
    s.poll_ms = now_ms + s.poll_every_ms;
    first = begin_stop(s, now_ms);
    return s;
}

actions take_event(supervision& s, const event& e) {
    switch (e.kind) {
        case event_kind::stop:
            return on_stop(s, e);
        case event_kind::suspend:
            return on_suspend(s, e);
        case event_kind::resume:
            return on_resume(s, e);
        case event_kind::child:
            return on_child(s);
        case event_kind::time:
            return on_time(s, e);
        case event_kind::looked:
            return on_looked(s, e);
        case event_kind::reaped:
            s.shell_gone = e.shell_gone;
            break;
        case event_kind::self_stopped:
            // Not resumed: PID 1, which cannot stop itself, or a waker pending; either way
            // the next SIGCONT resumes it, however long that takes.
            if (e.resumed && s.at == phase::suspended) {
                return resume(s, e.now_ms);
            }
            break;
    }
    return {};
}

std::int64_t next_wake_ms(const supervision& s) {
    return s.at == phase::suspended ? never : std::min(s.due_ms, s.poll_ms);
}

bool supervision_over(const supervision& s) {
    switch (s.at) {
        case phase::pausing:
            return s.pause_over;
        case phase::running:
            return s.shell_gone;
        case phase::suspending:
        case phase::suspended:
            return false;
        case phase::stopping:
        case phase::killing:
            return !s.anything_left;
        case phase::ending:
            return true;
    }
    return false;
}

}  // namespace ostrel
