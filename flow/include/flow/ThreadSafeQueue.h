#pragma once

// The lock-free queue through which other threads hand work to the network
// thread. Besides the values it carries the consumer's sleep announcement, so
// that a producer knows when it must wake the consumer.

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/Optional.h"

namespace detail {
// Lets tests stop a push between its two steps; defined only by tests.
struct ThreadSafeQueueTestAccess;
} // namespace detail

// Many producers, one consumer; no lock, and a producer never waits.
//
// Threads: push() from any thread. pop(), drainBound(), canSleep() and the
// destructor from the one consumer thread only (the network thread for the
// network's queue).
//
// Memory order: a push exchanges the head (sequentially consistent: the
// exchanges on `head` alone decide the order of values and who sees the sleep
// marker) and then links the node with a release store, so a value's node
// (and the value in it) is visible to the consumer once it reads the link to
// it with acquire ordering.
//
// The sleep protocol: the consumer drains the queue with pop(), then calls
// canSleep(); only when that returns true may it block, and every producer
// whose push() returns true must wake it. Values pushed before a true
// canSleep() come out of the draining pops; a value pushed after it follows the
// sleep marker, and its producer sees true.
template <class T>
class ThreadSafeQueue {
    struct NodeBase;

public:
    // What a drain may take: the values pushed before it began. Made by
    // drainBound() and used up by pop(DrainBound&); consumer thread only.
    // While one is in use, values are taken through it alone.
    class DrainBound {
    public:
        // Nothing more may be taken with this bound.
        bool reached() const noexcept { return last == nullptr; }

    private:
        friend class ThreadSafeQueue;
        explicit DrainBound(const NodeBase* last) noexcept : last(last) {}
        // The newest link the drain may pass; null once it has.
        const NodeBase* last;
    };

    ThreadSafeQueue() noexcept = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
    // Consumer thread: pops until nothing is left, freeing the nodes. No
    // producer may push any more.
    ~ThreadSafeQueue();

    // Any thread. Appends `value`; returns true exactly when the consumer had
    // announced sleep and nothing was pushed since, so the caller must wake it.
    bool push(T value);

    // Consumer thread. The oldest value, or nothing when the queue is empty or
    // the producer of the next value has not finished its push yet (that value
    // comes out of a later pop). Withdraws a sleep announcement on the way.
    // Throws internal_error ("false") when the chain is broken.
    Optional<T> pop();

    // Consumer thread. Bounds a drain by what is queued now, so that producers
    // that push as fast as it pops cannot keep it going: pop(bound) takes only
    // values whose push began before this call. A push still linking its node
    // may hold back the values behind it, as it does for pop().
    DrainBound drainBound() noexcept;

    // Consumer thread. As pop(), within `bound`: nothing once the bound is
    // reached (the last value it covers was taken) or when nothing can be
    // taken now. Withdraws a sleep announcement on the way.
    Optional<T> pop(DrainBound& bound);

    // Consumer thread. Announces sleep: true when the queue was empty and the
    // announcement is in place. False while a sleep is already announced, when
    // values are queued, or when a producer pushed at that very moment.
    bool canSleep();

private:
    friend struct detail::ThreadSafeQueueTestAccess;

    struct NodeBase {
        std::atomic<NodeBase*> next{ nullptr };
    };
    struct Node : NodeBase {
        template <class U>
        explicit Node(U&& value) : value(std::forward<U>(value)) {}
        T value;
    };

    // Value nodes come from the 64-byte class whenever they fit there; a
    // larger T takes the smallest class (or heap block) that holds its node.
    static constexpr int nodeBytes = sizeof(Node) <= 64 ? 64 : int(sizeof(Node));
    static_assert(alignof(Node) <= 16, "size-class blocks are 16-byte aligned");

    static Node* newNode(T&& value);
    static void freeNode(Node* node) noexcept;

    // Push steps 2 and 3: returns the previous head.
    NodeBase* pushNode(NodeBase* node) noexcept;
    // One step of pop: the next value node, or null when nothing can be taken.
    NodeBase* takeNode() noexcept;
    // The value of a taken node, which is freed; none when nothing was taken.
    Optional<T> valueOf(NodeBase* t);

    // Padding on both sides keeps the head alone on its cache line, so
    // producers contending for it do not also evict the consumer's fields or
    // the owner's neighbouring ones. Padding rather than alignas(64): the
    // queue lives inside other objects, often on the stack, and over-aligning
    // those breaks g++ 12's ThreadSanitizer builds.
    static constexpr size_t headPadding = 64 - sizeof(void*);
    char paddingBeforeHead[headPadding];
    // The most recently pushed node; producers exchange it.
    std::atomic<NodeBase*> head{ &stub };
    char paddingAfterHead[headPadding];
    // The oldest node not consumed yet; consumer only.
    NodeBase* tail = &stub;
    // Keeps the chain non-empty; carries no value.
    NodeBase stub;
    // Pushed by canSleep(); carries no value.
    NodeBase sleepMarker;
    // The sleep marker is in the chain; consumer only.
    bool sleeping = false;
};

// ---------------------------------------------------------------------------

