// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/cm108_ptt.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "backends/posix/crash_unkey.h"
#include "backends/posix/single_key.h"
#include "platform/log.h"

namespace quarn::platform {

namespace fs = std::filesystem;

namespace {

// Keys a radio by setting one GPIO of a USB sound interface through its hidraw device, behind the
// calls of a serial port. open() has hold() resolve the name, check and lock the device, lower the
// pin and start a keying guard; a port enters open_ under its handle once all of that has worked.
// setCommState() turns changes of the port's lines into key() and unkey(), and stillKeyed() asks
// the guard whether it still answers. key() tells the guard before it raises the pin, and unkey()
// tells it after the pin is low. close(), which the destructor also uses, lowers the pin, ends the
// guard and closes the descriptor.
constexpr std::uint16_t CMEDIA = 0x0d8c;

std::string_view bytesOf(const Cm108Report& report) {
    // The length has to go with the bytes, because the report begins with a zero and would be
    // empty as a C string. The view points into `report`, which must outlive it.
    return {reinterpret_cast<const char*>(report.data()), report.size()};
}

std::string listed(const std::vector<HidrawDevice>& devices) {
    std::string text;
    for (const HidrawDevice& device : devices) {
        text += (text.empty() ? "" : ", ") + device.shown();
    }
    return text;
}

// Closes a descriptor of a refused open on every way out.
class Refused {
public:
    Refused(HidApi& api, int fd) : api_(api), fd_(fd) {}
    ~Refused() {
        // After release() the descriptor is -1 and nothing is closed here.
        if (fd_ >= 0) {
            api_.close(fd_);
        }
    }
    Refused(const Refused&) = delete;
    Refused& operator=(const Refused&) = delete;
    int get() const { return fd_; }
    // The descriptor is kept: the open went through.
    int release() { return std::exchange(fd_, -1); }

private:
    HidApi& api_;
    int fd_;
};

}  // namespace

Cm108Ptt::Cm108Ptt(std::unique_ptr<HidApi> api, fs::path root, std::unique_ptr<SerialApi> guardApi)
    : api_(std::move(api)), interfaces_(std::move(root)), guardApi_(std::move(guardApi)) {}

Cm108Ptt::~Cm108Ptt() {
    // close() erases the entry it is given, which both ends this loop and makes a kept iterator
    // invalid, so begin() is asked for again on each pass.
    while (!open_.empty()) {
        close(open_.begin()->first);
    }
}

std::string Cm108Ptt::permissionAdvice(std::uint16_t vendor) {
    char ids[8];
    std::snprintf(ids, sizeof ids, "%04x", vendor);
    return std::string(
               "a udev rule gives these interfaces to the \"audio\" group: put the line "
               "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"") +
           ids +
           "\", GROUP=\"audio\", MODE=\"0660\" in /etc/udev/rules.d/60-quarn-sender-cm108.rules, "
           "run sudo udevadm control --reload and sudo udevadm trigger (or plug the interface in "
           "again), add yourself to the \"audio\" group (sudo adduser $USER audio) and log in "
           "again";
}

SerialHandle Cm108Ptt::open(const std::string& name) {
    std::string refusal;
    std::optional<Open> held = hold(name, refusal);
    if (!held) {
        refusals_.refuse(name, refusal);
        return NO_PORT;
    }
    refusals_.opened(name, held->device);
    // Counts up and is not set back at a close, so a late call with a closed port's handle finds
    // nothing in open_ instead of some other port.
    const SerialHandle handle = next_++;
    open_.emplace(handle, std::move(*held));
    return handle;
}

std::optional<fs::path> Cm108Ptt::find(std::string& refusal) const {
    const std::vector<HidrawDevice> found = interfaces_.interfaces();
    if (found.empty()) {
        // The unfiltered list tells two refusals apart: no hidraw device at all, or devices whose
        // ids are not in the table.
        const std::vector<HidrawDevice> all = interfaces_.hidraws();
        refusal = "no CM108/CM119 or compatible sound interface was found" +
                  (all.empty() ? std::string(": there is no hidraw device (is it plugged in?)")
                               : "; the hidraw devices are " + listed(all));
        return std::nullopt;
    }
    if (found.size() > 1) {
        logLine(Severity::Warning,
                std::to_string(found.size()) + " CM108/CM119 sound interfaces were found (" +
                    listed(found) + "): keying the first, " + found.front().node.string() +
                    " (name one with cm108:/dev/hidrawN)");
    }
    return found.front().node;
}

std::optional<Cm108Ptt::Open> Cm108Ptt::hold(const std::string& name, std::string& refusal) {
    const std::optional<Cm108Name> parsed = parseCm108Name(name, refusal);
    if (!parsed) {
        return std::nullopt;
    }
    // A device named by path is not looked up by its sysfs ids here; its ids are checked further
    // down, once it is open.
    const std::optional<fs::path> device = parsed->device ? parsed->device : find(refusal);
    if (!device) {
        return std::nullopt;
    }
    const std::string shown = device->string();
    // Before any open: an open of a serial device would raise its lines.
    if (const std::string why = interfaces_.whyNotHidraw(*device, *api_); !why.empty()) {
        refusal = shown + " " + why;
        return std::nullopt;
    }
    // From here on an early return closes the descriptor through `fd`, until release() at the end.
    Refused fd(*api_, api_->open(device->c_str()));
    if (fd.get() < 0) {
        // Saved first, since building the text below may change errno.
        const int error = errno;
        refusal = shown + ": " + std::strerror(error);
        if (error == EACCES || error == EPERM) {
            std::error_code ignored;
            // The path may be a link, while sysfs knows the device as "hidraw0", so links are
            // resolved before the name is taken. If that or the lookup fails, the advice names the
            // C-Media vendor.
            const std::string hidraw = fs::weakly_canonical(*device, ignored).filename().string();
            refusal += ": this user may not write to it; " +
                       permissionAdvice(interfaces_.vendorOf(hidraw).value_or(CMEDIA));
        }
        return std::nullopt;
    }
    hidraw_devinfo info{};
    // Asked of the open descriptor, so the answer is about the device that will be written to,
    // even if the path has come to mean another since.
    if (api_->rawInfo(fd.get(), &info) != 0) {
        refusal = "could not ask " + shown + " which device it is: " + std::strerror(errno);
        return std::nullopt;
    }
    const auto vendor = static_cast<std::uint16_t>(info.vendor);
    const auto product = static_cast<std::uint16_t>(info.product);
    if (!isCm108Interface(vendor, product)) {
        refusal = shown + " is " + usbIds(vendor, product) +
                  ", not a CM108/CM119 or compatible sound interface";
        return std::nullopt;
    }
    // The lock comes before the first report: an open that is refused here must not lower the pin
    // of a program that is transmitting.
    if (api_->lock(fd.get()) != 0) {
        refusal = errno == EWOULDBLOCK ? shown + " is in use by another program"
                                       : "could not lock " + shown + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Open port;
    port.fd = fd.get();
    port.device = "GPIO " + std::to_string(parsed->gpio) + " of " + shown;
    port.keyedReport = cm108Report(parsed->gpio, true);
    port.idleReport = cm108Report(parsed->gpio, false);
    int error = 0;
    // Makes the pin an output and low before the port counts as open, and shows that reports can
    // be written at all.
    if (!write(port, port.idleReport, error)) {
        refusal = "could not write to " + shown + ": " + std::strerror(error);
        return std::nullopt;
    }
    // The guard and the crash watch get the same action, so either one lowers the pin with the
    // bytes unkey() would write.
    const IdleAction idle = IdleAction::message(bytesOf(port.idleReport));
    port.guard = KeyingGuard::start(*guardApi_, std::string(), std::string(), idle);
    // Cleared so that a value left by an earlier call is not given as the reason; if it is still
    // 0, the refusal gives none.
    errno = 0;
    if (!port.guard || !port.guard->hand(port.fd)) {
        error = errno;
        refusal = !port.guard ? "its keying guard could not start"
                              : "could not hand " + shown + " to its keying guard" +
                                    (error != 0 ? std::string(": ") + std::strerror(error) : "");
        if (port.guard) {
            port.guard->bye();
        }
        return std::nullopt;
    }
    // Nothing can fail after this, so the descriptor now belongs to the port and close() must
    // close it. A port returned from here has a guard, which is why the other methods use it
    // without a null test.
    watchPortForCrash(fd.release(), idle);
    return port;
}

bool Cm108Ptt::write(const Open& port, const Cm108Report& report, int& error) {
    errno = 0;
    const ssize_t written = api_->write(port.fd, report.data(), report.size());
    // `error` is filled on success too, EIO when errno stayed 0, so it means something only when
    // the result is false.
    error = errno != 0 ? errno : EIO;  // a short write sets none
    return written == static_cast<ssize_t>(report.size());
}

FileType Cm108Ptt::fileType(SerialHandle port) {
    return open_.count(port) != 0 ? FileType::Char : FileType::Unknown;
}

bool Cm108Ptt::getCommState(SerialHandle port, Dcb& dcb) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return false;
    }
    dcb = it->second.lines;
    return true;
}

bool Cm108Ptt::setCommState(SerialHandle port, const Dcb& dcb) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return false;
    }
    Open& open = it->second;
    // Taken before open.lines is overwritten below, as is `raised`; both compare the old lines
    // with the new ones.
    const bool wasDown = !keyedBy(open.lines);
    const bool wanted = keyedBy(dcb);
    // The lines read back as the program set them, keyed or not: a key that
    // failed is tried once, when a line goes up from both down.
    const bool raised = raises(open.lines, dcb);
    open.lines = dcb;
    if (wanted) {
        // A line lowered while the other stays up leaves the key as it is.
        return wasDown ? key(open) : !raised || open.keyed;
    }
    // Both lines are down: a port that is not keyed succeeds without a write.
    return !open.keyed || unkey(open);
}

