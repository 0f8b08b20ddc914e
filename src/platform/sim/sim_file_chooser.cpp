/*
 * Stands in for the file dialog in tests: chooseOpenFile records the request and runs a modal loop
 * until an answer arrives, from a plan queued beforehand, after its delay in virtual time, or from
 * answer().
 */
#include "platform/sim/sim_file_chooser.h"

namespace quarn::platform::sim {

std::string SimFileChooser::chooseOpenFile(const OpenFileRequest& request) {
    requests_.push_back(request);
    // A leftover answer would end the loop at once.
    answer_.reset();
    open_ = true;
    if (!plans_.empty()) {
        Plan plan = plans_.front();
        plans_.pop_front();
        windows_.schedule(windows_.now() + plan.delay,
                          [this, path = plan.path] { answer_ = path; });
    }
    windows_.runModalLoop([this] { return answer_.has_value(); });
    open_ = false;
    const std::string chosen = answer_.value_or("");
    answer_.reset();
    return chosen;
}

void SimFileChooser::willChoose(std::string path, Millis delay) {
    plans_.push_back({std::move(path), delay});
}

void SimFileChooser::answer(std::string path) {
    answer_ = std::move(path);
    windows_.settle();
}

}  // namespace quarn::platform::sim
