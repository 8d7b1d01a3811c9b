#include "flow/XmlTraceLogFormatter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/TestHelpers.h"

namespace {

struct EscapeCase {
    std::string in, out;
};

TEST(XmlTraceLogFormatter, EscapesEntitiesAndLineBreaksOnly) {
    const EscapeCase cases[] = {
        { "plain", "plain" },
        { "<a & b>", "&lt;a &amp; b&gt;" },
        { "\"q\"", "&quot;q&quot;" },
        { "it's", "it's" },
        { "line\nbreak\r!", "line break !" },
        { "\x01\t\xc3\xa9", "\x01\t\xc3\xa9" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::ostringstream out;
        XmlTraceLogFormatter::escape(out, c.in);
        EXPECT_EQ(out.str(), c.out);
    }
}

TEST(XmlTraceLogFormatter, NulBecomesASpaceAndIsReported) {
    takeCapturedTraceEvents();
    std::ostringstream out;
    XmlTraceLogFormatter::escape(out, std::string("a<\0b", 4));
    EXPECT_EQ(out.str(), "a&lt; b");
    auto events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventField(events[0], "Type"), "StrippedIllegalCharacterFromTraceEvent");
    EXPECT_EQ(eventField(events[0], "Severity"), "30");
    EXPECT_EQ(eventField(events[0], "Source"), "\\x00b");
    EXPECT_EQ(eventField(events[0], "Character"), "\\x00");
}

TEST(XmlTraceLogFormatter, RecordHeaderAndFooter) {
    XmlTraceLogFormatter formatter;
    EXPECT_STREQ(formatter.getExtension(), "xml");
    EXPECT_STREQ(formatter.getHeader(), "<?xml version=\"1.0\"?>\r\n<Trace>\r\n");
    EXPECT_STREQ(formatter.getFooter(), "</Trace>\r\n");
    TraceEventFields fields;
    EXPECT_EQ(formatter.formatEvent(fields), "<Event />\n");
    fields.addField("Type", "A<B");
    fields.addField("V", "x\"y");
    EXPECT_EQ(formatter.formatEvent(fields), "<Event Type=\"A&lt;B\" V=\"x&quot;y\" />\n");
}

} // namespace
