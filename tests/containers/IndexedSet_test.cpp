/*
 * Checks IndexedSet's balanced tree against std::map models of element to own metric. checkSubtree
 * walks every node from rootNode() and checks parent links, order, balance and totals;
 * matchesModel then compares the own metrics it recovered, and sumAll, with the model. Random runs
 * and hand-picked erase shapes exercise insert with and without replacement, addMetric and erase,
 * and check sumTo prefix sums. Further tests cover byte-string keys, the node's allocation size
 * class, and Map's subscript, pair replacement and keys that order by their own compare.
 */
#include "flow/IndexedSet.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Arena.h"

namespace {

using IntSet = IndexedSet<int, long long>;
using Node = IntSet::Node;

// Walks the whole tree and checks every structural invariant: parent links,
// ascending order, |balance| <= 1 and equal to the height difference, and each
// total equal to the node's own metric plus its children's totals. Returns the
// height; records the own metric of every element in `own`.
int checkSubtree(const Node* n, const Node* parent, std::map<int, long long>& own, std::string& failure) {
    // An empty subtree has height 0, so a leaf has height 1 and balance 0.
    if (!n)
        return 0;
    // The root is called with a null parent, so a root whose parent link is set is also reported.
    if (n->parent != parent)
        failure += "bad parent link at " + std::to_string(n->data) + "; ";
    // The walk is in order: the left subtree is recorded first, so `own` holds exactly the
    // elements before this node and its last key is the in-order predecessor.
    int hl = checkSubtree(n->child[0], n, own, failure);
    if (own.count(n->data))
        failure += "duplicate " + std::to_string(n->data) + "; ";
    // Requiring the predecessor to be strictly smaller checks ascending order; a duplicate trips
    // this check as well as the one above.
    if (!own.empty() && own.rbegin()->first >= n->data)
        failure += "out of order at " + std::to_string(n->data) + "; ";
    // The own metric is recovered from totals: a node with total 30 whose children total 10 and 5
    // has own metric 15.
    long long childTotals = (n->child[0] ? n->child[0]->total : 0) + (n->child[1] ? n->child[1]->total : 0);
    own[n->data] = n->total - childTotals;
    int hr = checkSubtree(n->child[1], n, own, failure);
    // Balance must equal right height minus left height; for example, left height 2 and right
    // height 1 require balance -1.
    if (n->balance < -1 || n->balance > 1 || n->balance != hr - hl)
        failure += "balance " + std::to_string(n->balance) + " at " + std::to_string(n->data) + " (heights " +
                   std::to_string(hl) + "/" + std::to_string(hr) + "); ";
    return 1 + std::max(hl, hr);
}

// Checks the tree against a model of element -> own metric.
::testing::AssertionResult matchesModel(const IntSet& set, const std::map<int, long long>& model) {
    std::map<int, long long> own;
    std::string failure;
    // Failures accumulate in one string instead of stopping at the first, so one report shows
    // every broken node.
    checkSubtree(set.rootNode(), nullptr, own, failure);
    if (!failure.empty())
        return ::testing::AssertionFailure() << failure;
    // Map equality compares keys and own metrics together, so a missing element, an extra element
    // or a wrong metric each fails here.
    if (own != model)
        return ::testing::AssertionFailure() << "own metrics differ from the model";
    long long sum = 0;
    for (auto& [k, m] : model)
        sum += m;
    // sumAll must agree with the model's sum, and so with the root's total.
    if (set.sumAll() != sum)
        return ::testing::AssertionFailure() << "sumAll " << set.sumAll() << " != " << sum;
    return ::testing::AssertionSuccess();
}

// Collects the elements in iteration order, which should be ascending.
std::vector<int> elements(const IntSet& set) {
    std::vector<int> out;
    for (auto it = set.begin(); it != set.end(); ++it)
        out.push_back(*it);
    return out;
}

} // namespace