bool Cm108Ptt::key(Open& port) {
    // The guard hears of the key first, or the pin does not go high.
    if (!port.guard->key(port.limitMs)) {
        const int error = errno;
        port.trouble.say(Severity::Error, "could not key: the keying guard does not answer for " +
                                              port.device + ": " + std::strerror(error));
        return false;
    }
    int error = 0;
    if (!write(port, port.keyedReport, error)) {
        port.trouble.say(Severity::Error,
                         "could not key through " + port.device + ": " + std::strerror(error));
        // A failed or short write leaves the pin's level unknown, so the idle report follows
        // before the guard hears that the key is over. Its error goes to a separate variable, and
        // its result is not used.
        int ignored = 0;
        write(port, port.idleReport, ignored);
        port.guard->unkey();
        return false;
    }
    port.keyed = true;
    port.trouble.over("keyed through " + port.device + " again");
    return true;
}

bool Cm108Ptt::unkey(Open& port) {
    // Cleared even if the write below fails: stillKeyed() then returns early and no longer calls
    // the guard's alive() for this port.
    port.keyed = false;
    int error = 0;
    if (!write(port, port.idleReport, error)) {
        // The guard, still told KEY, writes the idle report once the
        // program's word stops.
        port.trouble.say(Severity::Error,
                         "could not unkey through " + port.device + ": " + std::strerror(error));
        return false;
    }
    port.guard->unkey();
    return true;
}

