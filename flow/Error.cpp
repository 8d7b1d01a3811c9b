/*
 * Maps numeric error codes to names and descriptions through one lazily built table, and reports
 * errors to the trace log and standard error. Error::name and Error::what look codes up in that
 * table. traceConstruction logs a "SystemError" event and may abort. The internal_error_impl
 * overloads print a failed-check report, log "InternalError" and return the error for the site to
 * throw, while the assert text helpers render the compared values.
 */
#include "flow/Error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

bool g_crashOnError = false;

std::set<int> transactionRetryableErrors = {
    error_code_transaction_too_old,
    error_code_future_version,
    error_code_not_committed,
    error_code_commit_unknown_result,
    error_code_process_behind,
    error_code_cluster_version_changed,
    error_code_commit_proxy_memory_limit_exceeded,
    error_code_batch_transaction_throttled,
    error_code_grv_proxy_memory_limit_exceeded,
    error_code_tag_throttled,
};

ErrorCodeTable::ErrorCodeTable() {
// Each row of FLOW_ERROR_CODES expands to one addCode call; a code listed twice keeps the later
// row, because addCode assigns through operator[].
#define FLOW_ERROR_CODE_ROW(name, code, description) addCode(code, #name, description);
    FLOW_ERROR_CODES(FLOW_ERROR_CODE_ROW)
#undef FLOW_ERROR_CODE_ROW
}

void ErrorCodeTable::addCode(int code, const char* name, const char* description) {
    (*this)[code] = { name, description };
}

ErrorCodeTable& Error::errorCodeTable() {
    // Built by the first caller on any thread, the others wait; an exception
    // while building leaves it for the next caller to retry. Never destroyed:
    // static destructors and exiting threads still name errors.
    static ErrorCodeTable& table = *new ErrorCodeTable();
    return table;
}

void Error::init() {
    errorCodeTable();
}

const char* Error::name() const {
    const ErrorCodeTable& table = errorCodeTable();
    auto row = table.find(errorCode);
    // A code not in the table gives "UNKNOWN_ERROR" instead of a null pointer; what() does the
    // same for the description.
    return row == table.end() ? "UNKNOWN_ERROR" : row->second.first;
}

const char* Error::what() const {
    const ErrorCodeTable& table = errorCodeTable();
    auto row = table.find(errorCode);
    return row == table.end() ? "UNKNOWN_ERROR" : row->second.second;
}

void Error::traceConstruction() const {
    {
        TraceEvent event(SevError, "SystemError");
        event.error(*this);
        event.backtrace("");
        if (errorCode == error_code_unknown_error) {
            // Say which foreign exception became unknown_error, when we are in its handler.
            if (std::exception_ptr current = std::current_exception()) {
                try {
                    // Rethrowing is the only way to read the text behind an exception_ptr; an
                    // exception not derived from std::exception lands in the empty catch-all and
                    // adds no detail.
                    std::rethrow_exception(current);
                } catch (const std::exception& e) {
                    event.detail("StdException", e.what());
                } catch (...) {
                }
            }
        }
    }
    if (g_crashOnError) {
        // Both flushes run before abort, which skips destructors and would otherwise lose buffered
        // output and trace lines.
        flushOutputStreams();
        flushTraceFileVoid();
        abort();
    }
}

Error Error::fromUnvalidatedCode(int code) {
    Error result;
    // The unsigned cast folds negative codes into the out-of-range case: -1 becomes 4294967295,
    // which is above 30000, so it turns into unknown_error.
    if (static_cast<uint32_t>(code) <= 30000) {
        result.errorCode = static_cast<uint16_t>(code);
        return result;
    }
    // Built without the constructor, so an outside code never logs "SystemError".
    result.errorCode = error_code_unknown_error;
    TraceEvent(SevWarn, "ConvertedUnvalidatedErrorCode").error(result).detail("OriginalCode", code);
    return result;
}

Error systemErrorCodeToError() {
    // errno is copied first so that nothing called later can overwrite it; only EIO and EROFS map
    // to io_error.
    int err = errno;
    if (err == EIO || err == EROFS)
        return io_error();
    return platform_error();
}

void flushOutputStreams() {
    // A null stream makes fflush flush every open output stream.
    fflush(nullptr);
}

void* checkThread(void*) {
    return nullptr;
}

bool isAssertDisabled(int line) {
    // Returns false while the knobs do not exist; a DISABLE_ASSERTS of -1 disables every assert,
    // and any other value disables only the assert on that line.
    return FLOW_KNOBS && (FLOW_KNOBS->DISABLE_ASSERTS == -1 || FLOW_KNOBS->DISABLE_ASSERTS == line);
}

