// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_file_chooser.h"

namespace quarn::platform::sim {

// Opening pushes an empty answer slot and blocks in a modal loop until a planned path, scheduled
// on the window system's clock, or answer() fills that slot, which is then popped.
std::string SimFileChooser::chooseOpenFile(const OpenFileRequest& request) {
    requests_.push_back(request);
    const std::size_t slot = answers_.size();
    answers_.emplace_back();
    if (!plans_.empty()) {
        Plan plan = plans_.front();
        plans_.pop_front();
        // Captures the slot's index, since a nested chooser may reallocate answers_; a slot
        // already answered or gone is left alone.
        windows_.schedule(windows_.now() + plan.delay, [this, slot, path = plan.path] {
            if (slot < answers_.size() && !answers_[slot]) {
                answers_[slot] = path;
            }
        });
    }
    windows_.runModalLoop([this, slot] { return answers_[slot].has_value(); });
    const std::string chosen = answers_[slot].value_or("");
    answers_.pop_back();
    return chosen;
}

void SimFileChooser::willChoose(std::string path, Millis delay) {
    plans_.push_back({std::move(path), delay});
}

void SimFileChooser::answer(std::string path) {
    if (!answers_.empty()) {
        answers_.back() = std::move(path);
    }
    windows_.settle();
}

}  // namespace quarn::platform::sim
