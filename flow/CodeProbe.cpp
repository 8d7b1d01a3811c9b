/*
 * Keeps every registered code probe in one process-wide multimap keyed by source-relative file and
 * line, then lists the probes or traces them. registerProbe adds entries through
 * CodeProbes::instance(). printProbesXML and printProbesJSON first run verify, which reports
 * comments repeated within a file, and then print the entries in location order. traceMissedProbes
 * emits at most one trace per location where no probe was hit. Paths are made relative by
 * stripping the source root fixed at build time, and functionNameFromInnerType turns the name of a
 * local marker type into the name of its enclosing function.
 */
#include "flow/CodeProbe.h"

#include <algorithm>
#include <cxxabi.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/network.h"

namespace probe {

namespace {

// The directory of the sources on the build machine, fixed at build time: the
// path of this file as the compiler gives it, less "flow/CodeProbe.cpp" and the
// separator before it. Empty when the compiler gives relative paths.
constexpr std::string_view sourceRoot() {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view suffix = "flow/CodeProbe.cpp";
    // For a compiler path such as "/build/src/flow/CodeProbe.cpp" the root becomes "/build/src"
    // once the trailing separator is dropped.
    if (self.size() < suffix.size() || self.substr(self.size() - suffix.size()) != suffix)
        return {};
    std::string_view root = self.substr(0, self.size() - suffix.size());
    if (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    return root;
}

struct CodeProbes {
    struct Location {
        std::string_view file;
        unsigned line;
        // Ordering by file and then line makes the multimap iterate file by file, with lines
        // ascending inside each file.
        bool operator<(const Location& other) const { return std::tie(file, line) < std::tie(other.file, other.line); }
        bool operator==(const Location& other) const { return file == other.file && line == other.line; }
    };
    struct LocationHash {
        // Equal locations always hash equally; a collision from the XOR only costs lookup speed.
        size_t operator()(const Location& l) const { return std::hash<std::string_view>()(l.file) ^ l.line; }
    };

    static CodeProbes& instance() {
        static CodeProbes probes;
        return probes;
    }

    void add(const ICodeProbe& probe) {
        Location location{ detail::relativeToSourceRoot(probe.filePath()), probe.line() };
        // multimap::insert places the entry after those with an equal key,
        // so equal locations keep their order of registration.
        entries.insert({ location, &probe });
        ++count;
    }

    // Reports a comment used twice in one file at different lines; the
    // listing goes on regardless.
    void verify() const {
        // Keyed by file and comment, so only the first probe seen for each pair is kept as the
        // reference.
        std::map<std::pair<std::string_view, std::string_view>, const ICodeProbe*> seen;
        for (const auto& [location, probe] : entries) {
            const std::string_view file = location.file;
            ASSERT(file == probe->filename());
            auto key = std::make_pair(location.file, std::string_view(probe->comment()));
            auto it = seen.find(key);
            // The same comment at the same line is not reported, so registering one location twice
            // stays silent.
            if (it != seen.end() && it->second->line() != probe->line()) {
                fmt::print("ERROR ({}:{}): {} isn't unique in file {}. Previously seen here: {}:{}\n",
                           location.file,
                           location.line,
                           probe->comment(),
                           probe->filename(),
                           it->second->filename(),
                           it->second->line());
            } else if (it == seen.end()) {
                seen.emplace(key, probe);
            }
        }
    }

    void traceMissed() const {
        std::unordered_map<Location, bool, LocationHash> locations;
        for (const auto& [location, probe] : entries) {
            // operator[] inserts false the first time a location is seen, and the OR marks the
            // location hit if any of its probes was hit.
            bool& flag = locations[location];
            flag = flag || probe->wasHit();
        }
        for (const auto& [location, probe] : entries) {
            auto iter = locations.find(location);
            ASSERT(iter != locations.end());
            // Setting the flag after tracing keeps a location with several unhit probes down to a
            // single trace.
            if (!iter->second && probe->shouldTrace()) {
                iter->second = true;
                probe->trace(false);
            }
        }
    }

    void printXML() const {
        verify();
        fmt::print("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
        fmt::print("<CoverageTool>\n");
        // With no probes, both sections are printed as self-closing elements.
        if (entries.empty()) {
            fmt::print("\t<CoverageCases/>\n");
            fmt::print("\t<Inputs/>\n");
        } else {
            fmt::print("\t<CoverageCases>\n");
            for (const auto& [location, probe] : entries) {
                fmt::print("\t\t<Case File=\"{}\" Line=\"{}\" Comment=\"{}\" Condition=\"{}\"/>\n",
                           location.file,
                           location.line,
                           probe->comment(),
                           probe->condition());
            }
            fmt::print("\t</CoverageCases>\n");
            fmt::print("\t<Inputs>\n");
            // One Input per entry, so a file holding three probes is listed three times.
            for (const auto& [location, probe] : entries)
                fmt::print("\t\t<Input>{}</Input>\n", location.file);
            fmt::print("\t</Inputs>\n");
        }
        fmt::print("</CoverageTool>\n");
        std::fflush(stdout);
    }

    void printJSON(const std::vector<std::string>& contextWords) const {
        verify();
        struct JsonListingMarker {};
        struct JsonContextMarker {};
        // These two lines come before any probe line and carry the demangled names of the local
        // marker types.
        fmt::print("{}\n", demangle(typeid(JsonListingMarker).name()));
        fmt::print("{}\n", demangle(typeid(JsonContextMarker).name()));
        std::fflush(stdout);

        std::vector<ExecutionContext> contexts;
        for (const std::string& word : contextWords) {
            std::string lowered = word;
            // Only ASCII letters are lowered, so the match ignores case for "Net2", "SIMULATION"
            // and similar words.
            std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
                return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            });
            if (lowered == "net2") {
                contexts.push_back(ExecutionContext::Net2);
            } else if (lowered == "simulation") {
                contexts.push_back(ExecutionContext::Simulation);
            } else if (lowered == "all") {
                contexts.push_back(ExecutionContext::Net2);
                contexts.push_back(ExecutionContext::Simulation);
            } else {
                // By this point the two marker lines have already been printed and flushed.
                throw invalid_option_value();
            }
        }
        // Sorting and removing duplicates means "all" given together with "net2" still yields each
        // context once.
        std::sort(contexts.begin(), contexts.end());
        contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());

        const ICodeProbe* previous = nullptr;
        for (const auto& [location, probe] : entries) {
            // An empty list applies no filter; otherwise a probe is kept only if it is expected in
            // at least one of the chosen contexts.
            if (!contexts.empty() && std::none_of(contexts.begin(), contexts.end(), [&](ExecutionContext c) {
                    return probe->expectInContext(c);
                }))
                continue;
            // Entries are sorted by location, so probes equal in filename and line are adjacent,
            // and only the first one is printed.
            if (previous != nullptr && *previous == *probe)
                continue;
            previous = probe;
            fmt::print("{{ \"File\": \"{}\", \"Line\": {}, \"Comment\": \"{}\", \"Condition\": \"{}\", \"Function\": "
                       "\"{}\" }}\n",
                       probe->filename(),
                       probe->line(),
                       probe->comment(),
                       probe->condition(),
                       probe->function());
        }
        std::fflush(stdout);
    }

