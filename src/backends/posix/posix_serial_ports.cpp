// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/posix_serial_ports.h"

#include "backends/posix/crash_unkey.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log.h"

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
    long number = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : -1;
}

std::vector<std::string> numbered(const fs::path& folder, const std::string& prefix) {
    std::vector<std::pair<long, std::string>> found;
    // The forms that report by an error code: a folder that goes while it is
    // read must not throw out of the port box's tooltip.
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const long n = numberAfter(name, prefix);
        if (n >= 0) {
            found.emplace_back(n, name);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (const auto& [n, name] : found) {
        names.push_back(name);
    }
    return names;
}

// The lock file's content as other serial programs write it: the owner's
// process id in ten columns.
std::string lockLine() {
    char line[16];
    const int length = std::snprintf(line, sizeof line, "%10ld\n", static_cast<long>(::getpid()));
    return std::string(line, static_cast<std::size_t>(length));
}

bool processAlive(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A failure the program goes on after, in the system's words.
void logFailure(const std::string& what, int error) {
    logLine(Severity::Warning, what + ": " + std::strerror(error));
}

void removeLockFile(const fs::path& lock) {
    std::error_code error;
    if (!fs::remove(lock, error) && error) {
        logFailure("could not remove the lock file " + lock.string(), error.value());
    }
}

// "DTR and RTS", "DTR", "RTS".
std::string lineNames(int lines) {
    const bool dtr = (lines & TIOCM_DTR) != 0;
    const bool rts = (lines & TIOCM_RTS) != 0;
    return dtr && rts ? "DTR and RTS" : dtr ? "DTR" : "RTS";
}

// " through LINK -> WHERE IT LEADS".
std::string through(const PortName& port) {
    return " through " + port.link.string() + " -> " + port.leadsTo.string();
}

// What a name that reaches no device does instead, said after the name.
std::string reachesNothing(const PortName& port) {
    if (port.path) {
        return "does not exist";
    }
    return port.link.empty() ? "reaches no serial port on this machine"
                             : "leads" + through(port) + ", which does not exist";
}

// The kind of terminal driver, as /proc/tty/drivers names it ("serial",
// "pty:slave", "system:/dev/tty"), of the character device MAJOR:MINOR;
// empty when no terminal driver has it, nothing when the table is not there.
std::optional<std::string> terminalDriverOf(unsigned major, unsigned minor) {
    // "serial               /dev/ttyS       4 64-111 serial"
    std::ifstream table("/proc/tty/drivers");
    if (!table) {
        return std::nullopt;
    }
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, node, minors, type;
        unsigned number = 0;
        if (!(fields >> name >> node >> number >> minors >> type) || number != major) {
            continue;
        }
        // "64", or a range "0-1048575".
        unsigned first = 0;
        const char* end = minors.data() + minors.size();
        std::from_chars_result got = std::from_chars(minors.data(), end, first);
        unsigned last = first;
        if (got.ec == std::errc() && got.ptr != end && *got.ptr == '-') {
            got = std::from_chars(got.ptr + 1, end, last);
        }
        if (got.ec == std::errc() && got.ptr == end && minor >= first && minor <= last) {
            return type;
        }
    }
    return std::string();
}

// Why the device a path reaches is no serial port, said after its name;
// empty when it is one. Decided without opening it: an open raises a
// serial port's lines, and an open of some other devices acts (a watchdog
// starts counting).
std::string notASerialPort(const fs::path& device) {
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) {
        return std::string("cannot be looked at: ") + std::strerror(errno);
    }
    if (S_ISREG(node.st_mode)) {
        return "is an ordinary file, not a serial port";
    }
    if (S_ISDIR(node.st_mode)) {
        return "is a folder, not a serial port";
    }
    if (!S_ISCHR(node.st_mode)) {
        return "is not a character device, so not a serial port";
    }
    const std::optional<std::string> driver =
        terminalDriverOf(::major(node.st_rdev), ::minor(node.st_rdev));
    if (!driver) {
        return "cannot be checked for a serial port: /proc/tty/drivers cannot be read";
    }
    if (driver->empty()) {
        return "is a device but not a terminal, so not a serial port";
    }
    // A pseudo-terminal stands in for one (socat makes them); it has no
    // modem lines, which the line calls then say.
    if (*driver == "serial" || *driver == "pty:slave") {
        return std::string();
    }
    return "is a terminal of the kind " + *driver + ", not a serial port";
}

