/*
 * Checks the client library's public header from C90: building this file
 * shows that the header compiles as strict C90 and links against libryx_c;
 * running it shows that the loader finds the library and that one call into
 * it works. It reports nothing: the exit status is 0 whatever the call says.
 */
#include <ryx_c.h>

int main(void)
{
    ryx_select_api_version_impl(800, 800);
    return 0;
}
