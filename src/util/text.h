// The core's text helpers: those of quib/text.hpp (one meaning of blank,
// case-blind comparisons), named in the core's namespace.
#pragma once

#include "quib/text.hpp"

namespace quib {

using quibmod::contains_nocase;
using quibmod::equals_nocase;
using quibmod::is_blank;
using quibmod::is_c_space;
using quibmod::is_line_space;
using quibmod::skip_blanks;
using quibmod::skip_c_space;
using quibmod::skip_line_space;
using quibmod::starts_with_nocase;
using quibmod::trim_blanks;

}  // namespace quib
