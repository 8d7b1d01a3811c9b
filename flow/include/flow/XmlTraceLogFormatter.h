#pragma once

// The default trace record format: one `<Event .../>` element per line inside a
// `<Trace>` document.

#include <sstream>
#include <string>

#include "flow/Trace.h"

// When set, a NUL stripped from a record is reported at SevInfo instead of
// SevWarnAlways. A plain flag for single-threaded tests.
extern bool xmlIllegalCharSeverity;

// Stateless; reference-counted with a plain count (one owner thread at a time).
class XmlTraceLogFormatter final : public ITraceLogFormatter {
public:
    XmlTraceLogFormatter() = default;

    // "xml"; the header "<?xml version=\"1.0\"?>\r\n<Trace>\r\n"; the footer "</Trace>\r\n".
    const char* getExtension() const override;
    const char* getHeader() const override;
    const char* getFooter() const override;
    // "<Event " then key="value" followed by a space for each field, then "/>\n".
    std::string formatEvent(const TraceEventFields& fields) const override;

    // Appends `source` with & " < > escaped as entities and LF, CR and NUL as a space.
    // A NUL also logs "StrippedIllegalCharacterFromTraceEvent". Other bytes pass unchanged.
    static void escape(std::ostream& out, std::string_view source);

    void addref() override { ++referenceCount; }
    void delref() override {
        if (--referenceCount == 0)
            delete this;
    }

private:
    int referenceCount = 1;
};
