// SPDX-License-Identifier: GPL-3.0-or-later
// The key brought to idle after the program (--release-key, the unit's
// ExecStopPost): a serial port by the lock file its holder left, and rigctld's
// dummy rig by its key.
#include "backends/posix/key_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backends/posix/rigctld_daemon.h"
#include "backends/posix/serial_machine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::LogCapture;
using quarn::testing::PseudoTerminal;
using quarn::testing::RigctldDaemon;
using quarn::testing::TempDir;
using ::testing::HasSubstr;

// A process id that no process has now: a child that has ended and been reaped.
pid_t deadProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

// The lock file a holder of `pid` leaves, as UUCP writes it.
void leaveLock(const fs::path& lock, pid_t pid) {
    std::ofstream(lock) << "     " << pid << "\n";
}

// A serial port (a pseudo-terminal here) after its holder: let go of (no
// lock file), left by a dead one (its stale lock goes), held by a live one
// (left alone, and the release fails).
TEST(KeyReleaseTest, ASerialPortIsReleasedByTheLockFileItsHolderLeft) {
    const struct {
        const char* holder;
        bool lockLeft;
        bool holderAlive;
        bool released;
        bool lockAfter;
        const char* said;
    } cases[] = {
        {"let go of by the program or its guard", false, false, true, false,
         "was let go of (no lock file "},
        {"both killed: a stale lock", true, false, true, false,
         "set to its idle lines (--ptt-lines dtr,-rts) after the program"},
        {"held by a live process", true, true, false, true, "is in use: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        const PseudoTerminal terminal;
        ASSERT_FALSE(terminal.slave().empty());
        const TempDir folders;
        const fs::path lockFolder = folders.path("lock");
        fs::create_directories(lockFolder);
        const fs::path lock =
            lockFolder / ("LCK.." + fs::path(terminal.slave()).filename().string());
        if (c.lockLeft) {
            leaveLock(lock, c.holderAlive ? ::getpid() : deadProcess());
        }
        const ParsedPttLines lines = parsePttLines("dtr,-rts");
        LogCapture log;
        EXPECT_EQ(releaseKey(terminal.slave(), lines.lines, {lockFolder}), c.released);
        EXPECT_THAT(log.text(), HasSubstr(c.said));
        EXPECT_EQ(fs::exists(lock), c.lockAfter);
    }
}

#define NEEDS_RIGCTLD()                                                        \
    if (!RigctldDaemon::available()) {                                         \
        GTEST_SKIP() << "rigctld and rigctl (Debian: libhamlib-utils) needed"; \
    }

// The rig's key through hamlib's own client.
bool keyRig(const RigctldDaemon& daemon) {
    const std::string command =
        "timeout 3 rigctl -m 2 -r 127.0.0.1:" + std::to_string(daemon.port()) + " T 1 >/dev/null";
    return std::system(command.c_str()) == 0 && daemon.ptt() == "1";
}

// rigctld's key after the program: a key left up goes down with T 0; one
// that is down is left as it is; a daemon that is gone fails the release.
TEST(KeyReleaseTest, RigctldsKeyIsLetDownWhereItIsUp) {
    NEEDS_RIGCTLD();
    RigctldDaemon daemon;
    ASSERT_TRUE(daemon.running());
    {
        ASSERT_TRUE(keyRig(daemon));
        LogCapture log;
        EXPECT_TRUE(releaseKey(daemon.name(), PttLines{}));
        EXPECT_THAT(log.text(), HasSubstr("unkeyed after the program (t answered 1, T 0 answered "
                                          "RPRT 0)"));
        EXPECT_EQ(daemon.ptt(), "0");
    }
    {
        LogCapture log;
        EXPECT_TRUE(releaseKey(daemon.name(), PttLines{}));
        EXPECT_THAT(log.text(), HasSubstr("says it is down (t answered 0)"));
        EXPECT_EQ(daemon.ptt(), "0");
    }
    daemon.kill();
    LogCapture log;
    EXPECT_FALSE(releaseKey(daemon.name(), PttLines{}));
    EXPECT_THAT(log.text(), HasSubstr("does not answer"));
}

}  // namespace
}  // namespace quarn::platform
