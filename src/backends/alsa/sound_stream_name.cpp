// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/alsa/sound_stream_name.h"

#include <cstdlib>
#include <string_view>

namespace quarn::platform {
namespace {

bool isSet(const std::string& variable) {
    return std::getenv(variable.c_str()) != nullptr;
}

bool mentions(const char* variable, const std::string& key) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string_view(value).find(key) != std::string_view::npos;
}

// Whether the operator has given libpulse a value for KEY in any of its ways.
bool operatorSetPulse(const std::string& key) {
    return isSet("PULSE_PROP_" + key) || isSet("PULSE_PROP_OVERRIDE_" + key) ||
           mentions("PULSE_PROP", key) || mentions("PULSE_PROP_OVERRIDE", key);
}

void setPulse(const std::string& variable, const std::string& key, const std::string& value) {
    if (!operatorSetPulse(key)) {
        ::setenv((variable + key).c_str(), value.c_str(), 0);
    }
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The operator's PIPEWIRE_ALSA without its outer braces: its keys follow
// ours inside one object, and PipeWire takes the last value of a key.
std::string operatorPipewireKeys() {
    const char* value = std::getenv("PIPEWIRE_ALSA");
    if (value == nullptr) {
        return "";
    }
    std::string_view keys(value);
    const auto first = keys.find_first_not_of(" \t\n");
    const auto last = keys.find_last_not_of(" \t\n");
    if (first == std::string_view::npos) {
        return "";
    }
    keys = keys.substr(first, last - first + 1);
    if (keys.size() >= 2 && keys.front() == '{' && keys.back() == '}') {
        keys = keys.substr(1, keys.size() - 2);
    }
    return std::string(keys);
}

}  // namespace

SoundStreamName programStreamName() {
    return {"QUARN sender", "quarn-sender", "production", "Production"};
}

void nameSoundStreams(const SoundStreamName& name) {
    // ALSA's pulse plugin names its connection "ALSA plug-in [binary]", and
    // libpulse lets only an OVERRIDE variable replace a name its caller gave.
    setPulse("PULSE_PROP_OVERRIDE_", "application.name", name.application);
    setPulse("PULSE_PROP_", "application.icon_name", name.icon);
    setPulse("PULSE_PROP_", "media.role", name.pulseRole);
    const std::string properties = "{ application.name=" + quoted(name.application) +
                                   " application.icon-name=" + quoted(name.icon) +
                                   " media.role=" + quoted(name.pipewireRole) + " " +
                                   operatorPipewireKeys() + " }";
    ::setenv("PIPEWIRE_ALSA", properties.c_str(), 1);
}

}  // namespace quarn::platform
