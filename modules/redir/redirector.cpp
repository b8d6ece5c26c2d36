/*
 * Tests each request's URL against the rules of one instance; the first match lets it pass,
 * answers it with a page, redirects it or rewrites its URL. The configuration calls record paths
 * and options, config_end loads the files, and run parses the port text, so run has to follow
 * config. Later redir itself triggers reloads, by age. Matching holds lock_ shared and replacing
 * rules or templates holds it exclusively, while the load times are atomic so that redir can test
 * them without the lock.
 */
#include "redirector.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "quib/guards.hpp"
#include "quib/log.h"
#include "quib/request.h"
#include "quib/session.h"
#include "quib/text.hpp"
#include "quib/util.h"

namespace quib::redirect {

namespace {

constexpr const char *kExpired = "Thu, 01 Jan 1970 00:00:01 GMT";
constexpr size_t kLineChunk = 1022;

struct XFreeText {
    void operator()(char *p) const { xfree(p); }
};
using XText = std::unique_ptr<char, XFreeText>;

// Makes a NUL-terminated copy that can be released with xfree, as the request's other strings are.
// Gives null when allocation fails.
char *dup_x(std::string_view s, const char *what) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(s.size() + 1), what));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

using quibmod::keyword_value;

struct OutputDeleter {
    void operator()(output_object *o) const { free_output_obj(o); }
};
using Output = std::unique_ptr<output_object, OutputDeleter>;

// Zeroing leaves no uninitialised pointer for free_output_obj to meet when an answer is abandoned
// halfway.
Output new_output() {
    auto *o = static_cast<output_object *>(xmalloc(sizeof(output_object), "redir(): output"));
    if (o) std::memset(o, 0, sizeof *o);
    return Output(o);
}

// An empty body still asks for one byte, so alloc_buff is not called with zero. The buffer is
// stored in o at once, which leaves cleanup after a failed attach to the object's deleter.
bool add_body(output_object *o, const char *data, size_t len) {
    o->body = alloc_buff(static_cast<int>(len ? len : 1));
    return o->body && attach_data(data, static_cast<int>(len), o->body) == 0;
}

}  // namespace

// The matcher is used here through a reference, so it must outlive the engine.
Redirector::~Redirector() {
    for (Instance &in : inst_) free_rules(in.rules);
}

// Rule holds its compiled form as a bare pointer; clearing the vector without calling release
// first would lose it.
void Redirector::free_rules(std::vector<Rule> &rules) {
    for (Rule &r : rules) matcher_.release(r);
    rules.clear();
}

// The caller must hold lock_ exclusively. Zeroed file times make the next load take the file as
// new, and zeroed load times make redir's age test succeed at once.
void Redirector::clear(Instance &in) {
    in.file.clear();
    in.templ.clear();
    in.has_template = false;
    in.template_text.clear();
    in.template_mtime = 0;
    in.template_loaded = 0;
    in.rules_mtime = 0;
    in.rules_loaded = 0;
    free_rules(in.rules);
    in.port_count = 0;
    in.has_myport = false;
    in.myport.clear();
    in.bounce = false;
}

void Redirector::clear_all() {
    std::unique_lock w(lock_);
    for (Instance &in : inst_) clear(in);
}

void Redirector::config_beg(int n) {
    std::unique_lock w(lock_);
    clear(instance(n));
}

void Redirector::config(const char *line, int n) {
    if (!line) return;
    std::unique_lock w(lock_);
    // A number outside 0 to 15 selects instance 0.
    Instance &in = instance(n);
    const std::string_view s = quibmod::skip_blanks(line);
    std::string_view v;
    if (keyword_value(s, "file", v)) {
        in.file = v.substr(0, kPathMax);
    } else if (keyword_value(s, "template", v)) {
        in.templ = v.substr(0, kPathMax);
    } else if (keyword_value(s, "myport", v)) {
        in.myport = v;
        in.has_myport = true;
    } else if (keyword_value(s, "mode", v)) {
        // Any other value changes nothing, and after config_beg that means rewriting instead of
        // bouncing.
        if (quibmod::equals_nocase(v, "bounce")) in.bounce = true;
    }
}

// lock_ must not be held here: both loaders take it themselves, and a shared_mutex cannot be
// locked twice by one thread.
void Redirector::config_end() {
    for (Instance &in : inst_) {
        if (!in.file.empty()) load_rules(in);
        if (!in.templ.empty()) load_template(in);
    }
}

