// The check's reading of a resumable job's state: where a start goes on, or why it will
// refuse to, in the check's words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job_check.hpp"
#include "job_course.hpp"

namespace ostrel {

/// The check's lines for a job directory with a state file whose plan is `plan`.
void describe_job_state(const resume_plan& plan, std::int64_t now_ms,
                        std::vector<check_line>& lines);

/// The check's line for a job directory without a state file.
void describe_no_job_state(std::vector<check_line>& lines);

/// The check's line for a state file that cannot be read.
void describe_unreadable_job_state(const std::string& reason, std::vector<check_line>& lines);

/// The check's lines about the state file of the job directory, read as a start with
/// `settings` would read it at `now_ms`; changes nothing.
void check_job_state(const job_settings& settings, std::int64_t now_ms,
                     std::vector<check_line>& lines);

}  // namespace ostrel
