/*
 * Tests an event that calls its subscribers in order, passing a sender and a value by reference.
 * Handlers record their calls in local variables, which each test compares after raising. Beyond
 * plain delivery, the tests fix what happens with repeated subscriptions, throwing handlers and
 * subscribing from inside a handler.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/owned_event.hpp"

namespace {

struct Sender {};
using TestEvent = Kessling::detail::OwnedEvent<Sender, int>;

}  // namespace

TEST(Event, HandlersRunInSubscriptionOrderWithTheSenderAndData) {
    TestEvent event;
    Sender sender;
    std::vector<std::string> calls;
    // Comparing addresses shows that the handler gets the raiser's own object and not a copy.
    event.Subscribe([&](Sender& s, const int& v) { calls.push_back("a" + std::to_string(v)); EXPECT_EQ(&s, &sender); });
    event.Subscribe([&](Sender&, const int& v) { calls.push_back("b" + std::to_string(v)); });
    event.Raise(sender, 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"a3", "b3"}));
}

TEST(Event, UnsubscribeRemovesExactlyOneSubscription) {
    TestEvent event;
    Sender sender;
    int calls = 0;
    const auto handler = [&](Sender&, const int&) { ++calls; };
    event.Subscribe(handler);
    // The same callable subscribed twice counts as two subscriptions, told apart by the returned
    // token. Removing one leaves one call.
    const auto second = event.Subscribe(handler);
    event.Unsubscribe(second);
    event.Unsubscribe(12345);  // never handed out
    event.Raise(sender, 0);
    EXPECT_EQ(calls, 1);
}

TEST(Event, AFailingHandlerCostsTheLaterOnesNothingAndItsFailureReachesTheRaiser) {
    TestEvent event;
    Sender sender;
    std::vector<std::string> calls;
    event.Subscribe([&](Sender&, const int&) { calls.push_back("a"); throw std::runtime_error("first"); });
    // Neither exception type derives from the other, so the catch below would miss this one if it
    // were the one rethrown.
    event.Subscribe([&](Sender&, const int&) { calls.push_back("b"); throw std::logic_error("second"); });
    event.Subscribe([&](Sender&, const int&) { calls.push_back("c"); });
    try {
        event.Raise(sender, 0);
        ADD_FAILURE() << "the failure did not reach the raiser";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");  // the first failure, not a later one
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Event, AHandlerMaySubscribeDuringARaiseWithoutDeadlock) {
    TestEvent event;
    Sender sender;
    int late = 0;
    // Subscribing from a handler would deadlock if Raise held a non-recursive lock while calling
    // out.
    event.Subscribe([&](Sender&, const int&) { event.Subscribe([&](Sender&, const int&) { ++late; }); });
    event.Raise(sender, 0);
    EXPECT_EQ(late, 0);  // the list was copied before the handlers ran
    // This raise runs the handler added by the first one and adds another, which has to wait its
    // turn; hence 1 and not 2.
    event.Raise(sender, 0);
    EXPECT_EQ(late, 1);
}
