// Test helpers for the memory cache: URLs, requests and objects built from
// plain strings, and header blocks fed to the parser in pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/cache.h"
#include "quib/request.h"
#include "util/xstrdup.h"

namespace cache_test {

inline char *dup(const char *s) { return quib::xstrdup(s, "test"); }

// A url owning xmalloc'ed copies; freed with the object.
struct TestUrl {
    url u{};
    TestUrl(const char *proto, const char *host, int port, const char *path, const char *httpv = "HTTP/1.1") {
        u.proto = dup(proto);
        u.host = dup(host);
        u.port = static_cast<uint16_t>(port);
        u.path = dup(path);
        u.httpv = dup(httpv);
    }
    ~TestUrl() { free_url(&u); }
    TestUrl(const TestUrl &) = delete;
    TestUrl &operator=(const TestUrl &) = delete;
};

// A zeroed request with a URL, a version and request headers ("Name:", value).
struct TestRequest {
    request rq{};
    TestRequest(const char *host, const char *path, int major = 1, int minor = 1) {
        rq.url.proto = dup("http");
        rq.url.host = dup(host);
        rq.url.port = 80;
        rq.url.path = dup(path);
        rq.url.httpv = dup("HTTP/1.1");
        rq.http_major = major;
        rq.http_minor = minor;
    }
    ~TestRequest() {
        free_url(&rq.url);
        free_av_list(rq.av_pairs);
    }
    TestRequest(const TestRequest &) = delete;
    TestRequest &operator=(const TestRequest &) = delete;
    void header(const char *attr, const char *val) { put_av_pair(&rq.av_pairs, attr, val); }
};

// Private object (not found by others), holding one reference.
inline mem_obj *private_obj(const url *u) {
    return locate_in_mem(const_cast<url *>(u),
                         LOCATE_CREATE | LOCATE_TAKE_REF | LOCATE_NEW_ONLY | LOCATE_MEMORY_ONLY, nullptr, nullptr);
}

inline std::string chain_text(const buff *b) {
    std::string s;
    for (; b; b = b->next) s.append(b->data, b->used);
    return s;
}

// Feeds `block` into obj's container in pieces of `piece` bytes, parsing
// after each, as the loader does.  Returns the last parser result.
inline int feed(server_answer *a, mem_obj *obj, const std::string &block, size_t piece, request *rq = nullptr) {
    if (!obj->container) {
        obj->container = alloc_buff(64);
        obj->hot = obj->container;
    }
    int rc = 0;
    for (size_t off = 0; off < block.size(); off += piece) {
        const size_t n = std::min(piece, block.size() - off);
        if (a->state & ANSWER_HEADERS_DONE) {
            if (store_in_chain(block.data() + off, static_cast<int>(n), obj) != 0) return -2;
        } else {
            if (attach_data(block.data() + off, static_cast<int>(n), obj->container) != 0) return -2;
            rc = check_server_headers(a, obj, obj->container, rq);
            if (rc != 0) return rc;
        }
        obj->size += static_cast<int>(n);
    }
    return rc;
}

inline std::vector<std::pair<std::string, std::string>> header_pairs(const mem_obj *obj) {
    std::vector<std::pair<std::string, std::string>> v;
    for (const av *a = obj->headers; a; a = a->next) v.emplace_back(a->attr ? a->attr : "", a->val ? a->val : "");
    return v;
}

}  // namespace cache_test