// Random inserts (with and without replacement), addMetric and erases; the
// whole tree is checked against a model after every operation. Small keys
// make equal elements and erases of inner nodes frequent.
TEST(IndexedSet, RandomOperationsKeepBalanceAndSums) {
    // With 3000 steps, the range of 8 keys makes repeated keys and erases of inner nodes frequent,
    // while 300 keys grow a deeper tree.
    for (int keyRange : { 8, 64, 300 }) {
        SCOPED_TRACE("keys in [0, " + std::to_string(keyRange) + ")");
        std::mt19937 rng(777 + keyRange);
        IntSet set;
        std::map<int, long long> model;
        for (int step = 0; step < 3000; step++) {
            int key = int(rng() % keyRange);
            // Metrics fall in [-5, 15], so zero and negative metrics and totals are exercised too.
            long long metric = int(rng() % 21) - 5;
            // Values 0 to 3 insert (40%), 4 and 5 call addMetric (20%), and 6 to 9 erase (40%).
            int op = int(rng() % 10);
            if (op < 4) {
                bool replace = rng() % 2;
                auto it = set.insert(int(key), metric, replace);
                GTEST_ASSERT_EQ(*it, key);
                // Without replacement, an existing key keeps its old metric, and the model mirrors
                // this.
                if (!model.count(key) || replace)
                    model[key] = metric;
            } else if (op < 6) {
                // On a missing key, addMetric inserts it with the metric; model[key] starts at 0,
                // so both sides agree.
                auto [newOwn, it] = set.addMetric(int(key), metric);
                model[key] += metric;
                GTEST_ASSERT_EQ(newOwn, model[key]);
                GTEST_ASSERT_EQ(*it, key);
                GTEST_ASSERT_EQ(IntSet::getMetric(it), model[key]);
            } else {
                auto it = set.find(key);
                // A missing key yields end(), which erase ignores, and erasing a missing key from
                // the model does nothing.
                GTEST_ASSERT_EQ(it != set.end(), model.count(key) == 1);
                set.erase(it); // the end iterator is ignored
                model.erase(key);
            }
            ASSERT_TRUE(matchesModel(set, model)) << "after step " << step;
        }
        std::vector<int> keys;
        for (auto& [k, m] : model)
            keys.push_back(k);
        EXPECT_EQ(elements(set), keys);
        // Prefix sums agree with the model at every element.
        long long prefix = 0;
        // sumTo(it) sums the metrics strictly before `it`: metrics 3, -1, 4 give prefixes 0, 3, 2,
        // and sumTo(end) gives 6.
        for (auto it = set.begin(); it != set.end(); ++it) {
            GTEST_ASSERT_EQ(set.sumTo(it), prefix);
            prefix += IntSet::getMetric(it);
        }
        EXPECT_EQ(set.sumTo(set.end()), prefix);
    }
}

// Each element's metric equals its key, so the model below can list the expected sums directly.
TEST(IndexedSet, EqualElementWithoutReplacementChangesNothing) {
    IntSet set;
    for (int k : { 50, 20, 80, 10, 30 })
        set.insert(int(k), k, true);
    auto existing = set.find(30);
    // Inserting an equal element returns the iterator of the element already stored.
    auto again = set.insert(30, 1000, false);
    EXPECT_TRUE(again == existing);
    EXPECT_TRUE(matchesModel(set, { { 10, 10 }, { 20, 20 }, { 30, 30 }, { 50, 50 }, { 80, 80 } }));
}

TEST(IndexedSet, EqualElementWithReplacementMovesEveryAncestorsSum) {
    IntSet set;
    for (int k : { 50, 20, 80, 10, 30 })
        set.insert(int(k), k, true);
    auto existing = set.find(30);
    // Replacing 30's metric with 1000 must update the totals of 30's ancestors, 20 and the root
    // 50, or matchesModel fails.
    auto again = set.insert(30, 1000, true);
    EXPECT_TRUE(again == existing);
    EXPECT_TRUE(matchesModel(set, { { 10, 10 }, { 20, 20 }, { 30, 1000 }, { 50, 50 }, { 80, 80 } }));
    EXPECT_EQ(set.sumAll(), 10 + 20 + 1000 + 50 + 80);
}

