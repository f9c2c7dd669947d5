// End-to-end tests of the records written where a symbolic link leads: the built program, run
// as root in a job directory of another user (nobody), with that user's links and its own.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "job_harness.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

constexpr const char* untouched = "not to be written";

// One link to make: `target` may start with "@outside", the file outside the job directory,
// or "@outdir", the directory that holds it.
struct link_spec {
    const char* name;
    const char* target;
    bool others;  // owned by nobody, else by the program's user
};

struct link_case {
    const char* name;
    const char* record;  // the record that a link leads
    link_spec links[2];  // made in order; a null name ends them
    int exit_code;
    bool refused;        // the record is not written: one line, the file outside untouched
    const char* lands;   // else where it is written, in the directory outside
    const char* result;  // the records at the end; nullptr for the one the links lead
    const char* report;
    const char* progress;
};

std::ostream& operator<<(std::ostream& os, const link_case& c) { return os << c.name; }

// A job of six runs and one pause: "0.0", "0.500000", then "1.0".
const link_case link_cases[] = {
    {"ResultThroughOthersLink",
     result_file,
     {{result_file, "@outside", true}},
     1,
     true,
     "",
     nullptr,
     absent,
     "0.500000"},
    {"ReportThroughOthersLink",
     report_file,
     {{report_file, "@outside", true}},
     1,
     true,
     "",
     "0",
     nullptr,
     "0.500000"},
    {"ProgressThroughOthersLink",
     "progress",
     {{"progress", "@outside", true}},
     0,
     true,
     "",
     "0",
     a_report,
     nullptr},
    // Not only the name's link: one that a link of its own leads to.
    {"OthersLinkFurtherOn",
     result_file,
     {{result_file, "hop", false}, {"hop", "@outside", true}},
     1,
     true,
     "",
     nullptr,
     absent,
     "0.500000"},
    // And one among the directories on the way.
    {"OthersLinkAsADirectory",
     result_file,
     {{result_file, "sub/result_0.dat", false}, {"sub", "@outdir", true}},
     1,
     true,
     "",
     nullptr,
     absent,
     "0.500000"},
    // The program's own user's links are followed as ever, wherever they lead.
    {"OwnLinkIsFollowed",
     result_file,
     {{result_file, "@outside", false}},
     0,
     false,
     "outside",
     nullptr,
     a_report,
     "1.0"},
    {"OwnLinksOnTheWayAreFollowed",
     report_file,
     {{report_file, "sub/out0", false}, {"sub", "@outdir", false}},
     0,
     false,
     "out0",
     "0",
     nullptr,
     "1.0"},
};

struct record_link : job, testing::WithParamInterface<link_case> {
    std::string outdir;  // NOLINT(misc-non-private-member-variables-in-classes): test bodies use it

    void SetUp() override {
        job::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to give the job directory and its links to another user";
        }
        char name[] = "/tmp/ostrel_outside_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
        outdir = name;
    }

    void TearDown() override {
        if (!outdir.empty()) {
            for (const std::string& name : entries(outdir)) {
                static_cast<void>(std::remove((outdir + "/" + name).c_str()));
            }
            static_cast<void>(rmdir(outdir.c_str()));
        }
        job::TearDown();
    }

    [[nodiscard]] std::string resolve(const std::string& target) const {
        for (const char* mark : {"@outside", "@outdir"}) {
            if (target.rfind(mark, 0) == 0) {
                const std::string place =
                    std::string(mark) == "@outside" ? outdir + "/outside" : outdir;
                return place + target.substr(std::strlen(mark));
            }
        }
        return target;
    }
};

TEST_P(record_link, AnotherUsersLinkIsNeverWrittenThrough) {
    const link_case& c = GetParam();
    ASSERT_EQ(chown(dir.c_str(), other_user, other_user), 0) << std::strerror(errno);
    write_file(outdir + "/outside", untouched);
    for (const link_spec& link : c.links) {
        if (link.name == nullptr) {
            break;
        }
        const std::string at = path(link.name);
        ASSERT_EQ(symlink(resolve(link.target).c_str(), at.c_str()), 0) << link.name;
        if (link.others) {
            ASSERT_EQ(lchown(at.c_str(), other_user, other_user), 0) << std::strerror(errno);
        }
    }
    put(settings_file, "1 1 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.refused ? "ostrel_ooniprobe: " + std::string(c.record) +
                                     ": a link owned by another user: not written\n"
                               : "");
    EXPECT_EQ(count_lines_naming(get("runs.log"), "[run]"), 6);
    expect_records(c.result, c.report, c.progress);
    if (c.refused) {
        EXPECT_EQ(read_file(outdir + "/outside"), untouched);
        EXPECT_EQ(entries(outdir), std::set<std::string>{"outside"});
    } else {
        EXPECT_EQ(as_record(read_file(outdir + "/" + c.lands)),
                  std::string(c.record) == result_file ? "0" : a_report);
    }
}

INSTANTIATE_TEST_SUITE_P(job, record_link, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<link_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
