#pragma once
// libcurl's handles, each with one owner and one deleter, for every client of ours that speaks
// HTTP (the model repository, the Hugging Face Hub, URL parsing of the command line).

#include <memory>

#include <curl/curl.h>

namespace tavrin::curl {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Text = std::unique_ptr<char, TextDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A transfer handle; libcurl's process-wide state is set up on the first call and released at exit.
Easy make_easy();

}  // namespace tavrin::curl
