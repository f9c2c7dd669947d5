// Reading the settings file as the job reads it: opened, scanned byte by byte, and for the
// check and the status the text around where the scan stopped.
#pragma once

#include <cstdio>
#include <string>

#include "settings_scan.hpp"

namespace ostrel {

/// Scans the open settings file byte by byte into `settings`, as the job reads it, leaving where
/// and why it stopped in `scan`; false with `err` set on a read error, `settings` then unchanged.
bool scan_settings_file(std::FILE* file, job_settings& settings, settings_scan& scan,
                        std::string* err);

/// How the settings file is opened: as the job opens it (through links, waiting on a FIFO,
/// reading a device), or as the check and the status, which open nothing but a regular file.
enum class settings_open { as_the_job, regular_only };

/// The settings file open on a stream; nullptr with `present` false when there is none, else
/// with `err` set: "ostrel_ooniprobe_in0: cannot open for reading: REASON", and for
/// regular_only open_regular's other messages.
std::FILE* open_settings_file(settings_open how, bool& present, std::string& err);

/// Reads the settings file; false with `err` set when it cannot be opened or read.
bool read_job_settings(job_settings& settings, std::string* err);

/// Reads the open settings file as the job does, and the text at the places worth showing.
bool gather_settings_text(std::FILE* file, settings_facts& facts, std::string* err);

}  // namespace ostrel