    static std::string demangle(const char* name) {
        int status = 0;
        // __cxa_demangle allocates with malloc, so the buffer is released with std::free; on
        // failure the mangled name is returned unchanged.
        std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
        if (status != 0 || readable == nullptr)
            return name;
        return readable.get();
    }

    std::multimap<Location, const ICodeProbe*> entries;
    size_t count = 0;
};

} // namespace

namespace detail {

std::string_view relativeToSourceRoot(std::string_view path) {
    constexpr std::string_view root = sourceRoot();
    // The path must be strictly longer than the root. With root "/build/src",
    // "/build/src/fdbserver/x.cpp" becomes "/fdbserver/x.cpp", and the check below then drops the
    // leading slash.
    if (!root.empty() && path.size() > root.size() && path.substr(0, root.size()) == root)
        path.remove_prefix(root.size());
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

std::vector<const ICodeProbe*> registeredProbes() {
    std::vector<const ICodeProbe*> probes;
    for (const auto& entry : CodeProbes::instance().entries)
        probes.push_back(entry.second);
    return probes;
}

int codeCoverageSeverity() {
    // The cast to unsigned makes negative knob values large, so they fall to the default; any
    // value not listed, such as 15, yields SevInfo.
    switch (static_cast<unsigned>(FLOW_KNOBS->CODE_COV_TRACE_EVENT_SEVERITY)) {
    case 0:
    case 1:
    case 5:
    case 10:
    case 20:
    case 30:
    case 40:
    case 1000000:
        return FLOW_KNOBS->CODE_COV_TRACE_EVENT_SEVERITY;
    default:
        return SevInfo;
    }
}

void traceCodeCoverage(const ICodeProbe& probe, bool covered, bool rare) {
    TraceEvent event(static_cast<Severity>(codeCoverageSeverity()), "CodeCoverage");
    event.detail("File", probe.filename())
        .detail("Line", probe.line())
        .detail("Condition", probe.condition())
        .detail("Covered", covered)
        .detail("Comment", probe.comment());
    // The Rare detail is added only for rare probes and is never written as false.
    if (rare)
        event.detail("Rare", true);
}

} // namespace detail

namespace assert {
bool NoSim::check() {
    // Passes with no network at all; SimOnly below needs a network that exists and is simulated.
    return g_network == nullptr || !g_network->isSimulated();
}
bool SimOnly::check() {
    return g_network != nullptr && g_network->isSimulated();
}
} // namespace assert

std::string_view ICodeProbe::filename() const {
    return detail::relativeToSourceRoot(filePath());
}

bool ICodeProbe::operator==(const ICodeProbe& other) const {
    // Compares only the relative filename and the line; comment and condition are ignored.
    return filename() == other.filename() && line() == other.line();
}

void ICodeProbe::printProbesXML() {
    CodeProbes::instance().printXML();
}

void ICodeProbe::printProbesJSON(const std::vector<std::string>& contexts) {
    CodeProbes::instance().printJSON(contexts);
}

void registerProbe(const ICodeProbe& probe) {
    CodeProbes::instance().add(probe);
}

void traceMissedProbes(Optional<ExecutionContext>) {
    CodeProbes::instance().traceMissed();
}

namespace {

// Reads one <length><identifier> from the front of `s`.
std::optional<std::string_view> readSourceName(std::string_view& s) {
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
        ++digits;
    // At most six digits caps a length at 999999, which keeps stoul far from overflow.
    if (digits == 0 || digits > 6)
        return std::nullopt;
    const size_t length = std::stoul(std::string(s.substr(0, digits)));
    // `s` is changed only on success. For "3fooE" this returns "foo" and leaves "E".
    if (length == 0 || digits + length > s.size())
        return std::nullopt;
    std::string_view name = s.substr(digits, length);
    s.remove_prefix(digits + length);
    return name;
}

// g++ names the local types of a coroutine body after the coroutine's frame
// type ("...Frame.actor"), which its own demangler rejects. For such a local
// marker ("Z" <function> "E" <name>) this recovers "<qualified function
// name>::<name>" from the plain parts of the mangling, without the parameters.
std::optional<std::string> readableLocalTypeName(std::string_view mangled) {
    if (mangled.starts_with("_Z"))
        mangled.remove_prefix(2);
    else if (mangled.starts_with("Z"))
        mangled.remove_prefix(1);
    else
        return std::nullopt;

    // The marker: the last "E<length><identifier>" that ends the name,
    // possibly followed by a discriminator "_<n>".
    std::optional<std::string_view> marker;
    // Scans each 'E' from the right; stopping at e > 0 leaves the leading character out of the
    // search.
    for (size_t e = mangled.rfind('E'); e != std::string_view::npos && e > 0; e = mangled.rfind('E', e - 1)) {
        std::string_view rest = mangled.substr(e + 1);
        std::optional<std::string_view> name = readSourceName(rest);
        // After the identifier there must be nothing, or a discriminator made of '_' followed only
        // by digits and underscores.
        if (name && (rest.empty() || (rest[0] == '_' && rest.find_first_not_of("_0123456789") == rest.npos))) {
            marker = name;
            break;
        }
    }
    if (!marker)
        return std::nullopt;

    std::string scope;
    std::string_view s = mangled;
    // A nested name: identifiers are read until its closing 'E' or until one fails to parse. For
    // "ZN2ns3fooEvE6Marker" the scope is "ns::foo", the marker is "Marker", and the result is
    // "ns::foo::Marker".
    if (s.starts_with("N")) {
        s.remove_prefix(1);
        while (!s.empty() && s[0] != 'E') {
            std::optional<std::string_view> part = readSourceName(s);
            if (!part)
                break;
            if (!scope.empty())
                scope += "::";
            scope += *part;
        }
    } else if (std::optional<std::string_view> part = readSourceName(s)) {
        scope = *part;
    }
    if (scope.empty())
        return std::nullopt;
    return scope + "::" + std::string(*marker);
}

// The coroutine's own mangled name is embedded in its frame type's name
// ("..._Z<function>.Frame..."); demangled alone it gives the function with its
// parameters.
std::optional<std::string> coroutineFunctionName(std::string_view mangled) {
    size_t frame = mangled.find(".Frame");
    if (frame == std::string_view::npos)
        return std::nullopt;
    size_t start = mangled.rfind("_Z", frame);
    // A match at position 0 is refused: the "_Z" has to be embedded inside the frame type's name.
    if (start == std::string_view::npos || start == 0)
        return std::nullopt;
    std::string function(mangled.substr(start, frame - start));
    std::string readable = CodeProbes::demangle(function.c_str());
    // demangle returns its input on failure, so equality signals that the extraction did not work.
    if (readable == function)
        return std::nullopt;
    return readable;
}

} // namespace

std::string functionNameFromInnerType(const char* typeName) {
    std::string res = CodeProbes::demangle(typeName);
    // The fallback runs only when the normal demangler returned the name unchanged.
    if (res == typeName) {
        std::optional<std::string> readable = readableLocalTypeName(typeName);
        if (readable) {
            if (std::optional<std::string> function = coroutineFunctionName(typeName))
                readable = *function + readable->substr(readable->rfind("::"));
            res = *readable;
        }
    }
    // Cuts at the last colon and also at its partner in "::", so "ns::foo(int)::Marker" gives
    // "ns::foo(int)".
    auto pos = res.find_last_of(':');
    ASSERT(pos != res.npos);
    // With the assertion silenced the whole text stands.
    if (pos == res.npos)
        return res;
    return res.substr(0, (pos > 0 && res[pos - 1] == ':') ? pos - 1 : pos);
}

} // namespace probe
