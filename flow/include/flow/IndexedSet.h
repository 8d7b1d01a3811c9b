#pragma once

// An ordered set kept as an AVL tree whose nodes carry the sum of a metric
// over their subtree, and a map built on it. The trace-event throttler keeps
// its sample sets in it, the metric registry its name-to-metric map.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "flow/FastAlloc.h"

namespace detail {
// Orders keys by their own three-way `compare` when they have one (metric
// names), otherwise by `<`.
template <class A, class B>
bool indexedKeyLess(const A& a, const B& b) {
    if constexpr (requires { a.compare(b); })
        return a.compare(b) < 0;
    else
        return a < b;
}
} // namespace detail

// One entry of a Map: a key and its value. Pairs order by the key alone, so a
// set of pairs holds at most one pair per key.
template <class Key, class Value>
struct MapPair {
    Key key;
    Value value;

    MapPair() = default;
    template <class K, class V>
    MapPair(K&& key, V&& value) : key(std::forward<K>(key)), value(std::forward<V>(value)) {}

    friend bool operator<(const MapPair& a, const MapPair& b) { return detail::indexedKeyLess(a.key, b.key); }
    friend bool operator<(const MapPair& a, const Key& b) { return detail::indexedKeyLess(a.key, b); }
    friend bool operator<(const Key& a, const MapPair& b) { return detail::indexedKeyLess(a, b.key); }
};

// An ordered set of distinct elements (ordered by T's `<`; two elements are
// equal when neither is less). Every element carries its own metric, and every
// node the sum of the metrics in its subtree, kept up to date by touching only
// one path to the root and the nodes a rotation moves.
//
// Nodes come from the size-class allocator by node size. Iterators and element
// references stay valid until their own element is erased or the set is
// destroyed. An element's position in the order must not be changed through an
// iterator. Not synchronised: one thread at a time (or under the owner's lock).
template <class T, class Metric>
class IndexedSet {
public:
    struct Node : FastAllocated<Node> {
        Node(T&& data, Metric total, Node* parent)
          : data(std::move(data)), balance(0), total(total), child{ nullptr, nullptr }, parent(parent) {}

        T data;
        // Height of the right subtree minus that of the left: -1, 0 or +1
        // between operations.
        int8_t balance;
        // This node's own metric plus the totals of both children.
        Metric total;
        Node* child[2]; // left, right
        Node* parent; // null at the root
    };

    // In-order (ascending) iteration; the end iterator holds null.
    class iterator {
    public:
        iterator() = default;
        explicit iterator(Node* node) : i(node) {}
        T& operator*() const { return i->data; }
        T* operator->() const { return &i->data; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const = default;
        Node* node() const { return i; }

    private:
        Node* i = nullptr;
    };

    IndexedSet() = default;
    IndexedSet(const IndexedSet&) = delete;
    IndexedSet& operator=(const IndexedSet&) = delete;
    IndexedSet(IndexedSet&& other) noexcept : root(other.root) { other.root = nullptr; }
    IndexedSet& operator=(IndexedSet&& other) noexcept;
    // Frees every node, children before their parent, left before right.
    ~IndexedSet() { clear(); }

    iterator begin() const;
    iterator end() const { return iterator(); }
    bool empty() const { return root == nullptr; }
    // Frees every node; the set is left empty.
    void clear() noexcept;

    // Inserts `data` with its own `metric` and returns its node. When an equal
    // element is present: with `replaceExisting` its data (for a MapPair, key
    // and value) and own metric are replaced and the sums adjusted; without it
    // nothing changes. Either way the existing node is returned.
    iterator insert(T&& data, Metric metric, bool replaceExisting = true);
    // The same for a value from which T is built: a StringRef becomes a
    // Standalone<StringRef> holding its own copy of the bytes.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && std::is_constructible_v<T, const U&>)
    iterator insert(const U& data, Metric metric, bool replaceExisting = true) {
        return insert(T(data), metric, replaceExisting);
    }
    iterator insert(const T& data, Metric metric, bool replaceExisting = true) {
        return insert(T(data), metric, replaceExisting);
    }

