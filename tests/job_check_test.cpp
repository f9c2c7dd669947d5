// The check's pure part: from the facts of a job directory to its lines. Every wording is
// asserted here, once; check_test.cpp runs the program on real directories and asserts what
// gathering the facts can get wrong.
#include "job_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory_check.hpp"
#include "numbers.hpp"
#include "probe_invocation.hpp"
#include "settings_file.hpp"
#include "settings_texts.hpp"

namespace {

using ostrel::check_line;
using ostrel::directory_facts;
using ostrel::file_facts;
using ostrel::file_kind;
using ostrel::file_role;
using ostrel::job_total;

// Ends each line with a newline, the last one too, so that expected texts can be joined by plain
// concatenation. An empty vector gives an empty string, which is how a case says that nothing is
// to be reported.
std::string printed(const std::vector<check_line>& lines) {
    std::string text;
    for (const check_line& line : lines) {
        text += ostrel::format_check_line(line) + "\n";
    }
    return text;
}

// The lines whose code starts with `prefix`, as printed.
std::string printed(const std::vector<check_line>& lines, const std::string& prefix) {
    // Whole lines are copied and handed to the other overload, so a filtered text is formatted
    // just as an unfiltered one and keeps the order of the lines.
    std::vector<check_line> some;
    for (const check_line& line : lines) {
        // A search from the back that may only start at 0 finds the prefix at the very start or
        // not at all: "settings-" takes "settings-values" but no code that merely holds the word
        // further on. It is the code that is compared, not the label that gets printed.
        if (line.code.rfind(prefix, 0) == 0) {
            some.push_back(line);
        }
    }
    return printed(some);
}

// Builds the facts that looking at a file of this kind would give. An absent file carries ENOENT
// and an unknown one EACCES, which later show up in the wording as "No such file or directory" and
// "Permission denied". A regular file has 100 bytes, so it never passes for an empty one unless a
// case sets the size itself.
file_facts facts_of(file_kind kind, std::uint32_t mode = 0644, bool this_user_ok = true) {
    file_facts facts;
    facts.kind = kind;
    facts.mode = mode;
    facts.size = kind == file_kind::regular ? 100 : 0;
    facts.this_user_ok = this_user_ok;
    facts.error = kind == file_kind::absent ? ENOENT : kind == file_kind::unknown ? EACCES : 0;
    return facts;
}

// The pair of numbers is what the check names a device by: 1, 3 comes out as /dev/null, 1, 7 as
// /dev/full and 1, 8 as /dev/random, while 4, 1 is printed as the bare pair.
file_facts device(unsigned major, unsigned minor) {
    file_facts facts = facts_of(file_kind::character_device);
    facts.device_major = major;
    facts.device_minor = minor;
    return facts;
}

// The kind, mode and error stay those of what the link leads to; only the link's own fields are
// added. So a dangling link is an absent file with a link on it, and a link to a good probe is
// still a regular file with mode 0755. The facts are taken by value, so the caller's copy stays as
// it was.
file_facts link_to(const std::string& target, file_facts facts) {
    facts.link = true;
    facts.link_target = target;
    return facts;
}

// Gives a reference into `facts`, so a test can assign a whole new set of facts to one role. The
// reference is good only as long as that object lives.
file_facts& file(directory_facts& facts, file_role role) {
    return facts.files[ostrel::job_file_index(role)];
}

// The settings as the job reads `text`, through the check's own gathering.
ostrel::settings_facts settings_from(const std::string& text) {
    // Returned as it is, with nothing gathered, when the temporary file cannot be made or filled.
    ostrel::settings_facts facts;
    // The gathering reads from a stream, so the text has to go through a real file. The one from
    // tmpfile is removed by itself when it is closed.
    std::FILE* stream = std::tmpfile();
    // The length is given explicitly, so a text holding a null byte is written in full. The seek
    // back to the start is needed twice over: the gathering must begin at the first byte, and C
    // allows no read right after a write on one stream without a seek or a flush in between.
    if (stream == nullptr || std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fseek(stream, 0, SEEK_SET) != 0) {
        // A function that returns a value cannot use the ASSERT macros, which return nothing. The
        // failure is recorded here and the test goes on with empty settings.
        ADD_FAILURE() << "a temporary file: " << std::strerror(errno);
        return facts;
    }
    std::string err;
    EXPECT_TRUE(ostrel::gather_settings_text(stream, facts, &err)) << err;
    static_cast<void>(std::fclose(stream));
    return facts;
}

// A good job directory holding `text` as its settings: probe, configuration, nothing else.
directory_facts good_directory(const std::string& text = "2 3 60\n") {
    // Roles not assigned below keep the facts that a default file_facts has. A test starts from
    // this directory and spoils one thing, so that what it then reads in the lines comes from that
    // one change.
    directory_facts facts;
    facts.directory = "job";
    file(facts, file_role::settings) = facts_of(file_kind::regular);
    // The execute bits matter: with the default mode 0644 the probe would be reported as not
    // executable and the directory would no longer be a good one.
    file(facts, file_role::probe) = facts_of(file_kind::regular, 0755);
    file(facts, file_role::configuration) = facts_of(file_kind::regular);
    // The default text, 2 pauses in each of 3 cycles of 60 s, makes 6 pauses and 360 s in all.
    // That lies between the minute and the week at which the check starts to warn, so it adds no
    // warning of its own.
    facts.settings = settings_from(text);
    return facts;
}

// Takes each text of the shared table down three roads: the scan fed byte by byte, the job's parse
// function, and the check's printed lines. All three are held to the same row, so a change in how
// numbers are read cannot reach one of them alone.
TEST(JobCheck, SettingsTextsAsTheJobReadsThem) {
    for (const settings_texts::settings_text& c : settings_texts::table) {
        SCOPED_TRACE(ostrel::quote_bytes(c.text));
        ostrel::job_settings settings;
        // The scan is given `settings` once, here, and the feeding calls name only the scan. The
        // numbers read arrive in that object, so it has to outlive the scan.
        ostrel::settings_scan scan = ostrel::begin_settings_scan(settings);
        for (const char byte : c.text) {
            // The cast keeps a byte apart from the end of the text. Where char is signed, the byte
            // 0xff would become -1, the usual value of EOF, and the scan would take it for the
            // end. A false return means that the scan wants no more bytes.
            if (!ostrel::feed_settings_scan(scan, static_cast<unsigned char>(byte))) {
                break;
            }
        }
        // Fed also after an early stop, when it must change nothing that the row expects. For a
        // text such as "2 3 60" with no newline it is needed: until the end is seen, another digit
        // could still follow the 60.
        ostrel::feed_settings_scan(scan, EOF);
        EXPECT_EQ(settings.pauses_per_cycle, c.pauses_per_cycle);
        EXPECT_EQ(settings.cycles, c.cycles);
        EXPECT_EQ(settings.pause_seconds, c.pause_seconds);
        // The number of fields read, the reason for the end and the offset of the end are checked
        // besides the values, because a value alone does not tell a number that was read from a
        // default that happens to equal it.
        EXPECT_EQ(scan.fields_read, c.fields_read);
        EXPECT_EQ(scan.end, c.end);
        EXPECT_EQ(scan.end_offset, c.end_offset);
        // The job's own entry point agrees with the scan fed by hand.
        ostrel::job_settings parsed;
        // The return value is the count of numbers read, the same figure as the scan's
        // fields_read.
        EXPECT_EQ(ostrel::parse_job_settings(c.text.data(), c.text.size(), parsed), c.fields_read);
        EXPECT_EQ(parsed.cycles, c.cycles);
        // And the check says what the job takes, leaves and falls back on.
        EXPECT_EQ(printed(ostrel::describe_directory(good_directory(c.text)), "settings-"),
                  c.lines);
    }
}

// Ties the constants that the check uses to the command that the job really runs. If one of them
// changed alone, the check would look for the wrong file or quote the wrong time limit.
TEST(JobCheck, NamesAreThoseOfTheJobsCommandLine) {
    const std::string line = ostrel::format_probe_commands()[0];
    // The blanks and the "./" around the names are part of what is searched for: without the blank
    // after it, a name would also match the beginning of a longer one.
    EXPECT_NE(line.find("timeout " + std::to_string(ostrel::probe_time_limit_seconds) + " ./" +
                        std::string(ostrel::probe_executable_name) + " "),
              std::string::npos);
    EXPECT_NE(line.find(" --config=" + std::string(ostrel::probe_configuration_name) + " "),
              std::string::npos);
    // The ">>" is part of the rule: the error output is appended, which is why the check says of
    // an existing stderr.txt that a new job appends to it, where it says "replaces" of the result
    // files.
    EXPECT_NE(line.find(std::string(" 2>> ") + ostrel::probe_error_file_name), std::string::npos);
}

TEST(JobCheck, DurationsAndSizes) {
    // The seconds are always given exactly, with one decimal of the largest unit that fits at
    // least once: 5000 / 3600 is 1.388..., so "1.4 hours". A decimal of 0 is dropped only when the
    // value is whole. 86401 / 86400 also rounds to 1.0 but is more than a day, so it becomes "over
    // 1 day".
    const std::pair<job_total, const char*> durations[] = {
        {0, "0 s"},
        {59, "59 s"},
        {60, "60 s (1 minute)"},
        {90, "90 s (1.5 minutes)"},
        // Rounded to a whole number that it is not: marked, never "60 minutes" under an hour.
        {3599, "3599 s (under 60 minutes)"},
        {3600, "3600 s (1 hour)"},
        {5000, "5000 s (1.4 hours)"},
        {86400, "86400 s (1 day)"},
        {86401, "86401 s (over 1 day)"},
        {500000, "500000 s (5.8 days)"},
        // The largest that 64 bits hold, rounded without overflow; past it, only a bound.
        {ostrel::total_past_64_bits - 1, "18446744073709551614 s (213503982334601.3 days)"},
        {ostrel::total_past_64_bits, "over 584542046090 years"},
    };
    // The value total_past_64_bits is a mark and not a duration. The row before it shows where it
    // lies: one less prints as 18446744073709551614, so the mark itself is 2^64 - 1, the top value
    // of 64 bits.
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(ostrel::format_duration(seconds), text);
    }
    // Units go by powers of 1024 and follow the same rounding rule as durations. The top value has
    // no special meaning here: UINT64_MAX bytes is a hair less than 16 * 2^60, so it prints
    // exactly and as "under 16 EiB".
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1024 bytes (1 KiB)"},
        {1536, "1536 bytes (1.5 KiB)"},
        {1073741824, "1073741824 bytes (1 GiB)"},
        {1073741825, "1073741825 bytes (over 1 GiB)"},
        {UINT64_MAX, "18446744073709551615 bytes (under 16 EiB)"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(ostrel::format_size(bytes), text);
    }
}

