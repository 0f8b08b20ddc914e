/*
 * Finds the machine's serial devices, names them COM1 to COM9 by their position in one ordered
 * list, and drives DTR and RTS on those it opened. The list is read afresh at each lookup, so a
 * name can reach another device once an adapter comes or goes. Opening takes a lock file, then a
 * lock on the descriptor, then exclusive mode; open_ keeps the descriptor and the lock file under
 * the handle until close releases both.
 */
#include "platform/posix/posix_serial_ports.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace quarn::platform {

namespace fs = std::filesystem;

namespace {

// "ttyUSB12" -> 12 for names with this prefix; -1 otherwise.
long numberAfter(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) {
        return -1;
    }
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::stol(digits);
}

// Sorted by number, not by text: ttyUSB2 comes before ttyUSB10, which a string sort would turn
// round. A folder that cannot be opened gives an empty list.
std::vector<std::string> numbered(const fs::path& folder, const std::string& prefix) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const long n = numberAfter(name, prefix);
        if (n >= 0) {
            found.emplace_back(n, name);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& [n, name] : found) {
        names.push_back(name);
    }
    return names;
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does, under
// another user. Zero, which a lock file without a readable number yields, is ruled out first
// because kill takes it as a process group.
bool processAlive(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

PosixSerialPorts::PosixSerialPorts(std::unique_ptr<SerialApi> api, fs::path root,
                                   std::vector<fs::path> lockFolders)
    : api_(std::move(api)), root_(std::move(root)), lockFolders_(std::move(lockFolders)) {}

PosixSerialPorts::~PosixSerialPorts() {
    // close erases the entry it is given, so begin() is another port each time round.
    while (!open_.empty()) {
        close(open_.begin()->first);
    }
}

// The order here fixes the COM numbers: with a real ttyS0, a ttyUSB0 and a ttyACM0 they are COM1,
// COM2 and COM3.
std::vector<fs::path> PosixSerialPorts::ports() const {
    std::vector<fs::path> result;
    // On-board UARTs: every ttyS has an entry; those without hardware have type 0.
    for (const std::string& name : numbered(root_ / "sys/class/tty", "ttyS")) {
        std::ifstream typeFile(root_ / "sys/class/tty" / name / "type");
        int type = 0;
        if (typeFile >> type && type != 0 && fs::exists(root_ / "dev" / name)) {
            result.push_back(root_ / "dev" / name);
        }
    }
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        for (const std::string& name : numbered(root_ / "dev", prefix)) {
            result.push_back(root_ / "dev" / name);
        }
    }
    return result;
}

std::optional<fs::path> PosixSerialPorts::deviceFor(const std::string& name) const {
    // Exactly "COM" and one digit from 1 to 9: no blanks, no other characters.
    if (name.size() != 4 || name.compare(0, 3, "COM") != 0 || name[3] < '1' || name[3] > '9') {
        return std::nullopt;
    }
    const std::vector<fs::path> all = ports();
    // "COM3" gives index 2, the third device; with only two present it reaches nothing.
    const std::size_t index = static_cast<std::size_t>(name[3] - '1');
    if (index >= all.size()) {
        return std::nullopt;
    }
    return all[index];
}

std::string PosixSerialPorts::describe(const std::string& name) const {
    const std::optional<fs::path> device = deviceFor(name);
    if (!device) {
        return name + " reaches no serial port on this machine";
    }
    const std::string shown = "/dev/" + device->filename().string();
    if (::access(device->c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        return name + " is " + shown +
               ", but you may not open it: add yourself to the \"dialout\" group "
               "(sudo adduser $USER dialout) and log in again";
    }
    return name + " is " + shown;
}

// No value means the port is refused; an empty path means there was nowhere to put a lock file and
// the caller may go on; any other path is a file the caller must remove later. Only the first
// writable folder is tried.
std::optional<fs::path> PosixSerialPorts::takeLockFile(const fs::path& device) {
    for (const fs::path& folder : lockFolders_) {
        if (::access(folder.c_str(), W_OK) != 0) {
            continue;
        }
        const fs::path lock = folder / ("LCK.." + device.filename().string());
        // The second attempt is for the case where the first found a stale lock and removed it. If
        // the file is there again, or could not be removed, the port is refused.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // O_EXCL makes the check and the creation one step, so two programs cannot both create
            // the file.
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                char line[16];
                const int length =
                    std::snprintf(line, sizeof line, "%10ld\n", static_cast<long>(::getpid()));
                const bool written = ::write(fd, line, static_cast<std::size_t>(length)) == length;
                ::close(fd);
                // A lock without its whole pid line could not tell others who owns it.
                if (!written) {
                    fs::remove(lock);
                    return std::nullopt;
                }
                return lock;
            }
            // Somebody's lock: refused while its owner lives; a stale one goes.
            long owner = 0;
            std::ifstream(lock) >> owner;
            if (processAlive(owner)) {
                return std::nullopt;
            }
            std::error_code ignored;
            fs::remove(lock, ignored);
        }
        return std::nullopt;
    }
    return fs::path();  // no writable lock folder: the other locks still hold
}

