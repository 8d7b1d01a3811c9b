/*
 * Keeps a process-wide registry of named callbacks. Each Event owns an EventImpl that registers
 * itself under one or more names when built and withdraws when destroyed, and trigger() calls
 * every registration filed under a name. While any trigger runs, adds and removals are queued in
 * pendingInsertions and pendingRemovals, so the table being walked is never changed. The outermost
 * trigger applies the queues as it ends. Registrations are keyed by their address, so each live
 * EventImpl appears at most once per name.
 */
#include "flow/ProcessEvents.h"

#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>

#include "flow/UnitTest.h"
#include "flow/flow.h"

namespace ProcessEvents {

// One registration. Its address is its key, so it is only ever handled through a pointer and never
// moved once add() has filed it.
struct EventImpl {
    EventImpl(std::vector<StringRef> names, Callback callback);
    ~EventImpl();
    // A registration's id is its address: unique among live registrations.
    int64_t id() const { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }

    // May list a name twice; add() files it once, and remove() skips the repeat.
    std::vector<StringRef> names;
    Callback callback;
};

namespace {

// Hashes and compares the bytes rather than the pointer, so equal names at different addresses
// share one slot.
struct NameHash {
    size_t operator()(StringRef name) const noexcept { return std::hash<std::string_view>()(name.toStringView()); }
};
struct NameEqual {
    bool operator()(StringRef a, StringRef b) const noexcept { return a.toStringView() == b.toStringView(); }
};
using Registrations = std::unordered_map<int64_t, EventImpl*>;
using NameTable = std::unordered_map<StringRef, Registrations, NameHash, NameEqual>;

struct ProcessEventsImpl {
    // Number of trigger() calls now on the stack; nested triggers from inside callbacks raise it
    // above 1.
    int triggerDepth = 0;
    // Never changed while triggerDepth > 0, so a running trigger walks it in place.
    NameTable callbacks;
    // Ids destroyed during a trigger, with the names to erase them from; trigger() also reads it
    // to skip their callbacks.
    std::map<int64_t, std::vector<StringRef>> pendingRemovals;
    // Registrations made during a trigger; they join callbacks only when the outermost trigger
    // ends, so that trigger never calls them.
    NameTable pendingInsertions;

    // Keeps triggerDepth right when a callback's failure unwinds the trigger.
    struct Triggering {
        // Only the guard that brings the depth back to 0 applies the queues; inner triggers leave
        // them for the outermost one.
        explicit Triggering(ProcessEventsImpl& impl) : impl(impl) { ++impl.triggerDepth; }
        ~Triggering() {
            if (--impl.triggerDepth == 0)
                impl.applyDeferred();
        }
        ProcessEventsImpl& impl;
    };

    void applyDeferred() {
        // Removals first: a new registration may have the address (the id) of
        // one destroyed during the same trigger.
        for (const auto& [id, names] : pendingRemovals)
            for (StringRef name : names)
                callbacks[name].erase(id);
        // Cleared before insertions are applied, so an id reused by a new registration is not
        // skipped by the next trigger.
        pendingRemovals.clear();
        for (const auto& [name, registrations] : pendingInsertions)
            for (const auto& [id, impl] : registrations)
                callbacks[name].try_emplace(id, impl);
        pendingInsertions.clear();
    }

    void add(EventImpl* impl) {
        // During a trigger, filing into callbacks could invalidate the iteration in trigger(), so
        // the entry is queued instead.
        NameTable& table = triggerDepth > 0 ? pendingInsertions : callbacks;
        for (StringRef name : impl->names)
            table[name].try_emplace(impl->id(), impl);
    }

