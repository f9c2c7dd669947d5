// Which signals stop the job, and the names the job gives signals: one table of the stop
// signals, which the job reads as it takes them over and whatever names a signal reads too.
// Nothing here touches the system; signal_name is async-signal-safe.
#pragma once

#include <csignal>
#include <string>

namespace ostrel {

struct named_signal {
    int sig;
    const char* name;
};

/// Every signal whose default action ends a process, but those of a fault in the program
/// itself and SIGPIPE; the real-time signals stop the job too.
inline constexpr named_signal stop_signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
    {SIGXCPU, "SIGXCPU"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},
};

/// Whether `sig` stops the job by default.
bool is_stop_signal(int sig);

/// "SIGTERM" for SIGTERM, "SIGRTMIN+3" for the fourth real-time signal, "signal 99" for what
/// is neither. Writes into `buffer`, which must hold 16 bytes.
const char* signal_name(int sig, char (&buffer)[16]);

/// A signal's name as the journal gives it: the stop signals as signal_name gives them, the
/// rest by the C library's abbreviation ("SIGTSTP"); never a space.
std::string journal_signal_name(int sig);

}  // namespace ostrel
