#include "flow/JsonTraceLogFormatter.h"

#include <gtest/gtest.h>

#include <string>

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
    // Even an empty record gives braces and a newline, and pairs keep the order they were added,
    // separated by ", ".
    EXPECT_EQ(formatter.formatEvent(fields), "{   }\n");
    fields.addField("Type", "T");
    fields.addField("N", "12");
    EXPECT_EQ(formatter.formatEvent(fields), "{  \"Type\": \"T\", \"N\": \"12\" }\n");
}

} // namespace
