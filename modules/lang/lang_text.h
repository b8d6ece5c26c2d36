// The text handling of the language module: recode tables and their files,
// the Content-Type test of generated answers, configuration words.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quib/text.hpp"
#include "quib/util.h"

namespace langmod {

// A recode table holds 128 bytes: entry i replaces byte 128 + i.
constexpr int kTableSize = 128;

// Sets table to the identity (every byte stays as it is).
void identity_table(unsigned char *table);

// One line of a recode table file: two hexadecimal numbers (each may carry
// "0x") map the byte of the first to the low byte of the second.  Returns
// false, changing nothing, for lines that do not start with two numbers or
// whose first number lies outside 0x80..0xFF.
bool apply_recode_line(unsigned char *table, const char *line);

// Reads a whole recode table file into table, later lines overriding
// earlier ones.  Reading ends at the end of the file or at a read error.
void read_recode_file(unsigned char *table, std::FILE *file);

// Replaces every byte of 128 or more in the chain by its table entry.
void recode_chain(buff *chain, const unsigned char *table);

// True when a Content-Type value names text/html or text/plain and carries
// no charset parameter yet: such an answer may be labelled and recoded.
bool wants_charset(std::string_view content_type);

// The words of text separated by spaces (other white space stays in a word).
std::vector<std::string> space_words(std::string_view text);

// Leading blanks (spaces and tabs) and keywords in any case.
using quibmod::skip_blanks;
using quibmod::starts_with_nocase;

}  // namespace langmod
