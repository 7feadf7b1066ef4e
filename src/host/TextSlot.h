#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace corvel {

// Where one kind of text result of one instance lives between the call that
// returns it and the host's next call. Each store overwrites the previous text
// in the same storage, so a host that asks every frame never grows memory and
// usually gets the same pointer back.
class TextSlot {
public:
    const char* store(std::string_view text) {
        std::lock_guard lock(mutex_);
        value_.assign(text);
        return value_.c_str();
    }

private:
    std::mutex mutex_;
    std::string value_;
};

}  // namespace corvel
