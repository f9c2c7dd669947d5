// How the programs say what failed, in one grammar: "NAME: WHAT: REASON", the reason the
// system's for an errno; and the one way to put a message on standard error.
#pragma once

#include <string>

namespace ostrel {

/// "NAME: WHAT: REASON" for the errno `error`; without NAME when it is empty, without the
/// reason when `error` is 0.
std::string failure(const std::string& name, const std::string& what, int error);

/// "PROGRAM: MESSAGE" and a line feed on standard error.
void report_error(const char* program, const std::string& message);

}  // namespace ostrel
