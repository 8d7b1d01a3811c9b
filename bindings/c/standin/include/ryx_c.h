/*
 * Stand-in for the public C header of the client library libryx_c, which is
 * not part of this repository. It must stay valid C90: quillcheck compiles it
 * with -std=c90 -pedantic-errors to show that C90 programs can include it.
 */
#ifndef RYX_C_H
#define RYX_C_H

/* The API version this header describes. */
#define RYX_API_VERSION 800

#if defined(__GNUC__)
#define RYX_C_API __attribute__((visibility("default")))
#else
#define RYX_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Selects the API version a program is written against. `requested_version`
 * is the version the program asks for, `header_version` the RYX_API_VERSION
 * of the header it was compiled with. Returns 0 when both are
 * RYX_API_VERSION, a non-zero value otherwise.
 */
RYX_C_API int ryx_select_api_version_impl(int requested_version, int header_version);

#ifdef __cplusplus
}
#endif

#endif
