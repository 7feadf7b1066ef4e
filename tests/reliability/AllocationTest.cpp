// What the plug-in allocates for a host's call, counted at the process's
// operator new: this test program replaces it (the plug-in library's calls
// resolve to it), counting every allocation of 1 MiB or more while asked to.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
std::atomic<bool> counting{false};
std::atomic<int> largeAllocations{0};

void* allocate(std::size_t size) {
    if (size >= kLarge && counting.load(std::memory_order_relaxed)) largeAllocations.fetch_add(1);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace reliability {
namespace {

// The large allocations made while `call` runs.
template <class Call>
int largeAllocationsDuring(Call&& call) {
    largeAllocations.store(0);
    counting.store(true);
    call();
    counting.store(false);
    return largeAllocations.load();
}

class Allocations : public HostTest {
protected:
    // A connected Classic instance with the given framing chosen.
    void* connected(const char* name, const char* address, void (*frame)(void*)) {
        Serial::add(name, address);
        void* h = newInstance(name, false);
        frame(h);
        connect(h);
        return h;
    }
};

constexpr std::size_t kHuge = std::size_t{16} << 20;

TEST_F(Allocations, AMessageTheLengthFramingRefusesIsNeverCopied) {
    void* h = connected("cl", "aa-bb-cc-dd-ee-01", [](void* i) { __setLengthBasedStream(i); });
    DeviceWrites writes;
    __sendData(h, "ok");
    const std::vector<unsigned char> bytes(kHuge, 'A');
    const std::string text(kHuge, 'A');

    EXPECT_EQ(largeAllocationsDuring([&] { __sendBData(h, bytes.data(), static_cast<std::int32_t>(bytes.size())); }), 0);
    EXPECT_EQ(largeAllocationsDuring([&] { __sendData(h, text.c_str()); }), 0);
    EXPECT_EQ(__getLastError(h), 0);
    EXPECT_EQ(writes.texts(), std::vector<std::string>{std::string("UU\x00\x02ok", 6)});
}

// The counting sees the plug-in's own allocations: a huge message that a
// framing accepts is copied (the kept message and its frame).
TEST_F(Allocations, AMessageAFramingAcceptsIsCopiedAndSent) {
    void* h = connected("cl", "aa-bb-cc-dd-ee-01", [](void* i) { __setTerminatorBasedStream(i, "\n", true); });
    DeviceWrites writes;
    const std::vector<unsigned char> bytes(kHuge, 'A');
    EXPECT_GE(largeAllocationsDuring([&] { __sendBData(h, bytes.data(), static_cast<std::int32_t>(bytes.size())); }), 2);
    EXPECT_EQ(__getLastError(h), 0);
}

}  // namespace
}  // namespace reliability
