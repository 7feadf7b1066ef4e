/*
 * Draws one status line in place on a live output: start() resets the clock, update() redraws and
 * finish() erases.
 */
#include "Progress.h"

namespace corvel::tool {

Progress::Progress(std::FILE* out, bool live) : out_(out), live_(live) {}

void Progress::start(const char* what, double now) {
    what_ = what;
    started_ = now;
    drawnAt_ = -1.0;
}

void Progress::update(double now, std::optional<int> heard) {
    // start() sets drawnAt_ to -1.0, so the first call draws at once; after drawing at 5.00, 5.05
    // is skipped and 5.12 draws.
    if (!live_ || (drawnAt_ >= 0.0 && now - drawnAt_ < 0.1)) return;
    drawnAt_ = now;
    std::string count;
    if (heard) count = ", " + std::to_string(*heard) + (*heard == 1 ? " device" : " devices") + " heard";
    // Carriage return, the line, then erase what an earlier, longer line left.
    std::fprintf(out_, "\r%s %.1f s%s\033[K", what_.c_str(), now - started_, count.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void Progress::finish() {
    if (!drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

}  // namespace corvel::tool