// Erase shapes where the predecessor swap has special cases.
TEST(IndexedSet, EraseShapesKeepSums) {
    struct EraseCase {
        const char* label;
        std::vector<int> inserts;
        int erased;
    };
    // The insertion orders fix each tree shape before the erase. For example, {20, 10, 40, 30}
    // leaves 40 holding a left child, so erasing 10 needs a double rotation.
    const EraseCase cases[] = {
        { "root of a two-node tree (left child)", { 20, 10 }, 20 },
        { "root of a two-node tree (right child)", { 10, 20 }, 10 },
        { "leaf of a two-node tree", { 10, 20 }, 20 },
        { "predecessor is the node's own left child", { 20, 10, 30 }, 20 },
        { "predecessor deep in the left subtree", { 50, 20, 80, 10, 30, 90, 25 }, 50 },
        { "predecessor with a left child", { 50, 20, 80, 10, 40, 90, 30, 95 }, 50 },
        { "erase forces a rotation with a balanced sibling", { 20, 10, 40, 30, 50 }, 10 },
        { "erase forces a double rotation", { 20, 10, 40, 30 }, 10 },
        { "only element", { 7 }, 7 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IntSet set;
        std::map<int, long long> model;
        for (int k : c.inserts) {
            // The metric 100 + k differs from the key, so a metric carried to the wrong node by
            // the predecessor swap shows as a model mismatch.
            set.insert(int(k), 100 + k, true);
            model[k] = 100 + k;
        }
        ASSERT_TRUE(matchesModel(set, model));
        set.erase(set.find(c.erased));
        model.erase(c.erased);
        EXPECT_TRUE(matchesModel(set, model));
        EXPECT_TRUE(set.find(c.erased) == set.end());
    }
}

TEST(IndexedSet, ByteStringsCopyTheirBytesAndOrderBytewiseShorterFirst) {
    IndexedSet<Standalone<StringRef>, long long> set;
    std::string buffer = "bb";
    set.insert(StringRef(buffer), 1, true);
    // Changing the buffer after insertion does not affect the set: find("zz") misses below and
    // "bb" is still found.
    buffer = "zz"; // the set holds its own copy
    set.insert(StringRef(std::string_view("b")), 2, true);
    set.insert(StringRef(std::string_view("a\xff")), 4, true);
    set.insert(Standalone<StringRef>(StringRef(std::string_view("ba"))), 8, true);

    std::vector<std::string> order;
    for (auto it = set.begin(); it != set.end(); ++it)
        order.push_back(it->toString());
    // Order is bytewise and a prefix comes first: "a\xff" sorts before "b" because 'a' < 'b', and
    // "b" before "ba". The metrics 1 + 2 + 4 + 8 give 15.
    EXPECT_EQ(order, (std::vector<std::string>{ "a\xff", "b", "ba", "bb" }));
    EXPECT_EQ(set.sumAll(), 15);
    EXPECT_TRUE(set.find(StringRef(std::string_view("bb"))) != set.end());
    EXPECT_TRUE(set.find(StringRef(std::string_view("zz"))) == set.end());

    // b's own metric becomes 2 + 10 = 12, and the total rises from 15 to 25.
    auto [own, it] = set.addMetric(Standalone<StringRef>(StringRef(std::string_view("b"))), 10);
    EXPECT_EQ(own, 12);
    EXPECT_EQ(set.sumAll(), 25);
    // Adding 5 for the missing "c" raises the total from 25 to 30.
    auto added = set.addMetric(StringRef(std::string_view("c")), 5); // missing: inserted with the metric
    EXPECT_EQ(added.first, 5);
    EXPECT_EQ(added.second->toString(), "c");
    EXPECT_EQ(set.sumAll(), 30);
}

// The throttler's byte-string sets take their nodes from the 64-byte class.
TEST(IndexedSet, ByteStringNodeFitsTheSixtyFourByteClass) {
    // The assertion fails if the node's size moves it out of the 64-byte size class.
    EXPECT_EQ(fastAllocSizeClass(sizeof(IndexedSet<Standalone<StringRef>, long long>::Node)), 64);
}

TEST(Map, SubscriptOfMissingKeyCreatesOneEmptyEntryCountingOne) {
    Map<std::string, std::string> map;
    EXPECT_TRUE(map.empty());
    // Each Map entry counts 1 in sumAll, so sumAll here is the entry count.
    map["b"] = "bee";
    EXPECT_EQ(map.sumAll(), 1);
    // Subscripting the missing "a" creates one entry with an empty value and raises the count to
    // 2.
    EXPECT_EQ(map["a"], "");
    EXPECT_EQ(map.sumAll(), 2);
    EXPECT_EQ(map["b"], "bee"); // existing entries are found, not replaced
    EXPECT_EQ(map.sumAll(), 2);

    auto it = map.find("b");
    GTEST_ASSERT_NE(it, map.end());
    EXPECT_EQ(it->value, "bee");
    EXPECT_TRUE(map.find("c") == map.end());

    std::vector<std::string> keys;
    for (auto i = map.begin(); i != map.end(); ++i)
        keys.push_back(i->key);
    EXPECT_EQ(keys, (std::vector<std::string>{ "a", "b" }));

    // Erasing an entry lowers the count by one.
    map.erase(map.find("a"));
    EXPECT_EQ(map.sumAll(), 1);
}

// Replacing a pair releases the old value; destroying the map releases the
// rest (counted through shared_ptr use counts).
TEST(Map, ReplacingAPairReleasesTheOldValue) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    {
        Map<int, std::shared_ptr<int>> map;
        // The map holds its own shared_ptr, so the use count rises to 2.
        map.insert(MapPair<int, std::shared_ptr<int>>(5, first));
        EXPECT_EQ(first.use_count(), 2);
        // With replacement set, the pair for key 5 is replaced and the map's reference to `first`
        // is dropped.
        map.insert(MapPair<int, std::shared_ptr<int>>(5, second), 1, true);
        EXPECT_EQ(first.use_count(), 1);
        EXPECT_EQ(second.use_count(), 2);
        EXPECT_EQ(*map[5], 2);
    }
    // Leaving the scope destroys the map, which drops its reference to `second`.
    EXPECT_EQ(second.use_count(), 1);
}

// Keys with their own three-way comparison (like metric names) order by it.
TEST(Map, KeysWithCompareOrderByIt) {
    struct Reversed {
        int v;
        // compare returns o.v - v, so a larger v orders first, and iteration runs 3, 2, 1.
        int compare(const Reversed& o) const { return o.v - v; }
    };
    Map<Reversed, int> map;
    for (int v : { 1, 3, 2 })
        map[Reversed{ v }] = v;
    std::vector<int> order;
    for (auto it = map.begin(); it != map.end(); ++it)
        order.push_back(it->key.v);
    EXPECT_EQ(order, (std::vector<int>{ 3, 2, 1 }));
}
