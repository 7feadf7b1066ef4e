// The virtual clock and the main queue: time order, FIFO among equal times,
// tasks posted by tasks, reset, nested and concurrent runs.

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SimTestSupport.h"
#include "platform/Dispatch.h"
#include "sim/SimCentral.h"

namespace corvel::sim::test {
namespace {

// Checks the virtual clock and the main queue: which tasks a run executes, in what order, at what
// virtual time, and what a reset keeps. Tests mostly post labelled tasks through record(), advance
// the clock with corvel_sim_run and compare the labels and times the tasks left in the fixture.
// Posting only queues a task; it runs when a run's window reaches its due time. Further tests
// cover runs from two threads, the limit on tasks at one instant, and handles shared by the
// Bluetooth LE and Classic functions.
class ClockTest : public SimTest {
protected:
    // Posts a task that records its label and the virtual time it ran at.
    void record(const std::string& label, double delay = -1.0) {
        // The label is copied because the task runs after this call has returned. The fixture is
        // captured by pointer, so it must outlive the queued task.
        auto task = [this, label] {
            ran.push_back(label);
            times.push_back(corvel_sim_now() - start);
        };
        // Any negative delay selects async(), so a test that wants a negative asyncAfter() delay
        // has to post its task directly.
        if (delay < 0) {
            mainQueue().async(task);
        } else {
            mainQueue().asyncAfter(delay, task);
        }
    }

    // Read when the fixture is built, so recorded times are offsets that do not depend on where
    // the clock stood.
    double start = corvel_sim_now();
    std::vector<std::string> ran;
    // Lines up index by index with the labels only while tasks come from record(); some tests add
    // a label directly and no time.
    std::vector<double> times;
};

TEST_F(ClockTest, TasksRunInTimeOrderAndFirstInFirstOutAmongEqualTimes) {
    record("late", 2.0);
    record("one-a", 1.0);
    record("now-a");
    record("now-b");
    record("one-b", 1.0);
    EXPECT_TRUE(ran.empty()) << "nothing runs inside the call that posted it";
    EXPECT_EQ(corvel_sim_pending(), 5);

    // The window ends at 1.5, so the two immediate tasks and the two at 1.0 run, while the one at
    // 2.0 stays queued.
    corvel_sim_run(1.5);
    EXPECT_EQ(ran, (std::vector<std::string>{"now-a", "now-b", "one-a", "one-b"}));
    // While a task runs, virtual time is its due time.
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.0, 1.0, 1.0}));
    // The clock ends at the end of the window, not at the due time of the last task that ran.
    EXPECT_DOUBLE_EQ(corvel_sim_now() - start, 1.5);
    EXPECT_EQ(corvel_sim_pending(), 1);

    // This window ends at exactly 2.0, which shows that a task due at the very end is included.
    corvel_sim_run(0.5);
    EXPECT_EQ(ran.back(), "late");
    EXPECT_DOUBLE_EQ(times.back(), 2.0);
    EXPECT_EQ(corvel_sim_pending(), 0);
}

TEST_F(ClockTest, TasksPostedByTasksRunWhenTheyFallDueInTheWindow) {
    // Runs at 1.0, so its tasks fall due at 1.0, 1.5 and 6.0. The first lines up behind
    // "queued-at-one", which was already waiting for the same instant.
    mainQueue().asyncAfter(1.0, [this] {
        record("posted-now");
        record("posted-half", 0.5);
        record("posted-late", 5.0);
    });
    record("queued-at-one", 1.0);
    corvel_sim_run(2.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"queued-at-one", "posted-now", "posted-half"}));
    EXPECT_EQ(times, (std::vector<double>{1.0, 1.0, 1.5}));
    EXPECT_EQ(corvel_sim_pending(), 1);
    // The clock stands at 2.0, so four more seconds just reach the task due at 6.0.
    corvel_sim_run(4.0);
    EXPECT_EQ(ran.back(), "posted-late");
    EXPECT_DOUBLE_EQ(times.back(), 6.0);
}

