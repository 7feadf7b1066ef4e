#pragma once

#include <string>
#include <string_view>

namespace corvel {

// Where one kind of text result of one object lives between the call that
// returns it and the host's next call. Each calling thread has its own
// storage in every slot: a host that asks on two threads at once (its own
// thread and a callback on the radio's) never has one call rewrite the text
// the other is still copying. Each store overwrites the thread's previous
// text in the same storage, so a host that asks every frame never grows
// memory and usually gets the same pointer back. A text stays valid until
// the same thread's next store into the slot, or until that thread has ended.
//
// A host may ask at any moment of its teardown: from a thread-local object's
// destructor as a thread ends, from a static destructor or an atexit handler
// as the process ends. A thread's storage therefore outlives every
// thread-local destructor of that thread (it is released after them, as the
// thread's last teardown step), and at the process's exit it stays.
class TextSlot {
public:
    const char* store(std::string_view text);
};

}  // namespace corvel
