#include "job_check.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "probe_invocation.hpp"
#include "settings_file.hpp"
#include "settings_texts.hpp"

namespace {

using ostrel::check_line;
using ostrel::file_facts;
using ostrel::file_kind;
using ostrel::job_total;

std::string printed(const std::vector<check_line>& lines) {
    std::string text;
    for (const check_line& line : lines) {
        text += ostrel::format_check_line(line) + "\n";
    }
    return text;
}

TEST(JobCheck, SettingsTextsAsTheJobReadsThem) {
    for (const settings_texts::settings_text& c : settings_texts::table) {
        SCOPED_TRACE(ostrel::quote_bytes(c.text));
        ostrel::job_settings settings;
        ostrel::settings_scan scan = ostrel::begin_settings_scan(settings);
        for (const char byte : c.text) {
            if (!ostrel::feed_settings_scan(scan, static_cast<unsigned char>(byte))) {
                break;
            }
        }
        ostrel::feed_settings_scan(scan, EOF);
        EXPECT_EQ(settings.pauses_per_cycle, c.pauses_per_cycle);
        EXPECT_EQ(settings.cycles, c.cycles);
        EXPECT_EQ(settings.pause_seconds, c.pause_seconds);
        EXPECT_EQ(scan.fields_read, c.fields_read);
        EXPECT_EQ(scan.end, c.end);
        EXPECT_EQ(scan.end_offset, c.end_offset);
        // The job's own entry point agrees with the scan fed by hand.
        ostrel::job_settings parsed;
        EXPECT_EQ(ostrel::parse_job_settings(c.text.data(), c.text.size(), parsed), c.fields_read);
        EXPECT_EQ(parsed.cycles, c.cycles);
    }
}

TEST(JobCheck, NamesAreThoseOfTheJobsCommandLine) {
    char command[ostrel::probe_command_size];
    ASSERT_TRUE(ostrel::format_probe_command(command, "im"));
    const std::string line = command;
    EXPECT_NE(line.find("timeout " + std::to_string(ostrel::probe_time_limit_seconds) + " ./" +
                        std::string(ostrel::probe_executable_name) + " "),
              std::string::npos);
    EXPECT_NE(line.find(" --config=" + std::string(ostrel::probe_configuration_name) + " "),
              std::string::npos);
    EXPECT_NE(line.find(std::string(" 2>> ") + ostrel::probe_error_file_name), std::string::npos);
}

TEST(JobCheck, Durations) {
    const job_total int32_max = 2147483647;
    const std::pair<job_total, const char*> cases[] = {
        {0, "0 s"},
        {59, "59 s"},
        {60, "60 s (1 minute)"},
        {90, "90 s (1.5 minutes)"},
        {3599, "3599 s (60 minutes)"},  // to the nearest tenth, in the unit below an hour
        {3600, "3600 s (1 hour)"},
        {5000, "5000 s (1.4 hours)"},
        {86400, "86400 s (1 day)"},
        {500000, "500000 s (5.8 days)"},
        // The longest pause time a job can have, exact past 64 bits.
        {int32_max * int32_max * int32_max,
         "9903520300447984150353281023 s (114624077551481298036496.3 days)"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(ostrel::format_duration(seconds), text);
    }
}

struct plan_case {
    ostrel::job_settings settings;
    const char* lines = nullptr;
};

const plan_case plan_cases[] = {
    // The defaults: nearly six days of pauses, nothing to warn of.
    {{10, 10, 5000},
     "plan: 10 cycles, each of 6 probe runs then 10 pauses of 5000 s (1.4 hours)\n"
     "plan: 60 probe runs and 100 pauses in all\n"
     "plan: pause time 500000 s (5.8 days) in all\n"
     "plan: longest 716300 s (8.3 days), with every probe run lasting its limit of 3600 s and 5 "
     "s of grace\n"
     "progress: 0.0 at the start, 0.009901 after the first pause, 0.990099 after the last, 1.0 "
     "at the end\n"},
    // Swapped: 60 pauses in one cycle were meant as one pause in each of 60 cycles.
    {{60, 1, 60},
     "plan: 1 cycle of 6 probe runs then 60 pauses of 60 s (1 minute)\n"
     "plan: 6 probe runs and 60 pauses in all\n"
     "plan: pause time 3600 s (1 hour) in all\n"
     "plan: longest 25230 s (7 hours), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, 0.016393 after the first pause, 0.983607 after the last, 1.0 "
     "at the end\n"
     "warning: cycles 1 is ten or more times smaller than pauses_per_cycle 60: the first number "
     "is pauses_per_cycle, the second cycles; are they swapped?\n"},
    // Just under the swap ratio, and pauses that add up to under a minute.
    {{9, 1, 5},
     "plan: 1 cycle of 6 probe runs then 9 pauses of 5 s\n"
     "plan: 6 probe runs and 9 pauses in all\n"
     "plan: pause time 45 s in all\n"
     "plan: longest 21675 s (6 hours), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, 0.100000 after the first pause, 0.900000 after the last, 1.0 "
     "at the end\n"
     "warning: pause time 45 s in all, under a minute\n"},
    {{1, 8, 86401},
     "plan: 8 cycles, each of 6 probe runs then 1 pause of 86401 s (1 day)\n"
     "plan: 48 probe runs and 8 pauses in all\n"
     "plan: pause time 691208 s (8 days) in all\n"
     "plan: longest 864248 s (10 days), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, 0.111111 after the first pause, 0.888889 after the last, 1.0 "
     "at the end\n"
     "warning: one pause lasts 86401 s (1 day), over a day\n"
     "warning: pause time 691208 s (8 days) in all, over a week\n"},
    // Pauses of no length still count as pauses: the job writes its progress after each.
    {{2, 1, -7},
     "plan: 1 cycle of 6 probe runs then 2 pauses of 0 s\n"
     "plan: 6 probe runs and 2 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 21630 s (6 hours), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, 0.333333 after the first pause, 0.666667 after the last, 1.0 "
     "at the end\n"
     "warning: the job has no pause at all (pause_seconds -7)\n"},
    {{0, 3, 60},
     "plan: 3 cycles, each of 6 probe runs and no pause\n"
     "plan: 18 probe runs and 0 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 64890 s (18 hours), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, nothing between (no pause), 1.0 at the end\n"
     "warning: the job has no pause at all (pauses_per_cycle 0)\n"},
    // No cycle: no swap warning either, however many pauses a cycle would have.
    {{100, -1, 60},
     "plan: no cycle: no probe run and no pause\n"
     "plan: 0 probe runs and 0 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 0 s, with every probe run lasting its limit of 3600 s and 5 s of grace\n"
     "progress: 0.0 at the start, nothing between (no pause), 1.0 at the end\n"
     "warning: the job has no pause at all (cycles -1)\n"},
    // The largest job: every total past 64 bits, computed exactly.
    {{2147483647, 2147483647, 2147483647},
     "plan: 2147483647 cycles, each of 6 probe runs then 2147483647 pauses of 2147483647 s "
     "(24855.1 days)\n"
     "plan: 12884901882 probe runs and 4611686014132420609 pauses in all\n"
     "plan: pause time 9903520300447984150353281023 s (114624077551481298036496.3 days) in all\n"
     "plan: longest 9903520300448030600424565633 s (114624077551481835653062.1 days), with every "
     "probe run lasting its limit of 3600 s and 5 s of grace\n"
     "progress: 0.0 at the start, 0.000000 after the first pause, 0.999999 after the last, 1.0 "
     "at the end\n"
     "warning: one pause lasts 2147483647 s (24855.1 days), over a day\n"
     "warning: pause time 9903520300447984150353281023 s (114624077551481298036496.3 days) in "
     "all, over a week\n"},
};

TEST(JobCheck, PlanTable) {
    for (const plan_case& c : plan_cases) {
        SCOPED_TRACE(testing::Message() << c.settings.pauses_per_cycle << " " << c.settings.cycles
                                        << " " << c.settings.pause_seconds);
        std::vector<check_line> lines;
        ostrel::describe_plan(c.settings, lines);
        EXPECT_EQ(printed(lines), c.lines);
    }
}

file_facts facts_of(file_kind kind, std::uint32_t mode = 0644, bool this_user_ok = true) {
    file_facts facts;
    facts.kind = kind;
    facts.mode = mode;
    facts.this_user_ok = this_user_ok;
    facts.error = kind == file_kind::absent ? ENOENT : kind == file_kind::unknown ? EACCES : 0;
    return facts;
}

// The permission bits decide between an error (nobody may) and a note (only this user may not).
TEST(JobCheck, ProbeAndConfiguration) {
    const std::string probe = "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu";
    const std::string configuration = "ooniprobe_v3.10.0-beta.3.conf";
    const struct {
        bool is_probe;
        file_facts facts;
        std::string lines;
    } cases[] = {
        {true, facts_of(file_kind::regular, 0755), ""},
        {true, facts_of(file_kind::absent),
         "error: " + probe + ": missing; each probe run needs it\n"},
        {true, facts_of(file_kind::unknown),
         "error: " + probe + ": cannot be looked at: Permission denied\n"},
        {true, facts_of(file_kind::directory),
         "error: " + probe + ": a directory, not a regular file\n"},
        {true, facts_of(file_kind::regular, 0644),
         "error: " + probe + ": not executable (mode 0644)\n"},
        {true, facts_of(file_kind::regular, 04700, false),
         "note: " + probe + ": not executable for this user (mode 4700)\n"},
        {false, facts_of(file_kind::regular, 0600), ""},
        {false, facts_of(file_kind::absent),
         "error: " + configuration + ": missing; each probe run needs it\n"},
        {false, facts_of(file_kind::fifo),
         "error: " + configuration + ": a FIFO, not a regular file\n"},
        {false, facts_of(file_kind::regular, 0200),
         "error: " + configuration + ": not readable (mode 0200)\n"},
        {false, facts_of(file_kind::regular, 0600, false),
         "note: " + configuration + ": not readable for this user (mode 0600)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<check_line> lines;
        if (c.is_probe) {
            ostrel::describe_probe(c.facts, lines);
        } else {
            ostrel::describe_configuration(c.facts, lines);
        }
        EXPECT_EQ(printed(lines), c.lines);
        EXPECT_EQ(ostrel::has_error(lines), c.lines.rfind("error:", 0) == 0);
    }
}

TEST(JobCheck, UnusedNamesOnlyForWhatIsMissing) {
    const std::vector<std::string> names = {".",
                                            "..",
                                            "OOniprobe",
                                            "ooniprobe.conf",
                                            "ooniprobe_v3.10.0-beta.3.conf",
                                            "other",
                                            "ooniprobe_v3.9.2_x86_64-pc-linux-gnu",
                                            "probe\n"};
    std::vector<check_line> lines;
    ostrel::describe_unused_names(names, true, false, lines);
    EXPECT_EQ(printed(lines),
              "note: OOniprobe: not used by the job; the probe must be named "
              "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu\n"
              "note: ooniprobe_v3.9.2_x86_64-pc-linux-gnu: not used by the job; the probe must be "
              "named ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu\n");
    lines.clear();
    ostrel::describe_unused_names(names, false, true, lines);
    EXPECT_EQ(printed(lines),
              "note: ooniprobe.conf: not used by the job; the configuration must be named "
              "ooniprobe_v3.10.0-beta.3.conf\n");
}

file_facts record(const std::string& head, std::uint64_t size, bool this_user_ok = true) {
    file_facts facts = facts_of(file_kind::regular, 0444, this_user_ok);
    facts.head.bytes = head;
    facts.size = size;
    facts.head.cut = size > head.size();
    return facts;
}

TEST(JobCheck, EarlierRecords) {
    file_facts unreadable = record("", 3);
    unreadable.error = EACCES;
    const struct {
        const char* name = nullptr;
        file_facts facts;
        const char* lines = nullptr;
    } cases[] = {
        {"progress", facts_of(file_kind::absent), ""},
        {"progress", record("0.5", 3),
         "note: progress: there already, holding \"0.5\"; a new job replaces it at its start\n"},
        {"ostrel_ooniprobe_out0", record("1.00;x\n", 4000, false),
         "note: ostrel_ooniprobe_out0: there already, holding \"1.00;x\\n\"... (4000 bytes); a "
         "new job replaces it at its end\n"
         "note: ostrel_ooniprobe_out0: not writable for this user (mode 0444)\n"},
        {"result_0.dat", unreadable,
         "note: result_0.dat: there already, 3 bytes, cannot be read here: Permission denied; a "
         "new job replaces it at its end\n"},
        {"stderr.txt", record("", 1),
         "note: stderr.txt: there already, 1 byte; a new job appends to it\n"},
        {"progress", facts_of(file_kind::fifo),
         "warning: progress: a FIFO, not a regular file; each write to it waits until something "
         "reads it\n"},
        {"stderr.txt", facts_of(file_kind::device),
         "warning: stderr.txt: a device, not a regular file; the job writes into the device\n"},
        {"progress", facts_of(file_kind::directory),
         "warning: progress: a directory, not a regular file; the job cannot write its progress "
         "there\n"},
        {"result_0.dat", facts_of(file_kind::socket),
         "error: result_0.dat: a socket, not a regular file; the job cannot write it and ends "
         "with status 1\n"},
        {"stderr.txt", facts_of(file_kind::directory),
         "error: stderr.txt: a directory, not a regular file; the shell cannot open it, so no "
         "probe ever runs\n"},
        {"progress", facts_of(file_kind::unknown),
         "note: progress: cannot be looked at: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<check_line> lines;
        ostrel::describe_record(c.name, c.facts, lines);
        EXPECT_EQ(printed(lines), c.lines);
    }
}

TEST(JobCheck, UnusableSettings) {
    const struct {
        file_facts facts;
        const char* reason = nullptr;
        const char* line = nullptr;
    } cases[] = {
        {facts_of(file_kind::absent), "",
         "error: ostrel_ooniprobe_in0: cannot open for reading: No such file or directory; the "
         "job refuses to start\n"},
        {facts_of(file_kind::unknown), "",
         "error: ostrel_ooniprobe_in0: cannot open for reading: Permission denied; the job "
         "refuses to start\n"},
        {facts_of(file_kind::regular), "ostrel_ooniprobe_in0: cannot read: Input/output error",
         "error: ostrel_ooniprobe_in0: cannot read: Input/output error; the job refuses to "
         "start\n"},
        {facts_of(file_kind::directory), "",
         "error: ostrel_ooniprobe_in0: a directory, not a regular file; the job cannot read it "
         "and refuses to start\n"},
        {facts_of(file_kind::fifo), "",
         "error: ostrel_ooniprobe_in0: a FIFO, not a regular file; the job waits until something "
         "writes to it\n"},
        {facts_of(file_kind::device), "",
         "error: ostrel_ooniprobe_in0: a device, not a regular file; the job reads whatever it "
         "gives\n"},
    };
    for (const auto& c : cases) {
        std::vector<check_line> lines;
        ostrel::describe_unusable_settings(c.facts, c.reason, lines);
        EXPECT_EQ(printed(lines), c.line);
    }
}

TEST(JobCheck, Machine) {
    std::vector<check_line> lines;
    ostrel::describe_machine(ostrel::machine_facts{}, "job", lines);
    EXPECT_EQ(printed(lines), "");
    ostrel::describe_machine(ostrel::machine_facts{false, ENOENT, EROFS}, "my\tjob", lines);
    EXPECT_EQ(printed(lines),
              "note: timeout: not found on this PATH; each probe run needs it\n"
              "note: /bin/sh: cannot be run on this machine: No such file or directory; each "
              "probe run needs it\n"
              "note: my\\tjob: not writable for this user: Read-only file system; the job writes "
              "its records there\n");
    EXPECT_FALSE(ostrel::has_error(lines));
}

}  // namespace
