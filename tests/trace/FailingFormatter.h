#pragma once

// A formatter whose records fail an assertion on the writer thread, for the
// tests that the writer survives it and never waits for itself.

#include <string>

#include "flow/Error.h"
#include "flow/TraceLog.h"

class FailingFormatter final : public ITraceLogFormatter {
public:
    const char* getExtension() const override { return "xml"; }
    const char* getHeader() const override { return ""; }
    const char* getFooter() const override { return ""; }
    std::string formatEvent(const TraceEventFields&) const override {
        ASSERT(false);
        return std::string();
    }
    void addref() override { ++count; }
    void delref() override {
        if (--count == 0)
            delete this;
    }
    int count = 1;
};
