#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace corvel::tool {

// The live line of a search on a terminal: "scanning 2.3 s, 3 devices
// heard", redrawn in place, erased when the search ends. Not live (the
// output is a pipe or a file): nothing is written at all, so that what a
// script reads holds only results.
class Progress {
public:
    // `live`: whether `out` is a terminal, decided by the caller (isatty).
    Progress(std::FILE* out, bool live);

    // A search ("scanning", "inquiry") starts at time `now`.
    void start(const char* what, double now);
    // Redraws when a tenth of a second has passed since the last drawing;
    // `heard` unknown leaves the count out.
    void update(double now, std::optional<int> heard);
    // Erases the line (when one was drawn).
    void finish();

private:
    std::FILE* out_;
    bool live_;
    std::string what_;
    double started_ = 0.0;
    double drawnAt_ = -1.0;
    bool drawn_ = false;
};

}  // namespace corvel::tool
