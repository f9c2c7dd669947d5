/*
 * Collects the lines on files, state and journal, groups them by label with a sort that keeps
 * their order inside each label, then counts them into a summary.
 */
#include "directory_check.hpp"

#include <algorithm>

#include "state_check.hpp"

namespace ostrel {

std::vector<check_line> describe_directory(const directory_facts& facts) {
    std::vector<check_line> lines;
    describe_files(facts, lines);
    describe_job_state(facts, lines);
    describe_journal(facts, lines);
    std::stable_sort(lines.begin(), lines.end(), [](const check_line& a, const check_line& b) {
        return static_cast<int>(a.label) < static_cast<int>(b.label);
    });
    lines.push_back(summary_line(lines));
    return lines;
}

}  // namespace ostrel
