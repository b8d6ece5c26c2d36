// Access lists, networks ACLs, refresh patterns, bind rules and the module
// name lists of groups.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/acl_build.h"
#include "config/configuration.h"
#include "quib/log.h"
#include "util/raii.h"

namespace quib::acl {

namespace {

// Releases the term records only. The named ACL that a term points to is left alone, since other
// terms may point to it too.
void free_terms(acl_term *t) {
    while (t) {
        acl_term *next = t->next;
        xfree(t);
        t = next;
    }
}

void append_entry(acl_access_entry **list, acl_access_entry *e) {
    while (*list) list = &(*list)->next;
    *list = e;
}

// Terms for the words; false (terms freed) when a name is refused.
template <typename Check>
bool build_terms(const std::vector<std::string> &words, acl_term **out, Check refuse) {
    // `tail` holds the address of the link to fill next, so terms keep the order of the words and
    // the first one needs no special case. The last `next` is null because alloc_record returns
    // zeroed memory.
    acl_term *head = nullptr, **tail = &head;
    for (const std::string &w : words) {
        // A leading '!' negates the term: "!night" looks up "night" and stores negate = 1, while
        // "night" stores 0.
        const bool negate = !w.empty() && w[0] == '!';
        const std::string name = negate ? w.substr(1) : w;
        named_acl *acl = find_named_acl(name.c_str());
        // The check also runs when the lookup found nothing, so it has to accept a null `acl`.
        // After a refusal `*out` is left unwritten.
        if (refuse(acl, name)) {
            free_terms(head);
            return false;
        }
        auto *t = alloc_record<acl_term>("build_terms(): 1");
        if (!t) {
            free_terms(head);
            return false;
        }
        // The term keeps a pointer and not the name, so an ACL must be defined before the line
        // that uses it and must outlive the term.
        t->acl = acl;
        t->negate = negate ? 1 : 0;
        *tail = t;
        tail = &t->next;
    }
    *out = head;
    return true;
}

std::vector<std::string> split_blanks(std::string_view v) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        size_t j = i;
        while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
        // Trailing blanks leave j equal to i, so no empty word is added: " a \t!b " gives "a" and
        // "!b".
        if (j > i) words.emplace_back(v.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace

void parse_acl_access(acl_access_entry **list, const char *text) {
    verb_printf("parse_acl_access(): PARSING ACL: %s\n", text);
    const std::vector<std::string> words = split_blanks(text);
    // An entry without terms would match every request: never keep one.
    if (words.empty()) return;
    acl_term *terms = nullptr;
    const bool ok = build_terms(words, &terms, [](named_acl *acl, const std::string &name) {
        if (acl) return false;
        verb_printf("parse_acl_access(): Unknown acl `%s'\n", name.c_str());
        return true;
    });
    // One unknown name drops the whole entry. build_terms has already freed the terms it made, so
    // nothing is left to release here.
    if (!ok) return;
    auto *e = alloc_record<acl_access_entry>("parse_acl_access(): 1");
    if (!e) {
        free_terms(terms);
        return;
    }
    e->text = copy_text(text, "parse_acl_access(): 2");
    e->terms = terms;
    append_entry(list, e);
}

void parse_networks_acl(acl_access_entry **list, const std::vector<std::string> &words) {
    if (words.empty()) return;
    acl_term *terms = nullptr;
    const bool ok = build_terms(words, &terms, [](named_acl *acl, const std::string &name) {
        // A name that exists is still refused unless its ACL is of one of the two address types.
        if (acl && (acl->type == ACL_SRC_IP || acl->type == ACL_DST_IP)) return false;
        verb_printf("parse_networks_acl(): Unknown acl `%s' or bad type (only src_ip/dst_ip "
                    "allowed).\n", name.c_str());
        return true;
    });
    if (!ok) return;
    auto *e = alloc_record<acl_access_entry>("parse_networks_acl(): 1");
    if (!e) {
        free_terms(terms);
        return;
    }
    // Unlike parse_acl_access, this leaves `text` null, as the words arrive already split.
    e->terms = terms;
    append_entry(list, e);
}

void free_acl_access(acl_access_entry *list) {
    while (list) {
        acl_access_entry *next = list->next;
        free_terms(list->terms);
        xfree(list->text);
        xfree(list);
        list = next;
    }
}

void parse_refresh_pattern(const char *name, int min, const char *percent, int max) {
    const std::string text = std::string(name) + " " + std::to_string(min) + " " + percent + " " +
                             std::to_string(max);
    // Joining and splitting again drops blanks around the arguments. An empty name or percent
    // leaves three words, and the pattern is ignored.
    const std::vector<std::string> words = split_blanks(text);
    if (words.size() < 4) return;
    named_acl *acl = find_named_acl(words[0].c_str());
    if (!acl) {
        verb_printf("parse_refresh_pattern(): acl `%s' not found.\n", words[0].c_str());
        return;
    }
    auto *p = alloc_record<refresh_pattern>("parse_refresh_pattern(): 1");
    if (!p) return;
    p->acl_id = acl->id;
    p->min = std::atoi(words[1].c_str());
    // atoi stops at the first non-digit, so "20%" is stored as 20.
    p->lmt = std::atoi(words[2].c_str());
    p->max = std::atoi(words[3].c_str());
    // The minimum is capped by the maximum: min 60 with max 30 becomes 30 and 30.
    if (p->max < p->min) p->min = p->max;
    refresh_pattern **tail = &quib::building().global_refresh_pattern;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
}

void free_refresh_patterns(refresh_pattern *p) {
    while (p) {
        refresh_pattern *next = p->next;
        xfree(p);
        p = next;
    }
}

void parse_bind_acl(const char *text) {
    std::string_view v(text);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    const size_t blank = v.find_first_of(" \t");
    // The test for npos is needed because substr throws when its start lies past the end.
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : v.substr(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty()) {
        verb_printf("parse_bind_acl(): Invalid bind_acl line\n");
        return;
    }
    // A string_view has no terminating zero, which both printf and parse_acl_access need.
    const std::string access(rest);
    std::printf("parse_bind_acl(): String: %s\n", access.c_str());
    std::fflush(stdout);
    auto *b = alloc_record<bind_acl>("parse_bind_acl(): 1");
    if (!b) return;
    b->name = copy_text(v.substr(0, blank), "parse_bind_acl(): 2");
    parse_acl_access(&b->access, access.c_str());
    bind_acl **tail = &quib::building().bind_acl_list;
    while (*tail) tail = &(*tail)->next;
    *tail = b;
}

void free_bind_acls(bind_acl *b) {
    while (b) {
        bind_acl *next = b->next;
        xfree(b->name);
        free_acl_access(b->access);
        xfree(b);
        b = next;
    }
}

l_mod_call_list *make_mod_list(const std::vector<std::string> &names, bool with_instances) {
    auto *l = alloc_record<l_mod_call_list>("make_mod_list(): 1");
    if (!l) return nullptr;
    pthread_mutex_init(&l->lock, nullptr);
    quib::name_lock(&l->lock, quib::LockRank::mod_list);
    l->refs = 1;
    l_mod_call **tail = &l->list;
    for (const std::string &n : names) {
        auto *m = alloc_record<l_mod_call>("make_mod_list(): 2");
        if (!m) break;
        std::string name = n;
        if (with_instances) {
            const size_t slash = name.find('/');
            if (slash != std::string::npos) {
                m->mod_instance = std::atoi(name.c_str() + slash + 1);
                name.resize(slash);
            }
        }
        std::snprintf(m->mod_name, sizeof m->mod_name, "%s", name.c_str());
        if (with_instances) {
            std::printf("%s:%d\n", m->mod_name, m->mod_instance);
            std::fflush(stdout);
        }
        *tail = m;
        tail = &m->next;
    }
    return l;
}

void unref_mod_list(l_mod_call_list *l) {
    if (!l) return;
    int left;
    {
        MutexGuard guard(l->lock);
        left = --l->refs;
    }
    if (left > 0) return;
    l_mod_call *m = l->list;
    while (m) {
        l_mod_call *next = m->next;
        xfree(m);
        m = next;
    }
    pthread_mutex_destroy(&l->lock);
    quib::forget_lock(&l->lock);
    xfree(l);
}

}  // namespace quib::acl
