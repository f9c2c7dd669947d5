// The one opener of the files that the job, the check and the status read: what it opens, what
// it only looks at, and what it says of the rest.
#include "file_reading.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>

#include "job_harness.hpp"

namespace {

struct opener : job_harness::job {};

TEST_F(opener, OpensARegularFileAndSaysWhyItOpensNothingElse) {
    put("file", "bytes");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", path("link").c_str()), 0);
    const std::string p = path("");
    const struct {
        const char* name;
        ostrel::open_rules rules;
        bool opened, present;
        std::string err;
    } cases[] = {
        {"file", {}, true, true, ""},
        {"file", {false, true}, true, true, ""},
        {"link", {true, false}, true, true, ""},
        {"link", {}, false, true, p + "link: not a regular file: a symbolic link"},
        {"dir", {}, false, true, p + "dir: not a regular file: a directory"},
        {"fifo", {true, false}, false, true, p + "fifo: not a regular file: a FIFO"},
        {"missing", {}, false, false, p + "missing: cannot look at: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool present = false;
        std::string err;
        struct stat st {};
        const int fd = ostrel::open_regular(path(c.name).c_str(), c.rules, present, err, &st);
        EXPECT_EQ(fd >= 0, c.opened);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(err, c.err);
        if (fd >= 0) {
            EXPECT_EQ(st.st_size, 5);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.rules.append ? O_RDWR : O_RDONLY);
            close(fd);
        }
    }
}

// Whether the thread `tid` of this process waits in an open, as the writer of a FIFO does
// until a reader comes.
bool waits_in_open(pid_t tid) {
    // The call's number first, or "running", or -1 between calls.
    const std::string call =
        job_harness::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

// Lets a writer blocked on a FIFO go, whichever of `names` the FIFO has now.
void release_fifo_writer(std::initializer_list<std::string> names) {
    for (const std::string& n : names) {
        const int fd = open(n.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
    }
}

// A FIFO swapped in between the look and the open is never opened, whatever the instant: its
// writer, blocked until a reader opens it, never wakes. The swaps begin once the writer waits
// on the FIFO: before, its open could take the regular file and prove nothing.
TEST_F(opener, NeverOpensAFifoSwappedInAsItLooks) {
    const std::string name = path("journal");
    const std::string other = path("other");
    put("journal", "a line\n");
    ASSERT_EQ(mkfifo(other.c_str(), 0644), 0);
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> woken{false};
    std::thread writer([&other, &woken, &writer_tid] {
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        const int fd = open(other.c_str(), O_WRONLY | O_CLOEXEC);
        woken = true;
        if (fd >= 0) {
            close(fd);
        }
    });
    bool waiting = false;
    for (int tries = 0; tries < 5000 && !woken && !waiting; ++tries) {
        waiting = writer_tid != 0 && waits_in_open(writer_tid);
        usleep(1000);
    }
    if (!waiting) {
        release_fifo_writer({name, other});
        writer.join();
        FAIL() << "the writer never waited on the FIFO";
    }
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }
    });
    int opened = 0;
    for (int round = 0; round < 20000 && !woken; ++round) {
        bool present = false;
        std::string err;
        const int fd = ostrel::open_regular(name.c_str(), {}, present, err);
        if (fd >= 0) {
            struct stat st {};
            EXPECT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            ++opened;
            close(fd);
        }
    }
    done = true;
    swapper.join();
    EXPECT_FALSE(woken) << "the FIFO was opened";
    EXPECT_GT(opened, 0);
    release_fifo_writer({name, other});
    writer.join();
}

}  // namespace
