#include "flow/XmlTraceLogFormatter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flow/Error.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

bool xmlIllegalCharSeverity = false;

namespace {

enum ByteClass : uint8_t { Plain, Entity, LineBreak, NonAscii, Illegal };

// What attribute text does with each byte. DEL is a legal XML character, so it is Plain.
constexpr std::array<uint8_t, 256> byteClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (int b = 0; b < 0x20; ++b)
        classes[b] = Illegal;
    classes['\t'] = Plain;
    classes['\n'] = LineBreak;
    classes['\r'] = LineBreak;
    classes['"'] = Entity;
    classes['&'] = Entity;
    classes['<'] = Entity;
    classes['>'] = Entity;
    for (int b = 0x80; b < 0x100; ++b)
        classes[b] = NonAscii;
    return classes;
}();

struct DecodedChar {
    // 0 when the bytes at the position are not a character XML 1.0 allows.
    size_t length = 0;
    char32_t code = 0;
};

// The character XML would read at `text[at]`: an ASCII byte, or one well-formed UTF-8
// sequence (shortest form, no surrogate, at most U+10FFFF) other than U+FFFE and U+FFFF.
DecodedChar decodeXmlChar(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return byteClasses[lead] == Illegal ? DecodedChar{} : DecodedChar{ 1, lead };
    size_t continuations;
    char32_t code;
    char32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        code = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    if (text.size() - at - 1 < continuations)
        return {};
    for (size_t i = 1; i <= continuations; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return {};
        code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF)
        return {};
    return { continuations + 1, code };
}