TEST_F(ClockTest, ZeroNegativeAndNonFiniteWindowsRunOnlyWhatIsDueNow) {
    record("now");
    record("later", 0.25);
    // A negative delay counts as due now, and the task keeps its place behind "now".
    mainQueue().asyncAfter(-4.0, [this] { ran.push_back("negative delay"); });
    corvel_sim_run(-3.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "negative delay"}));
    // A window that is not a number, or is infinite, acts like an empty one; otherwise "later"
    // would have run here.
    corvel_sim_run(std::numeric_limits<double>::quiet_NaN());
    corvel_sim_run(std::numeric_limits<double>::infinity());
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_DOUBLE_EQ(corvel_sim_now(), start) << "time never moves for an empty window";
    corvel_sim_run(0.25);
    EXPECT_EQ(ran.back(), "later");
}

TEST_F(ClockTest, RunFromInsideATaskReturnsAtOnce) {
    int pendingInside = -1;
    double nowInside = -1.0;
    // The locals are captured by reference, which holds because the run below executes the task
    // before they go out of scope.
    mainQueue().async([&] {
        corvel_sim_run(10.0);  // must neither run "next" nor move time
        pendingInside = corvel_sim_pending();
        nowInside = corvel_sim_now() - start;
        ran.push_back("outer");
    });
    record("next", 1.0);
    corvel_sim_run(0.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer"}));
    // The running task has already left the queue, so the one pending is "next".
    EXPECT_EQ(pendingInside, 1);
    EXPECT_DOUBLE_EQ(nowInside, 0.0);
    corvel_sim_run(1.0);
    EXPECT_EQ(ran.back(), "next");
}

TEST_F(ClockTest, TwoThreadsRunningNeverOverlapAndRunEachTaskOnceInOrder) {
    constexpr int kTasks = 200;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // written by tasks only, which never overlap
    for (int i = 0; i < kTasks; ++i) {
        // Due times run from 0.00 to 1.99 s, one task every hundredth of a second.
        mainQueue().asyncAfter(0.01 * i, [&, i] {
            // fetch_add returns the earlier count, so anything but zero means that another task is
            // running at the same time.
            if (active.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            active.fetch_sub(1);
        });
    }
    auto runner = [] {
        // Each thread advances 150 steps of 0.01 s. Together that is 3.0 s, past the last task at
        // 1.99 s, so all 200 tasks must have run.
        for (int step = 0; step < 150; ++step) {
            corvel_sim_run(0.01);
        }
    };
    std::thread a(runner);
    std::thread b(runner);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
    // Fatal on a mismatch, because the loop below indexes the vector up to kTasks.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    // The total is a sum of many small steps, so it is compared with a tolerance.
    EXPECT_NEAR(corvel_sim_now() - start, 3.0, 1e-6) << "both windows count";
}

TEST_F(ClockTest, TasksPostedFromAnotherThreadJoinTheQueue) {
    std::thread poster([this] {
        for (int i = 0; i < 50; ++i) {
            mainQueue().async([this, i] { ran.push_back(std::to_string(i)); });
        }
    });
    // Joining before the run means that all fifty tasks are queued and no other thread is active
    // when they write to the fixture.
    poster.join();
    corvel_sim_run(0.0);
    ASSERT_EQ(ran.size(), 50u);
    EXPECT_EQ(ran.front(), "0");
    EXPECT_EQ(ran.back(), "49");
}

TEST_F(ClockTest, AThrowingTaskDoesNotStopTheClock) {
    mainQueue().async([] { throw std::runtime_error("task failed"); });
    record("after");
    corvel_sim_run(0.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"after"}));
    // A second run is needed to show that the exception did not leave the clock marked as busy.
    record("again");
    corvel_sim_run(0.0);
    EXPECT_EQ(ran.back(), "again") << "the runner is free again";
}

TEST_F(ClockTest, ResetKeepsThePluginsTasksAndDropsTheRadiosCallbacks) {
    auto delegate = std::make_shared<CentralRecorder>();
    auto central = ble::bleSystem().createCentral(delegate);  // queues a state update
    central->scanForPeripherals(true);
    const int p = corvel_sim_ble_add_peripheral("Sensor", nullptr);
    corvel_sim_ble_advertise(p, -40);  // queues a discovery
    record("scan end", 5.0);
    // The three are the central's state update, the discovery and the test's own task; only the
    // last one survives the reset.
    EXPECT_EQ(corvel_sim_pending(), 3);

    corvel_sim_reset();
    EXPECT_EQ(corvel_sim_pending(), 1);
    corvel_sim_run(5.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"scan end"}));
    EXPECT_TRUE(delegate->events().empty());

    // The central survives the reset with its delegate.
    corvel_sim_ble_set_state(4);
    corvel_sim_run(0.0);
    EXPECT_EQ(delegate->take(), (std::vector<std::string>{"state"}));
    EXPECT_EQ(central->state(), 4);
}

