// The "verbosity=" command: debug-log classes changed letter by letter, as
// the server's -x option does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qbctl {

// "a" sets every bit, "A" exactly LOG_SEVERE|LOG_PRINT, a lower-case class
// letter (s f h n d i c b) sets its class, the upper-case one clears it;
// other characters are passed over.
uint32_t apply_verbosity_letters(uint32_t mask, std::string_view letters);

// One letter per class set in mask, in the order c d f h b i n s E.
std::string verbosity_letters(uint32_t mask);

}  // namespace qbctl
