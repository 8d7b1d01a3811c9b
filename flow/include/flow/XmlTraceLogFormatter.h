#pragma once

// The default trace record format: one `<Event .../>` element per line inside a
// `<Trace>` document. Every record is well-formed XML whatever the bytes of its keys
// and values: what XML cannot hold is replaced, and reported.

#include <ostream>
#include <string>
#include <string_view>

#include "flow/Trace.h"

// When set, a character stripped from a record is reported at SevInfo instead of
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
    // "<Event " then name="value" followed by a space for each field, then "/>\n".
    // A key made of ASCII name characters ([A-Za-z_][A-Za-z0-9_.-]*, which every XML
    // reader takes) and unique in the record is its own name. Otherwise each other
    // character (or byte that is no character) becomes '_', a key starting with a
    // digit, '-' or '.' gets a leading '_', and so does "xmlns" (it would declare a
    // namespace, not name a field); the empty key is "_", and a name the record
    // already holds gets the first free suffix "_2", "_3", ... Bytes XML cannot hold
    // at all are counted in the record's one report, as `escape` reports them.
    std::string formatEvent(const TraceEventFields& fields) const override;
    // The same line, appended to `out`.
    void appendEvent(std::string& out, const TraceEventFields& fields) const override;

    // Appends `source` as attribute text: & " < > as entities, LF and CR as a space,
    // and each byte XML 1.0 cannot hold (a C0 control other than tab, or a byte that
    // is not part of well-formed UTF-8 for an XML character: overlong, truncated,
    // surrogate, U+FFFE, U+FFFF, past U+10FFFF) as a space. Other bytes pass unchanged.
    // One "StrippedIllegalCharacterFromTraceEvent" reports what was stripped from the
    // text (from a whole record, for formatEvent): "Source" and "Character" of the first
    // stripped character, and "StrippedCharacterCount", how many were stripped.
    static void escape(std::string& out, std::string_view source);
    static void escape(std::ostream& out, std::string_view source);

    void addref() override { ++referenceCount; }
    void delref() override {
        if (--referenceCount == 0)
            delete this;
    }

private:
    int referenceCount = 1;
};
