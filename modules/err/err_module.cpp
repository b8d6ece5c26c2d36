// The error-reporting module: answers every refusal of the core with a page
// from a template file or with its built-in page.
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "err_messages.h"
#include "err_page.h"
#include "err_template.h"
#include "quib/guards.hpp"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "quib/module.h"
#include "quib/text.hpp"
#include "quib/util.h"

extern "C" {
unsigned char module_type = MODULE_ERR;  // error reporting
char module_name[] = "err";
char module_info[] = "Error reporting module";
}

namespace {

// Longer values are cut to these lengths by mod_config, not refused.
constexpr size_t kMaxLanguageName = 15;
constexpr size_t kMaxTemplatePath = 259;
// A refusal looks at the template file again after this many seconds.
constexpr time_t kReloadInterval = 5;

// Guards settings: configuration and template reloads write, refusals read.
pthread_rwlock_t settings_lock = PTHREAD_RWLOCK_INITIALIZER;

// language_name keeps the configured word until mod_config_end turns it into language, which is
// what the pages use.
struct Settings {
    std::string language_name;
    int language = errmod::kEnglish;
    errmod::TemplateStore page_template;
};
// Never destroyed: a refusal may still be answered while the process exits.
Settings &settings = *new Settings;

// The caller holds settings_lock for writing. What the next configuration leaves out then falls
// back to English and the built-in page.
void reset_settings() {
    settings.language_name.clear();
    settings.language = errmod::kEnglish;
    settings.page_template.reset();
}

using quibmod::keyword_value;
using quibmod::skip_blanks;

// Releases an answer and everything in it.
class OutputObject {
public:
    OutputObject() = default;
    ~OutputObject() {
        if (obj_) free_output_obj(obj_);
    }
    // A copy would free the same answer twice.
    OutputObject(const OutputObject &) = delete;
    OutputObject &operator=(const OutputObject &) = delete;

    bool allocate() {
        obj_ = static_cast<output_object *>(xmalloc(sizeof(output_object), "err(): 1"));
        // Zeroed so that headers and body start as null, also for the destructor when a later step
        // fails and the answer is half built.
        if (obj_) std::memset(obj_, 0, sizeof *obj_);
        return obj_ != nullptr;
    }
    bool add_header(const char *name, const char *value) {
        // Needs a successful allocate first, as obj_ is not tested here.
        return put_av_pair(&obj_->headers, name, value) == 0;
    }
    bool set_body(const std::string &text) {
        // The buffer calls take an int, so the length of a text above 0x7fffffff bytes would not
        // fit. An empty text is refused too, which answer_refusal relies on for empty templates.
        if (text.empty() || text.size() > 0x7fffffff) return false;
        obj_->body = alloc_buff(static_cast<int>(text.size()));
        return obj_->body && attach_data(text.data(), static_cast<int>(text.size()),
                                         obj_->body) == 0;
    }
    output_object *get() { return obj_; }

private:
    output_object *obj_ = nullptr;
};

bool add_headers(OutputObject &answer, int code, int status) {
    // The status line travels as a header pair named "HTTP/1.0": code 3 with status 0 gives "403
    // Forbidden". The chain stops at the first pair that cannot be added.
    return answer.add_header("HTTP/1.0", errmod::status_value(code, status).c_str()) &&
           answer.add_header("Cache-Control:", "no-cache") &&
           answer.add_header("Pragma:", "no-cache") &&
           answer.add_header("Expires:", "Thu, 01 Jan 1970 00:00:01 GMT") &&
           answer.add_header("Content-Type:", "text/html");
}

// The answer's body; from_template tells whether the template made it.
std::string build_body(const char *reason, const char *detail, int code, request *rq,
                       bool &from_template) {
    // Held until the page is built, because text refers into settings and a reload would replace
    // the string during the expansion.
    quibmod::ReadLock guard(settings_lock);
    const auto &text = settings.page_template.text();
    from_template = text.has_value();
    if (!text) return errmod::builtin_page(reason, detail);
    errmod::PageContext ctx;
    ctx.code = code;
    ctx.reason = reason;
    ctx.detail = detail;
    ctx.rq = rq;
    ctx.language = settings.language;
    ctx.proxy_host = host_name;
    ctx.proxy_port = http_port;
    return errmod::expand_template(*text, ctx);
}

int answer_refusal(int so, const char *reason, const char *detail, int code, int status,
                   request *rq, int *flags) {
    OutputObject answer;
    // Returning without MODFLAG_ANSWERED leaves the refusal to the core.
    if (!answer.allocate() || !add_headers(answer, code, status)) return 0;
    const time_t now = __atomic_load_n(&global_sec_timer, __ATOMIC_RELAXED);
    bool reload_due = false;
    {
        // A shared look comes first, so the write lock is taken only when a reload is due: loaded
        // at 100, the template is due at 105, not at 104.
        quibmod::ReadLock guard(settings_lock);
        reload_due = now - settings.page_template.loaded_at() >= kReloadInterval;
    }
    if (reload_due) {
        // This lock must be gone before build_body takes the same one for reading, or the thread
        // would wait for itself. When two refusals both find the reload due, the second sees an
        // unchanged modification time after a successful load and returns.
        quibmod::WriteLock guard(settings_lock);
        settings.page_template.reload(now);
    }
    bool from_template = false;
    const std::string body = build_body(reason, detail, code, rq, from_template);
    if (answer.set_body(body)) {
        // rq is absent for refusals of the request-line parser; the page is
        // written all the same.
        process_output_object(so, answer.get(), rq);
    } else if (from_template) {
        return 0;  // an empty template, or no memory for its page: the core answers
    }
    if (flags) *flags |= MODFLAG_ANSWERED;
    return 0;
}

}  // namespace

