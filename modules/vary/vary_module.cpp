// The Vary module: a cached document whose response carried "Vary:" keeps
// the varying request headers of the request that fetched it; this module
// compares them with a new request's headers, for the headers it is
// configured for, to decide whether the stored variant fits.
#include <pthread.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quib/log.h"
#include "quib/module.h"
#include "quib/util.h"
#include "util/raii.h"
#include "vary_rules.h"

extern "C" {
unsigned char module_type = MODULE_HEADERS;
char module_name[] = "vary";
char module_info[] = "Processing 'Vary:' header";
}

namespace {

struct Rules {
    std::vector<varymod::Rule> list;             // newest first
    std::optional<varymod::Rule> default_rule;   // from a "*" line; kept, not consulted
};

pthread_rwlock_t rules_lock = PTHREAD_RWLOCK_INITIALIZER;
// Never destroyed: a lookup may still run while the process exits.
Rules &rules = *new Rules;

}  // namespace

extern "C" {

int mod_load() {
    {
        quib::WriteGuard guard(rules_lock);
        rules.list.clear();
        rules.default_rule.reset();
    }
    std::printf("Vary: started\n");
    std::fflush(stdout);
    return 0;
}

int mod_unload() {
    std::printf("Vary: stopped\n");
    std::fflush(stdout);
    return 0;
}

int mod_run() { return 0; }
int mod_config_end(int) { return 0; }

int mod_config_beg(int) {
    quib::WriteGuard guard(rules_lock);
    rules.list.clear();
    rules.default_rule.reset();
    return 0;
}

int mod_config(char *line, int) {
    if (!line) return 0;
    try {
        const varymod::ParsedLine parsed = varymod::parse_rule_line(line);
        if (parsed.header.empty()) return 0;
        verb_printf("header: `%s'.\n", parsed.header.c_str());
        verb_printf("action: `%s'.\n", parsed.action.c_str());
        if (parsed.kind == varymod::ParsedLine::kUnknownAction) {
            std::printf("mod_vary: Unknown action: %s\n", parsed.action.c_str());
            std::fflush(stdout);
            return 0;
        }
        if (parsed.kind != varymod::ParsedLine::kRule) return 0;
        quib::WriteGuard guard(rules_lock);
        if (parsed.is_default())
            rules.default_rule = parsed.rule;
        else
            rules.list.insert(rules.list.begin(), parsed.rule);
    } catch (...) {
        // Out of memory: the line is dropped.
    }
    return 0;
}

int match_headers(mem_obj *obj, request *rq, int *) {
    try {
        varymod::MatchSources src;
        src.stored = [obj](const std::string &name) -> const char * {
            return fetch_internal_rq_header(obj, const_cast<char *>(name.c_str()));
        };
        src.current = [rq](const std::string &name) -> const char * {
            return rq ? attr_value(rq->av_pairs, name.c_str()) : nullptr;
        };
        src.same_charset = [](const char *a, const char *b) {
            return Compare_Agents(const_cast<char *>(a), const_cast<char *>(b)) != 0;
        };
        quib::ReadGuard guard(rules_lock);
        if (!varymod::variant_fits(rules.list, src)) return 1;
        // Every other header the document varies on must match exactly.
        auto has_rule = [](const char *name, void *ctx) -> int {
            return varymod::has_rule(*static_cast<const std::vector<varymod::Rule> *>(ctx), name) ? 1 : 0;
        };
        return vary_fits(obj, rq, has_rule, &rules.list) ? 0 : 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