void Redirector::run() {
    std::unique_lock w(lock_);
    for (Instance &in : inst_) {
        if (!in.has_myport) continue;
        // parse_myports works on a writable copy, so myport keeps its text for another run.
        std::vector<char> text(in.myport.begin(), in.myport.end());
        text.push_back('\0');
        in.port_count = parse_myports(text.data(), in.ports, kMaxPorts);
        // A count of 0 makes redir skip its port test, so the instance then applies to all ports.
        if (in.port_count < 0) in.port_count = 0;
        verb_printf("%s will use %d ports\n", texts_.name, in.port_count);
    }
}

// Reads the whole rule file into out; false (out unusable) on a read error.
bool Redirector::read_rules(const std::string &path, std::vector<Rule> &out) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        verb_printf("Can't fopen(%s): %m\n", path.c_str());
        my_xlog(LOG_SEVERE, "%s/load_rules(): Can't fopen(%s): %m\n", texts_.name, path.c_str());
        return false;
    }
    char buf[kLineChunk + 1];
    while (std::fgets(buf, sizeof buf, f)) {
        verb_printf("got line: %s", buf);
        RuleLine line = split_rule_line(buf);
        if (line.kind == RuleLine::Comment) continue;
        if (line.kind == RuleLine::Empty) {
            verb_printf("unrecognized format: %s\n", buf);
            continue;
        }
        Rule rule;
        rule.pattern = line.first;
        // A line of one word leaves target empty, which redir takes as the order to send the 403
        // page.
        if (line.kind == RuleLine::TargetRule) {
            verb_printf("%s: %s, redirect to :%s\n", texts_.rule_kind, line.first.c_str(),
                        line.second.c_str());
            rule.target = line.second;
            if (strcasecmp(rule.target.c_str(), "allow") == 0) {
                rule.allow = true;
            } else if (rule.target.size() > 9 &&
                       strncasecmp(rule.target.c_str(), "internal:", 9) == 0) {
                // Skips the nine characters of the prefix, so "internal:nospam_js" looks up
                // "nospam_js". The rule keeps a pointer into texts_.docs, so that table must
                // outlive the rules.
                rule.internal = find_internal(std::string_view(rule.target).substr(9), texts_.docs);
            }
        } else {
            verb_printf("%s: %s, use template\n", texts_.rule_kind, line.first.c_str());
        }
        // A rule that does not compile is left out, and the rest of the file still loads.
        if (!matcher_.compile(rule)) {
            my_xlog(LOG_SEVERE, "%s/load_rules(): %s: bad expression `%s' skipped\n",
                    texts_.name, path.c_str(), rule.pattern.c_str());
            continue;
        }
        // The move copies the bare compiled pointer. Rule has no destructor, so the local left
        // behind does not release it a second time.
        out.push_back(std::move(rule));
        verb_printf("rule inserted\n");
    }
    // fgets returns null both at the end of the file and on an error; ferror tells them apart and
    // has to be asked before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        my_xlog(LOG_SEVERE, "%s/load_rules(): read error in %s: old rules kept\n", texts_.name,
                path.c_str());
        // The rules read so far already own compiled forms, which must go back to the matcher.
        free_rules(out);
        return false;
    }
    return true;
}

// Takes the path under the shared lock, parses with no lock so that matching goes on meanwhile,
// then swaps the lists under the exclusive lock. The calling thread must not hold lock_.
void Redirector::load_rules(Instance &in) {
    std::string path;
    time_t known;
    {
        std::shared_lock r(lock_);
        path = in.file;
        known = in.rules_mtime;
    }
    struct stat st;
    // A file that is missing or not newer leaves the current rules in use: with known at 500, a
    // file time of 500 is skipped and 501 is read.
    if (path.empty() || stat(path.c_str(), &st) != 0 || st.st_mtime <= known) return;
    std::vector<Rule> fresh;
    if (!read_rules(path, fresh)) return;
    std::vector<Rule> old;
    {
        std::unique_lock w(lock_);
        if (in.file != path) {   // reconfigured meanwhile: this load is stale
            old.swap(fresh);
        } else {
            old.swap(in.rules);
            in.rules.swap(fresh);
            in.rules_mtime = st.st_mtime;
            in.rules_loaded = server_time(nullptr);
        }
    }
    // Freed after the lock is dropped. No request can still be using these rules, because redir
    // walks them under the shared lock and the swap had to wait for it.
    free_rules(old);
}

