/*
 * Turns each trace event into one line of JSON: an object whose keys and values are all strings,
 * escaped byte by byte, with an empty header and footer around the events.
 */
#include "flow/JsonTraceLogFormatter.h"

const char* JsonTraceLogFormatter::getExtension() const {
    return "json";
}

const char* JsonTraceLogFormatter::getHeader() const {
    return "";
}

const char* JsonTraceLogFormatter::getFooter() const {
    return "";
}

void JsonTraceLogFormatter::escape(std::string& out, std::string_view source) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    for (char c : source) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte >= 0x20 && byte <= 0x7E) {
                out += c;
            } else {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0xF];
            }
        }
    }
}

std::string JsonTraceLogFormatter::formatEvent(const TraceEventFields& fields) const {
    std::string out = "{  ";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first)
            out += ", ";
        first = false;
        out += '"';
        escape(out, key);
        out += "\": \"";
        escape(out, value);
        out += '"';
    }
    out += " }\n";
    return out;
}
