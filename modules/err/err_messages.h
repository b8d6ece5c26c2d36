// The messages of refusal codes, in English and Russian (KOI8-R).
#pragma once

#include <string>

namespace errmod {

enum Language { kEnglish = 0, kRussian = 1 };

// Refusal codes the core passes.
constexpr int kCodeBadRequest = 1;
constexpr int kCodeInternal = 5;
constexpr int kCodeCount = 8;

// The message of code in language; a code outside 1..8 gets the message of
// an internal error.
const char *message(int code, int language);

// ("HTTP/1.0", value) status of the answer for code.
const char *status_value(int code);
// The same when the core gave the failure's own status (0: none given).
std::string status_value(int code, int status);

}  // namespace errmod
