#include "flow/XmlTraceLogFormatter.h"

#include <cstring>

#include "flow/Error.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

bool xmlIllegalCharSeverity = false;

const char* XmlTraceLogFormatter::getExtension() const {
    return "xml";
}

const char* XmlTraceLogFormatter::getHeader() const {
    return "<?xml version=\"1.0\"?>\r\n<Trace>\r\n";
}

const char* XmlTraceLogFormatter::getFooter() const {
    return "</Trace>\r\n";
}

void XmlTraceLogFormatter::escape(std::ostream& out, std::string_view source) {
    static constexpr std::string_view special("\0\n\r\"&<>", 7);
    size_t start = 0;
    for (;;) {
        size_t at = source.find_first_of(special, start);
        if (at == std::string_view::npos) {
            out << source.substr(start);
            return;
        }
        out << source.substr(start, at - start);
        switch (source[at]) {
        case '&':
            out << "&amp;";
            break;
        case '"':
            out << "&quot;";
            break;
        case '<':
            out << "&lt;";
            break;
        case '>':
            out << "&gt;";
            break;
        case '\n':
        case '\r':
            out << ' ';
            break;
        case '\0':
            out << ' ';
            TraceEvent(xmlIllegalCharSeverity ? SevInfo : SevWarnAlways, "StrippedIllegalCharacterFromTraceEvent")
                .detail("Source", source.substr(start))
                .detail("Character", source.substr(at, 1));
            break;
        default:
            ASSERT(false);
            break;
        }
        start = at + 1;
    }
}

std::string XmlTraceLogFormatter::formatEvent(const TraceEventFields& fields) const {
    std::ostringstream out;
    out << "<Event ";
    for (const auto& [key, value] : fields) {
        escape(out, key);
        out << "=\"";
        escape(out, value);
        out << "\" ";
    }
    out << "/>\n";
    return std::move(out).str();
}

TEST_CASE("/flow/XmlTraceEscape") {
    bool savedSeverity = xmlIllegalCharSeverity;
    xmlIllegalCharSeverity = true;
    std::ostringstream out;
    try {
        TraceEvent event(SevInfo, "TestEvent");
        event.setMaxFieldLength(-1).setMaxEventLength(-1);
        event.detail("Garbage",
                     std::string("<a href=\"x&y\" title='q'><b>1 < 2 && 3 > 2</i></a>>"
                                 "<![CDATA[ <nested attr=\"&amp;\"> ]]><!-- a <comment> -->"
                                 "<<<>>>\"'&&'\"</unclosed"));
        for (const auto& [key, value] : event.getFields()) {
            XmlTraceLogFormatter::escape(out, key);
            XmlTraceLogFormatter::escape(out, value);
        }
    } catch (...) {
        xmlIllegalCharSeverity = savedSeverity;
        throw;
    }
    xmlIllegalCharSeverity = savedSeverity;
    for (char ch : out.str())
        ASSERT(ch != '<' && ch != '>');
    return Void();
}