    void remove(EventImpl* impl) {
        int64_t id = impl->id();
        if (triggerDepth == 0) {
            for (StringRef name : impl->names)
                callbacks[name].erase(id);
            return;
        }
        if (impl->names.empty())
            return;
        // add() files every name into the same table at once, so checking the first name shows
        // whether this registration is still queued.
        auto first = pendingInsertions.find(impl->names.front());
        bool pending = first != pendingInsertions.end() && first->second.count(id) != 0;
        if (!pending) {
            // Registered before this trigger: it stays in callbacks until the trigger ends, and
            // trigger() skips it from now on.
            pendingRemovals.try_emplace(id, impl->names);
            return;
        }
        // Made during this trigger: withdraw it. A name listed twice meets an
        // entry already dropped, which is not a partial registration.
        std::vector<StringRef> seen;
        for (StringRef name : impl->names) {
            bool repeated = false;
            for (StringRef s : seen)
                repeated = repeated || NameEqual()(s, name);
            if (repeated)
                continue;
            seen.push_back(name);
            auto entry = pendingInsertions.find(name);
            bool inInsertMap = entry != pendingInsertions.end() && entry->second.count(id) != 0;
            ASSERT(inInsertMap);
            if (!inInsertMap)
                continue;
            // Empty per-name maps are dropped so applyDeferred does not create empty name entries.
            entry->second.erase(id);
            if (entry->second.empty())
                pendingInsertions.erase(entry);
        }
    }
};

// Never destroyed: registrations made by static objects may go away after
// other static destructors ran.
ProcessEventsImpl& processEventsImpl() {
    static ProcessEventsImpl* impl = new ProcessEventsImpl();
    return *impl;
}

} // namespace

// Registers from inside the constructor, so a registration is live as soon as its Event exists.
EventImpl::EventImpl(std::vector<StringRef> names, Callback callback)
  : names(std::move(names)), callback(std::move(callback)) {
    processEventsImpl().add(this);
}

EventImpl::~EventImpl() {
    try {
        // remove() allocates (map and vector inserts); an exception cannot leave a destructor, so
        // it ends the process.
        processEventsImpl().remove(this);
    } catch (...) {
        std::abort();
    }
}

Event::Event(StringRef name, Callback callback)
  : impl(std::make_unique<EventImpl>(std::vector<StringRef>{ name }, std::move(callback))) {}

Event::Event(std::vector<StringRef> names, Callback callback)
  : impl(std::make_unique<EventImpl>(std::move(names), std::move(callback))) {}

// Destroying impl withdraws the registration, at once or at the end of the running trigger.
Event::~Event() = default;

void uncancellableEvent(StringRef name, Callback callback) {
    // Owned by nobody: it lives until the process ends.
    new EventImpl(std::vector<StringRef>{ name }, std::move(callback));
}

void trigger(StringRef name, std::any const& value, Error const& e) {
    ProcessEventsImpl& impl = processEventsImpl();
    ProcessEventsImpl::Triggering triggering(impl);
    // The guard is built before the lookup, so even an unknown name still balances the depth and
    // runs applyDeferred.
    auto entry = impl.callbacks.find(name);
    if (entry == impl.callbacks.end())
        return;
    try {
        for (const auto& [id, registration] : entry->second) {
            // A callback may destroy another registration, or itself, during this walk; its entry
            // stays in the table until the trigger ends, but its callback must not be called.
            if (impl.pendingRemovals.count(id) != 0)
                continue;
            registration->callback(name, value, e);
        }
    } catch (...) {
        // A callback that throws fails the assertion; the guard still lowers the depth on the way
        // out.
        ASSERT_ALWAYS(false);
    }
}

} // namespace ProcessEvents

namespace {

void expectCall(StringRef expected, StringRef name, Error const& e) {
    ASSERT(name == expected);
    ASSERT(e.code() == error_code_success);
}

} // namespace

