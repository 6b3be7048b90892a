/*
 * Opens libcurl and fills the struct's function pointers by name, stopping at the first symbol
 * that is missing.
 */
#include "fetch/curl_lib.h"

#include <dlfcn.h>

#include <type_traits>

namespace agent::fetch {

std::string CurlLib::Load() {
  lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return ::dlerror();
  auto sym = [&](auto& fn, const char* name) {
    // dlsym returns an untyped pointer; the cast takes its type from the member passed in, so each
    // one keeps libcurl's own signature.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    return fn != nullptr;
  };
  if (!sym(easy_init, "curl_easy_init") || !sym(easy_setopt, "curl_easy_setopt") ||
      !sym(easy_perform, "curl_easy_perform") || !sym(easy_getinfo, "curl_easy_getinfo") ||
      !sym(easy_cleanup, "curl_easy_cleanup") || !sym(easy_strerror, "curl_easy_strerror") ||
      !sym(slist_append, "curl_slist_append") || !sym(slist_free_all, "curl_slist_free_all"))
    return "libcurl.so.4: missing symbols";
  return "";
}

}  // namespace agent::fetch
