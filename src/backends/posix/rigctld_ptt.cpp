// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/rigctld_ptt.h"

#include <cerrno>
#include <cstring>

#include "backends/posix/crash_unkey.h"
#include "backends/posix/single_key.h"
#include "platform/log.h"

namespace quarn::platform {

namespace {

constexpr std::string_view UNKEY = "T 0";
constexpr std::string_view UNKEY_LINE = "T 0\n";

}  // namespace

RigctldPtt::RigctldPtt(std::unique_ptr<SerialApi> guardApi, int waitMs)
    : guardApi_(std::move(guardApi)), waitMs_(waitMs) {}

RigctldPtt::~RigctldPtt() {
    while (!open_.empty()) {
        close(open_.begin()->first);
    }
}

SerialHandle RigctldPtt::open(const std::string& name) {
    std::string why;
    const std::optional<RigctldAddress> address = parseRigctldName(name, why);
    if (!address) {
        refusals_.refuse(name, why);
        return NO_PORT;
    }
    Open port;
    port.address = *address;
    port.device = "rigctld at " + address->shown();
    std::string state;
    if (!connect(port, why, &state)) {
        refusals_.refuse(name, port.device + " " + why);
        return NO_PORT;
    }
    if (state != "0") {
        logLine(Severity::Warning, port.device + " is keyed already (t answered " + state +
                                       "): another of its clients keys it");
    }
    refusals_.opened(name, port.device);
    const SerialHandle handle = next_++;
    open_.emplace(handle, std::move(port));
    return handle;
}

bool RigctldPtt::connect(Open& port, std::string& why, std::string* key) {
    // The key is read first: a rig that cannot tell it could never show that
    // a transmission was cut short, and the connection is proven before it
    // is guarded. rigctld 4.5 may drop a connection made while another
    // client's closes (it closes that one's descriptor twice): one more is
    // made then.
    RigctldReply ptt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        port.client = RigctldClient::connect(port.address, waitMs_, why);
        if (!port.client) {
            return false;
        }
        ptt = port.client->get("t");
        if (ptt.kind != RigctldReply::Kind::Gone || ptt.error != 0) {
            break;
        }
        port.client.reset();
    }
    // A rig that cannot tell its key is refused at the open; a connection
    // made again to unkey does not need it.
    if (ptt.lost() || (ptt.kind != RigctldReply::Kind::Done && key != nullptr)) {
        why = (ptt.lost() ? "does not answer: t " : "cannot tell the key: t ") +
              ptt.describe(waitMs_);
        letGo(port);
        return false;
    }
    if (key != nullptr) {
        *key = ptt.line;
    }
    port.guard = KeyingGuard::start(*guardApi_, std::string(), std::string(),
                                    IdleAction::message(UNKEY_LINE));
    errno = 0;
    if (!port.guard || !port.guard->hand(port.client->fd())) {
        const int error = errno;
        why = port.guard ? std::string("could not be handed to its keying guard") +
                               (error != 0 ? std::string(": ") + std::strerror(error) : "")
                         : "could not be guarded: the keying guard could not start";
        letGo(port);
        return false;
    }
    watchPortForCrash(port.client->fd(), IdleAction::message(UNKEY_LINE));
    return true;
}

void RigctldPtt::giveUp(Open& port) {
    if (port.client) {
        port.client->tell(UNKEY);
    }
    letGo(port);
}

void RigctldPtt::letGo(Open& port) {
    if (port.client) {
        forgetPortForCrash(port.client->fd());
    }
    if (port.guard) {
        port.guard->bye();  // gone, with its copy of the socket, before ours closes
    }
    port.guard.reset();
    port.client.reset();
    port.guardKeyed = false;
}

FileType RigctldPtt::fileType(SerialHandle port) {
    return open_.count(port) != 0 ? FileType::Pipe : FileType::Unknown;
}

bool RigctldPtt::getCommState(SerialHandle port, Dcb& dcb) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return false;
    }
    dcb = it->second.lines;
    return true;
}

bool RigctldPtt::setCommState(SerialHandle port, const Dcb& dcb) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return false;
    }
    Open& open = it->second;
    const bool wasDown = !keyedBy(open.lines);
    const bool wanted = keyedBy(dcb);
    // The lines read back as the program set them, keyed or not: a key that
    // failed is tried once, when a line goes up from both down, not again
    // at the second line.
    const bool raised = raises(open.lines, dcb);
    open.lines = dcb;
    if (wanted) {
        // A line lowered while the other stays up leaves the key as it is.
        return wasDown ? key(open) : !raised || open.keyed;
    }
    return !open.keyed || unkey(open);
}

