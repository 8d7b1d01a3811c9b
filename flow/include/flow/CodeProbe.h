#pragma once

// Code probes: places in the source whose execution tests want to see at least
// once ("coverage"). Each site owns one static probe object that counts how
// often it was reached; the first hit writes a "CodeCoverage" event with
// Covered true. Every probe registers itself in one process-wide registry
// during static initialisation, so a site that is never reached can still be
// reported (`traceMissedProbes`) or listed for coverage tools.
//
//     if (size > bufferSize)
//         CODE_PROBE(true, "large format result");
//     CODE_PROBE(rolled, "metrics were rolled", probe::decoration::rare);

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "flow/Optional.h"

namespace probe {

// The contexts a probe may be expected in. Text forms "simulation" and "net2";
// "all" stands for both.
enum class ExecutionContext { Simulation = 0, Net2 = 1 };

// The abstract probe. Threads: hits may be recorded on any thread; the
// registry and the printers are read without locks once registration (static
// initialisation) is over.
class ICodeProbe {
public:
    virtual ~ICodeProbe() = default;
    // The full path of the file holding the site, as the compiler gives it.
    virtual const char* filePath() const = 0;
    virtual unsigned line() const = 0;
    virtual const char* comment() const = 0;
    // The site's condition as written.
    virtual const char* condition() const = 0;
    // The source file whose compilation produced the probe object.
    virtual const char* compilationUnit() const = 0;
    // Writes the probe's "CodeCoverage" event with the given Covered value.
    virtual void trace(bool covered) const = 0;
    virtual bool shouldTrace() const = 0;
    virtual bool wasHit() const = 0;
    virtual unsigned hitCount() const = 0;
    virtual bool expectInContext(ExecutionContext context) const = 0;
    // The qualified name of the function containing the site.
    virtual std::string function() const = 0;
    virtual bool deduplicate() const = 0;

    // `filePath()` relative to the source root, without a leading '/'.
    std::string_view filename() const;
    // Same `filename()` and `line()`.
    bool operator==(const ICodeProbe& other) const;
    bool operator!=(const ICodeProbe& other) const { return !(*this == other); }

    // Print the registry on standard output for coverage tools: an XML
    // document rooted at "<CoverageTool>", or one JSON object per probe and
    // line. `contexts` ("net2", "simulation", "all", any letter case) filters
    // the JSON listing; an unknown word throws `invalid_option_value` before
    // any probe is printed. Both first report comments used twice in one file.
    static void printProbesXML();
    static void printProbesJSON(const std::vector<std::string>& contexts);
};

// Adds a probe to the registry; the registry does not own it. Static
// initialisation only (one thread, no lock).
void registerProbe(const ICodeProbe& probe);

// Writes Covered false once for every registered location none of whose probes
// was hit. The context has no effect.
void traceMissedProbes(Optional<ExecutionContext> context);

// The name of the function in which a marker type is declared, from the
// marker's type name (`typeid(T).name()`): the demangled text before its last
// "::". Throws `internal_error` ("pos != res.npos") for a name without ':'.
std::string functionNameFromInnerType(const char* typeName);

namespace decoration {
// The probe's "CodeCoverage" event carries "Rare" = true.
struct Rare {};
constexpr Rare rare{};
} // namespace decoration

namespace assert {
// Predicates over a probe: not simulated / simulated network. No probe of this
// runtime carries them; they only mark expectations.
struct NoSim {
    static bool check();
};
struct SimOnly {
    static bool check();
};
constexpr NoSim noSim{};
constexpr SimOnly simOnly{};
} // namespace assert

// The decorations of one probe site.
template <class... Annotations>
struct CodeProbeAnnotations {
    static constexpr bool rare = (std::is_same_v<Annotations, decoration::Rare> || ...);
};

namespace detail {

// The severity of "CodeCoverage" events: the knob CODE_COV_TRACE_EVENT_SEVERITY
// when it is a known severity, else SevInfo.
int codeCoverageSeverity();
void traceCodeCoverage(const ICodeProbe& probe, bool covered, bool rare);
std::string_view relativeToSourceRoot(std::string_view path);
// The registered probes in registry order (by file, then line, then order of
// registration). For tests and tools; call once registration is over.
std::vector<const ICodeProbe*> registeredProbes();

template <class... A>
constexpr CodeProbeAnnotations<std::remove_cvref_t<A>...> makeAnnotations(A...) {
    return {};
}

} // namespace detail

// One instantiation per site. The marker types carry the site's texts through
// a static `value()`; `Line` is the site's line.
template <class FileType, class CondType, class CommentType, class CompilationUnitType, unsigned Line, class Annotations>
class CodeProbeImpl final : public ICodeProbe {
public:
    // The site's one probe, registered at static initialisation.
    static CodeProbeImpl instance;

