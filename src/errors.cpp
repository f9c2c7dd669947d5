/*
 * Joins the parts of a failure into one text and writes finished messages to standard error,
 * ignoring the result of that write.
 */
#include "errors.hpp"

#include <cstdio>
#include <cstring>

namespace ostrel {

std::string failure(const std::string& name, const std::string& what, int error) {
    std::string text = name.empty() ? what : name + ": " + what;
    if (error != 0) {
        text += std::string(": ") + std::strerror(error);
    }
    return text;
}

void report_error(const char* program, const std::string& message) {
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", program, message.c_str()));
}

}  // namespace ostrel
