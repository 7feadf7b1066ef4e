// The task store under both main queues: due order, first in first out among
// equal times whichever list a task went to, and discarding that keeps order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/DueOrderQueue.h"

namespace corvel {
namespace {

using Queue = DueOrderQueue<int, char>;

std::vector<char> drain(Queue& queue) {
    std::vector<char> order;
    while (!queue.empty()) order.push_back(queue.takeNext().tag);
    return order;
}

TEST(DueOrderQueue, TasksComeOutByTimeThenByPostingOrderAcrossBothLists) {
    Queue queue;
    queue.pushLater(5, 'a', [] {});
    queue.pushLater(3, 'b', [] {});
    queue.pushDueNow(3, 'c', [] {});
    queue.pushLater(3, 'd', [] {});
    queue.pushDueNow(5, 'e', [] {});
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.nextDue(), 3);
    EXPECT_FALSE(queue.hasTaskDueBy(2));
    EXPECT_TRUE(queue.hasTaskDueBy(3));
    EXPECT_EQ(drain(queue), (std::vector<char>{'b', 'c', 'd', 'a', 'e'}));
}

TEST(DueOrderQueue, DiscardingHandsOverTheMatchingTasksAndKeepsTheOthersInOrder) {
    Queue queue;
    std::string ran;
    for (const char tag : std::string("pqrs")) queue.pushDueNow(1, tag, [&ran, tag] { ran += tag; });
    for (const char tag : std::string("tuv")) queue.pushLater(2, tag, [&ran, tag] { ran += tag; });
    queue.takeNext();  // 'p' taken: the list's front moved on
    std::vector<std::function<void()>> garbage;
    queue.discard([](char tag) { return tag == 'q' || tag == 'u'; }, garbage);
    ASSERT_EQ(garbage.size(), 2u);
    for (auto& task : garbage) task();
    EXPECT_EQ(ran, "qu");
    EXPECT_EQ(drain(queue), (std::vector<char>{'r', 's', 't', 'v'}));
}

}  // namespace
}  // namespace corvel
