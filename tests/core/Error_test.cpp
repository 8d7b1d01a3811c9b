// flow-test-label: cross-thread
#include "flow/Error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Trace.h"
#include "support/TestHelpers.h"

namespace {

// Events of `type` handed to the trace sink since the last drain.
std::vector<TraceEventFields> takeEvents(const std::string& type) {
    std::vector<TraceEventFields> found;
    // Events without a Type field are skipped; all events are drained, so those of other types are
    // dropped instead of being left for a later call.
    for (auto& captured : takeCapturedTraceEvents()) {
        std::string value;
        if (captured.fields.tryGetValue("Type", value) && value == type)
            found.push_back(captured.fields);
    }
    return found;
}

// True when the key is present at all, whatever its value; this is used for fields with
// unpredictable content, such as a backtrace.
bool hasField(const TraceEventFields& fields, const std::string& key) {
    std::string value;
    return fields.tryGetValue(key, value);
}

// The fixture empties the capture buffer before each test, so events left over from earlier tests
// are never counted.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { takeCapturedTraceEvents(); }
};

struct Row {
    int code;
    const char* name;
};
// Every row in the order the list gives them.
const std::vector<Row>& listedRows() {
    // Built once by expanding each FLOW_ERROR_CODES entry into its code and stringised name,
    // dropping the description; being static, the vector outlives the returned reference.
    static const std::vector<Row> rows = {
#define FLOW_ERROR_TEST_ROW(name, code, description) { code, #name },
        FLOW_ERROR_CODES(FLOW_ERROR_TEST_ROW)
#undef FLOW_ERROR_TEST_ROW
    };
    return rows;
}

// The macro list must hold 328 rows with strictly rising codes and distinct names, and the process
// table must yield the same rows in the same order, each with a nonempty description.
TEST(ErrorCodeTable, Has328RowsAscendingAndUnique) {
    const auto& rows = listedRows();
    GTEST_ASSERT_EQ(rows.size(), 328u);
    std::set<std::string> names;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (i > 0) {
            EXPECT_LT(rows[i - 1].code, rows[i].code);
        }
        EXPECT_TRUE(names.insert(rows[i].name).second);
    }
    const ErrorCodeTable& table = Error::errorCodeTable();
    EXPECT_EQ(table.size(), 328u);
    auto row = rows.begin();
    for (const auto& [code, texts] : table) {
        // Stops before the list iterator is dereferenced past its end if the table holds more
        // rows.
        GTEST_ASSERT_NE(row, rows.end());
        EXPECT_EQ(code, row->code);
        EXPECT_STREQ(texts.first, row->name);
        EXPECT_NE(std::string(texts.second), "");
        ++row;
    }
}

// Counts table rows per band of codes; bands with zero rows fix the gaps, with nothing between
// 2800 and 3999 and nothing after 7000.
TEST(ErrorCodeTable, RowsPerRange) {
    struct RangeCase {
        int first, last;
        int rows;
    };
    const RangeCase ranges[] = {
        { 0, 999, 2 },     { 1000, 1099, 67 }, { 1100, 1199, 6 },  { 1200, 1499, 55 }, { 1500, 1999, 29 },
        { 2000, 2099, 43 }, { 2100, 2199, 26 }, { 2200, 2299, 26 }, { 2300, 2399, 38 }, { 2400, 2499, 3 },
        { 2500, 2699, 10 }, { 2700, 2799, 13 }, { 2800, 3999, 0 },  { 4000, 5999, 3 },  { 6000, 6999, 6 },
        { 7000, 7000, 1 },  { 7001, 65535, 0 },
    };
    const ErrorCodeTable& table = Error::errorCodeTable();
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.first);
        int count = 0;
        // Starts at the first code at or above range.first and stops at the first code past
        // range.last, which relies on the table being ordered by code; for the band 7000..7000,
        // only 7000 is counted.
        for (auto it = table.lower_bound(range.first); it != table.end() && it->first <= range.last; ++it)
            ++count;
        EXPECT_EQ(count, range.rows);
    }
}

