// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX file service: exclusive, read-only opens of existing regular
// files, within this program and against another process.
#include "backends/posix/posix_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/wave_header.h"
#include "support/captured_stderr.h"
#include "support/other_process.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using platform::NO_FILE;
using platform::PosixFiles;
using quarn::testing::TempDir;
using quarn::testing::waveBytes;

TEST(PosixFilesTest, OpenFileIsRefusedToEveryOtherOpenUntilClosed) {
    TempDir dir;
    const std::string path = dir.write("beacon.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    PosixFiles files;
    // A second object with its own list of open files. Its refusal below shows that the hold does
    // not rest on what one PosixFiles remembers of its own handles.
    PosixFiles otherInstanceInThisProcess;
    const platform::FileHandle first = files.openExclusive(path);
    ASSERT_NE(first, NO_FILE);
    EXPECT_EQ(files.openExclusive(path), NO_FILE) << "a second handle of this program";
    EXPECT_EQ(otherInstanceInThisProcess.openExclusive(path), NO_FILE) << "the advisory lock";
    // The same file reached through another name is the same file.
    std::filesystem::create_symlink(path, dir.path("link.wav"));
    // The link has a different path but leads to the held file, so comparing path texts would not
    // be enough to refuse it.
    EXPECT_EQ(files.openExclusive(dir.path("link.wav")), NO_FILE);
    files.close(first);
    // The close must give up everything that refused the three opens above, or this one would fail
    // too.
    const platform::FileHandle again = files.openExclusive(path);
    EXPECT_NE(again, NO_FILE);
    files.close(again);
}

TEST(PosixFilesTest, FileHeldByAnotherProcessCannotBeOpened) {
    TempDir dir;
    const std::string path = dir.write("held.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    // Another instance of the program holds the file until told to stop.
    quarn::testing::OtherProcess other([&] {
        static PosixFiles held;  // kept until the child ends
        // Runs in the other process. Its result is what holds() is asked for below: unless this
        // open succeeded, the refusal that follows would prove nothing.
        return held.openExclusive(path) != NO_FILE;
    });
    ASSERT_TRUE(other.holds());
    PosixFiles files;
    EXPECT_EQ(files.openExclusive(path), NO_FILE);
    // The header check opens the file by the same exclusive way, so a held file gives no header at
    // all and not a partly read one.
    EXPECT_FALSE(examineWaveFile(files, path).has_value());
    other.release();
    const platform::FileHandle after = files.openExclusive(path);
    EXPECT_NE(after, NO_FILE) << "free again once the other process has gone";
    files.close(after);
}

// The box says only "Could not open": the log says why, once for each name
// until the reason changes or the file opens (a station retries at every
// interval).
TEST(PosixFilesTest, EachRefusalSaysWhyInTheLogOnceUntilItChanges) {
    TempDir dir;
    const std::string held = dir.write("held.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    // One file is held by the other process and this one by the test's own PosixFiles, as the log
    // words the two cases differently.
    const std::string own = dir.write("own.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    std::filesystem::create_directory(dir.path("folder.wav"));
    quarn::testing::OtherProcess other([&] {
        static PosixFiles copy;  // another running copy of the program
        return copy.openExclusive(held) != NO_FILE;
    });
    ASSERT_TRUE(other.holds());
    quarn::testing::CapturedStderr captured;
    PosixFiles files;
    const platform::FileHandle mine = files.openExclusive(own);
    ASSERT_NE(mine, NO_FILE);
    // Three rounds over five names make fifteen refusals, yet the log expected below has five
    // lines: the first round writes them and the two after it, with the same reasons, add nothing.
    for (int interval = 0; interval < 3; ++interval) {
        // The order here is the order of the lines in the expected log.
        for (const std::string& path : {held, own, dir.path("missing.wav"), dir.path("folder.wav"),
                                        std::string("/dev/zero")}) {
            EXPECT_EQ(files.openExclusive(path), NO_FILE) << path;
        }
    }
    other.release();
    // This open succeeds after refusals, and the expected log has no line for it: the file service
    // is silent about a refusal that is over.
    const platform::FileHandle free = files.openExclusive(held);
    EXPECT_NE(free, NO_FILE);
    files.close(free);
    EXPECT_EQ(quarn::testing::withoutLogTimes(captured.text()),
              "quarn-sender: could not open " + held +
                  ": another program has it in use (it holds its lock)\n"
                  "quarn-sender: could not open " +
                  own +
                  ": this program has it open already\n"
                  "quarn-sender: could not open " +
                  dir.path("missing.wav") +
                  ": No such file or directory\n"
                  "quarn-sender: could not open " +
                  dir.path("folder.wav") +
                  ": it is a folder\n"
                  "quarn-sender: could not open /dev/zero: it is not a regular file\n");
    files.close(mine);
}

TEST(PosixFilesTest, OpenRefusesWhatIsNotAnExistingRegularFileAndCreatesNothing) {
    TempDir dir;
    // The star is an ordinary character in a POSIX file name, so this file really exists under
    // that name, as does the one with the question mark.
    const std::string pattern = dir.write("a*.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    const std::string question = dir.write("b?.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    const std::string fifo = dir.path("pipe.wav");
    // Nobody ever writes to this pipe: a plain blocking open for reading would hang the test here
    // and not fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path("folder.wav"));
    const struct {
        const char* name;
        std::string path;
    } refusals[] = {
        {"empty path", ""},
        {"a name with *, although such a file exists", pattern},
        {"a name with ?, although such a file exists", question},
        {"a missing file in an existing folder", dir.path("missing.wav")},
        {"a missing folder", dir.path("nowhere/beacon.wav")},
        {"a folder", dir.path("folder.wav")},
        {"a pipe (the open must not wait for a writer)", fifo},
        {"a device", "/dev/zero"},
    };
    PosixFiles files;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // Goes through openWaveFile and not straight to openExclusive, because the refusal of *
        // and ? is made in that layer, as the direct open at the end shows.
        EXPECT_FALSE(openWaveFile(files, r.path).has_value());
    }
    // An open with a create flag would have left the file behind, and one that prepared the path
    // would have left the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing.wav")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("nowhere")));
    // The refusal of * and ? is the program's, not the file system's.
    const platform::FileHandle direct = files.openExclusive(pattern);
    EXPECT_NE(direct, NO_FILE);
    files.close(direct);
}

TEST(PosixFilesTest, ReadOnlyFilesAndLongPathsOpenAsNamed) {
    TempDir dir;
    const std::string readOnly = dir.write("ro.wav", waveBytes("RIFF", 1, 1, 8000, 8, 4, 4));
    // With no write permission, an open that asked for writing would fail here, unless the test
    // runs as root.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    std::string folder = dir.root();
    // Each round adds 26 characters, so every folder name stays far below the 255 allowed for one
    // name while the whole path grows to 300 or more. With "/beacon.wav" it has at least 311.
    while (folder.size() < 300) {
        folder += "/a-folder-with-a-long-name";
    }
    std::filesystem::create_directories(folder);
    const std::string longPath = folder + "/beacon.wav";
    // Four bytes are the whole file: the examination still gives a header for it, with its RIFF
    // tag recognised.
    std::ofstream(longPath, std::ios::binary).write("RIFF", 4);
    ASSERT_GT(longPath.size(), 255u);
    PosixFiles files;
    for (const std::string& path : {readOnly, longPath}) {
        SCOPED_TRACE(path);
        const std::optional<WaveHeader> h = examineWaveFile(files, path);
        ASSERT_TRUE(h.has_value());
        EXPECT_TRUE(hasRiffTag(*h));
    }
    // The first 255 characters never reach the file's own name, so an open that cut the path at
    // that length would miss the file.
    EXPECT_FALSE(openWaveFile(files, longPath.substr(0, 255)).has_value());
}

TEST(PosixFilesTest, ReadsContinueFromThePositionAndStopAtTheEnd) {
    TempDir dir;
    // The last two arguments give 20 bytes of data, which the reads below count out: 16, then the
    // remaining 4, then 0 at the end.
    const std::string path = dir.write("data.wav", waveBytes("RIFF", 1, 1, 8000, 8, 20, 20));
    PosixFiles files;
    std::optional<OpenWaveFile> opened = openWaveFile(files, path);
    // openWaveFile leaves the position at the first byte of the data: had the header still been
    // ahead, the second read would have filled the block.
    ASSERT_TRUE(opened.has_value());
    char block[16];
    EXPECT_EQ(files.read(opened->file.handle, block, sizeof block), 16u);
    EXPECT_EQ(files.read(opened->file.handle, block, sizeof block), 4u);
    EXPECT_EQ(files.read(opened->file.handle, block, sizeof block), 0u);
    files.close(opened->file.handle);
    // The handle is stale by now; reading with it gives 0, the same answer as at the end of the
    // file.
    EXPECT_EQ(files.read(opened->file.handle, block, sizeof block), 0u) << "a closed handle";
    EXPECT_EQ(files.currentDirectory(), std::filesystem::current_path().string());
}

// The files are the program's thread's alone; a second thread is a fault of
// the program, and it ends there rather than racing the first.
TEST(PosixFilesDeathTest, ASecondThreadEndsTheProgramWithALogLine) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process. Its first call comes from the child's main thread, so the
    // one from the new thread is the second thread's and must end the process; if it returned, the
    // join would finish and the test would fail.
    EXPECT_DEATH(
        {
            PosixFiles files;
            files.currentDirectory();
            std::thread([&] { files.currentDirectory(); }).join();
        },
        "quarn-sender: .*the wave files were called from a second thread");
}

}  // namespace
}  // namespace quarn