bool RigctldPtt::key(Open& port) {
    std::string why;
    if (!port.client && !connect(port, why)) {
        port.trouble.say(Severity::Error, "could not key through " + port.device + ": it " + why);
        return false;
    }
    // The guard hears of the key first, or the key does not go up.
    if (!port.guard->key(port.limitMs)) {
        const int error = errno;
        port.trouble.say(Severity::Error, "could not key: the keying guard does not answer for " +
                                              port.device + ": " + std::strerror(error));
        letGo(port);  // the next key connects afresh, with a new guard
        return false;
    }
    port.guardKeyed = true;
    const RigctldReply reply = port.client->set("T 1");
    if (reply.kind == RigctldReply::Kind::Done) {
        port.keyed = true;
        port.trouble.over("keyed through " + port.device + " again");
        return true;
    }
    port.trouble.say(Severity::Error,
                     "could not key through " + port.device + ": T 1 " + reply.describe(waitMs_));
    if (reply.lost()) {
        giveUp(port);  // its "T 0" follows the "T 1" that may yet be obeyed
        return false;
    }
    if (reply.kind == RigctldReply::Kind::Garbled) {
        port.client->tell(UNKEY);  // whatever it did, the key goes down
    }
    port.guard->unkey();
    port.guardKeyed = false;
    return false;
}

bool RigctldPtt::unkey(Open& port) {
    port.keyed = false;
    std::string why;
    // A connection lost while keyed: the daemon may be back, and its rig
    // still keyed.
    if (!port.client && !connect(port, why)) {
        port.trouble.say(Severity::Error, "could not unkey through " + port.device + ": it " + why);
        return false;
    }
    const RigctldReply reply = port.client->set(UNKEY);
    if (reply.kind == RigctldReply::Kind::Done) {
        port.guard->unkey();
        port.guardKeyed = false;
        return true;
    }
    // The guard, still told KEY, unkeys again once the program's word stops.
    port.trouble.say(Severity::Error,
                     "could not unkey through " + port.device + ": T 0 " + reply.describe(waitMs_));
    if (reply.lost()) {
        giveUp(port);
    }
    return false;
}

bool RigctldPtt::stillKeyed(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end() || !it->second.keyed) {
        return true;  // nothing keyed here to watch
    }
    Open& open = it->second;
    if (!open.client) {
        return false;  // lost, and said so when it was
    }
    if (!open.guard->alive()) {
        const int error = errno;
        open.trouble.say(Severity::Error, "the keying guard does not answer for " + open.device +
                                              ": " + std::strerror(error));
        return false;
    }
    const RigctldReply reply = open.client->get("t");
    if (reply.kind == RigctldReply::Kind::Done) {
        if (reply.line != "0") {
            return true;  // 1, or 2 and 3: keyed for the microphone or data
        }
        open.trouble.say(Severity::Warning,
                         open.device +
                             " says the key is down (t answered 0): its keying guard or another "
                             "of its clients unkeyed it");
        return false;
    }
    open.trouble.say(Severity::Error, "could not read the key from " + open.device + ": t " +
                                          reply.describe(waitMs_));
    if (reply.lost()) {
        giveUp(open);
    }
    return false;
}

void RigctldPtt::close(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    Open open = std::move(it->second);
    open_.erase(it);
    // Unkeyed before it is let go: through a new connection if the one it
    // keyed through was lost.
    if (open.keyed) {
        unkey(open);
    } else if (open.client && open.guardKeyed) {
        const RigctldReply reply = open.client->set(UNKEY);
        if (reply.kind != RigctldReply::Kind::Done) {
            open.trouble.say(Severity::Error, "could not unkey through " + open.device +
                                                  " at its close: T 0 " + reply.describe(waitMs_));
        }
    }
    letGo(open);
}

void RigctldPtt::limitKeying(SerialHandle port, std::uint64_t ms) {
    const auto it = open_.find(port);
    if (it != open_.end()) {
        it->second.limitMs = ms;
    }
}

pid_t RigctldPtt::guardOf(SerialHandle port) const {
    const auto it = open_.find(port);
    return it == open_.end() || !it->second.guard ? 0 : it->second.guard->process();
}

}  // namespace quarn::platform
