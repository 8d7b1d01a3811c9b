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

constexpr uint64_t everyByte(uint8_t byte) {
    return 0x0101010101010101ULL * byte;
}

// False only when all eight bytes of `word` are copied as they are: no control byte
// (a tab is, but is flagged here too), no '"', '&', '<' or '>', no byte from 0x80 on.
// Each term flags a byte's high bit only when some byte matches (a borrow runs upwards
// from a match alone), which is all an any-test needs.
bool wordMayChange(uint64_t word) {
    auto equal = [word](uint8_t byte) {
        uint64_t difference = word ^ everyByte(byte);
        return (difference - everyByte(0x01)) & ~difference;
    };
    uint64_t below = (word - everyByte(0x20)) & ~word;
    return ((word | below | equal('"') | equal('&') | equal('<') | equal('>')) & everyByte(0x80)) != 0;
}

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
constexpr bool isNameStartChar(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

constexpr bool isNameChar(char32_t c) {
    return isNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

enum NameByte : uint8_t { NotInName = 0, InName = 1, StartsName = 2 };
constexpr std::array<uint8_t, 256> nameBytes = [] {
    std::array<uint8_t, 256> bytes{};
    for (int b = 0; b < 0x80; ++b) {
        if (isNameStartChar(char32_t(b)))
            bytes[b] = InName | StartsName;
        else if (isNameChar(char32_t(b)))
            bytes[b] = InName;
    }
    return bytes;
}();

// An attribute named "xmlns" declares the element's default namespace: readers that
// know namespaces move the record into it (or reject a value that is no URI) and drop
// the field. A key of that name is renamed like a key that is no name.
constexpr std::string_view namespaceDeclaration = "xmlns";

bool isXmlName(std::string_view key) {
    if (key == namespaceDeclaration)
        return false;
    if (key.empty() || !(nameBytes[static_cast<unsigned char>(key[0])] & StartsName))
        return false;
    for (char c : key.substr(1))
        if (!(nameBytes[static_cast<unsigned char>(c)] & InName))
            return false;
    return true;
}

constexpr char strippedCharacterEvent[] = "StrippedIllegalCharacterFromTraceEvent";

// What one record (or one escaped text) had stripped. It is reported once, by its first
// stripped character: a report per byte made a record of binary text cost thousands of
// events, each larger than the record.
class StrippedCharacters {
public:
    // `rest` is the text from just after the previous replaced character; `character` the
    // bytes replaced now. Views into the record, which outlives this.
    void add(std::string_view rest, std::string_view character) {
        if (count++ == 0) {
            firstSource = rest;
            firstCharacter = character;
        }
    }
    // Both texts are detail values, so they reach the file escaped. The record is whole
    // by now: a report that cannot be made (no memory) costs the report, not the record.
    void report() const noexcept {
        if (count == 0)
            return;
        try {
            TraceEvent(xmlIllegalCharSeverity ? SevInfo : SevWarnAlways, strippedCharacterEvent)
                .detail("Source", firstSource)
                .detail("Character", firstCharacter)
                .detail("StrippedCharacterCount", count);
        } catch (...) {
        }
    }

private:
    int64_t count = 0;
    std::string_view firstSource;
    std::string_view firstCharacter;
};

bool isStrippingReport(const TraceEventFields& fields) {
    for (const auto& [key, value] : fields)
        if (key == "Type")
            return value == strippedCharacterEvent;
    return false;
}

// XmlTraceLogFormatter::escape; without `stripped` it strips without reporting.
void appendAttributeText(std::string& out, std::string_view source, StrippedCharacters* stripped) {
    size_t start = 0;
    size_t at = 0;
    auto replace = [&](std::string_view replacement) {
        out.append(source.substr(start, at - start));
        out.append(replacement);
        start = ++at;
    };
    auto strip = [&] {
        // Noted before replacing: `start` is still where the unreplaced text begins.
        if (stripped)
            stripped->add(source.substr(start), source.substr(at, 1));
        replace(" ");
    };
    while (at < source.size()) {
        // Most text is copied as it is: skip it eight bytes at a time.
        uint64_t word;
        while (source.size() - at >= sizeof(word)) {
            std::memcpy(&word, source.data() + at, sizeof(word));
            if (wordMayChange(word))
                break;
            at += sizeof(word);
        }
        if (at == source.size())
            break;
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
void appendXmlName(std::string& out, std::string_view key, StrippedCharacters* stripped) {
    if (key.empty()) {
        out += '_';
        return;
    }
    size_t start = 0;
    for (size_t at = 0; at < key.size();) {
        DecodedChar c = decodeXmlChar(key, at);
        if (c.length == 0) {
            out += '_';
            if (stripped)
                stripped->add(key.substr(start), key.substr(at, 1));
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
    // Every record has a dozen fields or so: comparing each pair beats sorting them.
    constexpr int pairwiseUpTo = 32;
    if (fields.size() <= pairwiseUpTo) {
        auto field = fields.begin();
        for (int i = 0; i < fields.size(); ++i) {
            const std::string& key = field[i].first;
            if (!isXmlName(key))
                return false;
            for (int j = 0; j < i; ++j) {
                const std::string& other = field[j].first;
                // Names are not empty here.
                if (other.size() == key.size() && other[0] == key[0] && other == key)
                    return false;
            }
        }
        return true;
    }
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
std::vector<std::string> distinctXmlNames(const TraceEventFields& fields) {
    std::vector<std::string> names;
    std::vector<bool> keptKey;
    names.reserve(static_cast<size_t>(fields.size()));
    keptKey.reserve(static_cast<size_t>(fields.size()));
    for (const auto& field : fields) {
        std::string name;
        appendXmlName(name, field.first, nullptr);
        if (name == namespaceDeclaration)
            name.insert(0, 1, '_');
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
    StrippedCharacters stripped;
    appendAttributeText(out, source, &stripped);
    stripped.report();
}

void XmlTraceLogFormatter::escape(std::ostream& out, std::string_view source) {
    std::string escaped;
    escape(escaped, source);
    out << escaped;
}

std::string XmlTraceLogFormatter::formatEvent(const TraceEventFields& fields) const {
    std::string out;
    appendEvent(out, fields);
    return out;
}

void XmlTraceLogFormatter::appendEvent(std::string& out, const TraceEventFields& fields) const {
    // A report carries the same annotations as the record it reports on: reporting what
    // they hold again would raise a report for every report, without end.
    StrippedCharacters strippedFromRecord;
    StrippedCharacters* stripped = isStrippingReport(fields) ? nullptr : &strippedFromRecord;
    // Room for the line as it is when nothing needs an entity: one allocation (the
    // capacity still grows geometrically when a batch is appended to one buffer).
    size_t length = out.size() + sizeof("<Event />\n");
    for (const auto& [key, value] : fields)
        length += key.size() + value.size() + sizeof("=\"\" ") - 1;
    if (length > out.capacity())
        out.reserve(std::max(length, 2 * out.capacity()));
    out += "<Event ";
    auto appendField = [&](std::string_view name, std::string_view value) {
        out.append(name);
        out += "=\"";
        appendAttributeText(out, value, stripped);
        out += "\" ";
    };
    if (hasDistinctXmlNames(fields)) {
        for (const auto& [key, value] : fields)
            appendField(key, value);
    } else {
        std::vector<std::string> names = distinctXmlNames(fields);
        // The names are settled for the whole record first; what a key loses is noted as
        // its field is written, so that the report names the first character stripped.
        std::string strippedName;
        size_t i = 0;
        for (const auto& field : fields) {
            // A key that kept its name lost nothing.
            if (stripped && names[i] != field.first) {
                strippedName.clear();
                appendXmlName(strippedName, field.first, stripped);
            }
            appendField(names[i++], field.second);
        }
    }
    out += "/>\n";
    // Only once the line is whole: a record the writer skips half-way raises no report.
    strippedFromRecord.report();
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
