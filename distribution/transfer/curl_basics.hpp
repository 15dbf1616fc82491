// What every user of libcurl here shares: starting the library once per
// process, and which of its failures a later attempt may not meet.
#pragma once

#include <curl/curl.h>

namespace mirrowpine_manifest::tool::transfer {

// curl_global_init, once, before the first handle is made.
void init_libcurl_once();

// Failures of the network or the server's load, which a retry may cure.
bool is_transient(CURLcode code);

// Failures to reach the server at all: its name unknown, no connection made.
bool is_unreachable(CURLcode code);

}  // namespace mirrowpine_manifest::tool::transfer
