#include "flow/ProtocolVersion.h"

#include "flow/Error.h"
#include "flow/UnitTest.h"

namespace {

// Written only by useFutureProtocolVersion(), which must run before any thread
// asks for the version; hence no lock.
ProtocolVersion g_currentProtocolVersion = buildProtocolVersion;

} // namespace

ProtocolVersion currentProtocolVersion() {
    static const ProtocolVersion firstReturnedProtocolVersion = g_currentProtocolVersion;
    ASSERT(firstReturnedProtocolVersion == g_currentProtocolVersion);
    return g_currentProtocolVersion;
}

void useFutureProtocolVersion() {
    g_currentProtocolVersion = futureProtocolVersion;
}

// Reads no process state, so it can run anywhere without latching the version.
TEST_CASE("/flow/ProtocolVersion/FlagBits") {
    ProtocolVersion flagged(buildProtocolVersion.versionWithFlags() | ProtocolVersion::objectSerializerFlag);
    ASSERT(flagged == buildProtocolVersion);
    ASSERT(flagged.hasObjectSerializerFlag());
    ASSERT(!buildProtocolVersion.hasObjectSerializerFlag());
    ASSERT(buildProtocolVersion.isValid());
    ASSERT(!ProtocolVersion(ProtocolVersion::minValidProtocolVersion).isValid());
    ASSERT(futureProtocolVersion > buildProtocolVersion);
    return Void();
}