    const char* filePath() const override { return FileType::value(); }
    unsigned line() const override { return Line; }
    const char* comment() const override { return CommentType::value(); }
    const char* condition() const override { return CondType::value(); }
    const char* compilationUnit() const override { return CompilationUnitType::value(); }
    void trace(bool covered) const override { detail::traceCodeCoverage(*this, covered, Annotations::rare); }
    bool shouldTrace() const override { return true; }
    // Relaxed: the count publishes nothing else.
    bool wasHit() const override { return hitCountValue.load(std::memory_order_relaxed) != 0; }
    unsigned hitCount() const override { return hitCountValue.load(std::memory_order_relaxed); }
    bool expectInContext(ExecutionContext) const override { return true; }
    std::string function() const override { return functionNameFromInnerType(typeid(FileType).name()); }
    bool deduplicate() const override { return false; }

    // Any thread. Exactly one caller sees the count leave 0, so the covered
    // event is written once per process.
    void hit() {
        if (hitCountValue.fetch_add(1, std::memory_order_relaxed) == 0)
            trace(true);
    }

private:
    CodeProbeImpl() { registerProbe(*this); }

    std::atomic<uint32_t> hitCountValue{ 0 };
};

template <class FileType, class CondType, class CommentType, class CompilationUnitType, unsigned Line, class Annotations>
CodeProbeImpl<FileType, CondType, CommentType, CompilationUnitType, Line, Annotations>
    CodeProbeImpl<FileType, CondType, CommentType, CompilationUnitType, Line, Annotations>::instance;

} // namespace probe

#define FLOW_CODE_PROBE_CONCAT_IMPL(a, b) a##b
#define FLOW_CODE_PROBE_CONCAT(a, b) FLOW_CODE_PROBE_CONCAT_IMPL(a, b)

// Records a hit of this site's probe when `condition` is true. The marker
// type's name ends in "FileType<line>": `function()` reads the enclosing
// function's name from it.
#define CODE_PROBE(condition, comment, ...)                                                                            \
    do {                                                                                                               \
        struct FLOW_CODE_PROBE_CONCAT(FileType, __LINE__) {                                                            \
            static constexpr const char* value() { return __FILE__; }                                                  \
        };                                                                                                             \
        struct FLOW_CODE_PROBE_CONCAT(CondType, __LINE__) {                                                            \
            static constexpr const char* value() { return #condition; }                                                \
        };                                                                                                             \
        struct FLOW_CODE_PROBE_CONCAT(CommentType, __LINE__) {                                                         \
            static constexpr const char* value() { return comment; }                                                   \
        };                                                                                                             \
        struct FLOW_CODE_PROBE_CONCAT(CompilationUnitType, __LINE__) {                                                 \
            static constexpr const char* value() { return __BASE_FILE__; }                                             \
        };                                                                                                             \
        using FlowCodeProbeType =                                                                                      \
            ::probe::CodeProbeImpl<FLOW_CODE_PROBE_CONCAT(FileType, __LINE__),                                         \
                                   FLOW_CODE_PROBE_CONCAT(CondType, __LINE__),                                         \
                                   FLOW_CODE_PROBE_CONCAT(CommentType, __LINE__),                                      \
                                   FLOW_CODE_PROBE_CONCAT(CompilationUnitType, __LINE__),                              \
                                   __LINE__,                                                                           \
                                   decltype(::probe::detail::makeAnnotations(__VA_ARGS__))>;                           \
        if (condition)                                                                                                 \
            FlowCodeProbeType::instance.hit();                                                                         \
    } while (false)
