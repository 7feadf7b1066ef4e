#include "host/TextSlot.h"

#include <pthread.h>

#include <unordered_map>

#include "platform/Text.h"

namespace corvel {
namespace {

// One thread's texts, one per slot.
using ThreadTexts = std::unordered_map<const TextSlot*, std::string>;

// The calling thread's texts. A plain pointer: a thread-local with a
// destructor would be destroyed with the thread's other thread-locals, in an
// order the host controls, and a host's thread-local destructor that asks for
// a text after it would read freed memory.
thread_local ThreadTexts* threadTexts = nullptr;

// Releases a thread's texts once the thread has ended: the key's destructor
// runs after every thread-local destructor of that thread. The main thread's
// texts stay for the process's exit.
void releaseThreadTexts(void* texts) {
    delete static_cast<ThreadTexts*>(texts);
    threadTexts = nullptr;
}

pthread_key_t releaseKey() {
    pthread_key_t key{};
    pthread_key_create(&key, releaseThreadTexts);
    return key;
}

ThreadTexts& textsOfThisThread() {
    if (threadTexts == nullptr) {
        // Never destroyed (a key lives for the process), so it is safe at exit.
        static const pthread_key_t key = releaseKey();
        threadTexts = new ThreadTexts();
        // A destructor of another key may ask again after ours ran; setting
        // the value again makes the thread's teardown release it again.
        pthread_setspecific(key, threadTexts);
    }
    return *threadTexts;
}

}  // namespace

const char* TextSlot::store(std::string_view text) {
    // Slots live as long as the objects that hold them, which are never
    // destroyed (instances and lists stay for the process's life).
    std::string& value = textsOfThisThread()[this];
    // Whatever a radio reported, the host gets valid UTF-8.
    if (Text::isValidUtf8(text)) {
        value.assign(text);
    } else {
        value = Text::validUtf8(text);
    }
    return value.c_str();
}

}  // namespace corvel