    // Adds `metric` to an equal element's own metric and replaces its data, or
    // inserts `data` with `metric`. Returns the node's new own metric and node.
    std::pair<Metric, iterator> addMetric(T&& data, Metric metric);
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && std::is_constructible_v<T, const U&>)
    std::pair<Metric, iterator> addMetric(const U& data, Metric metric) {
        return addMetric(T(data), metric);
    }

    // The node holding an element equal to `key`, or end(). `key` is an element
    // or anything that compares with one (a StringRef, a MapPair's key).
    template <class Key>
    iterator find(const Key& key) const;
    // The first element not less than `key`, or end().
    template <class Key>
    iterator lower_bound(const Key& key) const;

    // Removes the element and frees its node; end() is ignored.
    void erase(iterator it);

    // The element's own metric.
    static Metric getMetric(iterator it) { return ownMetric(it.node()); }
    // The sum of all metrics.
    Metric sumAll() const { return totalOf(root); }
    // The sum of the metrics of the elements before `it` (all of them for end()).
    Metric sumTo(iterator it) const;

    // The root node, or null; for checks of the tree's shape.
    const Node* rootNode() const { return root; }

private:
    static Metric totalOf(const Node* n) { return n ? n->total : Metric(); }
    static Metric ownMetric(const Node* n) { return n->total - totalOf(n->child[0]) - totalOf(n->child[1]); }
    static int sideOf(const Node* n) { return n->parent->child[1] == n ? 1 : 0; }
    void replaceChild(Node* parent, Node* from, Node* to);
    // Lifts `c` over its parent; sums stay right, balances are the caller's.
    void lift(Node* c);
    // Restores the balance of `n` (+2 or -2); returns the new subtree root.
    Node* rebalance(Node* n);
    static void addToAncestors(Node* n, const Metric& delta);

    Node* root = nullptr;
};

// A map from Key to Value on an IndexedSet of MapPairs; every entry made by
// operator[] counts 1 in the metric sums.
template <class Key, class Value, class Pair = MapPair<Key, Value>, class Metric = int>
class Map {
public:
    using iterator = typename IndexedSet<Pair, Metric>::iterator;

    // The value stored under `key`; a missing key is first inserted with an
    // empty value and metric 1.
    Value& operator[](const Key& key) {
        iterator it = set.insert(Pair(Key(key), Value()), Metric(1), false);
        return it->value;
    }

    iterator find(const Key& key) const { return set.find(key); }
    iterator lower_bound(const Key& key) const { return set.lower_bound(key); }
    iterator begin() const { return set.begin(); }
    iterator end() const { return set.end(); }
    bool empty() const { return set.empty(); }
    void erase(iterator it) { set.erase(it); }
    void clear() { set.clear(); }
    // Inserts or (with replaceExisting) replaces a whole pair.
    iterator insert(Pair&& pair, Metric metric = Metric(1), bool replaceExisting = true) {
        return set.insert(std::move(pair), metric, replaceExisting);
    }
    Metric sumAll() const { return set.sumAll(); }
    const IndexedSet<Pair, Metric>& getSet() const { return set; }

private:
    IndexedSet<Pair, Metric> set;
};

// ---------------------------------------------------------------------------

template <class T, class Metric>
auto IndexedSet<T, Metric>::iterator::operator++() -> iterator& {
    if (i->child[1]) {
        i = i->child[1];
        while (i->child[0])
            i = i->child[0];
        return *this;
    }
    Node* from = i;
    i = i->parent;
    while (i && i->child[1] == from) {
        from = i;
        i = i->parent;
    }
    return *this;
}

