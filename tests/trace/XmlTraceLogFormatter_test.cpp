#include "flow/XmlTraceLogFormatter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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
        { "\t\xc3\xa9", "\t\xc3\xa9" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::ostringstream out;
        XmlTraceLogFormatter::escape(out, c.in);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_TRUE(takeCapturedTraceEvents().empty());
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

// Regression: control bytes and bytes that are not UTF-8 were written as they came, so
// the record (from detailf, log or an annotation) made the whole file ill-formed.
struct StripCase {
    const char* what;
    std::string in, out;
    std::vector<std::string> reported; // "Character" of each report, in order
};

TEST(XmlTraceLogFormatter, ReplacesWhatXmlCannotHoldAndReportsEachByte) {
    const StripCase cases[] = {
        { "NUL", std::string("a\0b", 3), "a b", { "\\x00" } },
        { "C0 controls", "\x01\x0b\x0c\x1f.", "    .", { "\\x01", "\\x0b", "\\x0c", "\\x1f" } },
        { "DEL is an XML character", "\x7f", "\x7f", {} },
        { "two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9", {} },
        { "C1 control U+0080", "\xc2\x80", "\xc2\x80", {} },
        { "three-byte UTF-8", "\xe2\x82\xac", "\xe2\x82\xac", {} },
        { "four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", {} },
        { "highest character U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", {} },
        { "U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd", {} },
        { "U+FFFE", "\xef\xbf\xbe", "   ", { "\\xef", "\\xbf", "\\xbe" } },
        { "U+FFFF", "\xef\xbf\xbf", "   ", { "\\xef", "\\xbf", "\\xbf" } },
        { "lone continuation", "a\x80z", "a z", { "\\x80" } },
        { "truncated at the end", "ab\xc3", "ab ", { "\\xc3" } },
        { "truncated before ASCII", "\xe2\x82<", "  &lt;", { "\\xe2", "\\x82" } },
        { "overlong two-byte", "\xc0\xaf", "  ", { "\\xc0", "\\xaf" } },
        { "overlong three-byte", "\xe0\x80\xaf", "   ", { "\\xe0", "\\x80", "\\xaf" } },
        { "overlong four-byte", "\xf0\x80\x80\xaf", "    ", { "\\xf0", "\\x80", "\\x80", "\\xaf" } },
        { "surrogate", "\xed\xa0\x80", "   ", { "\\xed", "\\xa0", "\\x80" } },
        { "past U+10FFFF", "\xf4\x90\x80\x80", "    ", { "\\xf4", "\\x90", "\\x80", "\\x80" } },
        { "never a lead byte", "\xf5\xff", "  ", { "\\xf5", "\\xff" } },
        { "valid after invalid", "\xff\xc3\xa9", " \xc3\xa9", { "\\xff" } },
    };
    takeCapturedTraceEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "kept:";
        XmlTraceLogFormatter::escape(out, c.in);
        EXPECT_EQ(out, "kept:" + c.out);
        std::vector<std::string> reported;
        for (const auto& e : takeCapturedTraceEvents()) {
            EXPECT_EQ(eventField(e, "Type"), "StrippedIllegalCharacterFromTraceEvent");
            reported.push_back(eventField(e, "Character"));
        }
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(XmlTraceLogFormatter, ReportNamesTheTextAfterThePreviousReplacement) {
    takeCapturedTraceEvents();
    std::string out;
    XmlTraceLogFormatter::escape(out, "a\x01" "b&\xff" "c");
    EXPECT_EQ(out, "a b&amp; c");
    auto events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(eventField(events[0], "Source"), "a\\x01b&\\xffc");
    EXPECT_EQ(eventField(events[0], "Character"), "\\x01");
    EXPECT_EQ(eventField(events[1], "Source"), "\\xffc");
    EXPECT_EQ(eventField(events[1], "Character"), "\\xff");
}

// Regression: a report carries the annotations of the log (its LogGroup, roles, ...) like
// any record, so one NUL there made every report raise another report, for ever.
TEST(XmlTraceLogFormatter, StripsSilentlyInTheReportsThemselves) {
    XmlTraceLogFormatter formatter;
    TraceEventFields report;
    report.addField("Type", "StrippedIllegalCharacterFromTraceEvent");
    report.addField("LogGroup", std::string("a\0b", 3));
    report.addField(std::string("\x01", 1), "\xff");
    TraceEventFields other = report;
    other.mutate(0).second = "Other";
    takeCapturedTraceEvents();
    EXPECT_EQ(formatter.formatEvent(report),
              "<Event Type=\"StrippedIllegalCharacterFromTraceEvent\" LogGroup=\"a b\" _=\" \" />\n");
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
    EXPECT_EQ(formatter.formatEvent(other), "<Event Type=\"Other\" LogGroup=\"a b\" _=\" \" />\n");
    EXPECT_EQ(takeCapturedTraceEvents().size(), 3u);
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

// Regression: keys were written as escaped text, so a repeated key, or one that is not
// an XML name ("1a", "a b", ""), made the record ill-formed.
struct NameCase {
    const char* what;
    std::vector<std::string> keys;
    std::string names; // the names in the record, each followed by ="" and a space
    int reported = 0;
};

TEST(XmlTraceLogFormatter, KeysBecomeDistinctXmlNames) {
    const NameCase cases[] = {
        { "names stay", { "Type", "ID", "_x", "a-b.c9" }, "Type ID _x a-b.c9 " },
        { "non-ASCII letters, one '_' each", { "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80" }, "_t_ _ " },
        { "digit first", { "1a" }, "_1a " },
        { "dash and dot first", { "-x", ".y" }, "_-x _.y " },
        { "blank", { "a b" }, "a_b " },
        { "markup", { "<x>", "x\"y", "&" }, "_x_ x_y _ " },
        { "empty", { "", "" }, "_ __2 " },
        { "colon needs a namespace", { "a:b", ":" }, "a_b _ " },
        { "repeated", { "Dup", "Dup", "Dup" }, "Dup Dup_2 Dup_3 " },
        { "suffix already used later", { "Dup", "Dup", "Dup_2" }, "Dup Dup_3 Dup_2 " },
        { "made-up name yields to a real one", { "a b", "a_b" }, "a_b_2 a_b " },
        { "U+FFFE is no character", { "k\xef\xbf\xbe" }, "k___ ", 3 },
        { "NUL and a bad byte", { std::string("a\0b", 3), "\xff" }, "a_b _ ", 2 },
        { "line breaks and tab", { "a\tb\nc\r" }, "a_b_c_ " },
    };
    XmlTraceLogFormatter formatter;
    takeCapturedTraceEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceEventFields fields;
        for (const auto& key : c.keys)
            fields.addField(key, "");
        std::string expected = "<Event ";
        std::istringstream names(c.names);
        for (std::string name; std::getline(names, name, ' ');)
            expected += name + "=\"\" ";
        expected += "/>\n";
        EXPECT_EQ(formatter.formatEvent(fields), expected);
        EXPECT_EQ(takeCapturedTraceEvents().size(), size_t(c.reported));
    }
}

TEST(XmlTraceLogFormatter, RenamedFieldsKeepTheirValuesAndOrder) {
    XmlTraceLogFormatter formatter;
    TraceEventFields fields;
    fields.addField("Type", "T");
    fields.addField("K", "1");
    fields.addField("1a", "<2>");
    fields.addField("K", "3");
    EXPECT_EQ(formatter.formatEvent(fields), "<Event Type=\"T\" K=\"1\" _1a=\"&lt;2&gt;\" K_2=\"3\" />\n");
}

} // namespace