TEST(ErrorCodeTable, AddCodeReplacesBothTexts) {
    // A default-constructed table already holds all 328 listed rows, so re-adding 1026 keeps the
    // size and replaces both the name and the description.
    ErrorCodeTable table;
    table.addCode(1026, "renamed", "Renamed description");
    EXPECT_EQ(table.size(), 328u);
    EXPECT_STREQ(table.at(1026).first, "renamed");
    EXPECT_STREQ(table.at(1026).second, "Renamed description");
    // A code not in the list adds a row, raising the count to 329.
    table.addCode(9999, "extra", "Extra");
    EXPECT_EQ(table.size(), 329u);
    // The process's table is a different object and keeps its rows.
    EXPECT_STREQ(Error(1026).name(), "connection_failed");
}

TEST(Error, NamesAndDescriptions) {
    struct NameCase {
        int code;
        const char* name;
        const char* description;
    };
    const NameCase cases[] = {
        { 0, "success", "Success" },
        { 1000, "operation_failed", "Operation failed" },
        { 1007, "transaction_too_old", "Transaction is too old to perform reads or be committed" },
        { 1026, "connection_failed", "Network connection failed" },
        { 1035, "default_error_or", "Default error for an ErrorOr object" },
        { 1041, "lookup_failed", "DNS lookup failed" },
        { 1044, "serialization_failed", "Failed to deserialize an object" },
        { 1100, "broken_promise", "Broken promise" },
        { 1101, "operation_cancelled", "Asynchronous operation cancelled" },
        { 1102, "future_released", "Future has been released" },
        { 1202, "worker_removed", "Normal worker shut down" },
        { 1228, "test_failed", "Test failed" },
        { 1500, "platform_error", "Platform error" },
        { 1510, "io_error", "Disk i/o operation failed" },
        { 1511, "file_not_found", "File not found" },
        { 1512, "bind_failed", "Unable to bind to network" },
        { 1514, "file_not_writable", "File could not be written" },
        { 1516, "file_too_large", "File too large to be read" },
        { 1521, "io_timeout", "A disk IO operation failed to complete in a timely manner" },
        { 2006, "invalid_option_value", "Option set with an invalid value" },
        { 2014, "attribute_not_found", "Attribute not found" },
        { 2015, "future_not_set", "Future not ready" },
        { 2016, "future_not_error", "Future not an error" },
        { 2019, "attribute_too_large", "Attribute too large for type int" },
        { 2100, "incompatible_protocol_version", "Incompatible protocol version" },
        { 2104, "connection_string_invalid", "Connection string invalid" },
        { 2105, "address_in_use", "Local address in use" },
        { 2106, "invalid_local_address", "Invalid local address" },
        { 2107, "tls_error", "TLS error" },
        { 2108, "unsupported_operation", "Operation is not supported" },
        { 4000, "unknown_error", "An unknown error occurred" },
        { 4100, "internal_error", "An internal error occurred" },
        { 4200, "not_implemented", "Not implemented yet" },
        { 6002, "digital_signature_ops_error", "Digital signature operation error" },
        { 6004, "pkey_decode_error", "Failed to decode public/private key" },
        { 6005, "pkey_encode_error", "Failed to encode public/private key" },
        // Names without a given description.
        { 1, "end_of_stream", nullptr },
        { 2032, "mapper_bad_range_decriptor", nullptr },
        { 7000, "grpc_error", nullptr },
        // No row.
        { 1003, "UNKNOWN_ERROR", "UNKNOWN_ERROR" },
        { 3000, "UNKNOWN_ERROR", "UNKNOWN_ERROR" },
        { 30000, "UNKNOWN_ERROR", "UNKNOWN_ERROR" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each code here is kept as given, and every result counts as valid, even when no row
        // exists for its code.
        Error e = Error::fromUnvalidatedCode(c.code);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_TRUE(e.isValid());
        EXPECT_STREQ(e.name(), c.name);
        // Rows without a listed description check only the name; codes with no row report
        // UNKNOWN_ERROR for both the name and the description.
        if (c.description) {
            EXPECT_STREQ(e.what(), c.description);
        }
    }
}

// The constructor keeps only the low 16 bits: -1 becomes 65535, the invalid value; -2 becomes
// 65534, which is valid; and 65536 + 1026 wraps to 1026.
TEST(Error, InvalidAndNegativeCodesKeepLow16Bits) {
    struct CodeCase {
        int argument;
        int code;
        bool valid;
    };
    const CodeCase cases[] = {
        { -1, 65535, false }, { -2, 65534, true }, { -3, 65533, true }, { 65536 + 1026, 1026, true },
    };
    // A default Error holds 65535, is invalid, is not an injected fault and names itself
    // UNKNOWN_ERROR.
    Error invalid;
    EXPECT_EQ(invalid.code(), 65535);
    EXPECT_FALSE(invalid.isValid());
    EXPECT_FALSE(invalid.isInjectedFault());
    EXPECT_STREQ(invalid.name(), "UNKNOWN_ERROR");
    EXPECT_STREQ(invalid.what(), "UNKNOWN_ERROR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        Error e(c.argument);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.isValid(), c.valid);
        // Read as int16_t, the stored code and the argument agree; for example, 65534 and -2 both
        // read as -2.
        EXPECT_EQ(static_cast<int16_t>(e.code()), static_cast<int16_t>(c.argument));
    }
}

TEST(Error, InjectedFaultIsACopyWithFlagBit0) {
    Error original = io_error();
    // asInjectedFault returns a flagged copy with the same code and leaves its source unflagged;
    // flagging the copy again keeps the flag set.
    Error injected = original.asInjectedFault();
    EXPECT_EQ(injected.code(), error_code_io_error);
    EXPECT_TRUE(injected.isInjectedFault());
    EXPECT_FALSE(original.isInjectedFault());
    EXPECT_TRUE(injected.asInjectedFault().isInjectedFault());
}

TEST(Error, DiskErrorsAreIoErrorAndIoTimeoutOnly) {
    // Across every row, only io_error (1510) and io_timeout (1521) report a disk error; the
    // invalid default Error does not.
    for (const auto& [code, texts] : Error::errorCodeTable()) {
        SCOPED_TRACE(texts.first);
        EXPECT_EQ(Error::fromUnvalidatedCode(code).isDiskError(), code == 1510 || code == 1521);
    }
    EXPECT_FALSE(Error().isDiskError());
}

TEST(Error, FactoriesReturnTheirRows) {
    struct FactoryCase {
        Error (*factory)();
        int code;
        const char* name;
    };
    const FactoryCase cases[] = {
        { operation_failed, 1000, "operation_failed" },
        { connection_failed, 1026, "connection_failed" },
        { serialization_failed, 1044, "serialization_failed" },
        { actor_cancelled, 1101, "operation_cancelled" },
        { platform_error, 1500, "platform_error" },
        { io_error, 1510, "io_error" },
        { file_not_found, 1511, "file_not_found" },
        { file_too_large, 1516, "file_too_large" },
        { invalid_option_value, 2006, "invalid_option_value" },
        { attribute_not_found, 2014, "attribute_not_found" },
        { future_not_error, 2016, "future_not_error" },
        { attribute_too_large, 2019, "attribute_too_large" },
        { connection_string_invalid, 2104, "connection_string_invalid" },
        { tls_error, 2107, "tls_error" },
        { unsupported_operation, 2108, "unsupported_operation" },
        { not_implemented, 4200, "not_implemented" },
    };
    // Each factory returns its listed code and name, without the injected-fault flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = c.factory();
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.name(), c.name);
        EXPECT_FALSE(e.isInjectedFault());
    }
    // actor_cancelled maps to operation_cancelled's row, 1101, so the two code constants are
    // equal.
    EXPECT_EQ(actor_cancelled().code(), error_code_actor_cancelled);
    EXPECT_EQ(actor_cancelled().code(), error_code_operation_cancelled);
    EXPECT_EQ(error_code_success, 0);
    EXPECT_EQ(error_code_serialization_failed, 1044);
    EXPECT_EQ(error_code_broken_promise, 1100);
    EXPECT_EQ(error_code_invalid_option_value, 2006);
    // The error_code_ constants are enumerators, not integer variables.
    EXPECT_TRUE(std::is_enum_v<decltype(error_code_success)>);
}