template <class T, class Metric>
IndexedSet<T, Metric>& IndexedSet<T, Metric>::operator=(IndexedSet&& other) noexcept {
    if (this != &other) {
        clear();
        root = other.root;
        other.root = nullptr;
    }
    return *this;
}

template <class T, class Metric>
auto IndexedSet<T, Metric>::begin() const -> iterator {
    Node* n = root;
    if (n)
        while (n->child[0])
            n = n->child[0];
    return iterator(n);
}

template <class T, class Metric>
void IndexedSet<T, Metric>::clear() noexcept {
    // Post-order without recursion or extra memory: descend left first, then
    // right, and free a node on the way back up from its last child.
    Node* n = root;
    root = nullptr;
    while (n) {
        if (n->child[0]) {
            n = n->child[0];
        } else if (n->child[1]) {
            n = n->child[1];
        } else {
            Node* parent = n->parent;
            if (parent)
                parent->child[parent->child[0] == n ? 0 : 1] = nullptr;
            delete n;
            n = parent;
        }
    }
}

template <class T, class Metric>
void IndexedSet<T, Metric>::replaceChild(Node* parent, Node* from, Node* to) {
    if (!parent)
        root = to;
    else
        parent->child[parent->child[1] == from ? 1 : 0] = to;
}

template <class T, class Metric>
void IndexedSet<T, Metric>::lift(Node* c) {
    Node* n = c->parent;
    const int s = n->child[1] == c ? 1 : 0;
    Node* moved = c->child[1 - s];

    const Metric nTotal = n->total;
    const Metric cTotal = c->total;
    c->total = nTotal;
    n->total = nTotal - cTotal + totalOf(moved);

    n->child[s] = moved;
    if (moved)
        moved->parent = n;
    c->parent = n->parent;
    replaceChild(n->parent, n, c);
    c->child[1 - s] = n;
    n->parent = c;
}

template <class T, class Metric>
auto IndexedSet<T, Metric>::rebalance(Node* n) -> Node* {
    const int h = n->balance > 0 ? 1 : 0; // the heavy side
    const int8_t sign = h ? 1 : -1;
    Node* c = n->child[h];
    if (c->balance == sign) {
        lift(c);
        n->balance = 0;
        c->balance = 0;
        return c;
    }
    if (c->balance == 0) {
        // Only after an erase: the height does not change.
        lift(c);
        n->balance = sign;
        c->balance = int8_t(-sign);
        return c;
    }
    Node* g = c->child[1 - h];
    lift(g);
    lift(g);
    if (g->balance == sign) {
        n->balance = int8_t(-sign);
        c->balance = 0;
    } else if (g->balance == -sign) {
        n->balance = 0;
        c->balance = sign;
    } else {
        n->balance = 0;
        c->balance = 0;
    }
    g->balance = 0;
    return g;
}

template <class T, class Metric>
void IndexedSet<T, Metric>::addToAncestors(Node* n, const Metric& delta) {
    for (; n; n = n->parent)
        n->total += delta;
}

template <class T, class Metric>
auto IndexedSet<T, Metric>::insert(T&& data, Metric metric, bool replaceExisting) -> iterator {
    if (!root) {
        root = new Node(std::move(data), metric, nullptr);
        return iterator(root);
    }

    Node* t = root;
    int d;
    for (;;) {
        if (data < t->data)
            d = 0;
        else if (t->data < data)
            d = 1;
        else {
            if (replaceExisting) {
                const Metric oldTotal = t->total;
                t->data = std::move(data);
                t->total = metric + totalOf(t->child[0]) + totalOf(t->child[1]);
                addToAncestors(t->parent, t->total - oldTotal);
            }
            return iterator(t);
        }
        if (!t->child[d])
            break;
        t = t->child[d];
    }

    Node* n = new Node(std::move(data), metric, t);
    t->child[d] = n;

    // Walk up while the subtree grew taller, adding the metric on the way.
    Node* x = t;
    int from = d;
    while (x) {
        x->total += metric;
        x->balance += from ? 1 : -1;
        if (x->balance == 0) {
            addToAncestors(x->parent, metric);
            break;
        }
        if (x->balance == 2 || x->balance == -2) {
            Node* top = rebalance(x);
            addToAncestors(top->parent, metric);
            break;
        }
        if (!x->parent)
            break;
        from = sideOf(x);
        x = x->parent;
    }
    return iterator(n);
}