// One settings text and the lines it must lead to, joined in the order in which they are printed.
// The texts end without a newline, so the last number is closed by the end of the file.
struct plan_case {
    const char* settings;
    const char* lines;
};

// Every line of a good directory but the settings line and the summary.
const plan_case plan_cases[] = {
    // The defaults: nearly six days of pauses, nothing to warn of.
    {"10 10 5000",
     "plan: 10 cycles, each of 6 probe runs then 10 pauses of 5000 s (1.4 hours)\n"
     "plan: 60 probe runs and 100 pauses in all\n"
     "plan: pause time 500000 s (5.8 days) in all\n"
     "plan: longest 716300 s (8.3 days), with every probe run lasting its limit of 3600 s and 5 "
     "s of grace\n"
     "progress: 0.0 at the start, 0.009901 after the first pause, 0.990099 after the last, 1.0 "
     "at the end\n"},
    // Perhaps swapped, perhaps meant: the note says how the job reads it.
    {"60 1 60",
     "note: the first number is pauses_per_cycle, the second cycles: this job makes 60 pauses in "
     "each of 1 cycle, not 1 pause in each of 60 cycles\n"
     "plan: 1 cycle, each of 6 probe runs then 60 pauses of 60 s (1 minute)\n"
     "plan: 6 probe runs and 60 pauses in all\n"
     "plan: pause time 3600 s (1 hour) in all\n"
     "plan: longest 25230 s (over 7 hours), with every probe run lasting its limit of 3600 s and 5 "
     "s "
     "of grace\n"
     "progress: 0.0 at the start, 0.016393 after the first pause, 0.983607 after the last, 1.0 "
     "at the end\n"},
    // Just under the swap ratio, and pauses that add up to under a minute.
    {"9 1 5",
     "warning: pause time under a minute in all: 45 s\n"
     "plan: 1 cycle, each of 6 probe runs then 9 pauses of 5 s\n"
     "plan: 6 probe runs and 9 pauses in all\n"
     "plan: pause time 45 s in all\n"
     "plan: longest 21675 s (over 6 hours), with every probe run lasting its limit of 3600 s and 5 "
     "s "
     "of grace\n"
     "progress: 0.0 at the start, 0.100000 after the first pause, 0.900000 after the last, 1.0 "
     "at the end\n"},
    // A second over a day, and over a week in all: no rounded figure says otherwise.
    {"1 7 86401",
     "warning: one pause lasts over a day: 86401 s (over 1 day)\n"
     "warning: pause time over a week in all: 604807 s (over 7 days)\n"
     "plan: 7 cycles, each of 6 probe runs then 1 pause of 86401 s (over 1 day)\n"
     "plan: 42 probe runs and 7 pauses in all\n"
     "plan: pause time 604807 s (over 7 days) in all\n"
     "plan: longest 756217 s (8.8 days), with every probe run lasting its limit of 3600 s and 5 s "
     "of grace\n"
     "progress: 0.0 at the start, 0.125000 after the first pause, 0.875000 after the last, 1.0 "
     "at the end\n"},
    // The pause time just under 2^64 s, exact; the runs' time added takes the longest past it.
    {"5 1717986919 2147483647",
     "warning: one pause lasts over a day: 2147483647 s (24855.1 days)\n"
     "warning: pause time over a week in all: 18446744071562067965 s (213503982309746.2 days)\n"
     "plan: 1717986919 cycles, each of 6 probe runs then 5 pauses of 2147483647 s (24855.1 "
     "days)\n"
     "plan: 10307921514 probe runs and 8589934595 pauses in all\n"
     "plan: pause time 18446744071562067965 s (213503982309746.2 days) in all\n"
     "plan: longest over 584542046090 years, with every probe run lasting its limit of 3600 s "
     "and 5 s of grace\n"
     "progress: 0.0 at the start, 0.000000 after the first pause, 0.999999 after the last, 1.0 "
     "at the end\n"},
    // Pauses of no length still count as pauses: the job writes its progress after each.
    {"2 1 -7",
     "warning: the job has no pause at all (pause_seconds -7)\n"
     "settings: pause_seconds -7 is below 0, taken as 0 s\n"
     "plan: 1 cycle, each of 6 probe runs then 2 pauses of 0 s\n"
     "plan: 6 probe runs and 2 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 21630 s (over 6 hours), with every probe run lasting its limit of 3600 s and 5 "
     "s "
     "of grace\n"
     "progress: 0.0 at the start, 0.333333 after the first pause, 0.666667 after the last, 1.0 "
     "at the end\n"},
    {"0 3 60",
     "warning: the job has no pause at all (pauses_per_cycle 0)\n"
     "plan: 3 cycles, each of 6 probe runs then 0 pauses of 60 s (1 minute)\n"
     "plan: 18 probe runs and 0 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 64890 s (over 18 hours), with every probe run lasting its limit of 3600 s and "
     "5 s "
     "of grace\n"
     "progress: 0.0 at the start, nothing between (no pause), 1.0 at the end\n"},
    // No cycle: the job runs nothing at all, so nothing else is worth a word.
    {"100 0 60",
     "error: cycles 0: no probe run will ever start; the job exits 0 at once\n"
     "plan: 0 probe runs and 0 pauses in all\n"
     "plan: pause time 0 s in all\n"
     "plan: longest 0 s, with every probe run lasting its limit of 3600 s and 5 s of grace\n"
     "progress: 0.0 at the start, nothing between (no pause), 1.0 at the end\n"},
    // The largest job: its counts still exact, its times past 64 bits, so only a bound.
    {"2147483647 2147483647 2147483647",
     "warning: one pause lasts over a day: 2147483647 s (24855.1 days)\n"
     "warning: pause time over a week in all: over 584542046090 years\n"
     "plan: 2147483647 cycles, each of 6 probe runs then 2147483647 pauses of 2147483647 s "
     "(24855.1 days)\n"
     "plan: 12884901882 probe runs and 4611686014132420609 pauses in all\n"
     "plan: pause time over 584542046090 years in all\n"
     "plan: longest over 584542046090 years, with every probe run lasting its limit of 3600 s "
     "and 5 s of grace\n"
     "progress: 0.0 at the start, 0.000000 after the first pause, 0.999999 after the last, 1.0 "
     "at the end\n"},
};

