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
// Regression: each stripped byte raised a report of its own, so a value of binary text
// cost thousands of events; one report names the first and counts them all.
struct StripCase {
    const char* what;
    std::string in, out;
    std::string firstReported; // "Character" of the one report; empty for none
    int stripped = 0;
};

TEST(XmlTraceLogFormatter, ReplacesWhatXmlCannotHoldAndReportsTheFirstWithTheCount) {
    const StripCase cases[] = {
        { "NUL", std::string("a\0b", 3), "a b", "\\x00", 1 },
        { "C0 controls", "\x01\x0b\x0c\x1f.", "    .", "\\x01", 4 },
        { "DEL is an XML character", "\x7f", "\x7f", "", 0 },
        { "two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9", "", 0 },
        { "C1 control U+0080", "\xc2\x80", "\xc2\x80", "", 0 },
        { "three-byte UTF-8", "\xe2\x82\xac", "\xe2\x82\xac", "", 0 },
        { "four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "", 0 },
        { "highest character U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "", 0 },
        { "U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd", "", 0 },
        { "U+FFFE", "\xef\xbf\xbe", "   ", "\\xef", 3 },
        { "U+FFFF", "\xef\xbf\xbf", "   ", "\\xef", 3 },
        { "lone continuation", "a\x80z", "a z", "\\x80", 1 },
        { "truncated at the end", "ab\xc3", "ab ", "\\xc3", 1 },
        { "truncated before ASCII", "\xe2\x82<", "  &lt;", "\\xe2", 2 },
        { "overlong two-byte", "\xc0\xaf", "  ", "\\xc0", 2 },
        { "overlong three-byte", "\xe0\x80\xaf", "   ", "\\xe0", 3 },
        { "overlong four-byte", "\xf0\x80\x80\xaf", "    ", "\\xf0", 4 },
        { "surrogate", "\xed\xa0\x80", "   ", "\\xed", 3 },
        { "past U+10FFFF", "\xf4\x90\x80\x80", "    ", "\\xf4", 4 },
        { "never a lead byte", "\xf5\xff", "  ", "\\xf5", 2 },
        { "valid after invalid", "\xff\xc3\xa9", " \xc3\xa9", "\\xff", 1 },
        { "binary text", std::string(2000, '\x02'), std::string(2000, ' '), "\\x02", 2000 },
    };
    takeCapturedTraceEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "kept:";
        XmlTraceLogFormatter::escape(out, c.in);
        EXPECT_EQ(out, "kept:" + c.out);
        auto events = takeCapturedTraceEvents();
        ASSERT_EQ(events.size(), c.stripped ? 1u : 0u);
        if (events.empty())
            continue;
        EXPECT_EQ(eventField(events[0], "Type"), "StrippedIllegalCharacterFromTraceEvent");
        EXPECT_EQ(eventField(events[0], "Character"), c.firstReported);
        EXPECT_EQ(eventField(events[0], "StrippedCharacterCount"), std::to_string(c.stripped));
    }
}

// Long plain stretches are copied eight bytes at a time: a byte that needs work must be
// found at every offset of such a stretch, and one beside it must not be disturbed.
TEST(XmlTraceLogFormatter, FindsEachByteThatNeedsWorkAtEveryOffsetOfALongValue) {
    const EscapeCase inserted[] = {
        { "&", "&amp;" },        { "\"", "&quot;" },      { "<", "&lt;" },      { ">", "&gt;" },
        { "\n", " " },           { "\r", " " },           { "\x01", " " },     { "\x1f", " " },
        { "\xff", " " },         { "\x80", " " },         { "\t", "\t" },       { "\x7f", "\x7f" },
        { " ", " " },            { "~", "~" },            { "\xc3\xa9", "\xc3\xa9" },
        { "\xe2\x82\xac", "\xe2\x82\xac" },
    };
    takeCapturedTraceEvents();
    for (const auto& c : inserted) {
        for (size_t at = 0; at <= 24; ++at) {
            std::string in(40, 'a');
            std::string out = in;
            in.insert(at, c.in);
            out.insert(at, c.out);
            SCOPED_TRACE(testing::Message() << "\"" << c.out << "\" at " << at);
            std::string escaped;
            XmlTraceLogFormatter::escape(escaped, in);
            EXPECT_EQ(escaped, out);
        }
    }
    takeCapturedTraceEvents();
}

TEST(XmlTraceLogFormatter, ReportNamesTheTextAfterThePreviousReplacement) {
    takeCapturedTraceEvents();
    std::string out;
    XmlTraceLogFormatter::escape(out, "a\x01" "b&\xff" "c");
    EXPECT_EQ(out, "a b&amp; c");
    auto events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventField(events[0], "Source"), "a\\x01b&\\xffc");
    EXPECT_EQ(eventField(events[0], "Character"), "\\x01");
    EXPECT_EQ(eventField(events[0], "StrippedCharacterCount"), "2");
}

