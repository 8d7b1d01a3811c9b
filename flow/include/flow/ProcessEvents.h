#pragma once

// A process-wide bus of named events. Code registers a callback under one or
// more names; `trigger` calls every callback registered under a name with the
// name, a type-erased value and an `Error`.
//
// Re-entrant: a callback may register, unregister (itself included) and
// trigger while a trigger runs. Such changes take effect when the outermost
// trigger ends; a registration made during a trigger is first called by the
// next outermost one.
//
// Threads: no locks. Registration, unregistration and triggering happen on
// one thread at a time; callbacks run on the triggering thread.

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "flow/Arena.h"
#include "flow/Error.h"

namespace ProcessEvents {

// Receives (the triggering name, the value, the error).
using Callback = std::function<void(StringRef, std::any const&, Error const&)>;

struct EventImpl;

// One registration, alive while this object lives. The bytes of every name
// must stay valid for the life of the process: a name's table entry is keyed
// by the view of the registration that created it and is never removed.
struct Event {
    Event(StringRef name, Callback callback);
    // Registers under each name; a name listed twice registers once.
    Event(std::vector<StringRef> names, Callback callback);
    // Unregisters and frees the registration, also from inside its own
    // callback (which must then not touch its captured state again). Never
    // throws; a failure inside ends the process.
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    std::unique_ptr<EventImpl> impl;
};

// Registers `callback` under `name` for the rest of the process.
void uncancellableEvent(StringRef name, Callback callback);

// Calls every callback registered under `name` (in no promised order). `name`
// need only live for the call. An exception escaping a callback stops the
// remaining callbacks and is replaced by `internal_error` (assertion "false",
// which cannot be silenced); deferred changes are applied all the same.
void trigger(StringRef name, std::any const& value, Error const& e);

} // namespace ProcessEvents