SerialHandle PosixSerialPorts::open(const std::string& name) {
    const std::optional<fs::path> device = deviceFor(name);
    if (!device) {
        return NO_PORT;
    }
    // Taken before the device is touched: a port whose lock has a living owner is not even opened.
    const std::optional<fs::path> lockFile = takeLockFile(*device);
    if (!lockFile) {
        return NO_PORT;
    }
    const int fd = api_->open(device->c_str());
    if (fd < 0 || api_->lock(fd) != 0) {
        if (fd >= 0) {
            api_->close(fd);
        }
        if (!lockFile->empty()) {
            fs::remove(*lockFile);
        }
        return NO_PORT;
    }
    api_->exclusive(fd, true);  // fails on what is not a terminal; the other locks hold
    const SerialHandle handle = next_++;
    // From here the entry owns the descriptor and the lock file, and close is what gives them
    // back.
    open_[handle] = Open{fd, *lockFile};
    return handle;
}

FileType PosixSerialPorts::fileType(SerialHandle port) {
    const auto it = open_.find(port);
    struct stat status {};
    if (it == open_.end() || ::fstat(it->second.fd, &status) != 0) {
        return FileType::Unknown;
    }
    if (S_ISREG(status.st_mode)) {
        return FileType::Disk;
    }
    if (S_ISCHR(status.st_mode)) {
        return FileType::Char;
    }
    return S_ISFIFO(status.st_mode) ? FileType::Pipe : FileType::Unknown;
}

bool PosixSerialPorts::getCommState(SerialHandle port, Dcb& dcb) {
    const auto it = open_.find(port);
    int bits = 0;
    if (it == open_.end() || api_->getLines(it->second.fd, &bits) != 0) {
        return false;
    }
    // Read from the lines themselves, so a port set to DTR_CONTROL_HANDSHAKE reads back as
    // DTR_CONTROL_ENABLE. On failure dcb is left as it was.
    dcb.fDtrControl = (bits & TIOCM_DTR) != 0 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = (bits & TIOCM_RTS) != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    return true;
}

bool PosixSerialPorts::setCommState(SerialHandle port, const Dcb& dcb) {
    const auto it = open_.find(port);
    int bits = 0;
    if (it == open_.end() || api_->getLines(it->second.fd, &bits) != 0) {
        return false;
    }
    const int fd = it->second.fd;
    // Handshake mode is realised as DTR asserted: this program never reads,
    // and the line must stay up for the whole transmission.
    const bool dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    const bool rts = dcb.fRtsControl != RTS_CONTROL_DISABLE;
    bool ok = true;
    if (dtr != ((bits & TIOCM_DTR) != 0)) {
        // Only a line that differs is changed. The call stands before "&& ok" so that a failure on
        // DTR does not keep RTS from being tried, and is still reported at the end.
        ok = (dtr ? api_->setLines(fd, TIOCM_DTR) : api_->clearLines(fd, TIOCM_DTR)) == 0 && ok;
    }
    if (rts != ((bits & TIOCM_RTS) != 0)) {
        ok = (rts ? api_->setLines(fd, TIOCM_RTS) : api_->clearLines(fd, TIOCM_RTS)) == 0 && ok;
    }
    return ok;
}

void PosixSerialPorts::close(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    const Open open = it->second;
    // The entry goes first, so the handle is dead whatever the calls below return; the copy above
    // is needed because erasing invalidates the iterator.
    open_.erase(it);
    api_->clearLines(open.fd, TIOCM_DTR | TIOCM_RTS);  // unkeyed before it is let go
    api_->exclusive(open.fd, false);
    api_->close(open.fd);
    // Removed last, so that another program finds the lock gone only once the descriptor is
    // closed.
    if (!open.lockFile.empty()) {
        std::error_code ignored;
        fs::remove(open.lockFile, ignored);
    }
}

// The limit has no effect here: a line that setCommState asserted stays so until it is called
// again or the port is closed.
void PosixSerialPorts::limitKeying(SerialHandle /*port*/, std::uint64_t /*ms*/) {}

}  // namespace quarn::platform