// Unlike load_rules, this keeps the exclusive lock while reading the file, so matching waits for
// it. The caller must not hold lock_.
void Redirector::load_template(Instance &in) {
    std::unique_lock w(lock_);
    struct stat st;
    if (in.templ.empty() || stat(in.templ.c_str(), &st) != 0 || st.st_mtime <= in.template_mtime)
        return;
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG,
            "%s/reload_redir_template(): Loading template from %c%s'\n", texts_.name,
            texts_.quote_open, in.templ.c_str());
    // From here until a full read the instance has no template, and send_forbidden falls back to
    // the default body. template_mtime changes only on success, so a failed load is tried again.
    in.has_template = false;
    in.template_text.clear();
    std::FILE *f = std::fopen(in.templ.c_str(), "rb");
    if (!f) {
        verb_printf("%sOpen(%s) failed: %m\n", texts_.loader_prefix, in.templ.c_str());
        return;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    // The size comes from stat, so fewer bytes mean a read error or a file that shrank; a partial
    // page is not used. Bytes added since the stat are not read.
    if (got < text.size()) {
        verb_printf("%sRead failed: %m\n", texts_.loader_prefix);
        return;
    }
    in.template_text = std::move(text);
    in.has_template = true;
    in.template_mtime = st.st_mtime;
    in.template_loaded = server_time(nullptr);
}

// Reads in and rule, so the caller must hold lock_ at least shared.
void Redirector::send_forbidden(int so, request *rq, const Instance &in, const Rule &rule,
                                const std::string &url_text) {
    Output o = new_output();
    if (!o) return;
    std::string body;
    if (in.has_template && !in.template_text.empty()) {
        // The URL is client text: escaped so it cannot add markup to the page.
        XText escaped(html_escaping(url_text.c_str()));
        // If escaping fails, the page shows an empty URL, not the raw one.
        body = expand_page_template(in.template_text, rule.pattern,
                                    escaped ? escaped.get() : "");
    } else {
        body = texts_.default_body;
    }
    // The chain stops at the first failure; nothing is sent then, and the deleter frees the partly
    // built object.
    if (put_av_pair(&o->headers, "HTTP/1.0", "403 Forbidden") != 0 ||
        put_av_pair(&o->headers, "Expires:", kExpired) != 0 ||
        put_av_pair(&o->headers, "Content-Type:", "text/html") != 0 ||
        !add_body(o.get(), body.data(), body.size()))
        return;
    process_output_object(so, o.get(), rq);
}

void Redirector::send_internal(int so, request *rq, const internal_doc &doc) {
    Output o = new_output();
    if (!o) return;
    // Enough for any 32-bit int: at most 11 characters, as in "-2147483648", and the NUL.
    char length[16];
    std::snprintf(length, sizeof length, "%d", doc.size);
    char expires[64];
    // A document marked -1, or a date that cannot be formatted, gets the fixed past date. With an
    // expire of 3600 the header names the time one hour from now.
    if (doc.expire == -1 ||
        mk1123time(server_time(nullptr) + doc.expire, expires, sizeof expires) != 0)
        std::snprintf(expires, sizeof expires, "%s", kExpired);
    if (put_av_pair(&o->headers, "HTTP/1.0", "200 Internal document") != 0 ||
        put_av_pair(&o->headers, "Content-Type:", doc.content_type) != 0 ||
        put_av_pair(&o->headers, "Content-Length:", length) != 0 ||
        put_av_pair(&o->headers, "Expires:", expires) != 0 ||
        !add_body(o.get(), reinterpret_cast<const char *>(doc.body), static_cast<size_t>(doc.size)))
        return;
    process_output_object(so, o.get(), rq);
}

// location goes into a header line as it is, so it must hold no CR or LF; redir checks this before
// calling.
void Redirector::send_redirect(int so, request *rq, const std::string &location) {
    Output o = new_output();
    if (!o) return;
    if (put_av_pair(&o->headers, "HTTP/1.0", "302 Moved temporary") != 0 ||
        put_av_pair(&o->headers, "Expires:", kExpired) != 0 ||
        put_av_pair(&o->headers, "Location:", location.c_str()) != 0 ||
        put_av_pair(&o->headers, "Content-Type:", "text/html") != 0)
        return;
    process_output_object(so, o.get(), rq);
}

