#include "flow/JsonTraceLogFormatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestHelpers.h"

namespace {

struct EscapeCase {
    std::string in, out;
};

TEST(JsonTraceLogFormatter, EscapesQuotesBackslashesAndUnprintableBytes) {
    const EscapeCase cases[] = {
        { "plain <&> it's", "plain <&> it's" },
        { "\"q\"", "\\\"q\\\"" },
        { "a\\b", "a\\\\b" },
        { "l\nr\r", "l\\nr\\r" },
        // Regression: these were written as \xNN, which no JSON reader takes.
        { std::string("\x01\t\0", 3), "\\u0001\\u0009\\u0000" },
        { "\xc3\xff\x7f", "\\u00c3\\u00ff\\u007f" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        JsonTraceLogFormatter::escape(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonTraceLogFormatter, RecordHeaderAndFooter) {
    JsonTraceLogFormatter formatter;
    EXPECT_STREQ(formatter.getExtension(), "json");
    EXPECT_STREQ(formatter.getHeader(), "");
    EXPECT_STREQ(formatter.getFooter(), "");
    TraceEventFields fields;
    EXPECT_EQ(formatter.formatEvent(fields), "{   }\n");
    fields.addField("Type", "T");
    fields.addField("N", "12");
    EXPECT_EQ(formatter.formatEvent(fields), "{  \"Type\": \"T\", \"N\": \"12\" }\n");
}

// The writer appends a batch's records to one buffer: each must come out as formatEvent
// gives it, after whatever the buffer already holds, whatever its capacity.
TEST(JsonTraceLogFormatter, AppendedRecordsMatchFormattedOnes) {
    std::vector<TraceEventFields> records(4);
    records[1].addField("Type", "Plain");
    records[1].addField("Value", std::string(100, 'v'));
    records[2].addField("Type", "Marked<&\">");
    records[2].addField("Text", "line\nbreak \\ \t tab \xc3\xa9");
    records[2].addField("Type", "again");
    for (int i = 0; i < 40; ++i)
        records[3].addField("Key" + std::to_string(i), std::to_string(i * 7919));
    JsonTraceLogFormatter formatter;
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