TEST_F(ClockTest, ResetReturnsTheRadiosToTheirDefaults) {
    WriteLog log;
    // Each setting is moved away from its default first, so the checks after the reset cannot pass
    // by chance.
    corvel_sim_ble_set_state(2);
    corvel_sim_ble_set_identifiers(0);
    corvel_sim_classic_set_power(0);
    corvel_sim_classic_set_inquiry_length(1.0);
    corvel_sim_on_write(&WriteLog::observe, &log);
    world.setInquiryCreationFails(true);
    const int p = corvel_sim_ble_add_peripheral("Gone", nullptr);
    const int d = corvel_sim_classic_add_device("Gone", "00-11-22-33-44-55", -50, 1, 1);

    corvel_sim_reset();

    EXPECT_EQ(ble::bleSystem().createPlainCentral()->state(), 5);
    // An empty weak pointer gives a central without a delegate, which is enough here because only
    // its state and connection are used.
    auto central = ble::bleSystem().createCentral(std::weak_ptr<ble::CentralDelegate>());
    EXPECT_EQ(central->state(), 5);
    EXPECT_TRUE(ble::bleSystem().identifiersAvailable());
    EXPECT_EQ(corvel_sim_ble_identifier(p), nullptr) << "devices are gone";
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    ASSERT_TRUE(classic::classicSystem().pairedDevices().has_value());
    EXPECT_TRUE(classic::classicSystem().pairedDevices()->empty());

    // Default inquiry length 10.24 s, and inquiries can be created again.
    auto inquiryDelegate = std::make_shared<InquiryRecorder>();
    auto inquiry = classic::classicSystem().createInquiry(inquiryDelegate);
    ASSERT_NE(inquiry, nullptr);
    inquiry->start();
    // 10.2 s stops just short of the default 10.24 s, and the next 0.1 s passes it, so the two
    // windows bracket the completion.
    corvel_sim_run(10.2);
    EXPECT_EQ(inquiryDelegate->take(), (std::vector<std::string>{"started"}));
    corvel_sim_run(0.1);
    EXPECT_EQ(inquiryDelegate->take(), (std::vector<std::string>{"complete 0 0"}));

    // No write observer any more.
    const int q = corvel_sim_ble_add_peripheral("Writer", nullptr);
    const int s = corvel_sim_ble_add_service(q, "ffe0");
    // 0.08 in hexadecimal is the standard property bit for a write with response, the kind of
    // write made below.
    const int c = corvel_sim_ble_add_characteristic(s, "ffe1", 0x08);
    corvel_sim_ble_set_discovery(q, 1);
    auto peripheral = world.peripheral(q);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    // Must hold before the write: without a connection, an empty log would say nothing about the
    // observer.
    ASSERT_EQ(corvel_sim_ble_is_connected(q), 1);
    peripheral->writeValue(bytesOf({1}), world.characteristic(c), ble::WriteType::WithResponse);
    EXPECT_TRUE(log.writes().empty());
}

// A callback that posts work for the same instant forever would keep a run
// busy for good; the run stops after a million tasks at one instant instead,
// says why on standard error, and leaves the clock and the rest of the queue.
TEST_F(ClockTest, ARunStopsAfterAMillionTasksAtOneInstantWithOneLine) {
    constexpr int kLimit = 1000000;
    int count = 0;
    // Ends by itself later, so that a run without the limit finishes too.
    std::function<void()> again = [&] {
        // Posts itself again until 1,500,000 runs, half as many again as the limit. The closure
        // refers to this function object and to the counter, so both must outlive the runs.
        if (++count < kLimit + kLimit / 2) mainQueue().async(again);
    };
    mainQueue().async(again);
    record("later", 1.0);
    const double before = corvel_sim_now();

    ::testing::internal::CaptureStderr();
    corvel_sim_run(2.0);
    const std::string diagnosis = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(count, kLimit);
    EXPECT_EQ(corvel_sim_now(), before) << "the clock stays at the busy instant";
    // The two left are the repeating task's next turn and "later"; stopping the run discards
    // neither.
    EXPECT_EQ(corvel_sim_pending(), 2);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(std::count(diagnosis.begin(), diagnosis.end(), '\n'), 1) << diagnosis;
    EXPECT_NE(diagnosis.find("same instant"), std::string::npos) << diagnosis;

    // The next run counts afresh and goes on where this one stopped.
    corvel_sim_run(2.0);
    // The remaining 500,000 turns stay below the limit, so this run gets through the busy instant
    // and on to "later".
    EXPECT_EQ(count, kLimit + kLimit / 2);
    EXPECT_EQ(ran, (std::vector<std::string>{"later"}));
}

