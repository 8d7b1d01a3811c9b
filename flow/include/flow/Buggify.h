#pragma once

// BUGGIFY sections: places where the runtime may deliberately behave unusually
// (an extreme knob value, an extra delay) to shake out bugs under test. A
// section is known by its source site, file and line. Whether it takes part
// ("activated") is drawn once per process; an activated section then fires
// with a given probability each time it is evaluated. Decisions go to the
// trace batch as "BuggifySection" records.
//
// Everything is off while P_GENERAL_ENABLED is 0.0, which the runtime never
// changes: then no condition is true, no map is touched and nothing is drawn.
//
//     if (BUGGIFY) CONNECTION_MONITOR_TIMEOUT = 6.0;
//     if (BUGGIFY_CHANCE(0.001)) extraDelay = ...;
//
// Threads: evaluated at start-up and on the network thread only; the maps take
// no lock, and each thread draws from its own deterministicRandom().

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

// The key of a site. Equal when the file pointers and the lines are equal: the
// text behind the pointer is not compared.
struct BuggifySection {
    const char* file;
    int line;
    bool operator==(const BuggifySection& other) const { return file == other.file && line == other.line; }
};

struct BuggifySectionHash {
    size_t operator()(const BuggifySection& section) const {
        return std::hash<const void*>()(section.file) ^ static_cast<size_t>(section.line);
    }
};

using BuggifySectionMap = std::unordered_map<BuggifySection, bool, BuggifySectionHash>;

// Process-wide decisions, one entry per section evaluated so far; entries are
// only added. Built by the first including file's static initialisation.
inline BuggifySectionMap General_SBVars;
// Kept like General_SBVars; nothing in this runtime consults it.
inline BuggifySectionMap Client_SBVars;
// Kept like the two above, keyed by file text and line; nothing consults it.
inline std::map<std::pair<std::string, int>, bool> Ordered_SBVars;

// Global probabilities, statically initialised; the runtime never writes them.
// BUGGIFY conditions are possible only while P_GENERAL_ENABLED is non-zero.
extern double P_GENERAL_ENABLED;
// The probability that a section is activated (0.25).
extern double P_GENERAL_BUGGIFIED_SECTION_ACTIVATED;
// The probability that an activated section fires on one evaluation (0.25).
extern double P_GENERAL_BUGGIFIED_SECTION_FIRES;

// Whether section (file, line) is activated, drawing and recording the
// decision on first use. With a network, the trace batch is written out at once.
bool getGeneralSBVar(const char* file, int line);

namespace detail {
// One evaluation of the section at (file, line) with firing probability
// `fires`. The comparisons are strict: a draw equal to a probability does not count.
bool buggifySectionFires(const char* file, int line, double fires);
} // namespace detail

#define BUGGIFY_CHANCE(probability) ::detail::buggifySectionFires(__FILE__, __LINE__, (probability))
#define BUGGIFY BUGGIFY_CHANCE(P_GENERAL_BUGGIFIED_SECTION_FIRES)
