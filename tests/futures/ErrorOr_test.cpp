// ErrorOr: the two alternatives, the default error, and the mapping family.

#include <string>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

// Gives map something to call in each form it accepts: a plain field, a member taking an extra
// argument, and a member returning its own ErrorOr.
struct Item {
    int n = 0;
    ErrorOr<int> inner;
    int plus(int x) const { return n + x; }
    ErrorOr<int> innerOr() const { return inner; }
};

// Adds reference counting so the same members can be reached through a Reference in the mapRef
// cases.
struct CountedItem : Item, ReferenceCounted<CountedItem> {};

} // namespace

TEST(ErrorOr, DefaultHoldsDefaultErrorOr) {
    ErrorOr<int> e;
    EXPECT_TRUE(e.isError());
    EXPECT_FALSE(e.present());
    // A default-constructed ErrorOr holds an error, not an int, and its code is default_error_or.
    EXPECT_EQ(e.getError().code(), error_code_default_error_or);
}

TEST(ErrorOr, HoldsAValueOrAnError) {
    ErrorOr<std::string> v(std::string("x"));
    EXPECT_TRUE(v.present());
    EXPECT_EQ(v.get(), "x");
    // Asking a value for its error throws internal_error rather than returning some error.
    EXPECT_EQ(thrownErrorCode([&] { v.getError(); }), error_code_internal_error);

    ErrorOr<std::string> e(io_error());
    EXPECT_EQ(e.getError().code(), error_code_io_error);
    EXPECT_EQ(thrownErrorCode([&] { e.get(); }), error_code_internal_error);

    // Assignment switches alternatives like the variant it is.
    e = v;
    EXPECT_EQ(e.get(), "x");
}

// "present()" is an unconditional assertion; "isError()" can be silenced, and
// then the variant itself refuses.
TEST(ErrorOr, GetIsNeverSilencedButGetErrorIs) {
    // The knob is saved and put back at the end. With it set to -1, get still throws
    // internal_error. getError falls through to the variant, which throws bad_variant_access.
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    ErrorOr<int> e(io_error());
    EXPECT_EQ(thrownErrorCode([&] { e.get(); }), error_code_internal_error);
    ErrorOr<int> v(1);
    EXPECT_THROW(v.getError(), std::bad_variant_access);
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

TEST(ErrorOr, MapPassesErrorsThroughEveryForm) {
    // The error is built straight from a code. Every map form must hand back that same code
    // without calling anything on Item.
    ErrorOr<Item> e{ Error(error_code_transaction_too_old) };
    EXPECT_EQ(e.map([](const Item& i) { return i.n; }).getError().code(), error_code_transaction_too_old);
    EXPECT_EQ(e.map(&Item::n).getError().code(), error_code_transaction_too_old);
    EXPECT_EQ(e.map(&Item::plus, 3).getError().code(), error_code_transaction_too_old);
    EXPECT_EQ(e.flatMap(&Item::innerOr).getError().code(), error_code_transaction_too_old);

    ErrorOr<Item> v(Item{ 2, ErrorOr<int>(io_error()) });
    EXPECT_EQ(v.map(&Item::n).get(), 2);
    // plus adds its extra argument to n: 2 + 3 = 5.
    EXPECT_EQ(v.map(&Item::plus, 3).get(), 5);
    // map never flattens: the inner error arrives as a value.
    ErrorOr<ErrorOr<int>> nested = v.map(&Item::innerOr);
    EXPECT_TRUE(nested.present());
    EXPECT_EQ(nested.get().getError().code(), error_code_io_error);
    // flatMap unwraps what innerOr returns, so the inner io_error becomes the outer result.
    EXPECT_EQ(v.flatMap(&Item::innerOr).getError().code(), error_code_io_error);
}

TEST(ErrorOr, MapRefOfANullPointerGivesDefaultErrorOr) {
    ErrorOr<Item*> nullPtr(static_cast<Item*>(nullptr));
    // mapRef reaches the member through the pointer. A null pointer yields default_error_or
    // instead of a call through null.
    EXPECT_EQ(nullPtr.mapRef(&Item::n).getError().code(), error_code_default_error_or);
    EXPECT_EQ(nullPtr.flatMapRef(&Item::inner).getError().code(), error_code_default_error_or);

    ErrorOr<Reference<CountedItem>> nullRef{ Reference<CountedItem>() };
    EXPECT_EQ(nullRef.mapRef(&Item::plus, 1).getError().code(), error_code_default_error_or);

    auto item = makeReference<CountedItem>();
    item->n = 4;
    item->inner = 6;
    ErrorOr<Reference<CountedItem>> ref(item);
    // n is 4, so plus(1) gives 5. flatMapRef on the ErrorOr field inner returns the 6 stored in
    // it.
    EXPECT_EQ(ref.mapRef(&Item::plus, 1).get(), 5);
    EXPECT_EQ(ref.flatMapRef(&Item::inner).get(), 6);
    EXPECT_EQ(ref.mapRef(&Item::n).get(), 4);

    ErrorOr<Item*> failed(io_error());
    // An error already held is passed through as io_error, not replaced by default_error_or.
    EXPECT_EQ(failed.mapRef(&Item::n).getError().code(), error_code_io_error);
}
