#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvel {

// Where one kind of text result of one object lives between the call that
// returns it and the host's next call. Each calling thread has its own
// storage in every slot: a host that asks on two threads at once (its own
// thread and a callback on the radio's) never has one call rewrite the text
// the other is still copying. Each store overwrites the thread's previous
// text in the same storage, so a host that asks every frame never grows
// memory and usually gets the same pointer back. A text stays valid until
// the same thread's next store into the slot, or until that thread ends.
class TextSlot {
public:
    const char* store(std::string_view text) {
        std::string& value = threadValue();
        value.assign(text);
        return value.c_str();
    }

private:
    // Slots live as long as the objects that hold them, which are never
    // destroyed (instances and lists stay for the process's life).
    std::string& threadValue() {
        thread_local std::unordered_map<const TextSlot*, std::string> values;
        return values[this];
    }
};

}  // namespace corvel
