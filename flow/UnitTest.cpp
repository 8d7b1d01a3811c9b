/*
 * Unit tests register themselves at static construction into a global singly linked list, and
 * named string parameters are kept for them to read. Typed setters format numbers into the stored
 * strings, and typed getters parse them back, returning empty when the name is absent.
 */
#include "flow/UnitTest.h"

#include <cstdio>
#include <cstdlib>

// Constant-initialised: registrations of files initialised earlier than this
// one must find a valid (null) head.
constinit UnitTestCollection g_unittests{ nullptr };

UnitTest::UnitTest(const char* name, const char* file, int line, TestFunction func)
  : name(name), file(file), line(line), func(func), next(g_unittests.tests) {
    // Each new test is pushed onto the head, so the list runs in reverse order of construction.
    g_unittests.tests = this;
}

void UnitTestParameters::set(const std::string& name, const std::string& value) {
    // Every assignment is echoed to stdout, including those from the numeric overloads.
    printf("setting %s = %s\n", name.c_str(), value.c_str());
    params[name] = value;
}

void UnitTestParameters::set(const std::string& name, int64_t value) {
    set(name, format("%lld", static_cast<long long>(value)));
}

void UnitTestParameters::set(const std::string& name, double value) {
    set(name, format("%g", value));
}

Optional<std::string> UnitTestParameters::get(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end())
        return {};
    return it->second;
}

Optional<int64_t> UnitTestParameters::getInt(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end())
        return {};
    // atoll yields 0 for text that is not a number, so a present but non-numeric value returns 0,
    // not empty.
    return int64_t(atoll(it->second.c_str()));
}

Optional<double> UnitTestParameters::getDouble(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end())
        return {};
    return atof(it->second.c_str());
}

std::string UnitTestParameters::getDataDir() const {
    return dataDir.get();
}

void UnitTestParameters::setDataDir(const std::string& directory) {
    dataDir = directory;
}
