// SPDX-License-Identifier: GPL-3.0-or-later
#include "handlers/wave_selection.h"

#include <algorithm>

#include "devices/wave_header.h"
#include "dialog/control_ids.h"
#include "dialog/sender.h"
#include "handlers/scheduler.h"
#include "text/number_text.h"

namespace quarn {

namespace {

// Turns the operator's choice of a wave file into the window's labels and the scheduler's shortest
// interval. onBrowse gets a path from chooseOpenFile, which splits its filter text here, and
// passes it to examineChosenFile, which opens the file only long enough to read its header and
// measure its samples. Only a header that passes that check reaches the labels, and the duration
// then goes to the scheduler before the interval is read back from it.
std::vector<platform::FileFilter> parseFilters(const std::string& filterText) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = filterText.find('|', from);
        parts.push_back(filterText.substr(from, bar == std::string::npos ? bar : bar - from));
        if (bar == std::string::npos) {
            break;
        }
        from = bar + 1;
    }
    std::vector<platform::FileFilter> filters;
    // Pairs neighbours: "Wav-Files (*.wav)|*.wav" splits into two parts and gives one filter. A
    // last part without a partner is dropped, so an empty text gives no filter.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        filters.push_back({parts[i], parts[i + 1]});
    }
    return filters;
}

}  // namespace

std::string chooseOpenFile(Sender& sender, platform::WindowHandle owner, const std::string& title,
                           const std::string& filterText, const std::string& defaultExtension,
                           std::uint32_t flags) {
    platform::OpenFileRequest request;
    request.owner = owner;
    request.title = title;
    request.filters = parseFilters(filterText);
    request.defaultExtension = defaultExtension;
    request.initialDirectory = sender.platform.files.currentDirectory();
    request.flags = flags;
    return sender.platform.chooser.chooseOpenFile(request);
}

WaveFileChoice examineChosenFile(platform::Files& files, const std::string& path) {
    WaveFileChoice choice;
    std::optional<OpenWaveFile> opened = openWaveFile(files, path);
    if (!opened) {
        choice.problem = "Could not open " + path;
        return choice;
    }
    std::optional<WaveFile> file = opened->file;
    // Measured while the file is still open, so this has to come before the close.
    choice.heldBytes = samplesLeft(files, *file);
    closeWaveFile(files, file);
    // From here either the header or the problem is set, not both; callers test the header.
    if (!hasRiffTag(opened->header)) {
        choice.problem = "The file " + path + " is not a standard wav-file";
    } else {
        choice.header = opened->header;
    }
    return choice;
}

void onBrowse(Sender& sender, platform::WindowHandle window) {
    const std::string path = chooseOpenFile(sender, window, "Choose wav-file",
                                            "Wav-Files (*.wav)|*.wav", "wav", CHOOSER_FLAGS);
    // Written before the file is examined: a cancelled choice puts the empty path here, and a
    // rejected file's path stays in the box.
    setControlText(sender, window, IDC_WAV_PATH, path);
    if (path.empty()) {
        return;
    }
    const WaveFileChoice choice = examineChosenFile(sender.platform.files, path);
    // Returning here leaves the labels, the interval and the scheduler's duration as they were.
    if (!choice.header) {
        showMessage(sender, choice.problem, PROGRAM_CAPTION, ERROR_BOX_STYLE);
        return;
    }
    const std::optional<WaveHeader>& header = choice.header;
    // From here to the end no nested loop runs: the values belong together.
    setControlText(sender, window, IDC_CHANNELS, header->channels == 1 ? "Mono" : "Stereo");
    setControlText(sender, window, IDC_RATE, formatNumber(header->sampleRate, 15));
    setControlText(sender, window, IDC_BITS, formatNumber(header->bitsPerSample, 7));
    setControlText(sender, window, IDC_SAMPLES, formatNumber(sampleCount(*header), 15));
    // The labels say what the header says; the interval goes by what will play.
    WaveHeader held = *header;
    // With 0xFFFFFFFF in the header and 1,000,000 bytes held, this gives 1,000,000. The minimum is
    // taken in 64 bits and is never above the header's size, so narrowing it loses nothing.
    held.dataSize =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(held.dataSize, choice.heldBytes));
    const std::int32_t durationSec = durationSeconds(held);
    // Must precede shortestIntervalSec below, which counts from the duration stored here.
    takeFileDuration(sender, durationSec);
    // The shortest interval Start takes: what the keying adds to each
    // transmission included (nothing, unless the command line adds some).
    setControlText(sender, window, IDC_INTERVAL,
                   formatWhole(static_cast<Number>(shortestIntervalSec(sender))));
}

}  // namespace quarn
