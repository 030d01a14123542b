/*
 * Hands out libcurl transfer handles, setting up the library's global state before the first.
 */
#include "src/lib/curl_handles.h"

namespace tavrin::curl {

namespace {

class Global {
 public:
  Global() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~Global() {
    if (ok_) curl_global_cleanup();
  }
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

 private:
  bool ok_;
};

}  // namespace

Easy make_easy() {
  // Initialised once, even when threads race here.
  static Global global;
  return Easy(curl_easy_init());
}

}  // namespace tavrin::curl
