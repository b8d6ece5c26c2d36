// The language module: owns the server's charset list (which User-Agent
// substrings select which national charset, and each charset's recode
// table), labels generated text answers with the client's charset and
// recodes their bodies, and tells the core whether two User-Agent values
// select the same charset.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lang_text.h"
#include "quib/log.h"
#include "quib/module.h"
#include "quib/util.h"
#include "util/raii.h"

extern "C" {
unsigned char module_type = MODULE_OUTPUT;
char module_name[] = "lang";
char module_info[] = "National languages handling module";
}

namespace {

constexpr size_t kMaxDefaultCharset = 63;

// Guards the charset list and the default charset.
pthread_rwlock_t lang_lock = PTHREAD_RWLOCK_INITIALIZER;
char default_charset[kMaxDefaultCharset + 1];

// The line without a trailing end of line the reader may have left.
std::string_view trimmed_line(const char *line) {
    std::string_view s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

charset *find_or_create(const std::string &name) {
    std::string copy = name;
    if (charset *cs = lookup_charset_by_name(charsets, copy.data())) return cs;
    charset *cs = add_new_charset(&charsets, copy.data());
    if (!cs) verb_printf("Can't create charset\n");
    return cs;
}

unsigned char *new_identity_table() {
    auto *table = static_cast<unsigned char *>(xmalloc(langmod::kTableSize, "lang: table"));
    if (table) langmod::identity_table(table);
    return table;
}

void config_agents(std::string_view rest) {
    const auto words = langmod::space_words(rest);
    if (words.empty()) return;
    charset *cs = find_or_create(words.front());
    if (!cs) return;
    // Appended in order: lookups try a charset's substrings as configured.
    string_list **tail = &cs->agents;
    while (*tail) tail = &(*tail)->next;
    for (size_t i = 1; i < words.size(); ++i) {
        if (!add_to_string_list(tail, words[i].c_str())) break;
        tail = &(*tail)->next;
    }
    for (string_list *s = cs->agents; s; s = s->next)
        if (s->string) verb_printf("Agent: %s\n", s->string);
}

void config_default(std::string_view rest) {
    rest = langmod::skip_blanks(rest);
    const size_t end = rest.find_first_of(" \t");
    rest = rest.substr(0, std::min({end, rest.size(), kMaxDefaultCharset}));
    std::memcpy(default_charset, rest.data(), rest.size());
    default_charset[rest.size()] = '\0';
}

void config_recode_table(const std::string &rest) {
    char name[81], path[129];
    if (std::sscanf(rest.c_str(), " %80s %128s", name, path) != 2) return;
    verb_printf("<<recodetable for %s: %s>>\n", name, path);
    charset *cs = find_or_create(name);
    if (!cs) return;
    xfree(cs->table);
    cs->table = new_identity_table();
    if (!cs->table) return;
    std::FILE *file = std::fopen(path, "r");
    if (!file) {
        verb_printf("Can't open %s: \n", std::strerror(errno));
        return;
    }
    langmod::read_recode_file(cs->table, file);
    std::fclose(file);
}

// The new Content-Type value "old; charset=name", or nothing.
char *labelled_value(const char *old_value, const char *name) {
    const size_t len = std::strlen(old_value) + std::strlen(name) + sizeof("; charset=");
    if (len > 0x7fffffff) return nullptr;
    auto *value = static_cast<char *>(xmalloc(static_cast<int>(len), "lang: output"));
    if (value) std::snprintf(value, len, "%s; charset=%s", old_value, name);
    return value;
}

}  // namespace

extern "C" {

int mod_load() {
    {
        quib::WriteGuard guard(lang_lock);
        free_charsets(charsets);
        charsets = nullptr;
        default_charset[0] = '\0';
    }
    std::printf("Lang started\n");
    std::fflush(stdout);
    return 0;
}

int mod_unload() {
    verb_printf("Lang stopped\n");
    return 0;
}

int mod_run() { return 0; }

int mod_config_beg(int) {
    quib::WriteGuard guard(lang_lock);
    free_charsets(charsets);
    charsets = nullptr;
    default_charset[0] = '\0';
    return 0;
}

int mod_config(char *line, int) {
    if (!line) return 0;
    quib::WriteGuard guard(lang_lock);
    std::string_view text = langmod::skip_blanks(trimmed_line(line));
    static constexpr std::string_view kAgent = "CharsetAgent";
    static constexpr std::string_view kDefault = "default_charset";
    static constexpr std::string_view kTable = "CharsetRecodeTable";
    try {
        if (langmod::starts_with_nocase(text, kAgent))
            config_agents(text.substr(kAgent.size()));
        else if (langmod::starts_with_nocase(text, kDefault))
            config_default(text.substr(kDefault.size()));
        else if (langmod::starts_with_nocase(text, kTable))
            config_recode_table(std::string(text.substr(kTable.size())));
    } catch (...) {
        verb_printf("Can't create charset\n");   // out of memory: the line is dropped
    }
    return 0;
}

int mod_config_end(int) {
    quib::WriteGuard guard(lang_lock);
    if (!default_charset[0]) return 0;
    // Always a fresh charset: it hides any earlier one of the same name.
    charset *cs = add_new_charset(&charsets, default_charset);
    if (cs) cs->table = new_identity_table();
    return 0;
}

int output(int, output_object *obj, request *rq, int *) {
    if (!rq || !obj || !obj->headers || !obj->body) return 0;
    av *type = lookup_av_by_attr(obj->headers, "Content-Type");
    if (!type || !type->val || !langmod::wants_charset(type->val)) return 0;
    char *agent = attr_value(rq->av_pairs, "User-Agent");
    if (!agent) return 0;

    quib::ReadGuard guard(lang_lock);
    charset *cs = lookup_charset_by_Agent(charsets, agent);
    const char *name = cs ? cs->name : default_charset;
    if (!name || !*name) return 0;
    char *value = labelled_value(type->val, name);
    if (!value) return 0;
    xfree(type->val);
    type->val = value;
    // The default charset only labels: the body is already in it.
    if (cs) langmod::recode_chain(obj->body, cs->table);
    return 0;
}

int compare_u_agents(char *a, char *b) {
    if (!a || !b) return 1;
    quib::ReadGuard guard(lang_lock);
    if (!charsets) return 1;
    return lookup_charset_by_Agent(charsets, a) == lookup_charset_by_Agent(charsets, b) ? 1 : 0;
}

}  // extern "C"