TEST_CASE("/flow/ProcessEvents") {
    using namespace ProcessEvents;
    {
        // basic
        int calls = 0;
        auto* basic = new Event("basic"_sr, [&](StringRef name, std::any const&, Error const& e) {
            expectCall("basic"_sr, name, e);
            ++calls;
        });
        trigger("basic"_sr, ""_sr, Error(error_code_success));
        ASSERT(calls == 1);
        trigger("basic"_sr, ""_sr, Error(error_code_success));
        ASSERT(calls == 2);
        // Deleted at depth 0, so the registration is erased at once.
        delete basic;
        trigger("basic"_sr, ""_sr, Error(error_code_success));
        ASSERT(calls == 2);
    }
    {
        // create: a registration made during a trigger joins the next one.
        int createCalls = 0;
        std::vector<std::unique_ptr<Event>> created;
        std::vector<int> createdCalls;
        createdCalls.reserve(8);
        Event create("create"_sr, [&](StringRef name, std::any const&, Error const& e) {
            expectCall("create"_sr, name, e);
            ++createCalls;
            size_t index = createdCalls.size();
            createdCalls.push_back(0);
            // Created inside the trigger, so it is queued and not called by the trigger that
            // created it.
            created.push_back(std::make_unique<Event>(
                std::vector<StringRef>{ "create"_sr, "secondaries"_sr },
                [&createdCalls, index](StringRef, std::any const&, Error const& e) {
                    ASSERT(e.code() == error_code_success);
                    ++createdCalls[index];
                }));
        });
        trigger("create"_sr, ""_sr, Error(error_code_success));
        ASSERT(createCalls == 1 && created.size() == 1 && createdCalls[0] == 0);
        trigger("create"_sr, ""_sr, Error(error_code_success));
        // Second trigger: create runs, and created[0] (now filed) runs once; created[1] is made
        // now and waits, giving 1 and 0.
        ASSERT(createCalls == 2 && created.size() == 2 && createdCalls[0] == 1 && createdCalls[1] == 0);
        trigger("secondaries"_sr, ""_sr, Error(error_code_success));
        // Only the two created registrations listen on "secondaries": 2 and 1, and createCalls
        // stays 2.
        ASSERT(createCalls == 2 && createdCalls[0] == 2 && createdCalls[1] == 1);
    }
    {
        // deletion: a callback destroys its own registration.
        int selfCalls = 0;
        int countingCalls = 0;
        Event* self = nullptr;
        self = new Event("deletion"_sr, [&self, &selfCalls](StringRef name, std::any const&, Error const& e) {
            expectCall("deletion"_sr, name, e);
            ++selfCalls;
            // self is cleared before the delete because the captures live in the callback that the
            // delete destroys.
            Event* mine = self;
            self = nullptr;
            delete mine;
        });
        Event counting("deletion"_sr, [&](StringRef name, std::any const&, Error const& e) {
            expectCall("deletion"_sr, name, e);
            ++countingCalls;
        });
        trigger("deletion"_sr, ""_sr, Error(error_code_success));
        trigger("deletion"_sr, ""_sr, Error(error_code_success));
        // The second trigger calls only counting: 1 and 2.
        ASSERT(selfCalls == 1 && countingCalls == 2 && self == nullptr);
    }
    {
        // reentrant: registrations made inside nested triggers are withdrawn
        // before any trigger could call them.
        int depthReached = 0;
        std::function<void(StringRef, std::any const&, Error const&)> reentrant;
        reentrant = [&](StringRef name, std::any const& value, Error const& e) {
            expectCall("reentrant"_sr, name, e);
            int level = std::any_cast<int>(value);
            depthReached = std::max(depthReached, level + 1);
            if (level > 4)
                return;
            // Made during a trigger and destroyed before it ends, so remove() withdraws it from
            // the queue; its callback fails if ever called.
            Event local("reentrant"_sr, [](StringRef, std::any const&, Error const&) { ASSERT(false); });
            trigger("reentrant"_sr, level + 1, Error(error_code_success));
        };
        Event outer("reentrant"_sr, reentrant);
        trigger("reentrant"_sr, 0, Error(error_code_success));
        // Levels 0 to 5 each run once; level 5 sets 6 and returns without nesting further.
        ASSERT(depthReached == 6);
    }
    // A name never registered, and one whose registrations are gone.
    ProcessEvents::trigger("neverRegistered"_sr, ""_sr, Error(error_code_success));
    // The entry for "basic" still exists but is empty, since erasing an id leaves its name in the
    // table.
    ProcessEvents::trigger("basic"_sr, ""_sr, Error(error_code_success));
    return Void();
}