// Makes the port exclusive and gives the guard its descriptor; false, with
// `refusal` saying why, when the guard did not get it.
bool handToGuard(SerialApi& api, KeyingGuard& guard, int fd, const fs::path& device,
                 std::string& refusal) {
    api.exclusive(fd, true);  // fails on what is not a terminal; the other locks hold
    errno = 0;
    if (guard.hand(fd)) {
        return true;
    }
    // Without errno: the guard's channel is closed already.
    const int error = errno;
    refusal = "could not hand " + device.string() + " to its guard process" +
              (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    return false;
}

// HUPCL as the lines need it, nothing else of the settings changed: set, the
// kernel lowers both lines at the last close (the program and its guard
// both gone, however they died); an inverted line must stay asserted then.
// False, with `refusal` saying why, only where that line would not.
bool hangUpAsChosen(SerialApi& api, int fd, const PttLines& lines, const fs::path& device,
                    std::string& refusal) {
    const bool hangUp = !lines.anyInverted();
    termios settings{};
    if (api.getAttributes(fd, &settings) != 0) {
        // Not a terminal: its line calls will fail and say so.
        if (hangUp) {
            return true;
        }
        refusal = "could not read the settings of " + device.string() + ": " + std::strerror(errno);
        return false;
    }
    if (((settings.c_cflag & HUPCL) != 0) == hangUp) {
        return true;
    }
    settings.c_cflag = hangUp ? (settings.c_cflag | HUPCL) : (settings.c_cflag & ~tcflag_t{HUPCL});
    if (api.setAttributes(fd, settings) == 0 || hangUp) {
        return true;  // without it, as before: the guard still unkeys at the program's death
    }
    refusal = "could not clear HUPCL of " + device.string() +
              " (its last close would deassert the inverted line, keying): " + std::strerror(errno);
    return false;
}

// The lines of `idle`, those to clear first; `failed` hears of each call
// that failed ("deassert DTR and RTS") with its errno.
template <typename Failed>
void applyIdle(SerialApi& api, int fd, const IdleAction& idle, Failed failed) {
    for (const bool set : {false, true}) {
        const int lines = set ? idle.setLines : idle.clearLines;
        if (lines != 0 && (set ? api.setLines(fd, lines) : api.clearLines(fd, lines)) != 0) {
            const int error = errno;
            failed(std::string(set ? "assert " : "deassert ") + lineNames(lines), error);
        }
    }
}
void applyIdle(SerialApi& api, int fd, const IdleAction& idle) {
    applyIdle(api, fd, idle, [](const std::string&, int) {});
}

// Undoes a refused open, guard and descriptor alike (either may be missing).
// Our own port's lines go back to idle; a port that another program locked
// in the meantime keeps what its owner set.
void abandonOpen(SerialApi& api, KeyingGuard* guard, int fd, bool locked, const IdleAction& idle) {
    if (locked) {
        applyIdle(api, fd, idle);
        api.exclusive(fd, false);
    }
    if (guard != nullptr) {
        guard->bye();
    }
    if (fd >= 0) {
        api.close(fd);
    }
}

}  // namespace

PosixSerialPorts::PosixSerialPorts(std::unique_ptr<SerialApi> api, fs::path root,
                                   std::vector<fs::path> lockFolders, fs::path linkFolder,
                                   PttLines lines)
    : api_(std::move(api)),
      root_(std::move(root)),
      lockFolders_(std::move(lockFolders)),
      linkFolder_(std::move(linkFolder)),
      lines_(lines) {}

fs::path PosixSerialPorts::userLinkFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') {
        return fs::path(config) / "quarn-sender";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        return fs::path(home) / ".config" / "quarn-sender";
    }
    return {};
}

PosixSerialPorts::~PosixSerialPorts() {
    while (!open_.empty()) {
        close(open_.begin()->first);
    }
}