template <class T, class Metric>
auto IndexedSet<T, Metric>::addMetric(T&& data, Metric metric) -> std::pair<Metric, iterator> {
    iterator existing = find(data);
    if (existing != end())
        metric += ownMetric(existing.node());
    iterator it = insert(std::move(data), metric, true);
    return { metric, it };
}

template <class T, class Metric>
template <class Key>
auto IndexedSet<T, Metric>::find(const Key& key) const -> iterator {
    Node* t = root;
    while (t) {
        if (key < t->data)
            t = t->child[0];
        else if (t->data < key)
            t = t->child[1];
        else
            return iterator(t);
    }
    return end();
}

template <class T, class Metric>
template <class Key>
auto IndexedSet<T, Metric>::lower_bound(const Key& key) const -> iterator {
    Node* t = root;
    Node* best = nullptr;
    while (t) {
        if (t->data < key) {
            t = t->child[1];
        } else {
            best = t;
            t = t->child[0];
        }
    }
    return iterator(best);
}

template <class T, class Metric>
Metric IndexedSet<T, Metric>::sumTo(iterator it) const {
    Node* n = it.node();
    if (!n)
        return sumAll();
    Metric sum = totalOf(n->child[0]);
    for (; n->parent; n = n->parent) {
        if (n->parent->child[1] == n)
            sum += n->parent->total - n->total;
    }
    return sum;
}

template <class T, class Metric>
void IndexedSet<T, Metric>::erase(iterator it) {
    Node* t = it.node();
    if (!t)
        return;

    Node* start; // where rebalancing starts
    int side; // the side of `start` that lost height
    const Metric tOwn = ownMetric(t);

    if (t->child[0] && t->child[1]) {
        Node* p = t->child[0];
        while (p->child[1])
            p = p->child[1];
        const Metric pOwn = ownMetric(p);
        for (Node* x = p->parent; x != t; x = x->parent)
            x->total -= pOwn;
        addToAncestors(t->parent, -tOwn);

        Node* pParent = p->parent;
        Node* pLeft = p->child[0];
        if (pParent == t) {
            start = p;
            side = 0;
        } else {
            pParent->child[1] = pLeft;
            if (pLeft)
                pLeft->parent = pParent;
            start = pParent;
            side = 1;
            p->child[0] = t->child[0];
            p->child[0]->parent = p;
        }
        p->child[1] = t->child[1];
        p->child[1]->parent = p;
        p->parent = t->parent;
        replaceChild(t->parent, t, p);
        p->balance = t->balance;
        p->total = pOwn + totalOf(p->child[0]) + totalOf(p->child[1]);
    } else {
        addToAncestors(t->parent, -tOwn);
        Node* c = t->child[0] ? t->child[0] : t->child[1];
        Node* parent = t->parent;
        side = parent && parent->child[1] == t ? 1 : 0;
        if (c)
            c->parent = parent;
        replaceChild(parent, t, c);
        start = parent;
    }

    delete t;

    // Walk up while the subtree got shorter.
    Node* x = start;
    while (x) {
        x->balance += side ? -1 : 1;
        if (x->balance == 1 || x->balance == -1)
            break;
        if (x->balance != 0) {
            const bool siblingBalanced = x->child[x->balance > 0 ? 1 : 0]->balance == 0;
            x = rebalance(x);
            if (siblingBalanced)
                break; // the height did not change
        }
        if (!x->parent)
            break;
        side = sideOf(x);
        x = x->parent;
    }
}
