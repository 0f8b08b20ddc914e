// SPDX-License-Identifier: GPL-3.0-or-later
// hamlib's rig control daemon as the test's peer: rigctld with its dummy
// rig (-m 1) in a process of the test's own, on a free port, and the key
// read back through hamlib's own client (rigctl -m 2, its NET rigctl).
// Stopped, killed and started again by its process id only.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace quarn::testing {

// Whether a program of this name is on PATH.
inline bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A TCP port on the loopback address that nothing listens on now.
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class RigctldDaemon {
public:
    // `keyable`: the dummy rig keyed by its own command (-P RIG); without
    // it, the dummy refuses to tell its key ("t" answers RPRT -11).
    // `listen`: the address it listens on.
    explicit RigctldDaemon(bool keyable = true, std::string listen = "127.0.0.1")
        : keyable_(keyable), listen_(std::move(listen)), port_(freePort()) {
        start();
    }
    ~RigctldDaemon() { kill(); }
    RigctldDaemon(const RigctldDaemon&) = delete;
    RigctldDaemon& operator=(const RigctldDaemon&) = delete;

    static bool available() { return onPath("rigctld") && onPath("rigctl"); }

    // Whether it came up and answers.
    bool running() const { return running_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "rigctld:127.0.0.1:PORT", as the program names it.
    std::string name() const {
        const bool v6 = listen_.find(':') != std::string::npos;
        return "rigctld:" + (v6 ? "[" + listen_ + "]" : listen_) + ":" + std::to_string(port_);
    }

    // Started (again) on its port; false when it did not come up.
    bool start() {
        kill();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string port = std::to_string(port_);
            if (keyable_) {
                ::execlp("rigctld", "rigctld", "-m", "1", "-P", "RIG", "-T", listen_.c_str(), "-t",
                         port.c_str(), static_cast<char*>(nullptr));
            } else {
                ::execlp("rigctld", "rigctld", "-m", "1", "-T", listen_.c_str(), "-t", port.c_str(),
                         static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        running_ = pid_ > 0 && waitUntilListening();
        return running_;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        running_ = false;
    }
    // Returns once it is stopped, not just sent the signal.
    void stop() const {
        ::kill(pid_, SIGSTOP);
        for (int waited = 0; state() != 'T' && waited < 1000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void resume() const { ::kill(pid_, SIGCONT); }

    // The key as hamlib's own client reads it: "1", "0", or what it said
    // instead ("" when it could not ask). It connects afresh each time.
    std::string ptt() const {
        const std::string host =
            listen_.find(':') != std::string::npos ? "[" + listen_ + "]" : listen_;
        const std::string command =
            "timeout 3 rigctl -m 2 -r " + host + ":" + std::to_string(port_) + " t 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
        std::array<char, 64> line{};
        if (!out || std::fgets(line.data(), line.size(), out.get()) == nullptr) {
            return "";
        }
        out.reset();
        settle();
        std::string text = line.data();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    // Whether the key reads `want` within `limit` (read every 20 ms).
    bool pttBecomes(const std::string& want, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (ptt() == want) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    // Its state in /proc/PID/stat: 'T' when stopped.
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
    }
    // rigctld 4.5 closes a finished client's descriptor twice: a connection
    // made in between may lose its descriptor. Its thread is let finish.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
    // Until a connection to its port is answered.
    bool waitUntilListening() const {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(listen_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0) {
            return false;
        }
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            char answer = 0;
            const bool up = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                            ::send(fd, "f\n", 2, MSG_NOSIGNAL) == 2 &&
                            ::recv(fd, &answer, 1, 0) == 1;
            ::close(fd);
            if (up) {
                settle();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool keyable_;
    std::string listen_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace quarn::testing