// One report per record, whichever of its keys and values the characters were in: the
// first of them in the order they are written, a renamed key's too, and the count of all.
TEST(XmlTraceLogFormatter, ARecordGetsOneReportForAllItsFieldsAndNames) {
    XmlTraceLogFormatter formatter;
    TraceEventFields fields;
    fields.addField("Type", "Binary");
    fields.addField("A", std::string("x\0y", 3));
    fields.addField(std::string("k\x01", 2), "\x02\x03");
    takeCapturedTraceEvents();
    EXPECT_EQ(formatter.formatEvent(fields), "<Event Type=\"Binary\" A=\"x y\" k_=\"  \" />\n");
    auto events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventField(events[0], "StrippedCharacterCount"), "4");
    EXPECT_EQ(eventField(events[0], "Character"), "\\x00");
    EXPECT_EQ(eventField(events[0], "Source"), "x\\x00y");
    EXPECT_EQ(formatter.formatEvent(fields), "<Event Type=\"Binary\" A=\"x y\" k_=\"  \" />\n");
    EXPECT_EQ(takeCapturedTraceEvents().size(), 1u);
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
    auto reports = takeCapturedTraceEvents();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(eventField(reports[0], "StrippedCharacterCount"), "3");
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
        // Namespace-aware readers take "xmlns" for a declaration and drop the field.
        { "namespace declaration", { "xmlns", "xmlns", "xmlns:p", "Xmlns", "xmlnsx" },
          "_xmlns _xmlns_2 xmlns_p Xmlns xmlnsx " },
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
        auto reports = takeCapturedTraceEvents();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(eventField(reports[0], "StrippedCharacterCount"), std::to_string(c.reported));
        }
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

// The writer appends a batch's records to one buffer: each must come out as formatEvent
// gives it, after whatever the buffer already holds, whatever its capacity.
TEST(XmlTraceLogFormatter, AppendedRecordsMatchFormattedOnes) {
    std::vector<TraceEventFields> records(4);
    records[1].addField("Type", "Plain");
    records[1].addField("Value", std::string(100, 'v'));
    records[2].addField("Type", "Marked<&\">");
    records[2].addField("Text", "line\nbreak \\ \t tab \xc3\xa9");
    records[2].addField("Type", "again");
    for (int i = 0; i < 40; ++i)
        records[3].addField("Key" + std::to_string(i), std::to_string(i * 7919));
    XmlTraceLogFormatter formatter;
    takeCapturedTraceEvents();
    for (size_t held : { 0, 1, 15, 5000 }) {
        SCOPED_TRACE(held);
        std::string batch(held, '#');
        std::string expected = batch;
        for (const auto& record : records) {
            formatter.appendEvent(batch, record);
            expected += formatter.formatEvent(record);
            EXPECT_EQ(batch, expected);
        }
        std::string tight;
        tight.shrink_to_fit();
        formatter.appendEvent(tight, records[3]);
        EXPECT_EQ(tight, formatter.formatEvent(records[3]));
    }
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

} // namespace