std::vector<fs::path> PosixSerialPorts::ports() const {
    std::vector<fs::path> result;
    // On-board UARTs: every ttyS has an entry; those without hardware have type 0.
    for (const std::string& name : numbered(root_ / "sys/class/tty", "ttyS")) {
        std::ifstream typeFile(root_ / "sys/class/tty" / name / "type");
        int type = 0;
        std::error_code error;
        if (typeFile >> type && type != 0 && fs::exists(root_ / "dev" / name, error)) {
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

PortName PosixSerialPorts::parse(const std::string& name) const {
    PortName port;
    port.name = name;
    std::error_code error;
    if (!name.empty() && name.front() == '/') {
        port.path = true;
        fs::path device = fs::canonical(name, error);
        if (!error) {
            port.notSerial = notASerialPort(device);
            port.device = std::move(device);
        }
        return port;
    }
    // A COM number is exactly "COM" and one digit from 1 to 9: no blanks, no
    // other characters. Only a COM number has a link.
    if (name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '1' && name[3] <= '9') {
        port.number = static_cast<unsigned>(name[3] - '0');
    }
    if (port.number && !linkFolder_.empty()) {
        const fs::path link = linkFolder_ / ("com" + name.substr(3));
        if (fs::is_symlink(fs::symlink_status(link, error))) {
            port.link = link;
            port.leadsTo = fs::read_symlink(link, error);
        }
    }
    if (!port.number) {
        return port;
    }
    if (!port.link.empty()) {
        // Where it leads now; nowhere, for a device that is unplugged.
        fs::path device = fs::canonical(port.link, error);
        if (!error) {
            port.device = std::move(device);
        }
        return port;
    }
    std::vector<fs::path> all = ports();
    if (*port.number <= all.size()) {
        port.device = std::move(all[*port.number - 1]);
    }
    return port;
}

std::optional<fs::path> PosixSerialPorts::deviceFor(const std::string& name) const {
    return parse(name).device;
}

std::string PosixSerialPorts::describe(const std::string& name) const {
    return describe(parse(name));
}

std::string PosixSerialPorts::describe(const PortName& port) {
    if (!port.device) {
        return port.name + " " + reachesNothing(port);
    }
    const fs::path& device = *port.device;
    if (!port.notSerial.empty()) {
        return port.name + (device != port.name ? " (" + device.string() + ")" : "") + " " +
               port.notSerial;
    }
    std::string shown;
    if (port.path) {
        shown = device == port.name ? std::string("a serial port") : device.string();
    } else {
        shown = port.link.empty() ? "/dev/" + device.filename().string()
                                  : device.string() + through(port);
    }
    if (::access(device.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        return port.name + " is " + shown +
               ", but you may not open it: add yourself to the \"dialout\" group "
               "(sudo adduser $USER dialout) and log in again";
    }
    return port.name + " is " + shown;
}

std::optional<fs::path> PosixSerialPorts::takeLockFile(const fs::path& device,
                                                       std::string& refusal) {
    for (const fs::path& folder : lockFolders_) {
        if (::access(folder.c_str(), W_OK) != 0) {
            continue;
        }
        const fs::path lock = folder / ("LCK.." + device.filename().string());
        int error = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const std::string line = lockLine();
                errno = 0;
                const bool written =
                    ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                error = errno;
                ::close(fd);
                if (!written) {
                    // A short write sets no errno: the disk is full.
                    refusal = "could not write the lock file " + lock.string() + ": " +
                              std::strerror(error != 0 ? error : ENOSPC);
                    removeLockFile(lock);
                    return std::nullopt;
                }
                return lock;
            }
            error = errno;
            // Somebody's lock: refused while its owner lives; a stale one goes.
            long owner = 0;
            std::ifstream(lock) >> owner;
            if (processAlive(owner)) {
                refusal = device.string() + " is in use: " + lock.string() +
                          " belongs to the running process " + std::to_string(owner);
                return std::nullopt;
            }
            removeLockFile(lock);  // a stale one
        }
        refusal = "could not make the lock file " + lock.string() + ": " + std::strerror(error);
        return std::nullopt;
    }
    return fs::path();  // no writable lock folder: the other locks still hold
}

bool PosixSerialPorts::lockedByAnyone(const fs::path& device) {
    struct stat node {};
    std::ifstream table("/proc/locks");
    if (::stat(device.c_str(), &node) != 0 || !table) {
        return false;  // not known: the flock after the open still refuses
    }
    // "1: FLOCK  ADVISORY  WRITE 4242 00:06:86 0 EOF", and "1: -> FLOCK ..." for
    // a waiter: the inode as major:minor (hex) of its file system and number.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(node.st_dev),
                  ::minor(node.st_dev), static_cast<unsigned long long>(node.st_ino));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; fields >> field; ++column) {
            if (field == "->") {
                --column;
            } else if (column == 5) {
                if (field == wanted) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

SerialHandle PosixSerialPorts::open(const std::string& name) {
    std::string refusal;
    std::optional<Open> held = hold(parse(name), refusal);
    if (!held) {
        refuseOpen(name, refusal);
        return NO_PORT;
    }
    if (refused_.erase(name) > 0) {
        logLine(Severity::Info,
                "opened " + name + " (" + held->device + "): the refusal before is over");
    }
    const SerialHandle handle = next_++;
    watchPortForCrash(held->fd, lines_.idleAction());
    open_.emplace(handle, std::move(*held));
    return handle;
}

std::optional<PosixSerialPorts::Open> PosixSerialPorts::hold(const PortName& port,
                                                             std::string& refusal) {
    if (!port.device) {
        refusal = "it " + reachesNothing(port);
        return std::nullopt;
    }
    const fs::path& device = *port.device;
    if (!port.notSerial.empty()) {
        refusal = (device != port.name ? device.string() : "it") + " " + port.notSerial;
        return std::nullopt;
    }
    // Refused before the open, which would raise the lines of the holder's port.
    if (lockedByAnyone(device)) {
        refusal = device.string() + " is locked by another program";
        return std::nullopt;
    }
    const std::optional<fs::path> lockFile = takeLockFile(device, refusal);
    if (!lockFile) {
        return std::nullopt;
    }
    std::optional<Open> opened = openGuarded(device, *lockFile, refusal);
    if (!opened && !lockFile->empty()) {
        removeLockFile(*lockFile);
    }
    return opened;
}

std::optional<PosixSerialPorts::Open> PosixSerialPorts::openGuarded(const fs::path& device,
                                                                    const fs::path& lockFile,
                                                                    std::string& refusal) {
    // The guard runs before the open, so that nothing slow lies between the
    // open raising the lines and the program lowering them.
    const IdleAction idle = lines_.idleAction();
    std::unique_ptr<KeyingGuard> guard =
        KeyingGuard::start(*api_, lockFile.string(), lockLine(), idle);
    const int fd = guard ? api_->open(device.c_str()) : -1;
    if (!guard) {
        refusal = "its guard process could not start";
    } else if (fd < 0) {
        refusal = device.string() + ": " + std::strerror(errno);
    }
    const bool locked = fd >= 0 && api_->lock(fd) == 0;
    if (fd >= 0 && !locked) {
        refusal = errno == EWOULDBLOCK
                      ? device.string() + " is locked by another program"
                      : "could not lock " + device.string() + ": " + std::strerror(errno);
    }
    if (locked) {
        // What the open raised comes down at once. A failure here is said by
        // the program's first line call, which fails the same way.
        applyIdle(*api_, fd, idle);
    }
    if (!locked || !hangUpAsChosen(*api_, fd, lines_, device, refusal) ||
        !handToGuard(*api_, *guard, fd, device, refusal)) {
        abandonOpen(*api_, guard.get(), fd, locked, idle);
        return std::nullopt;
    }
    Open port;
    port.fd = fd;
    port.lockFile = lockFile;
    port.guard = std::move(guard);
    port.device = device.string();
    return port;
}

pid_t PosixSerialPorts::guardOf(SerialHandle port) const {
    const auto it = open_.find(port);
    return it == open_.end() ? 0 : it->second.guard->process();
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
    if (it == open_.end()) {
        return false;
    }
    if (api_->getLines(it->second.fd, &bits) != 0) {
        const int error = errno;
        logOnce(it->second, "could not read the lines of", error);
        return false;
    }
    const int logical = lines_.logical(bits, it->second.logical);
    dcb.fDtrControl = (logical & TIOCM_DTR) != 0 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = (logical & TIOCM_RTS) != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    return true;
}

bool PosixSerialPorts::setCommState(SerialHandle port, const Dcb& dcb) {
    const auto it = open_.find(port);
    int bits = 0;
    if (it == open_.end()) {
        return false;
    }
    Open& open = it->second;
    if (api_->getLines(open.fd, &bits) != 0) {
        const int error = errno;
        logOnce(open, "could not read the lines of", error);
        return false;
    }
    const int fd = open.fd;
    // Handshake mode is realised as DTR asserted: this program never reads,
    // and the line must stay up for the whole transmission.
    const int logical = (dcb.fDtrControl != DTR_CONTROL_DISABLE ? TIOCM_DTR : 0) |
                        (dcb.fRtsControl != RTS_CONTROL_DISABLE ? TIOCM_RTS : 0);
    const int chosen = lines_.chosen();
    const bool wasUnkeyed = (lines_.logical(bits, open.logical) & chosen) == 0;
    const bool keying = (logical & chosen) != 0;
    // A keyed span starts: the guard hears of it first, or no line keys.
    if (wasUnkeyed && keying) {
        if (!open.guard->key(open.limitMs)) {
            // The guard has gone (killed, or it died): a line raised now
            // would have no one to lower it.
            const int error = errno;
            logOnce(open, "could not key: the keying guard does not answer for", error);
            return false;
        }
        open.keyed = true;
    }
    open.logical = logical;
    const int wanted = lines_.physical(logical);
    bool ok = true;
    const auto setLine = [&](bool on, int line, const char* name) {
        if ((on ? api_->setLines(fd, line) : api_->clearLines(fd, line)) != 0) {
            const int error = errno;
            logOnce(open, std::string("could not ") + (on ? "assert " : "deassert ") + name + " of",
                    error);
            ok = false;
        }
    };
    for (const int line : {TIOCM_DTR, TIOCM_RTS}) {
        if ((wanted & line) != (bits & line)) {
            setLine((wanted & line) != 0, line, line == TIOCM_DTR ? "DTR" : "RTS");
        }
    }
    if (!keying && ok && open.keyed) {
        open.guard->unkey();
        open.keyed = false;
    }
    return ok;
}

void PosixSerialPorts::close(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    Open open = std::move(it->second);
    open_.erase(it);
    forgetPortForCrash(open.fd);
    // Unkeyed before it is let go.
    applyIdle(*api_, open.fd, lines_.idleAction(), [&](const std::string& what, int error) {
        logOnce(open, "could not " + what + " of", error);
    });
    api_->exclusive(open.fd, false);  // fails on what is not a terminal: nothing to say
    open.guard->bye();                // gone, with its descriptor, before the port counts as free
    if (api_->close(open.fd) != 0) {
        const int error = errno;
        logOnce(open, "could not close", error);
    }
    if (!open.lockFile.empty()) {
        removeLockFile(open.lockFile);
    }
}

void PosixSerialPorts::refuseOpen(const std::string& name, const std::string& why) {
    const std::string line = "could not open " + name + ": " + why;
    std::string& last = refused_[name];
    if (last != line) {
        last = line;
        logLine(Severity::Error, line);
    }
}

void PosixSerialPorts::logOnce(Open& port, const std::string& what, int error) {
    const std::string line = what + " " + port.device + ": " + std::strerror(error);
    if (port.logged.insert(line).second) {
        logLine(Severity::Error, line);
    }
}

bool PosixSerialPorts::stillKeyed(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end() || !it->second.keyed) {
        return true;  // nothing keyed here to watch
    }
    Open& open = it->second;
    if (!open.guard->alive()) {
        const int error = errno;
        logOnce(open, "the keying guard does not answer for", error);
        return false;
    }
    int bits = 0;
    if (api_->getLines(open.fd, &bits) != 0) {
        return true;  // unknown: the line calls say so themselves
    }
    const int chosen = lines_.chosen();
    if ((bits & chosen) == (lines_.keyed() & chosen)) {
        return true;
    }
    // The guard alone moves them while keyed: it lowers them once the
    // program's thread has not been heard from for a while.
    logLine(Severity::Error, "the keying guard lowered the lines of " + open.device +
                                 ", the program having stopped for a while");
    return false;
}

void PosixSerialPorts::limitKeying(SerialHandle port, std::uint64_t ms) {
    const auto it = open_.find(port);
    if (it != open_.end()) {
        it->second.limitMs = ms;
    }
}

}  // namespace quarn::platform
