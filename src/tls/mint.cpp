#include "tls/mint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "config/current.h"
#include "quib/config.h"
#include "quib/log.h"
#include "util/raii.h"

namespace quib::tls {
namespace {

constexpr size_t kMaxKept = 10000;
constexpr long kMaxValidSeconds = 397L * 86400;

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

struct CaPaths {
    std::string cert, key, dir;
    bool operator==(const CaPaths &) const = default;
};

struct Authority {
    CaPaths paths;
    X509Ptr cert;
    KeyPtr key;
    KeyPtr leaf_key;  // one key for every certificate made: signing is the cost, not the key
    std::map<std::string, CtxPtr> made;
};

// Made on first use and never destroyed: a session thread may still use
// it while the process ends.
struct Minter {
    quib::Mutex lock{quib::LockRank::tls_mint};
    std::unique_ptr<Authority> authority;
};
Minter &minter() {
    static Minter *m = new Minter;
    return *m;
}

CaPaths configured_paths() {
    ReadGuard config(config_lock);
    return {quib::cfg().tls_ca_cert, quib::cfg().tls_ca_key, quib::cfg().tls_cert_cache_dir};
}

X509Ptr read_cert(const std::string &path) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

KeyPtr read_key(const std::string &path) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return KeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// Written whole under a temporary name, then renamed: a reader never sees
// half a file.  Keys get mode 0600.
template <typename Write> bool write_file(const std::string &path, mode_t mode, Write write) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    FilePtr f(fdopen(fd, "w"));
    if (!f) {
        close(fd);
        return false;
    }
    const bool ok = write(f.get()) == 1;
    f.reset();
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The key of the certificates made: kept in the cache directory (so that
// certificates kept there stay usable), else new for this process.
KeyPtr leaf_key(const std::string &dir) {
    const std::string path = dir.empty() ? "" : dir + "/leaf.key";
    if (!path.empty()) {
        struct stat st{};
        if (stat(path.c_str(), &st) == 0 && !(st.st_mode & 077))
            if (KeyPtr k = read_key(path)) return k;
    }
    KeyPtr k(EVP_EC_gen("P-256"));
    if (k && !path.empty())
        write_file(path, 0600, [&](FILE *f) {
            return PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    return k;
}

std::unique_ptr<Authority> load(const CaPaths &p, std::string &why) {
    if (p.cert.empty() || p.key.empty()) {
        why = "tls_intercept needs tls_ca_cert and tls_ca_key";
        return nullptr;
    }
    init_library();
    auto a = std::make_unique<Authority>();
    a->paths = p;
    a->cert = read_cert(p.cert);
    if (!a->cert) {
        why = "tls_ca_cert " + p.cert + ": " + library_reason();
        return nullptr;
    }
    a->key = read_key(p.key);
    if (!a->key) {
        why = "tls_ca_key " + p.key + ": " + library_reason();
        return nullptr;
    }
    if (X509_check_private_key(a->cert.get(), a->key.get()) != 1) {
        ERR_clear_error();
        why = "tls_ca_key " + p.key + " does not match tls_ca_cert " + p.cert;
        return nullptr;
    }
    a->leaf_key = leaf_key(p.dir);
    if (!a->leaf_key) {
        why = "can't make a key for intercepted connections: " + library_reason();
        return nullptr;
    }
    return a;
}

bool is_address(const std::string &name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

X509Ptr make(const Authority &a, const std::string &name, X509 *origin) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;  // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER *sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    if (!sn) return nullptr;
    X509_set_serialNumber(cert.get(), sn);
    ASN1_INTEGER_free(sn);

    time_t now = time(nullptr);
    X509_time_adj(X509_getm_notBefore(cert.get()), -3600, &now);
    X509_time_adj(X509_getm_notAfter(cert.get()), kMaxValidSeconds, &now);
    if (origin && X509_cmp_time(X509_get0_notAfter(origin), nullptr) > 0 &&
        ASN1_TIME_compare(X509_get0_notAfter(origin), X509_get0_notAfter(cert.get())) < 0)
        X509_set1_notAfter(cert.get(), X509_get0_notAfter(origin));

    X509_NAME *subject = X509_NAME_new();
    const std::string cn = name.size() <= 64 ? name : name.substr(0, 64);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(cert.get(), subject);
    X509_NAME_free(subject);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(a.cert.get()));
    X509_set_pubkey(cert.get(), a.leaf_key.get());

    // The origin's own names when it has them (a certificate for several
    // names serves them all), else the one asked for.
    bool named = false;
    if (origin) {
        const int at = X509_get_ext_by_NID(origin, NID_subject_alt_name, -1);
        if (at >= 0) named = X509_add_ext(cert.get(), X509_get_ext(origin, at), -1) == 1;
    }
    if (!named) {
        const std::string san = (is_address(name) ? "IP:" : "DNS:") + name;
        if (!add_ext(cert.get(), a.cert.get(), NID_subject_alt_name, san.c_str())) return nullptr;
    }
    add_ext(cert.get(), a.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), a.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), a.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), a.cert.get(), NID_subject_key_identifier, "hash");
    add_ext(cert.get(), a.cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), a.key.get(), EVP_sha256()) <= 0) return nullptr;
    return cert;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Names the certificate for name made like origin: the name and the
