// The check's reading of a resumable job's state: where a start goes on, or why it will
// refuse to, in the check's words.
#pragma once

#include <vector>

#include "job_check.hpp"

namespace ostrel {

/// The lines of the state file of the directory that `facts` describe: what a start there,
/// at `facts.now_ms` on `facts.here`, would make of it.
void describe_job_state(const directory_facts& facts, std::vector<check_line>& lines);

/// The check's lines for the job's journal: the current job's runs by group, its last starts
/// and what ended each, how many came before them, the journal's last event; nothing without
/// one.
void describe_journal(const directory_facts& facts, std::vector<check_line>& lines);

}  // namespace ostrel
