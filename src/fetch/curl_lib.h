// libcurl loaded at run time. The long-lived agent never maps libcurl (with its TLS and other
// dependencies it would cost several mebibytes of resident memory); only the short-lived processes
// that need an HTTP client (the one-shot upload, the download helper) load it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace agent::fetch {

// The libcurl functions the agent uses, resolved with dlopen/dlsym.
struct CurlLib {
  void* lib = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;

  // Loads "libcurl.so.4". Empty on success, else why it could not be loaded. The library stays
  // loaded for the rest of the process.
  std::string Load();
};

}  // namespace agent::fetch
