/*
 * Exercises the process-wide event registry. Each Event registers one callback under its names for
 * as long as it lives. trigger calls the callbacks registered under a name, passing the name, a
 * value and an error. The cases cover a throwing callback, registrations made during a trigger,
 * repeated names, removal during a walk, and trace events announced through the registry.
 */
#include "flow/ProcessEvents.h"

#include <gtest/gtest.h>

#include <memory>

#include "flow/Error.h"
#include "flow/Trace.h"

namespace {

using namespace ProcessEvents;

// The io_error thrown by the callback reaches the caller as internal_error. The Event created
// inside the callback still takes effect and runs on the next trigger.
TEST(ProcessEvents, FailingCallbackBecomesInternalErrorAndDeferredChangesStillApply) {
    int later = 0;
    std::unique_ptr<Event> added;
    Event failing("pe-fail"_sr, [&](StringRef, std::any const&, Error const&) {
        added = std::make_unique<Event>("pe-fail-next"_sr, [&](StringRef, std::any const&, Error const&) { ++later; });
        throw Error(error_code_io_error);
    });
    try {
        trigger("pe-fail"_sr, 0, Error(error_code_success));
        ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
    trigger("pe-fail-next"_sr, 0, Error(error_code_success));
    EXPECT_EQ(later, 1);
}

TEST(ProcessEvents, PassesNameValueAndErrorAndListsANameOnce) {
    int calls = 0;
    // The name is listed twice, yet one trigger calls the callback only once.
    Event twice(std::vector<StringRef>{ "pe-twice"_sr, "pe-twice"_sr },
                [&](StringRef name, std::any const& value, Error const& e) {
                    EXPECT_EQ(name, "pe-twice"_sr);
                    EXPECT_EQ(std::any_cast<int>(value), 7);
                    EXPECT_EQ(e.code(), error_code_io_error);
                    ++calls;
                });
    // A name built at run time still matches, so lookup goes by content rather than by pointer.
    std::string dynamicName = "pe-twice";
    trigger(StringRef(dynamicName), 7, Error(error_code_io_error));
    EXPECT_EQ(calls, 1);
}

TEST(ProcessEvents, UnregisteringAnOlderRegistrationDuringATriggerSkipsIt) {
    int victimCalls = 0;
    auto victim = std::make_unique<Event>("pe-skip"_sr, [&](StringRef, std::any const&, Error const&) { ++victimCalls; });
    // Destroying victim from inside a trigger unregisters it, so no later trigger can call it.
    Event killer("pe-skip"_sr, [&](StringRef, std::any const&, Error const&) { victim.reset(); });
    // Walk order is not promised: the victim runs at most once, and never afterwards.
    trigger("pe-skip"_sr, 0, Error(error_code_success));
    EXPECT_LE(victimCalls, 1);
    int before = victimCalls;
    trigger("pe-skip"_sr, 0, Error(error_code_success));
    EXPECT_EQ(victimCalls, before);
}

// Written trace events reach the registry under "TraceEvent::" plus their type, with the event
// itself as the value, but only while g_traceProcessEvents is set. The first event, logged with
// the flag clear, is therefore absent from `seen`.
TEST(ProcessEvents, WrittenTraceEventsAreAnnouncedWhenAskedTo) {
    std::vector<std::string> seen;
    Event announced("TraceEvent::Announced"_sr, [&](StringRef name, std::any const& value, Error const& e) {
        EXPECT_EQ(e.code(), error_code_success);
        auto* event = std::any_cast<BaseTraceEvent*>(value);
        seen.push_back(name.toString() + " " + event->getFields().getValue("Type"));
    });
    TraceEvent("Announced");
    g_traceProcessEvents = true;
    TraceEvent("Announced");
    g_traceProcessEvents = false;
    EXPECT_EQ(seen, (std::vector<std::string>{ "TraceEvent::Announced Announced" }));
}

} // namespace
