// Proxy authentication against a password file of crypt(3) hashes: answers
// 407 without good Basic credentials, records the user name on success.  The
// password file and the answer template are re-read when they change.
#include <crypt.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "passwd_text.h"
#include "quib/log.h"
#include "quib/module.h"
#include "quib/no_throw.hpp"
#include "quib/request.h"
#include "quib/text.hpp"
#include "quib/util.h"

using namespace quib::passwd;

namespace {

constexpr size_t kPathMax = 259;
constexpr size_t kRealmMax = 63;
constexpr size_t kCharsetMax = 20;
// Least time between two looks at the password file on behalf of requests.
constexpr int kRecheckSeconds = 60;

const char kDefaultBody[] =
    "\n<body>Authorization to proxy-server failed.<p><hr>\n"
    "<i><font size=-1>by 'passwd_file' module to Quib.";

// All settings and loaded files, guarded by state_lock and replaced as a whole by mod_config_beg.
struct State {
    std::string file;
    std::string templ;
    std::string realm = "quib";
    int         scheme = 0;   // 0 Basic, 1 Digest
    std::string charset_line;
    // Set by mod_config_end; while it is empty, check refuses requests as not configured.
    std::optional<std::string> challenge;
    std::optional<std::string> unsupported_answer;
    std::optional<std::string> passwords;   // file text with a newline in front
    time_t      passwords_mtime = 0;
    // Time of the last look, moved on even when the file was unchanged or unreadable;
    // passwords_mtime moves only with a good load.
    time_t      passwords_checked = 0;
    std::optional<std::string> template_text;
    time_t      template_mtime = 0;
    time_t      template_loaded = 0;
};

std::shared_mutex state_lock;
std::mutex crypt_lock;   // guards the one work area of the hashing function
// Never destroyed: sessions may still check credentials while the process
// runs its exit handlers.
State &st = *new State;

// A whole file, or none on an open failure or short read.
enum class Read { Ok, Unchanged, OpenFailed, ReadFailed };
// Unchanged also covers an empty path and a missing or empty file, so the callers then keep what
// they loaded before. mtime is set only with Ok; after ReadFailed out holds incomplete data and
// must not be used.
Read read_if_newer(const std::string &path, time_t known, std::string &out, time_t &mtime) {
    struct stat sb;
    if (path.empty() || stat(path.c_str(), &sb) != 0 || sb.st_mtime <= known || sb.st_size <= 0)
        return Read::Unchanged;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return Read::OpenFailed;
    out.assign(static_cast<size_t>(sb.st_size), '\0');
    const size_t got = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    // The file may have shrunk since stat gave its size.
    if (got != out.size()) return Read::ReadFailed;
    mtime = sb.st_mtime;
    return Read::Ok;
}

// Caller holds state_lock for writing.
void reload_pwf() {
    // Stamped before the read, so that a failing file too is tried once per interval and not by
    // each request.
    st.passwords_checked = server_time(nullptr);
    std::string text;
    time_t mtime = 0;
    switch (read_if_newer(st.file, st.passwords_mtime, text, mtime)) {
        case Read::Unchanged: return;
        case Read::OpenFailed:
            // With the old text dropped, check refuses requests until a load succeeds.
            // passwords_mtime stays, so the file still counts as newer at the next look.
            st.passwords.reset();
            my_xlog(LOG_SEVERE, "auth(): Passwd file open error.\n");
            return;
        case Read::ReadFailed:
            st.passwords.reset();
            my_xlog(LOG_SEVERE, "auth(): Passwd file read error.\n");
            return;
        case Read::Ok:
            st.passwords = "\n" + text;
            st.passwords_mtime = mtime;
            return;
    }
}

// Caller holds state_lock for writing.
void reload_pwf_template() {
    std::string text;
    time_t mtime = 0;
    switch (read_if_newer(st.templ, st.template_mtime, text, mtime)) {
        case Read::Unchanged: return;
        case Read::OpenFailed:
        case Read::ReadFailed: st.template_text.reset(); return;
        case Read::Ok:
            st.template_text = std::move(text);
            st.template_mtime = mtime;
            st.template_loaded = server_time(nullptr);
            return;
    }
}

// 0 when password is right for user, 1 otherwise.  Caller holds state_lock.
int pwf_auth(const std::string &user, const std::string &password) {
    if (!st.passwords) return 1;
    std::optional<std::string> hash = find_hash(*st.passwords, user);
    // crypt takes its salt from the start of the stored hash, two characters in the traditional
    // form, so a shorter entry cannot match.
    if (!hash || hash->size() < 2) return 1;
    // Held past the comparison, because result points into work, which the next call overwrites.
    std::lock_guard g(crypt_lock);
    // crypt_rn with one work area under the mutex: the sanitizers replace
    // plain crypt() by a wrapper that fails for a libcrypt loaded with a
    // plug-in, and crypt_rn reports failures as a null pointer.
    static crypt_data work;
    // The stored hash serves as the setting: its salt makes the right password give the same
    // string again.
    const char *result = crypt_rn(password.c_str(), hash->c_str(), &work, sizeof work);
    if (!result) return 1;
    return same_text(result, *hash) ? 0 : 1;
}

struct OutputDeleter {
    void operator()(output_object *o) const { free_output_obj(o); }
};

// Caller holds state_lock.
void send_auth_req(int so, request *rq) {
    auto *raw = static_cast<output_object *>(xmalloc(sizeof(output_object), "send_auth_req()"));
    if (!raw) return;
    std::memset(raw, 0, sizeof *raw);
    // From here on an early return frees the answer, however far it was built.
    std::unique_ptr<output_object, OutputDeleter> o(raw);
    // The conditional yields a temporary copy in both cases, and the reference keeps it alive to
    // the end of the function.
    const std::string &body = st.template_text ? *st.template_text : std::string(kDefaultBody);
    // An empty template still asks for a one-byte buffer.
    o->body = alloc_buff(static_cast<int>(body.size() ? body.size() : 1));
    if (!o->body || attach_data(body.data(), static_cast<int>(body.size()), o->body) != 0) return;
    // challenge must be set; check has tested it under the lock it still holds.
    if (put_av_pair(&o->headers, "HTTP/1.0", "407 Proxy Authentication Required") != 0 ||
        put_av_pair(&o->headers, "Proxy-Authenticate:", st.challenge->c_str()) != 0 ||
        put_av_pair(&o->headers, "Content-Type:", "text/html") != 0)
        return;
    process_output_object(so, o.get(), rq);
}

using quibmod::keyword_value;

// Returns 0 for good credentials and 1 otherwise. It reloads files that are due, then judges the
// Proxy-Authorization value: a scheme other than Basic gets the prepared unsupported_answer, while
// missing or wrong credentials go to send_auth_req. Both of these paths set MODFLAG_ANSWERED;
// success sets MODFLAG_RECHECK instead.
int check(int so, request *rq, int *flags) {
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "auth(): Authenticate request.\n");
    const time_t now = server_time(nullptr);
    bool configured, due;
    {
        // The write lock is taken only when a reload is due, so that the
        // checks of concurrent requests do not queue behind each other.
        std::shared_lock r(state_lock);
        // Copied out, because the lock ends with this block.
        configured = st.challenge.has_value();
        // Checked at 1000, the password file is due at 1060, not at 1059.
        due = now - st.passwords_checked >= kRecheckSeconds ||
              (!st.templ.empty() && now - st.template_loaded >= kRecheckSeconds);
    }
    if (!configured) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "auth(): Something wrong with passwd_file module.\n");
        return 1;
    }
    if (due) {
        std::unique_lock w(state_lock);
        // Both times are tested again, since another request may have reloaded between the two
        // locks.
        if (now - st.passwords_checked >= kRecheckSeconds) reload_pwf();
        if (now - st.template_loaded >= kRecheckSeconds) reload_pwf_template();
    }
    // Kept until the return: the hash lookup and the answers read st.
    std::shared_lock r(state_lock);
    if (!st.passwords) {
        my_xlog(LOG_SEVERE, "auth(): Passwd file was not loaded.\n");
        return 1;
    }
    if (!st.challenge) return 1;   // reconfigured meanwhile
    const char *value = rq ? attr_value(rq->av_pairs, "Proxy-Authorization") : nullptr;
    if (value && !is_basic(value)) {
        if (!st.unsupported_answer) return 1;
        writet(so, st.unsupported_answer->data(), static_cast<int>(st.unsupported_answer->size()),
               30);
        *flags |= MODFLAG_ANSWERED;
        return 1;
    }
    if (value) {
        std::optional<Credentials> c = basic_credentials(value);
        // A name without a password part is refused before any hashing.
        if (c && c->has_password && pwf_auth(c->user, c->password) == 0) {
            auto *user = static_cast<char *>(xmalloc(static_cast<int>(c->user.size() + 1),
                                                     "auth(): user"));
            if (user) {
                std::memcpy(user, c->user.c_str(), c->user.size() + 1);
                // The old name is freed only once its replacement is ready; rq then holds the new
                // one.
                xfree(rq->user);
                rq->user = user;
            }
            *flags |= MODFLAG_RECHECK;
            return 0;
        }
    }
    // Reached without a Proxy-Authorization value, or when its credentials could not be read or
    // did not match.
    send_auth_req(so, rq);
    *flags |= MODFLAG_ANSWERED;
    return 1;
}

