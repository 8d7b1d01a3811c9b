#pragma once

// Unit tests that the runtime's components carry inside the program. Each
// source file registers its tests at static initialisation with TEST_CASE;
// the registry only collects them, and a runner walks `g_unittests`.

#include <cstdint>
#include <map>
#include <string>

#include "flow/Optional.h"
#include "flow/flow.h"

// The argument of every test: an optional data directory and named settings
// stored as text. Owned by whoever runs the test; not shared between threads.
struct UnitTestParameters {
    // A directory the test may use for files; absent until set.
    Optional<std::string> dataDir;
    // Named settings, stored as text.
    std::map<std::string, std::string> params;

    // Prints "setting <name> = <value>" to standard output, then stores the
    // value, replacing an earlier one.
    void set(const std::string& name, const std::string& value);
    // The same with the value formatted as "%lld".
    void set(const std::string& name, int64_t value);
    // The same with the value formatted as "%g".
    void set(const std::string& name, double value);

    // The stored text, or nothing.
    Optional<std::string> get(const std::string& name) const;
    // Nothing when the name is not stored, otherwise `atoll` of the text
    // (0 for text that does not start with a number).
    Optional<int64_t> getInt(const std::string& name) const;
    // Nothing when the name is not stored, otherwise `atof` of the text.
    Optional<double> getDouble(const std::string& name) const;

    // The data directory. Throws `internal_error` ("impl.has_value()") when
    // none was set.
    std::string getDataDir() const;
    // Sets the data directory, replacing an earlier one.
    void setDataDir(const std::string& directory);
};

// One registered test. Made once per test by a static object of the source
// file that defines it; never copied or destroyed while the process runs.
struct UnitTest {
    using TestFunction = Future<Void> (*)(const UnitTestParameters&);

    // Stores the values (the texts are not copied, so they must be static)
    // and pushes this test at the front of `g_unittests`. Main thread, during
    // static initialisation only; takes no lock.
    UnitTest(const char* name, const char* file, int line, TestFunction func);

    UnitTest(const UnitTest&) = delete;
    UnitTest& operator=(const UnitTest&) = delete;

    const char* name;
    const char* file;
    int line;
    TestFunction func;
    // The test registered just before this one, or null for the first.
    UnitTest* next;
};

// The head of the registry. Zero-initialised data without a constructor, so
// it is valid before any static initialiser runs, whatever their order.
struct UnitTestCollection {
    // The most recently registered test, or null.
    UnitTest* tests;
};

extern UnitTestCollection g_unittests;

#define FLOW_UNIT_TEST_CONCAT_IMPL(a, b) a##b
#define FLOW_UNIT_TEST_CONCAT(a, b) FLOW_UNIT_TEST_CONCAT_IMPL(a, b)
#define FLOW_UNIT_TEST_UNIQUE(prefix) FLOW_UNIT_TEST_CONCAT(prefix, __LINE__)

// Defines and registers a test under `name` (a static text such as
// "/flow/Arena/VectorRef"). The body follows the macro as a function body that
// receives `params` and returns `Future<Void>`:
//   TEST_CASE("/flow/Example") { ASSERT(1 + 1 == 2); return Void(); }
#define TEST_CASE(name)                                                                                               \
    static Future<Void> FLOW_UNIT_TEST_UNIQUE(flowUnitTestBody_)([[maybe_unused]] const UnitTestParameters& params); \
    namespace {                                                                                                        \
    UnitTest FLOW_UNIT_TEST_UNIQUE(flowUnitTestRegistration_)(name,                                                   \
                                                              __FILE__,                                               \
                                                              __LINE__,                                               \
                                                              &FLOW_UNIT_TEST_UNIQUE(flowUnitTestBody_));             \
    }                                                                                                                  \
    static Future<Void> FLOW_UNIT_TEST_UNIQUE(flowUnitTestBody_)([[maybe_unused]] const UnitTestParameters& params)
