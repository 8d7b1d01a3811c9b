/* Stand-in for the client library: see README.md in this directory. */
#include "ryx_c.h"

int ryx_select_api_version_impl(int requested_version, int header_version)
{
    return requested_version == RYX_API_VERSION && header_version == RYX_API_VERSION ? 0 : 1;
}