TEST_F(ClockTest, TheLimitCountsTasksPerInstantNotPerRun) {
    constexpr int kTasks = 1500000;
    constexpr int kPerInstant = 500000;
    int count = 0;
    std::function<void()> next = [&] {
        // Every 500,000th task moves the next one a millisecond on. The 1,500,000 tasks therefore
        // spread over three instants of 500,000 each: above the limit for the whole run, below it
        // at every instant.
        if (++count < kTasks) mainQueue().asyncAfter(count % kPerInstant == 0 ? 0.001 : 0.0, next);
    };
    mainQueue().async(next);
    ::testing::internal::CaptureStderr();
    corvel_sim_run(1.0);
    // Empty output shows that the run did not stop early with its diagnosis.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count, kTasks);
}

TEST_F(ClockTest, HandlesAreUniqueAcrossKindsAndUnknownHandlesDoNothing) {
    const int p = corvel_sim_ble_add_peripheral("P", nullptr);
    const int s = corvel_sim_ble_add_service(p, "180D");
    const int c = corvel_sim_ble_add_characteristic(s, "2A37", 0x10);
    const int d = corvel_sim_classic_add_device("D", "00-11-22-33-44-55", -60, 1, 1);
    const std::vector<int> handles{p, s, c, d};
    // Compares every pair once, which shows that services, characteristics and both kinds of
    // device draw on one set of numbers.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_GE(handles[i], 1);
        for (std::size_t j = i + 1; j < handles.size(); ++j) {
            EXPECT_NE(handles[i], handles[j]);
        }
    }

    // Handles of the wrong kind, or of nothing, are unknown to each function.
    for (const int unknown : {0, -1, 9999, s, c, d}) {
        EXPECT_EQ(corvel_sim_ble_identifier(unknown), nullptr);
        EXPECT_EQ(corvel_sim_ble_add_service(unknown, "FFE0"), 0);
        EXPECT_EQ(corvel_sim_ble_is_connected(unknown), 0);
        // These calls return nothing to compare; that they had no effect shows in the pending
        // count checked at the end.
        corvel_sim_ble_advertise(unknown, -1);
        corvel_sim_ble_disconnect(unknown);
    }
    // Each list leaves out the one handle valid for the functions tried, here the service, and
    // includes those of the other kinds.
    for (const int unknown : {0, 9999, p, c, d}) {
        EXPECT_EQ(corvel_sim_ble_add_characteristic(unknown, "FFE1", 0x10), 0);
    }
    for (const int unknown : {0, 9999, p, s, d}) {
        EXPECT_EQ(corvel_sim_ble_is_notifying(unknown), 0);
        corvel_sim_ble_notify(unknown, nullptr, 0);
    }
    for (const int unknown : {0, 9999, p, s, c}) {
        EXPECT_EQ(corvel_sim_classic_open_channel(unknown), -1);
        corvel_sim_classic_send(unknown, nullptr, 0);
        corvel_sim_classic_close(unknown);
    }
    // The parent handle is valid here, so it is the null identifier that makes the call return 0,
    // the value for no handle.
    EXPECT_EQ(corvel_sim_ble_add_service(p, nullptr), 0);
    EXPECT_EQ(corvel_sim_ble_add_characteristic(s, nullptr, 0), 0);
    EXPECT_EQ(corvel_sim_pending(), 0) << "nothing was queued";

    // After a reset, old handles stay unknown; new ones never reuse them.
    corvel_sim_reset();
    EXPECT_EQ(corvel_sim_ble_identifier(p), nullptr);
    // The Classic device received the last handle before the reset, so a larger number proves that
    // numbering went on rather than starting again.
    EXPECT_GT(corvel_sim_ble_add_peripheral("Next", nullptr), d);
}

}  // namespace
}  // namespace corvel::sim::test
