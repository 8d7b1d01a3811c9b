#pragma once

// The alternative trace record format: one JSON object per line, every value a
// string. Every byte outside 0x20..0x7E is written as \u00NN, so a line stays
// one line of plain ASCII that any JSON reader takes, whatever the bytes; the
// code point read back is the byte's value.

#include <string>

#include "flow/Trace.h"

// Stateless; reference-counted with a plain count (one owner thread at a time).
class JsonTraceLogFormatter final : public ITraceLogFormatter {
public:
    JsonTraceLogFormatter() = default;

    // "json"; empty header and footer.
    const char* getExtension() const override;
    const char* getHeader() const override;
    const char* getFooter() const override;
    // "{  " then "key": "value" pairs joined by ", ", then " }\n".
    std::string formatEvent(const TraceEventFields& fields) const override;

    // Appends `source` escaped: LF \n, CR \r, " \", \ \\, printable bytes as they are,
    // any other byte \u00NN (lower-case hex).
    static void escape(std::string& out, std::string_view source);

    void addref() override { ++referenceCount; }
    void delref() override {
        if (--referenceCount == 0)
            delete this;
    }

private:
    int referenceCount = 1;
};
