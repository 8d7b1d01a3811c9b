#include "flow/Buggify.h"

#include "flow/IRandom.h"
#include "flow/Trace.h"
#include "flow/network.h"

constinit double P_GENERAL_ENABLED = 0.0;
constinit double P_GENERAL_BUGGIFIED_SECTION_ACTIVATED = 0.25;
constinit double P_GENERAL_BUGGIFIED_SECTION_FIRES = 0.25;

bool getGeneralSBVar(const char* file, int line) {
    const BuggifySection section{ file, line };
    auto it = General_SBVars.find(section);
    if (it != General_SBVars.end())
        return it->second;

    const bool activated = deterministicRandom()->random01() < P_GENERAL_BUGGIFIED_SECTION_ACTIVATED;
    General_SBVars.emplace(section, activated);
    g_traceBatch.addBuggify(activated, line, std::string(file));
    if (g_network != nullptr)
        g_traceBatch.dump();
    return activated;
}

namespace detail {

bool buggifySectionFires(const char* file, int line, double fires) {
    // Switched off: touch no map and draw nothing, so the random stream of a
    // run does not depend on how often sections are passed.
    if (P_GENERAL_ENABLED == 0.0)
        return false;
    if (!getGeneralSBVar(file, line))
        return false;
    return deterministicRandom()->random01() < fires;
}

} // namespace detail
