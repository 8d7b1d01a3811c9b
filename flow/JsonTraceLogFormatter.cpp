#include "flow/JsonTraceLogFormatter.h"

#include <algorithm>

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
    std::string out;
    appendEvent(out, fields);
    return out;
}

void JsonTraceLogFormatter::appendEvent(std::string& out, const TraceEventFields& fields) const {
    // Room for the line as it is when nothing needs escaping: one allocation (the
    // capacity still grows geometrically when a batch is appended to one buffer).
    size_t length = out.size() + sizeof("{   }\n");
    for (const auto& [key, value] : fields)
        length += key.size() + value.size() + sizeof(", \"\": \"\"") - 1;
    if (length > out.capacity())
        out.reserve(std::max(length, 2 * out.capacity()));
    out += "{  ";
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
}