template <class T>
auto ThreadSafeQueue<T>::newNode(T&& value) -> Node* {
    void* memory = allocateSmall(nodeBytes);
    try {
        return new (memory) Node(std::move(value));
    } catch (...) {
        freeSmall(nodeBytes, memory);
        throw;
    }
}

template <class T>
void ThreadSafeQueue<T>::freeNode(Node* node) noexcept {
    node->~Node();
    freeSmall(nodeBytes, node);
}

template <class T>
auto ThreadSafeQueue<T>::pushNode(NodeBase* node) noexcept -> NodeBase* {
    // The exchange orders this push among all others (stub and sleep marker
    // included) and, being also a release, publishes `node` to the next
    // pusher, whose link store into it then follows our reset of its `next`.
    NodeBase* previous = head.exchange(node, std::memory_order_seq_cst);
    // Release: pairs with the consumer's acquire load of `previous->next`,
    // which then sees the whole node. Nothing else reads this link: the
    // consumer learns whether a push is unfinished from `head`, which the
    // exchange above already wrote, so no stronger order is needed here.
    previous->next.store(node, std::memory_order_release);
    return previous;
}

template <class T>
bool ThreadSafeQueue<T>::push(T value) {
    Node* node = newNode(std::move(value));
    return pushNode(node) == &sleepMarker;
}

template <class T>
auto ThreadSafeQueue<T>::takeNode() noexcept -> NodeBase* {
    NodeBase* t = tail;
    NodeBase* n = t->next.load(std::memory_order_acquire);
    if (t == &stub) {
        if (!n)
            return nullptr;
        tail = n;
        t = n;
        n = t->next.load(std::memory_order_acquire);
    }
    if (!n) {
        // A producer that has swapped `head` but not linked its node yet: its
        // value comes out of a later pop.
        if (t != head.load(std::memory_order_acquire))
            return nullptr;
        // `t` is the last node: put the stub behind it so `t` can be taken.
        // Relaxed: the seq_cst exchanges of pushNode publish the reset link.
        stub.next.store(nullptr, std::memory_order_relaxed);
        pushNode(&stub);
        n = t->next.load(std::memory_order_acquire);
        if (!n)
            return nullptr;
    }
    tail = n;
    return t;
}

template <class T>
Optional<T> ThreadSafeQueue<T>::valueOf(NodeBase* t) {
    if (!t)
        return Optional<T>();
    if (t == &sleepMarker || t == &stub) {
        ASSERT(false);
        return Optional<T>(); // Silenced assertion: still never read a value out of a bare link.
    }
    Node* node = static_cast<Node*>(t);
    Optional<T> result(std::move(node->value));
    freeNode(node);
    return result;
}

template <class T>
Optional<T> ThreadSafeQueue<T>::pop() {
    NodeBase* t = takeNode();
    if (t == &sleepMarker) {
        sleeping = false;
        t = takeNode();
    }
    return valueOf(t);
}

template <class T>
auto ThreadSafeQueue<T>::drainBound() noexcept -> DrainBound {
    // Nothing queued: spares the drain a load of the head, which producers
    // keep writing.
    if (tail == &stub && stub.next.load(std::memory_order_acquire) == nullptr)
        return DrainBound(nullptr);
    // Acquire, like the loads of the links: by coherence the head read here
    // is no older than any link this thread has followed or node it pushed,
    // so it names a node not taken yet. It may be the stub, when takeNode put
    // the stub behind the last value just as a producer pushed another: the
    // bound then ends at the stub (see pop(DrainBound&)).
    return DrainBound(head.load(std::memory_order_acquire));
}

template <class T>
Optional<T> ThreadSafeQueue<T>::pop(DrainBound& bound) {
    // The stub is passed over inside takeNode, never returned: a bound that
    // ends at it is reached once the tail is back on it.
    if (bound.last == nullptr || (bound.last == &stub && tail == &stub)) {
        bound.last = nullptr;
        return Optional<T>();
    }
    NodeBase* t = takeNode();
    if (t == &sleepMarker) {
        sleeping = false;
        // The marker is pushed again only by canSleep(), never during a
        // drain: when it is the bound, nothing behind it belongs to it.
        if (bound.last == &sleepMarker) {
            bound.last = nullptr;
            return Optional<T>();
        }
        t = takeNode();
    }
    // A node is freed only once taken, so until the bound's own node is taken
    // no other node can share its address.
    if (t == bound.last)
        bound.last = nullptr;
    return valueOf(t);
}

template <class T>
bool ThreadSafeQueue<T>::canSleep() {
    if (sleeping)
        return false;
    if (tail != &stub || stub.next.load(std::memory_order_acquire) != nullptr)
        return false;
    // Relaxed: the seq_cst exchanges of pushNode publish the reset link.
    sleepMarker.next.store(nullptr, std::memory_order_relaxed);
    NodeBase* previous = pushNode(&sleepMarker);
    sleeping = true;
    return previous == &stub;
}

template <class T>
ThreadSafeQueue<T>::~ThreadSafeQueue() {
    while (pop().present()) {
    }
}
