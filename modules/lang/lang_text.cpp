/*
 * Does the byte and text work behind charset labelling: a 128-byte table is set to the identity,
 * changed by the lines of a recode file and then applied in place to a chain of buffers. The other
 * functions judge Content-Type values and split configuration text. No state is kept between
 * calls; the caller owns tables, files and buffers.
 */
#include "lang_text.h"

#include <strings.h>

namespace langmod {

void identity_table(unsigned char *table) {
    for (int i = 0; i < kTableSize; ++i) table[i] = static_cast<unsigned char>(128 + i);
}

bool apply_recode_line(unsigned char *table, const char *line) {
    if (!table || !line) return false;
    unsigned int from = 0, to = 0;
    if (std::sscanf(line, "%x%x", &from, &to) != 2) return false;
    if (from < 0x80 || from > 0xFF) return false;
    // The line "0xC1 0xE1" stores 0xE1 in entry 0x41, so byte 0xC1 becomes 0xE1.
    table[from - 0x80] = static_cast<unsigned char>(to & 0xFF);
    return true;
}

void read_recode_file(unsigned char *table, std::FILE *file) {
    if (!table || !file) return;
    char line[80];   // 79 characters a read; the rest of a longer line is read next
    while (std::fgets(line, sizeof line, file)) apply_recode_line(table, line);
}

void recode_chain(buff *chain, const unsigned char *table) {
    if (!table) return;
    for (buff *b = chain; b; b = b->next) {
        if (!b->data) continue;
        // Read as unsigned: where char is signed, bytes from 128 up would be negative and fail the
        // test below.
        auto *p = reinterpret_cast<unsigned char *>(b->data);
        for (int i = 0; i < b->used; ++i)
            if (p[i] >= 128) p[i] = table[p[i] - 128];
    }
}

bool wants_charset(std::string_view content_type) {
    const std::string_view type = skip_blanks(content_type);
    if (!starts_with_nocase(type, "text/html") && !starts_with_nocase(type, "text/plain"))
        return false;
    // The search goes on past other parameters, so "text/html; level=1; Charset=x" is caught at
    // its second semicolon.
    for (size_t semi = content_type.find(';'); semi != std::string_view::npos;
         semi = content_type.find(';', semi + 1)) {
        if (starts_with_nocase(skip_blanks(content_type.substr(semi + 1)), "charset="))
            return false;
    }
    return true;
}

std::vector<std::string> space_words(std::string_view text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

}  // namespace langmod