bool Cm108Ptt::stillKeyed(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end() || !it->second.keyed) {
        return true;  // nothing keyed here to watch
    }
    Open& open = it->second;
    if (!open.guard->alive()) {
        const int error = errno;
        open.trouble.say(Severity::Error, "the keying guard does not answer for " + open.device +
                                              ": " + std::strerror(error));
        // Neither the pin nor `keyed` is changed here; the caller has to act on the false.
        return false;
    }
    return true;
}

void Cm108Ptt::close(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    // Moved out and erased first, so the handle is dead before the steps below. The idle report is
    // written whether or not the port was keyed, and a failure does not keep the rest from being
    // released.
    Open open = std::move(it->second);
    open_.erase(it);
    int error = 0;
    if (!write(open, open.idleReport, error)) {
        open.trouble.say(Severity::Error, "could not unkey " + open.device +
                                              " at its close: " + std::strerror(error));
    }
    // Must come before the close: the system may give the same descriptor number to the next file
    // opened, and a crash would then write the idle report into that.
    forgetPortForCrash(open.fd);
    open.guard->bye();  // gone, with its descriptor, before the device counts as free
    api_->close(open.fd);
}

void Cm108Ptt::limitKeying(SerialHandle port, std::uint64_t ms) {
    const auto it = open_.find(port);
    if (it != open_.end()) {
        // Takes effect at the next key(), which passes the limit to the guard; a key already down
        // keeps the one it was given.
        it->second.limitMs = ms;
    }
}

pid_t Cm108Ptt::guardOf(SerialHandle port) const {
    const auto it = open_.find(port);
    // 0 means no such port. Test for it before sending a signal, since kill() takes 0 as the
    // caller's whole process group.
    return it == open_.end() ? 0 : it->second.guard->process();
}

}  // namespace quarn::platform
