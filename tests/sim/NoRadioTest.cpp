// The no-radio backend: Low Energy unsupported, Classic off, nothing paired,
// inquiries that find nothing, and a real-time main queue on its own thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/BlePlatform.h"
#include "classic/ClassicPlatform.h"
#include "platform/Dispatch.h"

namespace corvel {
namespace {

// Waits for the queue to run everything posted so far (a guard against
// hanging, not a time measurement).
void drainQueue() {
    // Shared with the task, so the promise is still alive if the wait below gives up and the task
    // runs later.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    mainQueue().async([done] { done->set_value(); });
    // Works because tasks run in posting order: once the marker has run, so has everything posted
    // before it with async(). A failure here leaves just this helper, not the calling test.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Locked because the queue's thread adds lines while the test's thread may read them; get()
// returns a copy for the same reason.
class Lines {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(NoRadio, CentralsReportLowEnergyUnsupportedAndClassicOff) {
    // Every callback leaves a line, so even one that should not come shows up in the final
    // comparison.
    class Delegate : public ble::CentralDelegate, public Lines {
    public:
        void centralDidUpdateState() override { add("state"); }
        void centralDidDiscover(const std::shared_ptr<ble::Peripheral>&, int) override { add("discover"); }
        void centralDidConnect(const std::shared_ptr<ble::Peripheral>&) override { add("connect"); }
        void centralDidDisconnect(const std::shared_ptr<ble::Peripheral>&, const std::optional<std::string>&) override {
            add("disconnect");
        }
        void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>&, const std::optional<std::string>&) override {
            add("fail");
        }
    };
    auto delegate = std::make_shared<Delegate>();
    auto central = ble::bleSystem().createCentral(delegate);
    // The state can be read at once, without waiting for the delegate's report.
    EXPECT_EQ(central->state(), ble::kStateUnsupported);
    // Without a radio, starting and stopping a scan must pass quietly: neither call may add a line
    // for the delegate.
    central->scanForPeripherals(true);
    central->stopScan();
    // The plain central gives a different answer from the one with a delegate: powered off, not
    // unsupported.
    EXPECT_EQ(ble::bleSystem().createPlainCentral()->state(), ble::kStatePoweredOff);
    EXPECT_FALSE(classic::classicSystem().isPoweredOn());
    EXPECT_TRUE(ble::bleSystem().identifiersAvailable());
    drainQueue();
    EXPECT_EQ(delegate->get(), std::vector<std::string>{"state"}) << "one state report, nothing else";
}

TEST(NoRadio, NothingIsPairedAndInquiriesStartAndCompleteFindingNothing) {
    const auto paired = classic::classicSystem().pairedDevices();
    // No value and an empty list are different answers, and the list may be dereferenced only
    // after this check.
    ASSERT_TRUE(paired.has_value());
    EXPECT_TRUE(paired->empty());

    class Delegate : public classic::DeviceInquiryDelegate, public Lines {
    public:
        void deviceInquiryStarted() override { add("started"); }
        void deviceInquiryDeviceFound(const std::shared_ptr<classic::Device>&) override { add("found"); }
        void deviceInquiryComplete(int error, bool aborted) override {
            // "complete 0" therefore means both no error and not aborted.
            add("complete " + std::to_string(error) + (aborted ? " aborted" : ""));
        }
    };
    auto delegate = std::make_shared<Delegate>();
    auto inquiry = classic::classicSystem().createInquiry(delegate);
    ASSERT_NE(inquiry, nullptr);
    inquiry->setUpdateNewDeviceNames(true);
    EXPECT_EQ(inquiry->start(), 0);
    // The refused second start must not cause a second "started" line either, which the final
    // comparison checks.
    EXPECT_NE(inquiry->start(), 0) << "an inquiry starts once";
    // Gives up the test's own reference before the queue is drained, so completion can't depend on
    // the caller holding on to the inquiry.
    inquiry.reset();  // kept alive until it completes
    drainQueue();
    EXPECT_EQ(delegate->get(), (std::vector<std::string>{"started", "complete 0"}));
}

TEST(NoRadio, TheMainQueueRunsTasksOnOneOtherThreadInDueOrder) {
    Lines order;
    // Slots 0 to 3 belong to "now", "posted", "soon" and "late". The queue's thread fills them,
    // and the test reads them once the future is ready.
    std::vector<std::thread::id> threads(4);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The task due last is posted first, so a queue that simply kept posting order would fail. It
    // also sets the promise, as the others should have run by then.
    mainQueue().asyncAfter(0.2, [&, done] {
        threads[3] = std::this_thread::get_id();
        order.add("late");
        done->set_value();
    });
    mainQueue().asyncAfter(0.1, [&] {
        threads[2] = std::this_thread::get_id();
        order.add("soon");
    });
    mainQueue().async([&] {
        threads[0] = std::this_thread::get_id();
        order.add("now");
        // A task posted by a task runs later, never inside it.
        mainQueue().async([&] {
            threads[1] = std::this_thread::get_id();
            order.add("posted");
        });
        order.add("now done");
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<std::string> ran = order.get();
    // Fatal, because at() returns the past-the-end position for a missing label, which could
    // satisfy a comparison by accident.
    ASSERT_EQ(ran.size(), 5u);
    auto at = [&ran](const char* label) { return std::find(ran.begin(), ran.end(), label) - ran.begin(); };
    EXPECT_EQ(at("now"), 0);
    // "posted" is not compared with "soon": their order depends on how quickly the machine runs.
    EXPECT_LT(at("now done"), at("posted"));
    EXPECT_LT(at("soon"), at("late"));
    EXPECT_NE(threads[0], std::this_thread::get_id());
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads[0]) << "one worker thread";
    }
}

TEST(NoRadio, TasksPostedFromManyThreadsAllRunFirstInFirstOutPerThread) {
    constexpr int kThreads = 4;
    constexpr int kTasks = 100;
    std::vector<std::vector<int>> seen(kThreads);  // touched only by the queue's thread
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &seen] {
            for (int i = 0; i < kTasks; ++i) {
                // Takes t and i by value, since both are gone or changed by the time the task
                // runs. The outer vector has its full size from the start, so no task makes it
                // grow.
                mainQueue().async([t, i, &seen] { seen[static_cast<std::size_t>(t)].push_back(i); });
            }
        });
    }
    for (auto& poster : posters) {
        // All 400 tasks must be posted before the drain, or its marker could overtake some of
        // them.
        poster.join();
    }
    drainQueue();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) {
            // Order is checked for each posting thread by itself; how the four threads interleave
            // is left open.
            EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], i);
        }
    }
}

}  // namespace
}  // namespace corvel