// Constructing an Error from every row logs SystemError only for 4000, 4100 and 4200; the edge
// cases show that the test applies to the raw argument, between 3000 and 5999, before the low 16
// bits are kept.
TEST_F(ErrorTest, OnlyCodesFrom3000To5999LogSystemError) {
    std::set<int> logged;
    for (const auto& [code, texts] : Error::errorCodeTable()) {
        Error e(code);
        EXPECT_EQ(e.code(), code);
        // Draining after each construction ties every logged event to the code that produced it.
        auto events = takeEvents("SystemError");
        if (!events.empty())
            logged.insert(code);
    }
    EXPECT_EQ(logged, (std::set<int>{ 4000, 4100, 4200 }));

    struct RangeCase {
        int argument;
        bool logs;
    };
    // The range test looks at the full argument: 69636 keeps 4100 but logs nothing.
    const RangeCase edges[] = { { 2999, false }, { 3000, true },     { 5999, true },
                                { 6000, false }, { 65536 + 4100, false }, { -4100, false } };
    for (const auto& c : edges) {
        SCOPED_TRACE(c.argument);
        Error e(c.argument);
        EXPECT_EQ(takeEvents("SystemError").size(), c.logs ? 1u : 0u);
    }
}

TEST_F(ErrorTest, SystemErrorEventCarriesTheError) {
    // The event carries the error's name, description and code as text, plus a Backtrace field
    // whose content is not checked; for internal_error it has no StdException field.
    Error e(error_code_internal_error);
    auto events = takeEvents("SystemError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0];
    EXPECT_EQ(field(fields, "Severity"), "40");
    EXPECT_EQ(field(fields, "Error"), "internal_error");
    EXPECT_EQ(field(fields, "ErrorDescription"), "An internal error occurred");
    EXPECT_EQ(field(fields, "ErrorCode"), "4100");
    EXPECT_TRUE(hasField(fields, "Backtrace"));
    EXPECT_FALSE(hasField(fields, "StdException"));
}

// unknown_error built inside a catch block records the what() text of a std::exception in flight;
// a non-standard exception, or no exception at all, leaves the field out.
TEST_F(ErrorTest, UnknownErrorNamesTheStandardExceptionBeingHandled) {
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        Error e(error_code_unknown_error);
    }
    auto events = takeEvents("SystemError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "ErrorCode"), "4000");
    EXPECT_EQ(field(events[0], "StdException"), "disk on fire");

    try {
        throw 42;
    } catch (...) {
        Error e(error_code_unknown_error);
    }
    events = takeEvents("SystemError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(hasField(events[0], "StdException"));

    Error outside(error_code_unknown_error);
    events = takeEvents("SystemError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(hasField(events[0], "StdException"));

    // Only unknown_error looks at the exception in flight.
    try {
        throw std::runtime_error("ignored");
    } catch (const std::exception&) {
        // The handler does hold a std::exception here, yet internal_error still ignores it.
        Error e(error_code_internal_error);
    }
    events = takeEvents("SystemError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(hasField(events[0], "StdException"));
}

// Arguments 0, 4100 and 30000 pass through unchanged with no event; 30001, -1 and INT32_MIN become
// unknown_error (4000), with one ConvertedUnvalidatedErrorCode event that keeps the original. No
// case logs SystemError, although 4000 does log it when constructed directly.
TEST_F(ErrorTest, FromUnvalidatedCode) {
    struct UnvalidatedCase {
        int argument;
        int code;
        bool converted;
    };
    const UnvalidatedCase cases[] = {
        { 0, 0, false },         { 4100, 4100, false },    { 30000, 30000, false },
        { 30001, 4000, true },   { -1, 4000, true },       { INT32_MIN, 4000, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        Error e = Error::fromUnvalidatedCode(c.argument);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_FALSE(e.isInjectedFault());
        // Takes the whole batch at once so that both event types are counted from the same drain.
        auto captured = takeCapturedTraceEvents();
        int systemErrors = 0;
        std::vector<TraceEventFields> conversions;
        for (auto& event : captured) {
            std::string type = field(event.fields, "Type");
            if (type == "SystemError")
                ++systemErrors;
            if (type == "ConvertedUnvalidatedErrorCode")
                conversions.push_back(event.fields);
        }
        EXPECT_EQ(systemErrors, 0);
        GTEST_ASSERT_EQ(conversions.size(), c.converted ? 1u : 0u);
        if (c.converted) {
            EXPECT_EQ(field(conversions[0], "Severity"), "20");
            EXPECT_EQ(field(conversions[0], "ErrorCode"), "4000");
            EXPECT_EQ(field(conversions[0], "OriginalCode"), std::to_string(c.argument));
        }
    }
}

// systemErrorCodeToError reads errno: EIO and EROFS give io_error (1510), while ENOENT and zero
// fall back to platform_error (1500).
TEST(Error, SystemErrorCodeToErrorReadsErrno) {
    struct ErrnoCase {
        int value;
        int code;
    };
    const ErrnoCase cases[] = { { EIO, 1510 }, { EROFS, 1510 }, { ENOENT, 1500 }, { 0, 1500 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        errno = c.value;
        EXPECT_EQ(systemErrorCodeToError().code(), c.code);
    }
}

TEST(Error, AttributeNotFoundErrorIsCaughtAsError) {
    try {
        // The subclass keeps the missing key and still reports attribute_not_found's code when it
        // is caught through its base.
        throw AttributeNotFoundError("MissingKey");
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_attribute_not_found);
        EXPECT_FALSE(e.isInjectedFault());
        // Error has no virtual functions; the subclass is recovered by rethrowing.
        try {
            throw;
        } catch (const AttributeNotFoundError& missing) {
            EXPECT_EQ(missing.getMissingAttribute(), "MissingKey");
        }
        return;
    }
    FAIL() << "not caught as Error";
}

TEST(Error, TransactionRetryableErrors) {
    // The retryable set is pinned exactly, so adding or dropping a code fails here.
    EXPECT_EQ(transactionRetryableErrors,
              (std::set<int>{ 1007, 1009, 1020, 1021, 1037, 1039, 1042, 1051, 1078, 1213 }));
}

TEST(Error, FirstLookupsFromManyThreadsAgree) {
    // Eight threads spin on one release/acquire flag and are freed together, so their lookups
    // overlap; each mismatched name or description is counted.
    std::atomic<bool> go{ false };
    std::atomic<int> wrong{ 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            if (std::strcmp(Error(error_code_connection_failed).name(), "connection_failed") != 0 ||
                std::strcmp(Error(error_code_tls_error).what(), "TLS error") != 0)
                wrong.fetch_add(1, std::memory_order_relaxed);
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Repeated calls must return the same table object.
    EXPECT_EQ(&Error::errorCodeTable(), &Error::errorCodeTable());
}

// Constructed before every unprioritised static, so destroyed after them all:
// after the error table, were the table ever destroyed.
struct NamesAnErrorAtExit {
    // Stays false unless the exit test's child process sets it, so normal runs skip the check at
    // teardown.
    bool armed = false;
    ~NamesAnErrorAtExit() {
        // Exiting with status 3 skips the remaining cleanup and makes the death test, which
        // expects status 0, fail if the name is wrong at teardown.
        if (armed && std::strcmp(Error(error_code_operation_failed).name(), "operation_failed") != 0)
            std::_Exit(3);
    }
};
__attribute__((init_priority(101))) NamesAnErrorAtExit namesAnErrorAtExit;

// Regression: the table was a function-local static, destroyed at normal exit
// while a later static destructor could still name an error.
TEST(ErrorDeathTest, StaticDestructorsNameErrorsAfterTheTableIsBuilt) {
    // The child builds the table with Error::init, arms the check, then calls std::exit so static
    // destructors run; status 0 means the lookup still found the name during teardown.
    EXPECT_EXIT(
        {
            Error::init();
            namesAnErrorAtExit.armed = true;
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "");
}

TEST(ErrorDeathTest, CrashOnErrorAbortsOnSystemError) {
    // With g_crashOnError set, constructing a code that logs SystemError aborts the child process.
    EXPECT_DEATH(
        {
            g_crashOnError = true;
            Error e(error_code_not_implemented);
        },
        "");
    // Codes outside 3000..5999 never abort.
    g_crashOnError = true;
    Error harmless(error_code_connection_failed);
    // Reset here so later tests in this process do not abort on system errors.
    g_crashOnError = false;
    EXPECT_EQ(harmless.code(), 1026);
}

} // namespace