// The figures follow from the three numbers. For "10 10 5000": 10 cycles of 6 runs make 60 runs,
// 10 * 10 makes 100 pauses, and 100 * 5000 s is 500000 s. The longest time adds 3600 + 5 s for
// each run: 60 * 3605 = 216300, so 716300 s.
TEST(JobCheck, PlanTable) {
    for (const plan_case& c : plan_cases) {
        SCOPED_TRACE(c.settings);
        // Progress after pause k of n is k / (n + 1): with 100 pauses the first gives 1/101 =
        // 0.009901 and the last 100/101 = 0.990099. It is rounded to six places, as 2/3 = 0.666667
        // shows, yet stays at 0.999999 for the largest jobs, since 1.0 stands for the end alone.
        std::vector<check_line> lines = ostrel::describe_directory(good_directory(c.settings));
        ASSERT_FALSE(lines.empty());
        std::vector<check_line> plan;
        for (const check_line& line : lines) {
            // Drops by code, not by label. For "2 1 -7" the line saying that pause_seconds is
            // taken as 0 is also labelled "settings", but its code is another one, so it stays in
            // and is compared.
            if (line.code != "settings-values" && line.code != "state-absent" &&
                line.code != "summary") {
                plan.push_back(line);
            }
        }
        // Compares one joined text, so a line too many, a missing line and a wrong order all fail,
        // not only a wrong wording. The warning for "1 7 86401", for instance, must come before
        // the plan lines.
        EXPECT_EQ(printed(plan), c.lines);
    }
}

