// The method table: request-line words and their codes.
#include <strings.h>

#include <array>
#include <string_view>

#include "http/methods.h"
#include "http/parse_text.h"
#include "quib/request.h"

namespace quib {
namespace {

// A word's index is its method code, so "PUT" is 3: inserting or reordering entries renumbers the
// methods, and the codes in quib/request.h must agree.
constexpr std::array<std::string_view, 19> kMethodWords = {
    "GET",      "HEAD",      "POST",   "PUT",  "CONNECT", "TRACE",
    "PROPFIND", "PROPPATCH", "DELETE", "MKCOL", "COPY",   "MOVE",
    "LOCK",     "UNLOCK",    "PURGE",  "OPTIONS", "PURGE_SITE", "PURGE_SITE_R",
    "PATCH",
};

}  // namespace

int method_code(std::string_view word) {
    for (size_t i = 0; i < kMethodWords.size(); ++i)
        if (equals_nocase(word, kMethodWords[i])) return static_cast<int>(i);
    return -1;
}

}  // namespace quib

extern "C" int method_code(const char *word) {
    return word ? quib::method_code(std::string_view(word)) : -1;
}

// Null for a code outside the table, including the -1 that method_code gives an unknown word.
extern "C" const char *method_word(int code) {
    if (code < 0 || code >= static_cast<int>(quib::kMethodWords.size())) return nullptr;
    // Each view spans a whole string literal, so data() is zero-terminated and stays valid;
    // callers must not free it.
    return quib::kMethodWords[static_cast<size_t>(code)].data();
}
