// SPDX-License-Identifier: GPL-3.0-or-later
// The service manager's notify protocol against a socket of the test's own,
// read as systemd reads it: one datagram a message, by path and by abstract
// name; nothing at all where no manager started the program; the watchdog
// only for the process it names; a manager that has gone or stopped reading.
#include "backends/posix/service_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_stderr.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using platform::ServiceNotifier;
using quarn::testing::TempDir;
using std::chrono::milliseconds;

constexpr const char* NOTIFY_VARIABLES[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

using Variables = std::map<std::string, std::string>;

// Sets the manager's variables as given (absent ones unset) for one test,
// and puts back what the test process had.
class ManagerEnvironment {
public:
    explicit ManagerEnvironment(const Variables& values) {
        for (const char* name : NOTIFY_VARIABLES) {
            if (const char* old = std::getenv(name)) {
                saved_[name] = old;
            }
            const auto value = values.find(name);
            if (value != values.end()) {
                ::setenv(name, value->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ManagerEnvironment() {
        for (const char* name : NOTIFY_VARIABLES) {
            const auto old = saved_.find(name);
            if (old != saved_.end()) {
                ::setenv(name, old->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ManagerEnvironment(const ManagerEnvironment&) = delete;
    ManagerEnvironment& operator=(const ManagerEnvironment&) = delete;

private:
    std::map<std::string, std::string> saved_;
};

// The manager's end: a datagram socket bound to NAME as NOTIFY_SOCKET
// spells it (a path, or '@' and an abstract name).
class ManagerSocket {
public:
    explicit ManagerSocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (name_.front() == '@') {
            address.sun_path[0] = '\0';
        }
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                                   (name_.front() == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~ManagerSocket() { close(); }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // The next datagram whole, or none within the time.
    std::optional<std::string> receive(milliseconds wait = milliseconds(1000)) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        std::vector<char> buffer(2 * ServiceNotifier::MAX_MESSAGE_BYTES);
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(got));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string abstractName(const char* what) {
    return "@quarn-notify-test-" + std::to_string(::getpid()) + "-" + what;
}

// Ends the test process with a line saying why: a send waited for room.
void onSendBlocked(int) {
    constexpr char LINE[] = "a send waited for the manager to read: the sender blocks\n";
    (void)!::write(STDERR_FILENO, LINE, sizeof LINE - 1);
    ::_exit(1);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(ServiceNotifierTest, EachMessageIsOneDatagramToThePathOrAbstractName) {
    TempDir dir;
    for (const std::string& name : {dir.path("notify"), abstractName("messages")}) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound());
        ManagerEnvironment environment(Variables{{"NOTIFY_SOCKET", name}});
        ServiceNotifier notifier;
        EXPECT_TRUE(notifier.active());
        ::testing::internal::CaptureStderr();
        notifier.ready();
        notifier.watchdog();
        notifier.status("last: 10:08:10 ident.wav, whole\r\nnext in 600 s");
        notifier.status("transmitting: Ümlaut.wav");
        notifier.stopping();
        notifier.extendTimeout(milliseconds(35000));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(manager.receive(), "READY=1");
        EXPECT_EQ(manager.receive(), "WATCHDOG=1");
        // A line break would start a second assignment of the manager's.
        EXPECT_EQ(manager.receive(), "STATUS=last: 10:08:10 ident.wav, whole  next in 600 s");
        EXPECT_EQ(manager.receive(), "STATUS=transmitting: Ümlaut.wav");
        EXPECT_EQ(manager.receive(), "STOPPING=1");
        // The manager's own word for "wait this much longer", in microseconds.
        EXPECT_EQ(manager.receive(), "EXTEND_TIMEOUT_USEC=35000000");
        EXPECT_EQ(manager.receive(milliseconds(50)), std::nullopt);
    }
}

TEST(ServiceNotifierTest, StatusTooLongForTheManagerIsCutOnACharacterBoundary) {
    TempDir dir;
    ManagerSocket manager(dir.path("notify"));
    ASSERT_TRUE(manager.bound());
    ManagerEnvironment environment(Variables{{"NOTIFY_SOCKET", manager.name()}});
    ServiceNotifier notifier;
    std::string line;
    for (int i = 0; i < 3000; ++i) {
        line += "é";  // two bytes: the cut at 4096 would fall inside the last one
    }
    notifier.status(line);
    const std::optional<std::string> got = manager.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "STATUS=" + line.substr(0, ServiceNotifier::MAX_MESSAGE_BYTES - 8));
}

// Started by anything but a service manager: no socket, no log, no watchdog.
TEST(ServiceNotifierTest, WithoutNotifySocketNothingIsMadeOrSent) {
    ManagerEnvironment environment(Variables{{"WATCHDOG_USEC", "2000000"}});
    ::testing::internal::CaptureStderr();
    const std::size_t before = openDescriptors();
    {
        ServiceNotifier notifier;
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_FALSE(notifier.active());
        EXPECT_EQ(notifier.watchdogPeriod(), std::nullopt);
        notifier.ready();
        notifier.watchdog();
        notifier.status("idle");
        notifier.stopping();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ServiceNotifierTest, NotifySocketThatNamesNoSocketIsLoggedAndNotUsed) {
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    const std::string tooLongAbstract = "@" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    for (const std::string& name : {std::string("run/notify"), std::string("@"),
                                    std::string("vsock:2:5000"), tooLong, tooLongAbstract}) {
        SCOPED_TRACE(name);
        ManagerEnvironment environment(
            Variables{{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "2000000"}});
        ::testing::internal::CaptureStderr();
        ServiceNotifier notifier;
        notifier.ready();
        notifier.watchdog();
        EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
                  "quarn-sender: NOTIFY_SOCKET=" + name +
                      " names no socket (neither a path nor @ and a name that fit): the service "
                      "manager is not told how the program is\n");
        EXPECT_FALSE(notifier.active());
        EXPECT_EQ(notifier.watchdogPeriod(), std::nullopt);
    }
}

TEST(ServiceNotifierTest, WatchdogPeriodIsHalfTheTimeForThisProcessOnly) {
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    struct Case {
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<milliseconds> period;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"2000000", std::nullopt, milliseconds(1000), ""},
        {"30000000", self, milliseconds(15000), ""},
        {"2000001", std::nullopt, milliseconds(1000), ""},
        {"1500", std::nullopt, milliseconds(1), ""},  // never a timer of 0 ms
        {std::nullopt, std::nullopt, std::nullopt, ""},
        // The watchdog of the process that started this one, whose environment it inherited.
        {"2000000", parent, std::nullopt, ""},
        {"0", std::nullopt, std::nullopt,
         "quarn-sender: WATCHDOG_USEC=0 is no time in microseconds: the service manager's "
         "watchdog is not fed\n"},
        {"2s", std::nullopt, std::nullopt,
         "quarn-sender: WATCHDOG_USEC=2s is no time in microseconds: the service manager's "
         "watchdog is not fed\n"},
        {"2000000", "-" + self, std::nullopt,
         "quarn-sender: WATCHDOG_PID=-" + self +
             " is no process id: the service manager's watchdog is not fed\n"},
    };
    TempDir dir;
    ManagerSocket manager(dir.path("notify"));
    ASSERT_TRUE(manager.bound());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usec.value_or("(unset)") + " for " + c.pid.value_or("(unset)"));
        Variables values{{"NOTIFY_SOCKET", manager.name()}};
        if (c.usec) {
            values["WATCHDOG_USEC"] = *c.usec;
        }
        if (c.pid) {
            values["WATCHDOG_PID"] = *c.pid;
        }
        ManagerEnvironment environment(values);
        ::testing::internal::CaptureStderr();
        const ServiceNotifier notifier;
        EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()), c.log);
        EXPECT_EQ(notifier.watchdogPeriod(), c.period);
        EXPECT_TRUE(notifier.active()) << "the other messages still go";
    }
}

// A manager that has gone: the first failed send is logged, the thousands
// that would follow over the weeks are not; the sends go on, and reach a
// manager that is back at the same name.
TEST(ServiceNotifierTest, ManagerThatIsGoneIsLoggedOnceAndReachedWhenBack) {
    TempDir dir;
    struct Case {
        std::string name;
        bool fileRemoved;  // else a path's socket file stays behind, read by nobody
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.path("left"), false, "Connection refused"},
        {dir.path("removed"), true, "No such file or directory"},
        {abstractName("gone"), false, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ManagerSocket> manager(std::in_place, c.name);
        ASSERT_TRUE(manager->bound());
        ManagerEnvironment environment(Variables{{"NOTIFY_SOCKET", c.name}});
        ServiceNotifier notifier;
        notifier.ready();
        EXPECT_EQ(manager->receive(), "READY=1");
        manager->close();
        if (c.fileRemoved) {
            std::filesystem::remove(c.name);
        }
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 5; ++i) {
            notifier.watchdog();
        }
        notifier.status("idle");
        notifier.stopping();
        EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
                  "quarn-sender: could not tell the service manager WATCHDOG=1 through " + c.name +
                      ": " + c.reason + " (the next failures are not logged)\n");
        if (c.name.front() == '/') {
            std::filesystem::remove(c.name);
        }
        manager.emplace(c.name);
        ASSERT_TRUE(manager->bound());
        notifier.watchdog();
        EXPECT_EQ(manager->receive(), "WATCHDOG=1");
    }
}

// A manager that stops reading: its queue fills up and each further send
// fails at once instead of waiting for room (the watchdog timer would stall
// the program's thread). A send that blocks would hang here: the alarm ends
// the test with a line instead.
TEST(ServiceNotifierTest, ManagerThatStopsReadingNeverBlocksTheSender) {
    TempDir dir;
    ManagerSocket manager(dir.path("notify"));
    ASSERT_TRUE(manager.bound());
    ManagerEnvironment environment(Variables{{"NOTIFY_SOCKET", manager.name()}});
    ServiceNotifier notifier;
    ::testing::internal::CaptureStderr();
    std::signal(SIGALRM, onSendBlocked);
    ::alarm(20);
    for (int i = 0; i < 100000; ++i) {
        notifier.watchdog();
    }
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
              "quarn-sender: could not tell the service manager WATCHDOG=1 through " +
                  manager.name() +
                  ": Resource temporarily unavailable (the next failures are not logged)\n");
    EXPECT_EQ(manager.receive(), "WATCHDOG=1") << "what the queue held is the manager's";
}

}  // namespace
}  // namespace quarn