extern "C" {

int mod_load() {
    {
        quibmod::WriteLock guard(settings_lock);
        reset_settings();
    }
    std::fputs("Err_report started\n", stdout);
    return 0;
}

int mod_unload() {
    std::fputs("Err_report stopped\n", stdout);
    return 0;
}

int mod_run() { return 0; }

// A new configuration starts from the defaults: this call, then mod_config for the lines, then
// mod_config_end, which puts them to use.
int mod_config_beg(int) {
    quibmod::WriteLock guard(settings_lock);
    reset_settings();
    return 0;
}

// Lines with other keywords are ignored. Copying a value can throw, and the exception is caught
// here because the caller reaches this function through a C interface.
int mod_config(char *line, int) {
    if (!line) return 0;
    try {
        quibmod::WriteLock guard(settings_lock);
        const std::string_view text = skip_blanks(line);
        std::string_view value;
        if (keyword_value(text, "lang", value)) {
            settings.language_name = std::string(value.substr(0, kMaxLanguageName));
        } else if (keyword_value(text, "template", value)) {
            settings.page_template.set_path(std::string(value.substr(0, kMaxTemplatePath)));
        }
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_config(): err: no memory.\n");
    }
    return 0;
}

int mod_config_end(int) {
    try {
        quibmod::WriteLock guard(settings_lock);
        // Another name, or none, leaves the English set by reset_settings.
        if (strcasecmp(settings.language_name.c_str(), "ru") == 0) {
            std::fputs("Setting Language to `ru'\n", stdout);
            settings.language = errmod::kRussian;
        }
        // Loaded here, once the path is final, so the first refusal can already use the template.
        settings.page_template.reload(__atomic_load_n(&global_sec_timer, __ATOMIC_RELAXED));
    } catch (...) {
        my_xlog(LOG_SEVERE, "mod_config_end(): err: no memory.\n");
    }
    return 0;
}

// Status 0 means none was given, so status_value picks 403 or 400 from the code.
int err(int so, char *reason, char *detail, int code, request *rq, int *flags) {
    try {
        return answer_refusal(so, reason, detail, code, 0, rq, flags);
    } catch (...) {
        my_xlog(LOG_SEVERE, "err(): no memory.\n");
        return 0;
    }
}

// The answer's status line follows the failure (502, 504, ...); the code
// still picks the message, so templates render as before.
int err_status(int so, char *reason, char *detail, int code, int status, request *rq,
               int *flags) {
    try {
        return answer_refusal(so, reason, detail, code, status, rq, flags);
    } catch (...) {
        my_xlog(LOG_SEVERE, "err(): no memory.\n");
        return 0;
    }
}

}  // extern "C"

// The entry points have the types the core calls them by.
static_assert(std::is_same_v<decltype(&mod_load), mod_load_fn>);
static_assert(std::is_same_v<decltype(&mod_config_beg), mod_config_beg_fn>);
static_assert(std::is_same_v<decltype(&mod_config), mod_config_fn>);
static_assert(std::is_same_v<decltype(&mod_config_end), mod_config_end_fn>);
static_assert(std::is_same_v<decltype(&mod_run), mod_run_fn>);
static_assert(std::is_same_v<decltype(&err), err_fn>);
static_assert(std::is_same_v<decltype(&err_status), err_status_fn>);