// digest of the origin's certificate (a new origin certificate, a new one).
std::string key_of(const std::string &name, X509 *origin) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string text = name + "|";
    if (origin && X509_digest(origin, EVP_sha256(), md, &len) == 1)
        text += hex(md, len);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    EVP_Digest(text.data(), text.size(), out, &out_len, EVP_sha256(), nullptr);
    return hex(out, out_len);
}

CtxPtr context_with(const Authority &a, X509 *cert, std::string &why) {
    init_library();
    SSL_CTX *raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        why = library_reason();
        return nullptr;
    }
    CtxPtr ctx = share_ctx(raw);
    limit_versions(raw);
    if (SSL_CTX_use_certificate(raw, cert) != 1 || SSL_CTX_use_PrivateKey(raw, a.leaf_key.get()) != 1 ||
        SSL_CTX_add1_chain_cert(raw, a.cert.get()) != 1) {
        why = library_reason();
        return nullptr;
    }
    return ctx;
}

// A kept certificate of the directory, when it is still good for the key
// and not near its end.
X509Ptr from_dir(const Authority &a, const std::string &file) {
    X509Ptr cert = read_cert(file);
    if (!cert) return nullptr;
    if (X509_check_private_key(cert.get(), a.leaf_key.get()) != 1 ||
        X509_check_issued(a.cert.get(), cert.get()) != X509_V_OK) {
        ERR_clear_error();
        return nullptr;
    }
    time_t soon = time(nullptr) + 86400;
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return nullptr;
    return cert;
}

}  // namespace

bool load_intercept_ca(std::string &why) {
    const CaPaths want = configured_paths();
    Minter &m = minter();
    quib::MutexGuard g(m.lock);
    if (m.authority && m.authority->paths == want) return true;
    auto fresh = load(want, why);
    if (!fresh) return false;
    m.authority = std::move(fresh);
    return true;
}

CtxPtr intercept_context(const std::string &name, X509 *origin, std::string &why) {
    const std::string key = key_of(name, origin);
    Minter &m = minter();
    quib::MutexGuard g(m.lock);
    if (!m.authority) {
        why = "no CA loaded for interception";
        return nullptr;
    }
    Authority &a = *m.authority;
    if (auto it = a.made.find(key); it != a.made.end()) return it->second;
    const std::string file = a.paths.dir.empty() ? "" : a.paths.dir + "/" + key + ".pem";
    X509Ptr cert = file.empty() ? nullptr : from_dir(a, file);
    if (!cert) {
        cert = make(a, name, origin);
        if (!cert) {
            why = "can't make a certificate for " + name + ": " + library_reason();
            return nullptr;
        }
        if (!file.empty() &&
            !write_file(file, 0644, [&](FILE *f) { return PEM_write_X509(f, cert.get()); }))
            my_xlog(LOG_SEVERE, "tls_cert_cache_dir: can't write %s: %m\n", file.c_str());
    }
    CtxPtr ctx = context_with(a, cert.get(), why);
    if (!ctx) return nullptr;
    if (a.made.size() >= kMaxKept) a.made.erase(a.made.begin());
    a.made[key] = ctx;
    return ctx;
}

}  // namespace quib::tls
