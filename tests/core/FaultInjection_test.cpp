#include "flow/FaultInjection.h"

#include <gtest/gtest.h>

#include "flow/Error.h"
#include "flow/network.h"
#include "support/TestNetwork.h"

namespace {

TEST(FaultInjection, SwitchIsOnAtStartAndFollowsEnable) {
    EXPECT_TRUE(faultInjectionActivated);
    enableFaultInjection(false);
    EXPECT_FALSE(faultInjectionActivated);
    enableFaultInjection(true);
    EXPECT_TRUE(faultInjectionActivated);
}

TEST(FaultInjection, HookIsEmptyUntilATestSetsIt) {
    EXPECT_EQ(should_inject_fault, nullptr);
    should_inject_fault = [](const char* context, const char*, int, int code) {
        return std::string(context) == "op" && code == error_code_io_error;
    };
    EXPECT_TRUE(should_inject_fault("op", __FILE__, __LINE__, error_code_io_error));
    EXPECT_FALSE(should_inject_fault("other", __FILE__, __LINE__, error_code_io_error));
    should_inject_fault = nullptr;
}

TEST(FaultInjection, BitFlipperIsCreatedOnceInGlobalSlot17) {
    TestNetwork network;
    EXPECT_EQ(g_network->global(17), nullptr);
    BitFlipper* first = BitFlipper::flipper();
    ASSERT_TRUE(first != nullptr);
    EXPECT_EQ(first->bits, 0u);
    EXPECT_EQ(g_network->global(17), first);
    EXPECT_EQ(BitFlipper::flipper(), first);
    // Never freed by the runtime; the test owns what it made.
    g_network->setGlobal(17, nullptr);
    delete first;
}

TEST(FaultInjection, BitFlipperWithoutANetworkIsAnInternalError) {
    ASSERT_TRUE(g_network == nullptr);
    try {
        BitFlipper::flipper();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
}

} // namespace