// The facts replace those of one role in a good directory. The lines are all that is said of that
// file, in order; an empty text means that the check must stay silent about it.
struct file_case {
    file_role role;
    file_facts facts;
    std::string lines;  // about that file
};

// Each way a file of the job can be wrong, and what it does to the job.
TEST(JobCheck, FilesTable) {
    // Both names are spelled out here and not taken from the program's own table, so a changed
    // name there makes these cases fail.
    const std::string probe = "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu";
    const std::string configuration = "ooniprobe_v3.10.0-beta.3.conf";
    file_facts empty_probe = facts_of(file_kind::regular, 0755);
    // The size has to be overridden, since facts_of gives a regular file 100 bytes. Kind and mode
    // are those of a good probe, so the warning about an empty script can come only from the size.
    empty_probe.size = 0;
    file_facts loop = link_to("a", facts_of(file_kind::unknown));
    // A loop is an unknown file told apart by its error alone. With the EACCES that facts_of sets,
    // the file would count as one that cannot be looked at.
    loop.error = ELOOP;
    file_facts dangling_nowhere = link_to("/gone/x", facts_of(file_kind::absent));
    // Opening a dangling link for writing creates its target, but only if the target's directory
    // exists. This flag is what turns the mere note for a link to "mine" into an error for the
    // result files and stderr.txt, and into a warning for progress.
    dangling_nowhere.target_directory_missing = true;
    file_facts dangling_outside = link_to("/tmp/x", facts_of(file_kind::absent));
    // The target can be created here, so nothing fails. What is worth a warning is that the job
    // would write somewhere outside its own directory.
    dangling_outside.outside = true;
    file_facts outside = link_to("../elsewhere", facts_of(file_kind::regular));
    outside.outside = true;
    // Five bytes, as many as the size set below, and not marked as cut: the line shows the whole
    // content and no size. This case gives two lines, one for where the link leads and one for
    // what is there already.
    outside.head.bytes = "mine\n";
    outside.size = 5;
    file_facts earlier = facts_of(file_kind::regular, 0444, false);
    // Only the beginning of a longer file, marked as cut, so the line adds "..." and the size:
    // 4000 / 1024 = 3.906, printed as 3.9 KiB. Mode 0444 with this_user_ok false brings the second
    // note, that the file is not writable for this user.
    earlier.head.bytes = "1.00;x\n";
    earlier.size = 4000;
    earlier.head.cut = true;
    file_facts unreadable = facts_of(file_kind::regular);
    unreadable.size = 3;
    // The file could be looked at but not read: the kind stays regular and the size known, and the
    // error explains the missing content. The line gives both, "3 bytes" and "Permission denied".
    unreadable.error = EACCES;
    file_facts foreign_link = link_to("elsewhere", facts_of(file_kind::regular));
    // The name in foreign_link is the link on the way that belongs to someone else, here the job's
    // own file name. The uid and the name are printed; the content set below is not, because the
    // foreign link is reported in place of what is behind it.
    foreign_link.foreign_link = "result_0.dat";
    foreign_link.foreign_owner = 65534;
    foreign_link.head.bytes = "0";
    // Behind the link is a FIFO, which alone would be reported as a hang. The expected lines speak
    // only of the foreign link, since the job gives up there before it reaches the FIFO. The same
    // facts are an error for the report and only a warning for progress, which the job can do
    // without.
    file_facts foreign_chain = link_to("/tmp/chain", facts_of(file_kind::fifo));
    foreign_chain.foreign_link = "/tmp/chain";
    foreign_chain.foreign_owner = 65534;
    // For modes, a permission that nobody has is an error, and one that only this user lacks is a
    // note. So a probe with 0644 fails the check, while 04700 with this_user_ok false only gets a
    // note, because the job may run as another user. Modes print as four octal digits.
    const file_case cases[] = {
        {file_role::probe, facts_of(file_kind::regular, 0755), ""},
        {file_role::probe, facts_of(file_kind::absent),
         "error: " + probe + ": missing; each probe run needs it\n"},
        {file_role::probe, facts_of(file_kind::unknown),
         "error: " + probe + ": cannot be looked at: Permission denied\n"},
        {file_role::probe, facts_of(file_kind::directory),
         "error: " + probe + ": a directory, not a regular file; each probe run needs it\n"},
        {file_role::probe, facts_of(file_kind::fifo),
         "error: " + probe + ": a FIFO, not a regular file; no probe run can start it\n"},
        {file_role::probe, facts_of(file_kind::regular, 0644),
         "error: " + probe + ": not executable (mode 0644)\n"},
        {file_role::probe, facts_of(file_kind::regular, 04700, false),
         "note: " + probe + ": not executable for this user (mode 4700)\n"},
        {file_role::probe, empty_probe,
         "warning: " + probe +
             ": an empty file; the shell runs it as an empty script, so each probe run "
             "\"succeeds\" at once doing nothing\n"},
        {file_role::probe, link_to("/opt/probe", facts_of(file_kind::absent)),
         "error: " + probe +
             ": a link to \"/opt/probe\", which does not exist; each probe run needs it\n"},
        {file_role::probe, link_to("/opt/probe", facts_of(file_kind::regular, 0755)),
         "note: " + probe + ": a link to \"/opt/probe\"\n"},
        {file_role::configuration, facts_of(file_kind::regular, 0600), ""},
        {file_role::configuration, facts_of(file_kind::fifo),
         "error: " + configuration +
             ": a FIFO, not a regular file; each probe run may wait on it until it is killed "
             "after its hour\n"},
        {file_role::configuration, facts_of(file_kind::regular, 0200),
         "error: " + configuration + ": not readable (mode 0200)\n"},
        {file_role::configuration, facts_of(file_kind::regular, 0600, false),
         "note: " + configuration + ": not readable for this user (mode 0600)\n"},
        // FIFOs: the job hangs where it opens them.
        {file_role::progress, facts_of(file_kind::fifo),
         "error: progress: a FIFO, not a regular file; the job stalls at its start, before its "
         "first run, until something reads it\n"},
        {file_role::result, facts_of(file_kind::fifo),
         "error: result_0.dat: a FIFO, not a regular file; the job hangs at its end until "
         "something reads it\n"},
        {file_role::report, facts_of(file_kind::fifo),
         "error: ostrel_ooniprobe_out0: a FIFO, not a regular file; the job hangs at its end "
         "until something reads it\n"},
        {file_role::probe_error, facts_of(file_kind::fifo),
         "error: stderr.txt: a FIFO, not a regular file; every run blocks in the shell until it "
         "is killed after its hour: no probe ever runs\n"},
        // What cannot be opened for writing.
        {file_role::progress, facts_of(file_kind::directory),
         "warning: progress: a directory, not a regular file; the job cannot write its progress "
         "and goes on without it\n"},
        {file_role::result, facts_of(file_kind::socket),
         "error: result_0.dat: a socket, not a regular file; the job cannot write it at its end "
         "and ends with status 1\n"},
        {file_role::probe_error, facts_of(file_kind::directory),
         "error: stderr.txt: a directory, not a regular file; the shell cannot open it, so no "
         "probe ever runs\n"},
        {file_role::report, loop,
         "error: ostrel_ooniprobe_out0: a link to \"a\" that loops, ending at no file; the job "
         "cannot write it at its end and ends with status 1\n"},
        {file_role::probe_error, dangling_nowhere,
         "error: stderr.txt: a link to \"/gone/x\", in a directory that does not exist; the "
         "shell cannot open it, so no probe ever runs\n"},
        {file_role::progress, dangling_nowhere,
         "warning: progress: a link to \"/gone/x\", in a directory that does not exist; the job "
         "cannot write its progress and goes on without it\n"},
        // Links that the job follows out of its directory, or into a device.
        {file_role::result, dangling_outside,
         "warning: result_0.dat: a link to \"/tmp/x\", outside the job directory; the job creates "
         "or replaces that file at its end\n"},
        {file_role::probe_error, dangling_outside,
         "warning: stderr.txt: a link to \"/tmp/x\", outside the job directory; the job creates "
         "that file or appends each run's error output to it\n"},
        {file_role::result, link_to("mine", facts_of(file_kind::absent)),
         "note: result_0.dat: a link to \"mine\"\n"},
        {file_role::report, outside,
         "warning: ostrel_ooniprobe_out0: a link to \"../elsewhere\", outside the job "
         "directory; the job creates or replaces that file at its end\n"
         "note: ostrel_ooniprobe_out0: there already, holding \"mine\\n\"; a new job replaces "
         "it at its end\n"},
        {file_role::result, link_to("/dev/full", device(1, 7)),
         "error: result_0.dat: the device /dev/full, not a regular file; it refuses every "
         "write: the job cannot write it at its end and ends with status 1\n"
         "note: result_0.dat: a link to \"/dev/full\"\n"},
        {file_role::probe_error, device(1, 7),
         "warning: stderr.txt: the device /dev/full, not a regular file; it refuses every "
         "write, so the probe's error output is lost\n"},
        {file_role::report, device(1, 3),
         "warning: ostrel_ooniprobe_out0: the device /dev/null, not a regular file; the job "
         "writes into the device\n"},
        // An earlier job's records.
        {file_role::progress, facts_of(file_kind::absent), ""},
        {file_role::report, earlier,
         "note: ostrel_ooniprobe_out0: there already, holding \"1.00;x\\n\"... (4000 bytes "
         "(3.9 KiB)); a new job replaces it at its end\n"
         "note: ostrel_ooniprobe_out0: not writable for this user (mode 0444)\n"},
        {file_role::result, unreadable,
         "note: result_0.dat: there already, 3 bytes, cannot be read here: Permission denied; a "
         "new job replaces it at its end\n"},
        {file_role::probe_error, facts_of(file_kind::regular),
         "note: stderr.txt: there already, 100 bytes; a new job appends each run's error output "
         "to it\n"},
        {file_role::progress, facts_of(file_kind::unknown),
         "note: progress: cannot be looked at: Permission denied\n"},
        // A link of another user's on the way: the job writes through none, whatever is behind.
        {file_role::result, foreign_link,
         "error: result_0.dat: \"result_0.dat\", a link on the way to it, belongs to another "
         "user (uid 65534); the job writes through no other user's link, so it cannot write it at "
         "its end and ends with status 1\n"},
        {file_role::report, foreign_chain,
         "error: ostrel_ooniprobe_out0: \"/tmp/chain\", a link on the way to it, belongs to "
         "another user (uid 65534); the job writes through no other user's link, so it cannot "
         "write it at its end and ends with status 1\n"},
        {file_role::progress, foreign_chain,
         "warning: progress: \"/tmp/chain\", a link on the way to it, belongs to another user "
         "(uid 65534); the job writes through no other user's link, so it cannot write its "
         "progress and goes on without it\n"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Made anew for each case, so no fault of an earlier row is left in the directory.
        directory_facts facts = good_directory();
        file(facts, c.role) = c.facts;
        std::vector<check_line> about;
        // The expected file name comes from the same index as the facts, so the facts and the
        // lines picked below belong to one role.
        const std::string name = ostrel::job_files[ostrel::job_file_index(c.role)].name;
        for (const check_line& line : ostrel::describe_directory(facts)) {
            // Picks by file and not by code, so a second line about the same file is caught as
            // well. /dev/full as the result file gives an error for the device and a note for the
            // link. Lines about the plan or other files are passed over.
            if (line.file == name) {
                about.push_back(line);
            }
        }
        EXPECT_EQ(printed(about), c.lines);
    }
}

// What stands in the way of reading the settings, or what the job reads in place of a file.
TEST(JobCheck, SettingsFile) {
    const std::string name = "ostrel_ooniprobe_in0: ";
    ostrel::settings_facts read_error;
    // This text already begins with the file's name. The expected line holds the name once, so the
    // check must take the text as it is and add only "; the job refuses to start".
    read_error.read_error = "ostrel_ooniprobe_in0: cannot read: Is a directory";
    // The facts and the gathered settings are set separately, since a file may look fine and still
    // fail on reading. Empty settings stand for a file from which nothing was gathered.
    const struct {
        file_facts facts;
        ostrel::settings_facts settings;
        std::string lines;
    } cases[] = {
        {facts_of(file_kind::absent),
         {},
         "error: " + name +
             "cannot open for reading: No such file or directory; the job refuses to start\n"},
        {facts_of(file_kind::unknown),
         {},
         "error: " + name +
             "cannot open for reading: Permission denied; the job refuses to start\n"},
        {facts_of(file_kind::regular), read_error,
         "error: " + name + "cannot read: Is a directory; the job refuses to start\n"},
        {facts_of(file_kind::fifo),
         {},
         "error: " + name +
             "a FIFO, not a regular file; the job waits until something writes to "
             "it\n"},
        {facts_of(file_kind::socket),
         {},
         "error: " + name + "a socket, not a regular file; the job refuses to start\n"},
        {device(1, 8),
         {},
         "error: " + name +
             "the device /dev/random, not a regular file; the job reads whatever the device "
             "gives: the defaults or numbers of chance, or it waits while the device gives "
             "nothing\n"},
        {device(4, 1),
         {},
         "error: " + name +
             "a device (4, 1), not a regular file; the job reads whatever the device gives: the "
             "defaults or numbers of chance, or it waits while the device gives nothing\n"},
        {link_to("../shared/in0", facts_of(file_kind::absent)),
         {},
         "error: " + name +
             "a link to \"../shared/in0\", which does not exist; the job refuses to start\n"},
        // Only root reads a file without a read bit; the job seldom runs as the same user.
        {facts_of(file_kind::regular, 0200), settings_from("2 3 60"),
         "warning: " + name +
             "no read permission for anyone (mode 0200); a job run as root reads "
             "it, one run as any other user refuses to start\n"
             "settings: pauses_per_cycle 2 (read), cycles 3 (read), "
             "pause_seconds 60 (read)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        directory_facts facts = good_directory();
        file(facts, file_role::settings) = c.facts;
        // The settings of the good directory must go too, or "2 3 60" would still be there for a
        // file that is said to be missing.
        facts.settings = c.settings;
        // The prefix takes both the complaint about the file and the line with the values read.
        // For the unreadable mode 0200 both are expected, as the check did get the numbers; in the
        // other cases no values line may appear.
        EXPECT_EQ(printed(ostrel::describe_directory(facts), "settings-"), c.lines);
    }
    // What /dev/null gives is known: nothing, so the job runs with the defaults.
    directory_facts null = good_directory();
    // Only the file's facts change here; the gathered settings still hold "2 3 60" and must be
    // ignored for this device.
    file(null, file_role::settings) = device(1, 3);
    const std::vector<check_line> lines = ostrel::describe_directory(null);
    EXPECT_EQ(printed(lines, "settings-"),
              "warning: " + name +
                  "the device /dev/null, not a regular file; the job reads no number there and "
                  "takes the defaults\n");
    // The defaults are 10 10 5000, so 10 * 6 runs and 10 * 10 pauses. Had the leftover "2 3 60"
    // been used, the line would give 18 runs and 6 pauses.
    EXPECT_EQ(printed(lines, "plan-counts"), "plan: 60 probe runs and 100 pauses in all\n");
}

TEST(JobCheck, MisnamedFiles) {
    directory_facts facts = good_directory();
    // Hints are looked for only for a file that is missing. The configuration is there, so
    // "ooniprobe.conf" and the name that the job really uses get no line in this part.
    file(facts, file_role::probe) = facts_of(file_kind::absent);
    facts.names = {".",
                   "..",
                   "OOniprobe",
                   "ooniprobe.conf",
                   "ooniprobe.log",  // the probe's own, not a misnamed probe
                   "ooniprobe_v3.10.0-beta.3.conf",
                   "other.json",
                   "ooniprobe_v3.9.2_x86_64-pc-linux-gnu",
                   "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu ",
                   "probe\n"};
    // The three names expected differ from the right one in letter case, in version and by a blank
    // at the end. They are printed in quotes, without which that last blank could not be seen.
    // "probe\n" and "other.json" are not taken for misnamed files.
    const std::string must =
        ": not used by the job; the probe must be named "
        "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu\n";
    EXPECT_EQ(printed(ostrel::describe_directory(facts), "misnamed-"),
              "note: \"OOniprobe\"" + must + "note: \"ooniprobe_v3.9.2_x86_64-pc-linux-gnu\"" +
                  must + "note: \"ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu \"" + must);
    facts = good_directory();
    // Now the other way round: the probe is there and the configuration missing, so "OOniprobe"
    // gets no line, and only the names ending in .conf and .json are offered.
    file(facts, file_role::configuration) = facts_of(file_kind::absent);
    facts.names = {"OOniprobe", "ooniprobe.conf", "ooniprobe_v3.10.0-beta.3.json"};
    EXPECT_EQ(printed(ostrel::describe_directory(facts), "misnamed-"),
              "note: \"ooniprobe.conf\": not used by the job; the configuration must be named "
              "ooniprobe_v3.10.0-beta.3.conf\n"
              "note: \"ooniprobe_v3.10.0-beta.3.json\": not used by the job; the configuration "
              "must be named ooniprobe_v3.10.0-beta.3.conf\n");
    // However many there are, a handful and a count.
    facts.names.clear();
    // The configuration is still absent in these facts, so all 200000 names count as candidates
    // for it.
    for (int i = 0; i < 200000; ++i) {
        facts.names.push_back("ooniprobe" + std::to_string(100000 + i) + ".conf");
    }
    const std::vector<check_line> lines = ostrel::describe_directory(facts);
    const std::string hints = printed(lines, "misnamed-");
    // Six lines: five names and one that counts the rest, 200000 - 5 = 199995.
    EXPECT_EQ(std::count(hints.begin(), hints.end(), '\n'), 6);
    EXPECT_EQ(printed(lines, "misnamed-more"), "note: and 199995 more names like these\n");
    // A directory that cannot be listed cannot show them.
    facts.listing_error = EACCES;
    // The line gives the reason from listing_error and also says what the check could not do
    // because of it, so that the absence of hints is not read as the absence of misnamed files.
    EXPECT_EQ(printed(ostrel::describe_directory(facts), "directory-"),
              "note: \"job\": cannot be listed: Permission denied; misnamed probe or "
              "configuration files could not be looked for\n");
}

TEST(JobCheck, Machine) {
    directory_facts facts = good_directory();
    EXPECT_EQ(printed(ostrel::describe_directory(facts), "note"), "");
    facts.directory = "my\tjob ";
    // In order: whether timeout was found on the PATH, the error for running /bin/sh, and the
    // error for writing in the directory. The last two are error numbers, and their system texts
    // appear in the expected lines.
    facts.machine = {false, ENOENT, EROFS};
    const std::vector<check_line> lines = ostrel::describe_directory(facts);
    // All of this is about the machine and user of the check, and the job may run on another
    // machine or as another user. So these lines stay notes and must not appear among the
    // problems.
    EXPECT_EQ(printed(ostrel::problems_only(lines)), "");
    // The three groups are joined in the order of this expression, so the test fixes their wording
    // but not their order in the output. The tab in the directory's name is printed as \t, which
    // keeps the line whole.
    EXPECT_EQ(printed(lines, "timeout-") + printed(lines, "shell-") + printed(lines, "directory-"),
              "note: timeout: not found on this PATH; each probe run needs it\n"
              "note: /bin/sh: cannot be run on this machine: No such file or directory; each "
              "probe run needs it\n"
              "note: \"my\\tjob \": not writable for this user: Read-only file system; the job "
              "writes its records there\n");
}

// Problems first, a summary of them, and the status that -q and --strict rest on.
TEST(JobCheck, OrderSummaryAndStatus) {
    // Sixty pauses of 0 s give the warning that there is no pause at all, and the FIFO set below
    // gives the error. One of each is needed to see how they are ordered and counted.
    directory_facts facts = good_directory("60 1 0");
    file(facts, file_role::result) = facts_of(file_kind::fifo);
    const std::vector<check_line> lines = ostrel::describe_directory(facts);
    std::string labels;
    for (const check_line& line : lines) {
        // The first four characters of a printed line are the start of its label, enough to tell
        // the kinds apart: "erro", "sett", "summ".
        labels += ostrel::format_check_line(line).substr(0, 4) + " ";
    }
    // Errors come first, then warnings, notes, settings, plan and progress, with the summary last.
    // The error is about a file and the warning about the plan, so the order goes by how grave a
    // line is, not by what it is about.
    EXPECT_EQ(labels, "erro warn note note sett plan plan plan plan prog summ ");
    // The notes are printed but not counted in this sentence, though there are two of them above.
    EXPECT_EQ(ostrel::format_check_line(lines.back()), "summary: 1 error, 1 warning");
    EXPECT_EQ(ostrel::check_status(lines, false), 1);
    // Errors and warnings stay, in that order; notes, plan lines and the summary itself are
    // dropped.
    EXPECT_EQ(printed(ostrel::problems_only(lines)),
              printed(lines, "result-") + printed(lines, "plan-no-pause"));

    // One pause of 5 s in all is under a minute, which is a warning and nothing worse. The status
    // is then 0, and 1 only when the second argument asks for strictness.
    const std::vector<check_line> warned = ostrel::describe_directory(good_directory("1 1 5"));
    EXPECT_EQ(ostrel::format_check_line(warned.back()), "summary: 1 warning");
    EXPECT_EQ(ostrel::check_status(warned, false), 0);
    EXPECT_EQ(ostrel::check_status(warned, true), 1);

    const std::vector<check_line> good = ostrel::describe_directory(good_directory());
    EXPECT_EQ(ostrel::format_check_line(good.back()), "summary: no problem found");
    // Even in strict mode a good directory ends with 0, so notes and plan lines do not count
    // against it.
    EXPECT_EQ(ostrel::check_status(good, true), 0);
    EXPECT_TRUE(ostrel::problems_only(good).empty());
}

TEST(JobCheck, JsonLines) {
    // The largest settings make the largest counts: 4611686014132420609 pauses is far past 2^53,
    // up to which a reader that keeps numbers as doubles is exact. Such totals therefore stand as
    // strings, while the settings, at most 2^31 - 1, stay numbers.
    directory_facts facts = good_directory("2147483647 2147483647 2147483647");
    // A missing probe is the one error in the summary, and it is also what makes the check look
    // for misnamed probes. The two warnings there are those for a pause of over a day and for
    // pause time of over a week.
    file(facts, file_role::probe) = facts_of(file_kind::absent);
    // The name is escaped twice. First the byte 0xff and the quote become \xff and \" in printable
    // form, then JSON doubles those backslashes and escapes the quote. A reader who decodes the
    // JSON gets the printable form back and not the raw byte.
    facts.names = {"ooniprobe\xff\"x"};
    const std::vector<check_line> lines = ostrel::describe_directory(facts);
    std::string json;
    for (const check_line& line : lines) {
        // Five codes that between them show each shape of line: with and without a file, and with
        // numbers, strings or no extra fields at all. They are compared in the order in which the
        // check gives them.
        if (line.code == "misnamed-file" || line.code == "settings-values" ||
            line.code == "plan-counts" || line.code == "plan-shape" || line.code == "summary") {
            json += ostrel::format_json_line(line) + "\n";
        }
    }
    // Names and texts stay ASCII, whatever bytes a name holds; totals are decimal strings.
    EXPECT_EQ(
        json,
        "{\"format\":1,\"label\":\"note\",\"code\":\"misnamed-file\",\"file\":"
        "\"ooniprobe\\\\xff\\\\\\\"x\",\"text\":\"\\\"ooniprobe\\\\xff\\\\\\\"x\\\": not used "
        "by the job; the probe must be named ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu\"}\n"
        "{\"format\":1,\"label\":\"settings\",\"code\":\"settings-values\",\"file\":"
        "\"ostrel_ooniprobe_in0\",\"text\":\"pauses_per_cycle 2147483647 (read), cycles "
        "2147483647 (read), pause_seconds 2147483647 (read)\",\"pauses_per_cycle\":"
        "2147483647,\"cycles\":2147483647,\"pause_seconds\":2147483647,\"numbers_read\":3}\n"
        "{\"format\":1,\"label\":\"plan\",\"code\":\"plan-shape\",\"file\":null,\"text\":"
        "\"2147483647 cycles, each of 6 probe runs then 2147483647 pauses of 2147483647 s "
        "(24855.1 days)\"}\n"
        "{\"format\":1,\"label\":\"plan\",\"code\":\"plan-counts\",\"file\":null,\"text\":"
        "\"12884901882 probe runs and 4611686014132420609 pauses in all\",\"probe_runs\":"
        "\"12884901882\",\"pauses\":\"4611686014132420609\"}\n"
        "{\"format\":1,\"label\":\"summary\",\"code\":\"summary\",\"file\":null,\"text\":"
        "\"1 error, 2 warnings\",\"errors\":1,\"warnings\":2,\"notes\":2}\n");
}

// The codes of the manual page's CODES section with the label its text gives each: every
// ".It Cm code , code ..." item is followed by a line "label: ...".
std::vector<std::pair<std::string, std::string>> page_codes() {
    // The path is a macro set by the build. If the page cannot be opened the list stays empty, and
    // the test that calls this fails on the comparison too.
    std::ifstream page(OSTREL_CHECK_PAGE);
    EXPECT_TRUE(page.is_open()) << OSTREL_CHECK_PAGE;
    std::vector<std::pair<std::string, std::string>> listed;
    std::vector<std::string> item;
    bool in_codes = false;
    std::string line;
    while (std::getline(page, line)) {
        // Any section heading decides the flag anew, so the next one after CODES switches it off
        // and items of other sections are not taken for codes.
        if (line.rfind(".Sh ", 0) == 0) {
            in_codes = line == ".Sh CODES";
        }
        if (!in_codes) {
            continue;
        }
        if (line.rfind(".It Cm ", 0) == 0) {
            // The length of ".It Cm ", which puts the start at the first code.
            std::size_t start = 7;
            while (start < line.size()) {
                // With no further blank, find gives npos and the minimum turns that into the
                // line's end, so the last word is cut like the others.
                const std::size_t end = std::min(line.find(' ', start), line.size());
                const std::string word = line.substr(start, end - start);
                // Commas stand as words of their own between the codes. From "a , b" the words are
                // "a", "," and "b", and only the first and last are kept. Two blanks in a row give
                // an empty word, which is dropped as well.
                if (!word.empty() && word != ",") {
                    item.push_back(word);
                }
                start = end + 1;
            }
        } else if (!item.empty()) {
            // The first line after the item carries the label for all codes collected so far.
            // Items that follow each other directly add up and share the next text line.
            for (const std::string& code : item) {
                // The label is what stands before the first colon. A line without a colon is taken
                // whole, which matches no label and so shows up in the comparison.
                listed.emplace_back(code, line.substr(0, line.find(':')));
            }
            // Emptied so that the further lines of the same description are not read as labels.
            item.clear();
        }
    }
    // A vector and not a set, since the caller has to see a code that is listed twice.
    return listed;
}

// What the manual page promises of the codes is what the table gives: the same codes, each
// once, with the same labels. Each code gives its own row's sentence, whatever other code a
// row holds or begins with.
TEST(JobCheck, CodesAreThoseOfTheManualPage) {
    // Pairs of code and label, in a set because the comparison at the end needs sorted ranges.
    std::set<std::pair<std::string, std::string>> table;
    for (std::size_t i = 0; i < ostrel::check_code_count; ++i) {
        const ostrel::check_code& row = ostrel::check_codes[i];
        std::string sentence = row.sentence;
        // Takes out the places for arguments, as code_line below is given none and must then leave
        // nothing in their stead. The search goes on from the same position, because the rest of
        // the sentence has moved up into the gap.
        for (std::size_t at = sentence.find("%s"); at != std::string::npos;
             at = sentence.find("%s", at)) {
            sentence.erase(at, 2);
        }
        // One row may serve several codes, written in one string with blanks between them. They
        // share the sentence, and each is looked up by itself.
        for (const std::string& code : ostrel::split_at(row.codes, ' ')) {
            const ostrel::check_line line = ostrel::code_line(code.c_str(), "", {});
            // Fails when a lookup lands on another row, for instance on one whose code merely
            // begins with the same letters.
            EXPECT_EQ(line.text, sentence) << code;
            const std::string printed_line = ostrel::format_check_line(line);
            // The label is read from the printed line, as the page's is from its text. Since
            // code_line goes by the code alone, a code found in two rows gives the same pair
            // again, and the second insertion is refused.
            EXPECT_TRUE(table.emplace(code, printed_line.substr(0, printed_line.find(':'))).second)
                << code << " is in two rows";
        }
    }
    const std::vector<std::pair<std::string, std::string>> listed = page_codes();
    const std::set<std::pair<std::string, std::string>> page(listed.begin(), listed.end());
    // The set drops a repeated pair, so a difference in size shows it. A code listed with two
    // different labels passes here but is found below, as one of its pairs is not in the table.
    EXPECT_EQ(page.size(), listed.size()) << "a code listed twice";
    std::set<std::pair<std::string, std::string>> only_in_table;
    std::set<std::pair<std::string, std::string>> only_on_page;
    // Both directions are needed: this one finds codes that the page leaves out, the next those
    // that the page promises and the table lacks. A code with differing labels shows up in both.
    std::set_difference(table.begin(), table.end(), page.begin(), page.end(),
                        std::inserter(only_in_table, only_in_table.end()));
    std::set_difference(page.begin(), page.end(), table.begin(), table.end(),
                        std::inserter(only_on_page, only_on_page.end()));
    // The pairs are printed on failure, so the message names the codes to look at and the label
    // each side gives them.
    EXPECT_TRUE(only_in_table.empty()) << testing::PrintToString(only_in_table);
    EXPECT_TRUE(only_on_page.empty()) << testing::PrintToString(only_on_page);
}

}  // namespace
