#pragma once

// The property the DNS cache's text form must keep for any input, shared by
// the libFuzzer target and the g++ test that replays its seeds: a text is
// either refused with connection_string_invalid or read into a cache whose
// own text reads back to that same text. Anything else aborts.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "flow/Error.h"
#include "flow/network.h"

// True when `text` was accepted.
inline bool checkDNSCacheTextRoundTrip(const std::string& text) {
    std::string printed;
    try {
        printed = DNSCache::parseFromString(text).toString();
    } catch (const Error& e) {
        if (e.code() == error_code_connection_string_invalid)
            return false;
        fprintf(stderr, "parseFromString raised %s (%d)\n", e.name(), e.code());
        abort();
    }
    std::string reprinted;
    try {
        reprinted = DNSCache::parseFromString(printed).toString();
    } catch (const Error& e) {
        fprintf(stderr, "printed text '%s' does not parse back: %s\n", printed.c_str(), e.name());
        abort();
    }
    if (reprinted != printed) {
        fprintf(stderr, "printed text '%s' reads back as '%s'\n", printed.c_str(), reprinted.c_str());
        abort();
    }
    return true;
}
