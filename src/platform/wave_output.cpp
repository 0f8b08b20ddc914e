#include "platform/wave_output.h"

namespace quarn::platform {

bool isPlayableFormat(const WaveFormat& f) {
    bool known = false;
    switch (f.wFormatTag) {
        case WAVE_FORMAT_PCM:
            known = f.wBitsPerSample == 8 || f.wBitsPerSample == 16 || f.wBitsPerSample == 24 ||
                    f.wBitsPerSample == 32;
            break;
        case WAVE_FORMAT_IEEE_FLOAT:
            known = f.wBitsPerSample == 32 || f.wBitsPerSample == 64;
            break;
        case WAVE_FORMAT_ALAW:
        case WAVE_FORMAT_MULAW:
            known = f.wBitsPerSample == 8;
            break;
        default:
            break;
    }
    if (!known || f.nChannels == 0 || f.nSamplesPerSec == 0) {
        return false;
    }
    const std::uint64_t align = static_cast<std::uint64_t>(f.nChannels) * f.wBitsPerSample / 8;
    return f.nBlockAlign == align && static_cast<std::uint64_t>(f.nAvgBytesPerSec) ==
                                         static_cast<std::uint64_t>(f.nSamplesPerSec) * align;
}

}  // namespace quarn::platform