namespace {

// The error attached to "InternalError": the real one is constructed only after the
// flush, so that its own "SystemError" event comes second.
Error internalErrorForEvent() {
    return Error::fromUnvalidatedCode(error_code_internal_error);
}

// Flushes what the report logged, then builds the error the site throws; with
// g_crashOnError set the construction aborts the process instead.
Error finishInternalErrorReport() {
    flushTraceFileVoid();
    return Error(error_code_internal_error);
}

} // namespace

Error internal_error_impl(const char* file, int line) {
    std::string backtrace = platform::get_backtrace();
    // The report is printed to stderr first and then logged; the event's scope closes before
    // finishInternalErrorReport flushes, so the flush includes it.
    fprintf(stderr, "Internal Error @ %s %d:\n  %s\n", file, line, backtrace.c_str());
    {
        TraceEvent event(SevError, "InternalError");
        event.error(internalErrorForEvent());
        event.detail("File", file);
        event.detail("Line", line);
        event.setErrorKind(ErrorKind::BugDetected);
        event.backtrace("");
    }
    return finishInternalErrorReport();
}

Error internal_error_impl(const char* text, const char* file, int line) {
    std::string backtrace = platform::get_backtrace();
    fprintf(stderr, "Assertion %s failed @ %s %d:\n  %s\n", text, file, line, backtrace.c_str());
    {
        TraceEvent event(SevError, "InternalError");
        event.error(internalErrorForEvent());
        event.detail("FailedAssertion", text);
        event.detail("File", file);
        event.detail("Line", line);
        event.setErrorKind(ErrorKind::BugDetected);
        event.backtrace("");
    }
    return finishInternalErrorReport();
}

Error internal_error_impl(const char* lhsText,
                          const std::string& lhsValue,
                          const char* op,
                          const char* rhsText,
                          const std::string& rhsValue,
                          const char* file,
                          int line) {
    // This overload prints the checked expression as written, then again with both operands
    // replaced by their text values, for example "x < y" followed by "3 < 2".
    fprintf(stderr, "Assertion failed @ %s %d:\n", file, line);
    fprintf(stderr, "  expression:\n");
    fprintf(stderr, "              %s %s %s\n", lhsText, op, rhsText);
    fprintf(stderr, "  expands to:\n");
    fprintf(stderr, "              %s %s %s\n\n", lhsValue.c_str(), op, rhsValue.c_str());
    std::string backtrace = platform::get_backtrace();
    fprintf(stderr, "  %s\n", backtrace.c_str());
    {
        TraceEvent event(SevError, "InternalError");
        event.error(internalErrorForEvent());
        event.detail("FailedAssertion", format("%s %s %s", lhsText, op, rhsText));
        event.detail("LeftValue", lhsValue);
        event.detail("RightValue", rhsValue);
        event.detail("File", file);
        event.detail("Line", line);
        event.setErrorKind(ErrorKind::BugDetected);
        event.backtrace("");
    }
    return finishInternalErrorReport();
}

namespace detail {

std::string assertValueText(bool value) {
    // A bool prints as 1 or 0 instead of going through an integer overload.
    return format("%d", value ? 1 : 0);
}
std::string assertValueText(int value) {
    return format("%d", value);
}
std::string assertValueText(unsigned int value) {
    return format("%u", value);
}
std::string assertValueText(long value) {
    return format("%ld", value);
}
std::string assertValueText(unsigned long value) {
    return format("%lu", value);
}
std::string assertValueText(long long value) {
    return format("%lld", value);
}
std::string assertValueText(unsigned long long value) {
    return format("%llu", value);
}
std::string assertValueText(double value) {
    // %g keeps at most six significant digits, so 0.1234567 prints as 0.123457.
    return format("%g", value);
}
std::string assertValueText(long double value) {
    return format("%Lg", value);
}
std::string assertValueText(const void* value) {
    return format("%p", value);
}

std::string assertBytesText(const uint8_t* bytes, size_t length) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    // Reserves one byte per input byte, which is the exact size when every byte is printable;
    // escapes grow the string further.
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = bytes[i];
        // A backslash is doubled, so a literal backslash followed by x in the data cannot be read
        // as an escape.
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= ' ' && byte <= '~') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            // Every other byte becomes four characters, high nibble first: byte 10 gives \x0a.
            text += hexDigits[byte >> 4];
            text += hexDigits[byte & 0xF];
        }
    }
    return text;
}

} // namespace detail

TEST_CASE("/flow/AssertTest") {
    // Comparisons across signedness follow the built-in conversions.
    ASSERT_LT(-1, 0);
    ASSERT_EQ(0, 0u);
    ASSERT_GT(1, -1);
    ASSERT_EQ((int32_t)0xFFFFFFFF, (int32_t)-1);
    // 0xFFFFFFFF has type unsigned int, so -1 converts to unsigned and both sides equal
    // 4294967295.
    ASSERT_EQ(0xFFFFFFFF, (int32_t)-1);
    return Void();
}
