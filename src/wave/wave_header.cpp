#include "wave/wave_header.h"

namespace quarn {

void closeWaveFile(platform::Platform& /*platform*/, std::optional<WaveFile>& file) {
    // Files are not opened yet: the file service comes with the wave header.
    file.reset();
}

}  // namespace quarn