// Names keep to ASCII: readers disagree on the other characters (the fifth edition of
// XML 1.0 allows far more than the fourth, which expat still follows), and ':' would
// need a namespace declaration that no record carries.
bool isNameStartChar(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char32_t c) {
    return isNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isXmlName(std::string_view key) {
    if (key.empty() || !isNameStartChar(static_cast<unsigned char>(key[0])))
        return false;
    for (char c : key.substr(1))
        if (!isNameChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

constexpr char strippedCharacterEvent[] = "StrippedIllegalCharacterFromTraceEvent";

// `rest` is the text from just after the previous replaced character; `character` the
// bytes replaced now. Both are detail values, so they reach the file escaped.
void reportStripped(std::string_view rest, std::string_view character) {
    TraceEvent(xmlIllegalCharSeverity ? SevInfo : SevWarnAlways, strippedCharacterEvent)
        .detail("Source", rest)
        .detail("Character", character);
}

bool isStrippingReport(const TraceEventFields& fields) {
    for (const auto& [key, value] : fields)
        if (key == "Type")
            return value == strippedCharacterEvent;
    return false;
}

// XmlTraceLogFormatter::escape; `report` off strips without reporting.
void appendAttributeText(std::string& out, std::string_view source, bool report) {
    size_t start = 0;
    size_t at = 0;
    auto replace = [&](std::string_view replacement) {
        out.append(source.substr(start, at - start));
        out.append(replacement);
        start = ++at;
    };
    auto strip = [&] {
        // Reported before replacing: `start` is still where the unreplaced text begins.
        if (report)
            reportStripped(source.substr(start), source.substr(at, 1));
        replace(" ");
    };
    while (at < source.size()) {
        const auto byte = static_cast<unsigned char>(source[at]);
        switch (byteClasses[byte]) {
        case Plain:
            ++at;
            break;
        case Entity:
            replace(byte == '&' ? "&amp;" : byte == '"' ? "&quot;" : byte == '<' ? "&lt;" : "&gt;");
            break;
        case LineBreak:
            replace(" ");
            break;
        case NonAscii:
            if (size_t length = decodeXmlChar(source, at).length; length != 0)
                at += length;
            else
                strip();
            break;
        case Illegal:
            strip();
            break;
        default:
            ASSERT(false);
            ++at;
            break;
        }
    }
    out.append(source.substr(start));
}

// Appends the name `key` stands for (see formatEvent). A byte XML cannot hold at all is
// reported; characters that are only out of place in a name are not.
void appendXmlName(std::string& out, std::string_view key, bool report) {
    if (key.empty()) {
        out += '_';
        return;
    }
    size_t start = 0;
    for (size_t at = 0; at < key.size();) {
        DecodedChar c = decodeXmlChar(key, at);
        if (c.length == 0) {
            out += '_';
            if (report)
                reportStripped(key.substr(start), key.substr(at, 1));
            start = at + 1;
            at += 1;
            continue;
        }
        if (at == 0 ? isNameStartChar(c.code) : isNameChar(c.code)) {
            out.append(key.substr(at, c.length));
        } else if (at == 0 && isNameChar(c.code)) {
            out += '_';
            out.append(key.substr(at, c.length));
        } else {
            out += '_';
            start = at + c.length;
        }
        at += c.length;
    }
}

bool hasDistinctXmlNames(const TraceEventFields& fields) {
    std::vector<std::string_view> keys;
    keys.reserve(static_cast<size_t>(fields.size()));
    for (const auto& field : fields) {
        if (!isXmlName(field.first))
            return false;
        keys.emplace_back(field.first);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// One distinct name per field. A key that is already a valid name keeps it (its first
// occurrence does): readers find a well-formed key where they expect it, and a made-up
// name never takes it. The others take the first free suffix in field order.
std::vector<std::string> distinctXmlNames(const TraceEventFields& fields, bool report) {
    std::vector<std::string> names;
    std::vector<bool> keptKey;
    names.reserve(static_cast<size_t>(fields.size()));
    keptKey.reserve(static_cast<size_t>(fields.size()));
    for (const auto& field : fields) {
        std::string name;
        appendXmlName(name, field.first, report);
        keptKey.push_back(name == field.first);
        names.push_back(std::move(name));
    }
    // Views into `names`, which is not resized from here on; an entry is only
    // reassigned while no view of it is held.
    std::unordered_set<std::string_view> taken;
    std::vector<size_t> repeats;
    for (bool kept : { true, false })
        for (size_t i = 0; i < names.size(); ++i)
            if (keptKey[i] == kept && !taken.insert(names[i]).second)
                repeats.push_back(i);
    std::sort(repeats.begin(), repeats.end());
    std::unordered_map<std::string_view, int> nextSuffix;
    for (size_t i : repeats) {
        std::string_view base = *taken.find(names[i]);
        int& suffix = nextSuffix.try_emplace(base, 2).first->second;
        std::string candidate;
        do {
            candidate.assign(base);
            candidate += '_';
            candidate += std::to_string(suffix++);
        } while (taken.contains(candidate));
        names[i] = std::move(candidate);
        taken.insert(names[i]);
    }
    return names;
}

} // namespace

const char* XmlTraceLogFormatter::getExtension() const {
    return "xml";
}

const char* XmlTraceLogFormatter::getHeader() const {
    return "<?xml version=\"1.0\"?>\r\n<Trace>\r\n";
}

const char* XmlTraceLogFormatter::getFooter() const {
    return "</Trace>\r\n";
}

void XmlTraceLogFormatter::escape(std::string& out, std::string_view source) {
    appendAttributeText(out, source, true);
}

void XmlTraceLogFormatter::escape(std::ostream& out, std::string_view source) {
    std::string escaped;
    escape(escaped, source);
    out << escaped;
}

std::string XmlTraceLogFormatter::formatEvent(const TraceEventFields& fields) const {
    // A report carries the same annotations as the record it reports on: reporting what
    // they hold again would raise a report for every report, without end.
    const bool report = !isStrippingReport(fields);
    std::string out = "<Event ";
    auto appendField = [&](std::string_view name, std::string_view value) {
        out.append(name);
        out += "=\"";
        appendAttributeText(out, value, report);
        out += "\" ";
    };
    if (hasDistinctXmlNames(fields)) {
        for (const auto& [key, value] : fields)
            appendField(key, value);
    } else {
        std::vector<std::string> names = distinctXmlNames(fields, report);
        size_t i = 0;
        for (const auto& field : fields)
            appendField(names[i++], field.second);
    }
    out += "/>\n";
    return out;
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