using quibmod::no_throw;

}  // namespace

extern "C" {

unsigned char module_type = MODULE_AUTH;
char module_name[] = "passwd_file";
char module_info[] = "Auth using passwd file";

int mod_load() {
    std::fputs("Passwd_file started\n", stdout);
    std::fflush(stdout);
    return 0;
}

int mod_unload() {
    std::fputs("passwd_file stopped\n", stdout);
    return 0;
}

int mod_run() { return 0; }

int mod_config_beg(int) {
    return no_throw("passwd_file/mod_config_beg", 0, [] {
        std::unique_lock w(state_lock);
        // Clears the challenge too, so requests are refused until mod_config_end; the zero times
        // make the files load afresh.
        st = State{};
        return 0;
    });
}

int mod_config(char *line, int) {
    if (!line) return 0;
    return no_throw("passwd_file/mod_config", 0, [line] {
        std::unique_lock w(state_lock);
        const std::string_view s = quibmod::skip_blanks(line);
        std::string_view v;
        if (keyword_value(s, "file", v)) {
            st.file = v.substr(0, kPathMax);
        } else if (keyword_value(s, "realm", v)) {
            st.realm = v.substr(0, kRealmMax);
        } else if (keyword_value(s, "template", v)) {
            st.templ = v.substr(0, kPathMax);
        } else if (keyword_value(s, "charset", v)) {
            st.charset_line = "Content-Type: text/html; charset=" +
                              std::string(v.substr(0, kCharsetMax)) + "\n";
        } else if (keyword_value(s, "scheme", v)) {
            // An unknown scheme name leaves the earlier choice in place.
            if (quibmod::equals_nocase(v, "basic")) st.scheme = 0;
            else if (quibmod::equals_nocase(v, "digest")) st.scheme = 1;
        }
        return 0;
    });
}

int mod_config_end(int) {
    return no_throw("passwd_file/mod_config_end", 0, [] {
        std::unique_lock w(state_lock);
        const char *scheme = st.scheme == 0 ? "Basic" : st.scheme == 1 ? "Digest" : "None";
        std::string params = std::string(scheme) + " realm=\"" + st.realm + "\"";
        st.challenge = params;
        st.unsupported_answer =
            "HTTP/1.1 407 Proxy Authentication required\nProxy-Authenticate: " + params +
            "\n\n<body>Authorization to proxy-server failed.<p>\nYour browser proposed "
            "unsupported scheme\n<hr>\n<i><font size=-1>by 'passwd_file' module to Quib.";
        if (!st.file.empty()) reload_pwf();
        if (!st.templ.empty()) reload_pwf_template();
        return 0;
    });
}

int auth(int so, struct group *, request *rq, int *flags) {
    // Stands in when the caller passes no flags, so check can write through the pointer without a
    // test.
    int local = 0;
    if (!flags) flags = &local;
    return no_throw("passwd_file/auth", 1, [&] { return check(so, rq, flags); });
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&auth), auth_fn>);
static_assert(std::is_same_v<decltype(&mod_config), mod_config_fn>);
