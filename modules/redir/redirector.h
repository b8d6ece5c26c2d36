// The engine shared by the regex and the substring URL redirectors: 16
// instances with their rule files, templates, ports and mode, the
// configuration entries, the reloads and the redirector hook.  The two
// plug-ins differ only in how a rule matches (Matcher) and in their texts.
#pragma once

#include <atomic>
#include <ctime>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quib/log.h"
#include "quib/no_throw.hpp"
#include "quib/module.h"
#include "redir_text.h"

namespace quib::redirect {

struct Rule {
    std::string         pattern;   // the first word as written
    std::string         target;    // empty for a template rule
    const internal_doc *internal = nullptr;
    bool                allow = false;
    void               *compiled = nullptr;   // the matcher's own form
};

class Matcher {
public:
    virtual ~Matcher() = default;
    // Prepares rule.compiled; false drops the rule.
    virtual bool compile(Rule &rule) = 0;
    virtual void release(Rule &rule) = 0;
    // Fills m (whole match and subexpressions) when the rule matches subject.
    virtual bool match(const Rule &rule, const char *subject, Submatch (&m)[kSubmatches]) = 0;
};

// The texts and tables that tell the two plug-ins apart.
struct Texts {
    const char         *name;             // "redir" / "fastredir"
    const char         *rule_kind;        // "regex" / "substr"
    const char         *matched_prefix;   // put before "%s matched %s\n"
    const char         *loader_prefix;    // put before "Open(..." and "Read failed"
    char                quote_open;       // around the template path in the load message
    bool                expand_targets;   // "$n" and escapes in targets
    const internal_doc *docs;
    const char         *default_body;
};

constexpr int kInstances = 16;
constexpr int kMaxPorts = 4;
constexpr int kPathMax = 259;

struct Instance {
    port_entry          ports[kMaxPorts] = {};
    int                 port_count = 0;
    bool                has_myport = false;
    std::string         myport;
    std::string         file;
    std::string         templ;
    bool                has_template = false;
    std::string         template_text;
    time_t              template_mtime = 0;
    std::atomic<time_t> template_loaded{0};
    time_t              rules_mtime = 0;
    std::atomic<time_t> rules_loaded{0};
    bool                bounce = false;
    std::vector<Rule>   rules;
};

class Redirector {
public:
    Redirector(const Texts &texts, Matcher &matcher) : texts_(texts), matcher_(matcher) {}
    ~Redirector();
    Redirector(const Redirector &) = delete;
    Redirector &operator=(const Redirector &) = delete;

    void clear_all();
    void config_beg(int instance);
    void config(const char *line, int instance);
    void config_end();
    void run();
    void redir(int so, request *rq, int *flags, int instance);

    // Reloaders (public for the tests): read the file when it changed.
    void load_rules(Instance &in);
    void load_template(Instance &in);
    Instance &instance(int n) { return inst_[(n < 0 || n >= kInstances) ? 0 : n]; }
    std::shared_mutex &lock() { return lock_; }

private:
    void clear(Instance &in);
    void free_rules(std::vector<Rule> &rules);
    bool read_rules(const std::string &path, std::vector<Rule> &out);
    // The answers; each sends one output object.
    void send_forbidden(int so, request *rq, const Instance &in, const Rule &rule,
                        const std::string &url_text);
    void send_internal(int so, request *rq, const internal_doc &doc);
    void send_redirect(int so, request *rq, const std::string &location);
    void rewrite(request *rq, const std::string &target);

    const Texts      &texts_;
    Matcher          &matcher_;
    std::shared_mutex lock_;
    Instance          inst_[kInstances];
};

// Entry bodies run so that no exception leaves the plug-in.
using quibmod::no_throw;
using quibmod::no_throw_in;

}  // namespace quib::redirect