// Replaces the request's URL with the parsed target. If the target does not parse or names no
// host, the request keeps its old URL.
void Redirector::rewrite(request *rq, const std::string &target) {
    std::vector<char> text(target.begin(), target.end());
    text.push_back('\0');
    url fresh;
    std::memset(&fresh, 0, sizeof fresh);
    if (parse_raw_url(text.data(), &fresh) != 0 || !fresh.host) {
        free_url(&fresh);
        return;
    }
    // The request keeps its own httpv: the parsed one is freed and the old pointer moves into
    // fresh. Clearing it in old stops free_url from releasing a string still in use.
    xfree(fresh.httpv);
    if (fresh.port == 0) fresh.port = 80;
    // The request list reads the URL under the row lock.
    url old;
    {
        quibmod::MutexLock g(rq_hash_row_for(rq->client_so)->lock);
        old = rq->url;
        fresh.httpv = old.httpv;
        old.httpv = nullptr;
        rq->url = fresh;
    }
    // The old strings are freed after the row lock is released, when rq->url no longer points to
    // them.
    free_url(&old);
    if (av *host = lookup_av_by_attr(rq->av_pairs, "host:")) {
        // The header needs its own copy, as fresh.host now belongs to rq->url. It is made before
        // the old value is freed, so a failed allocation leaves the header intact.
        if (char *copy = dup_x(fresh.host, "redir(): host")) {
            xfree(host->val);
            host->val = copy;
        }
    }
}

// The first matching rule decides and later ones are not tried, so the order of the rule file
// matters. Without a match the request and its flags stay as they are, apart from the saved
// original host and path.
void Redirector::redir(int so, request *rq, int *flags, int n) {
    my_xlog(LOG_INFO | LOG_DBG, "%s/redir() called.\n", texts_.name);
    if (!rq) return;
    Instance &in = instance(n);
    {
        // This lock ends with the block, because the reloads further down need lock_ exclusively.
        std::shared_lock r(lock_);
        if (in.port_count > 0) {
            bool ours = false;
            for (int i = 0; i < in.port_count && i < kMaxPorts; ++i)
                if (in.ports[i].so == rq->listen_so) ours = true;
            if (!ours) return;
        }
    }
    if (!rq->url.proto || !rq->url.host || !rq->url.path) return;
    // Stored only if not set yet, so a request rewritten earlier keeps the host and path it first
    // came with.
    if (!rq->orig_host) rq->orig_host = dup_x(rq->url.host, "redir(): orig_host");
    if (!rq->orig_path) rq->orig_path = dup_x(rq->url.path, "redir(): orig_path");

    std::string url_text = std::string(rq->url.proto) + "://" + rq->url.host + rq->url.path;
    XText decoded(dehtmlize(url_text.c_str()));
    // Falls back to the plain URL when decoding gives null or an empty text. subject points into
    // decoded or url_text, so neither may change before the last use below.
    const char *subject = decoded && *decoded ? decoded.get() : url_text.c_str();

    const time_t now = server_time(nullptr);
    // With a last load at 1000, a request at 1059 skips this and one at 1060 looks at the file.
    // Both reloads must come before the shared lock is taken.
    if (now - in.rules_loaded.load() >= 60) load_rules(in);
    if (now - in.template_loaded.load() >= 60) load_template(in);

    int local = 0;
    if (!flags) flags = &local;
    // Held until return, since in and rule are still read while the answer is built and sent; a
    // reload waits that long to swap.
    std::shared_lock r(lock_);
    for (const Rule &rule : in.rules) {
        Submatch m[kSubmatches];
        if (!matcher_.match(rule, subject, m)) continue;
        my_xlog(LOG_INFO | LOG_DBG, "%s%s matched %s\n", texts_.matched_prefix, url_text.c_str(),
                rule.pattern.c_str());
        // Leaves the flags alone, so an "allow" rule placed first exempts a URL from the rules
        // after it.
        if (rule.allow) return;
        if (rule.target.empty()) {
            send_forbidden(so, rq, in, rule, url_text);
            *flags |= MODFLAG_STOP | MODFLAG_ANSWERED;
            return;
        }
        if (rule.internal) {
            send_internal(so, rq, *rule.internal);
            *flags |= MODFLAG_STOP | MODFLAG_ANSWERED;
            return;
        }
        // The offsets in m refer to subject, so expansion must use that same text and not
        // url_text.
        std::string target =
            texts_.expand_targets ? expand_target(rule.target, subject, m) : rule.target;
        if (has_line_break(target)) {
            // A %-encoded CR or LF of the request would end up in a header
            // line or in the URL fetched: the request is refused instead.
            my_xlog(LOG_SEVERE, "%s/redir(): line break in the target of %s: refused\n",
                    texts_.name, rule.pattern.c_str());
            send_forbidden(so, rq, in, rule, url_text);
            *flags |= MODFLAG_STOP | MODFLAG_ANSWERED;
            return;
        }
        if (in.bounce) {
            send_redirect(so, rq, target);
            *flags |= MODFLAG_STOP | MODFLAG_ANSWERED;
            return;
        }
        // Neither flag is set here, as the request has not been answered: it carries on with the
        // new URL.
        rewrite(rq, target);
        return;
    }
}

}  // namespace quib::redirect
