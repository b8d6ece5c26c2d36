#include "cache/load_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "cache/answer_framing.h"
#include "cache/answer_relay.h"
#include "cache/answer_syntax.h"
#include "cache/chain_cursor.h"
#include "cache/client_headers.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/locate_wait.h"
#include "cache/pieces.h"
#include "cache/mapped_body.h"
#include "cache/obj_flags.h"
#include "cache/reuse.h"
#include "util/raii.h"
#include "cache/pacing.h"
#include "cache/qualified_fields.h"
#include "config/settings.h"
#include "util/clock.h"
#include "quib/log.h"
#include "config/current.h"
#include "modules/registry.h"
#include "util/abi_records.h"
#include "util/atomic_field.h"

namespace quib::engine {

namespace {

constexpr int kReadSize = 16384;
// A body written to a storage as it comes is read in larger pieces: one
// read and one write per piece, and no memory cost beyond the piece.
constexpr size_t kStoredReadSize = 256 * 1024;

bool client_present(const load_state &ls) { return ls.client.so >= 0; }

// The first buffer of the chain holds the header block and the body starts at the next one. Object
// size, received and sent all include this block, so body amounts are found by subtracting it.
int header_block_size(mem_obj *obj) { return obj->container ? obj->container->used : 0; }

// The loader gives up the object: ready and dead, so its senders stop.
void abandon(mem_obj *obj) {
    // The flag goes first, so that a session woken by STATE_READY already finds the object dead.
    set_obj_flags(obj, OBJ_DEAD);
    change_state(obj, STATE_READY);
}

// A departing client: the load goes on for others, or when enough of a
// document of known length has arrived.  true when loading goes on.
bool keep_loading_without_client(load_state &ls) {
    // The size is copied under state_lock and that lock is released before obj->lock is taken, so
    // the two are not nested here. The state change likewise waits until both are free.
    mem_obj *obj = ls.obj;
    bool ready;
    int size;
    {
        MutexGuard s(obj->state_lock);
        size = obj->size;
    }
    {
        MutexGuard g(obj->lock);
        const int body = size - header_block_size(obj);
        // With a length of 1000, 600 body bytes and force_completion at 60, 600 * 100 / 1000 = 60
        // is enough and loading goes on. The product is taken in long long because an int would
        // overflow beyond about 21 MB of body.
        const bool enough = obj->content_length > 0 && obj->container && !obj_has(obj, OBJ_DEAD) &&
                            static_cast<long long>(body) * 100 / obj->content_length >= quib::cfg().force_completion;
        // One reference or fewer means no other session is using the object, so a load without
        // enough data has nobody left to serve.
        if (obj->refs <= 1 && !enough) set_obj_flags(obj, OBJ_DEAD);
        ready = obj->refs <= 1 && !enough;
    }
    if (ready) change_state(obj, STATE_READY);
    return !ready;
}

void client_gone(load_state &ls) {
    ls.client.so = -1;
}

// Delay of this round from the bandwidth limits, milliseconds.
int bandwidth_delay(load_state &ls) {
    // Even rounds are never delayed. A round that waited is thus followed by one that can send,
    // instead of the limits putting the client off again and again.
    if ((ls.round & 1u) == 0) return 0;
    request *rq = ls.rq;
    if (rq->flags & (RQ_HAS_BANDWIDTH | RQ_HAS_IP_BANDWIDTH)) return loader_delay_ms(group_usage(rq), true);
    if (rq->sess_bw > 0) return loader_delay_ms(session_usage(rq), false);
    return 0;
}

// Sends to the client from the send position; false when it failed.
bool send_some(load_state &ls, int &moved) {
    const int before = ls.client.sent;
    const int rc = send_data_from_buff_no_wait(ls.client);
    moved = ls.client.sent - before;
    if (rc != 0) return false;
    count_sent(ls.client);
    return true;
}

// Cuts the body stored so far down to its first `keep` bytes: what an
// upstream sends after the end of its answer is no part of the document.
void trim_body(load_state &ls, int keep) {
    // Keep must not exceed the body bytes present, since the size is set from it. With keep 100
    // and buffers of 60 and 70 bytes, the first stays whole, the second is cut to 40 and later
    // ones drop to 0 but remain in the chain.
    mem_obj *obj = ls.obj;
    if (obj->size - header_block_size(obj) > keep) ls.upstream_clean = false;
    int left = keep;
    for (buff *b = obj->container ? obj->container->next : nullptr; b; b = b->next) {
        if (b->used > left) b->used = left;
        left -= b->used;
    }
    obj->size = header_block_size(obj) + keep;
    ls.received = obj->size;
}

// How many of n new body bytes belong to the body.
int body_part(load_state &ls, const char *data, int n) {
    // The chunk decoder moves on with what it is fed, so each body byte must pass through here
    // once. For a counted body of 1000 with 950 already in, a read of 80 yields 50. With neither
    // chunks nor a length, all n bytes belong to the body.
    int part = n;
    mem_obj *obj = ls.obj;
    if (ls.chunked) {
        size_t used = 0;
        ls.chunks.feed(std::string_view(data, static_cast<size_t>(n)), used);
        part = static_cast<int>(used);
    } else if (ls.empty_body) {
        part = 0;
    } else if (obj->content_length > 0) {
        const int left = obj->content_length - (ls.received - header_block_size(obj));
        part = n < left ? n : (left > 0 ? left : 0);
    }
    // Bytes past the answer's end: the connection cannot carry another.
    if (part < n) ls.upstream_clean = false;
    return part;
}

// Headers complete: take the answer into the object and decide who may
// share it.  retry_direct, or done with the client's header block written.
// An interim answer (100, 102, 103; 101 switches protocols and is the
// last) goes to the client as it came, and the final answer is read after
// it (RFC 9110 section 15.2).  rest: the bytes that followed it.
// The client gets it rebuilt from its parsed fields, and only when it speaks
// HTTP/1.1 (RFC 9110 section 15.2: never to an HTTP/1.0 client).
bool pass_interim(load_state &ls, std::string &rest) {
    mem_obj *obj = ls.obj;
    const int status = ls.answer.status;
    if (status < 100 || status >= 200 || status == 101 || !obj->container) return false;
    ++ls.interims;
    const std::string block = interim_block(obj);
    if (client_present(ls) && takes_interim(ls.rq) && ls.interims <= kMaxInterimAnswers &&
        writet(ls.client.so, block.data(), static_cast<int>(block.size()), kIoTimeout) >= 0) {
        ls.rq->sent += static_cast<int>(block.size());
        ls.interim_sent += static_cast<int>(block.size());
    }
    for (buff *b = obj->container->next; b; b = b->next) rest.append(b->data, static_cast<size_t>(b->used));
    reset_answer(obj);
    ls.answer = server_answer{};
    ls.received = 0;
    return true;
}

load_end headers_complete(load_state &ls) {
    mem_obj *obj = ls.obj;
    request *rq = ls.rq;
    std::string rest;
    if (pass_interim(ls, rest)) {
        ls.interim_rest = std::move(rest);
        ls.after_interim = true;
        return load_end::interim;
    }
    take_answer(obj, ls.answer);
    set_expiry(rq, obj);
    if (ls.source != SOURCE_DIRECT && !(rq->flags & RQ_GO_DIRECT) &&
        (obj->status_code == 504 || obj->status_code == 403))
        return load_end::retry_direct;
    int negative_cache_now;
    negative_cache_now = quib::cfg().negative_cache;
    // The interim answers before it were never part of the object: the
    // final answer is kept by the same rules as any other.  A 206 may be
    // kept as a piece of its document.
    if (!keep_as_piece(obj) && !may_store(obj, negative_cache_now)) set_obj_flags(obj, OBJ_DEAD);
    ls.received = obj->size;
    frame_first_bytes(ls);
    if (!obj_has(obj, OBJ_NO_CACHE)) clear_obj_flags(obj, OBJ_NEW);
    if (rq->av_pairs) {
        process_vary_headers(obj, rq);
    }
    ls.received = obj->size;
    ls.headers_done = true;
    withhold_private_fields(obj, &ls.withheld);
    // A long body goes to a storage as it comes; a shorter one stays here.
    if (rq->meth == METH_HEAD || !begin_stored_body(obj)) map_body(obj);
    change_state(obj, STATE_HEADERS);
    if (!start_client_body(ls, true)) client_gone(ls);
    if (obj_has(obj, OBJ_RELAY_ONLY)) {
        relay_rest(ls);
        return ls.truncated ? load_end::error : load_end::finish;
    }
    return load_end::done;
}

// A chunked body grew past what may be kept (maxresident, or the room of
// its storage) with `data` not stored: the object is not kept.  The loader's
// client, alone on it and sent the body as it came, gets what is stored and
// then the rest straight from the upstream, and the blocks go with the
// object.  With other readers (or a client whose chunks are decoded) the
// body goes on in its blocks, unrecorded, while they last.
bool relay_unkept(load_state &ls, const char *data, int n, load_end &end) {
    mem_obj *obj = ls.obj;
    bool alone;
    {
        MutexGuard g(obj->lock);
        alone = obj->refs <= 1;
        set_obj_flags(obj, OBJ_DEAD);
    }
    const bool stored = obj->mapped_body && obj->mapped_body->stored;
    my_xlog(LOG_HTTP | LOG_DBG, "%s(): Body past what may be kept (%d bytes): not kept.\n", ls.who,
            ls.received - header_block_size(obj) + n);
    if (!alone || !client_present(ls) || (ls.client.flags & SEND_DECODE_CHUNKS) || ls.chunk_to_client) {
        if (stored) stored_body_unkept(obj);
        if ((stored ? store_body_bytes(obj, data, n) : store_in_chain(data, n, obj)) != 0) {
            my_xlog(LOG_SEVERE, "%s(): Can't store.\n", ls.who);
            abandon(obj);
            end = load_end::error;
            return false;
        }
        ls.received += n;
        ls.rq->doc_received += n;
        publish(obj, n);
        return true;
    }
    flush_to_client(ls);
    bool whole = client_present(ls) && ls.client.sent >= ls.received &&
                 writet(ls.client.so, data, n, kIoTimeout) >= 0;
    if (whole) {
        ls.rq->sent += n;
        ls.received += n;
        if (ls.chunks.status() == ChunkedDecoder::Status::NeedMore) {
            body_relay how;
            how.chunks = &ls.chunks;
            const int before = ls.rq->received;
            whole = relay_answer_body(ls.client.so, ls.server_so, ls.rq, how);
            ls.received += ls.rq->received - before;
        }
    }
    ls.truncated = !whole;
    ls.client_served = whole;
    ls.upstream_done = whole;
    change_state(obj, STATE_READY);
    end = whole ? load_end::finish : load_end::error;
    return false;
}

// Stores one read; a load_end when the loop must stop.
bool store_data(load_state &ls, const char *data, int n, load_end &end) {
    mem_obj *obj = ls.obj;
    if (!obj->container) {
        obj->container = alloc_buff(64);
        if (!obj->container) {
            my_xlog(LOG_SEVERE, "%s(): Can't create container.\n", ls.who);
            end = load_end::error;
            return false;
        }
        obj->hot = obj->container;
    }
    if (!ls.headers_done) {
        if (attach_data(data, n, obj->container) != 0) {
            my_xlog(LOG_INFO | LOG_DBG, "%s(): attach_data().\n", ls.who);
            abandon(obj);
            end = load_end::error;
            return false;
        }
        ls.received += n;
        obj->size += n;  // nobody else reads the object before its headers
        if (state_of(obj) < STATE_HEADERS) {
            const int rc = check_server_headers(&ls.answer, obj, obj->container, ls.rq);
            if (rc != 0) {
                // Nothing of a broken (or endless) header block goes on: the
                // client gets 502 and the connection to the server ends.
                my_xlog(LOG_INFO | LOG_DBG, "%s(): check_server_headers().\n", ls.who);
                ls.failure_status = 502;
                ls.malformed = true;
                abandon(obj);
                end = load_end::error;
                return false;
            }
            if (ls.answer.state & ANSWER_HEADERS_DONE) {
                const load_end h = headers_complete(ls);
                if (h == load_end::interim && ls.interims > kMaxInterimAnswers) {
                    my_xlog(LOG_HTTP | LOG_DBG, "%s(): Too many interim answers.\n", ls.who);
                    ls.failure_status = 502;
                    ls.malformed = true;
                    abandon(obj);
                    end = load_end::error;
                    return false;
                }
                if (h == load_end::interim) {
                    const std::string rest = std::move(ls.interim_rest);
                    return rest.empty() || store_data(ls, rest.data(), static_cast<int>(rest.size()), end);
                }
                if (h != load_end::done) {
                    end = h;
                    return false;
                }
            }
        }
        return true;
    }
    n = body_part(ls, data, n);
    if (n <= 0) return true;
    bool to_storage = obj->mapped_body && obj->mapped_body->stored;
    if (ls.chunked && !to_storage && !obj_has(obj, OBJ_DEAD)) {
        if (!ls.body_limits_known) {
            ls.grow_window = quib::cfg().load_window > 0 ? quib::cfg().load_window : -1;
            ls.max_body = quib::cfg().maxresident;
            ls.body_limits_known = true;
        }
        const long long body = obj->size - header_block_size(obj) + n;
        if (body > ls.max_body) return relay_unkept(ls, data, n, end);
        if (ls.grow_window > 0 && body + header_block_size(obj) > ls.grow_window) {
            ls.grow_window = -1;  // one try: without room it stays in memory
            to_storage = begin_growing_body(obj) == 1;
        }
    }
    const int stored = to_storage ? store_body_bytes(obj, data, n) : store_in_chain(data, n, obj);
    if (stored == 1) return relay_unkept(ls, data, n, end);
    if (stored != 0) {
        my_xlog(LOG_SEVERE, "%s(): Can't store.\n", ls.who);
        abandon(obj);
        end = load_end::error;
        return false;
    }
    ls.received += n;
    ls.rq->doc_received += n;
    publish(obj, n);
    return true;
}

// The whole declared body is in, or the answer has none: the server need
// not be waited for.
// An answer that never has a body, whatever its headers say.
bool without_body(const load_state &ls) {
    const int status = ls.obj->status_code;
    return ls.rq->meth == METH_HEAD || status == 204 || status == 304 || (status >= 100 && status < 200);
}

// With a header block of 300 and a length of 1000, the body is complete at 1300 received. Broken
// chunks also count as complete, because waiting for more would not mend them; ended_early then
// tells them from a proper end. A body with neither chunks nor a length is not complete here until
// the server closes.
bool body_complete(const load_state &ls) {
    mem_obj *obj = ls.obj;
    if (!ls.headers_done) return false;
    if (without_body(ls)) return true;
    if (ls.chunked) return ls.chunks.status() != ChunkedDecoder::Status::NeedMore;
    if (ls.empty_body) return true;
    return obj->content_length > 0 && ls.received - header_block_size(obj) >= obj->content_length;
}

// Whether the body stopped short of its framing: fewer bytes than its
// Content-Length, no last chunk, or broken chunks.
bool ended_early(const load_state &ls) {
    // Without chunks or a positive length the close is the only end there is, so such a body is
    // not reported as short.
    mem_obj *obj = ls.obj;
    if (without_body(ls)) return false;
    if (ls.chunked) return ls.chunks.status() != ChunkedDecoder::Status::Done;
    return obj->content_length > 0 && header_block_size(obj) + obj->content_length > ls.received;
}

load_end end_of_data(load_state &ls) {
    mem_obj *obj = ls.obj;
    if (ls.rq->meth == METH_HEAD) set_obj_flags(obj, OBJ_DEAD);  // headers only: not the document
    if (!ls.headers_done) {
        set_obj_flags(obj, OBJ_DEAD);
        change_state(obj, STATE_READY);
        my_xlog(LOG_HTTP | LOG_DBG, "%s(): Connection closed before an answer.\n", ls.who);
        ls.failure_status = 502;
        return load_end::error;
    }
    ls.truncated = ended_early(ls);
    ls.upstream_done = !ls.truncated && body_complete(ls);
    if (ls.truncated) {
        my_xlog(LOG_HTTP | LOG_DBG, "%s(): Answer ended before its end: %d bytes.\n", ls.who,
                ls.received - header_block_size(obj));
        set_obj_flags(obj, OBJ_DEAD);
    }
    // The client may have every byte once flushed: the shutdown must wait
    // for this object's completion before it writes the cache out.
    if (!ls.truncated) ls.ending.begin();
    change_state(obj, STATE_READY);
    flush_to_client(ls);
    return ls.truncated ? load_end::error : load_end::done;
}

}  // namespace

void reset_answer(mem_obj *obj) {
    unmap_body(obj);
    free_chain(obj->container);
    obj->container = obj->hot = nullptr;
    free_av_list(obj->headers);
    obj->headers = nullptr;
    obj->size = obj->header_len = obj->eoh_len = obj->content_length = 0;
    obj->status_code = 0;
    // Lookups waiting for the answer judge the flags meanwhile.
    obj_flags(obj).fetch_and(OBJ_NEW | OBJ_NO_CACHE | OBJ_FIRST_FETCH);
    set_obj_flags(obj, OBJ_NEW);
    MutexGuard s(obj->state_lock);
    obj->state = STATE_WAITING;
}

// Body bytes that arrived together with the headers never pass through body_part, so they get the
// same treatment here. Feeding them to the decoder also puts it at the right place for the bytes
// still to come.
void frame_first_bytes(load_state &ls) {
    mem_obj *obj = ls.obj;
    if (!obj->container) return;
    const int present = obj->size - header_block_size(obj);
    ls.chunked = is_chunked(obj) != 0;
    if (ls.chunked) {
        // Both framings at once: the chunks tell the end, but such an answer
        // is not kept.
        if (obj->content_length > 0) set_obj_flags(obj, OBJ_DEAD);
        size_t kept = 0;
        for (buff *b = obj->container->next; b && ls.chunks.status() == ChunkedDecoder::Status::NeedMore;
             b = b->next) {
            size_t used = 0;
            ls.chunks.feed(std::string_view(b->data, static_cast<size_t>(b->used)), used);
            kept += used;
        }
        if (ls.chunks.status() != ChunkedDecoder::Status::NeedMore) trim_body(ls, static_cast<int>(kept));
        return;
    }
    if (obj->content_length > 0 && present > obj->content_length) trim_body(ls, obj->content_length);
    // "Content-Length: 0" is an empty body, not one that ends at the close.
    const char *length = attr_value(obj->headers, "Content-Length:");
    // A content_length of 0 does not tell a missing header from a zero one, so the text is
    // examined. It must hold at least one 0 and otherwise only blanks, tabs and zeros: "0" and
    // "00" pass, an empty value does not.
    if (obj->content_length <= 0 && length && std::string_view(length).find_first_not_of(" \t0") ==
                                                  std::string_view::npos &&
        std::string_view(length).find('0') != std::string_view::npos) {
        ls.empty_body = true;
        if (present > 0) trim_body(ls, 0);
    }
}

// The body bytes that came with the header block leave with it, in one
// write: a small answer goes in one segment and the client wakes once.
// Only a plain body sent as stored, with no pacing and nothing written
// between the two.  1 written, 0 the block is still to be written, -1
// the client is gone.
int write_head_with_body(load_state &ls, const std::string &block) {
    mem_obj *obj = ls.obj;
    request *rq = ls.rq;
    const bool plain = !ls.chunked && !ls.chunk_to_client && !(ls.client.flags & (SEND_BANDWIDTH | SEND_DECODE_CHUNKS)) &&
                       !(rq->flags & (RQ_HAS_BANDWIDTH | RQ_HAS_IP_BANDWIDTH)) && rq->sess_bw <= 0 &&
                       !obj_has(obj, OBJ_RELAY_ONLY) && !quib::modules::module_list(MODULE_PRE_BODY);
    if (!plain || block.empty() || !ls.client.b || ls.received <= ls.client.sent) return 0;
    const int head = send_head_and_body_no_wait(ls.client, block, ls.received - ls.client.sent);
    if (head < 0) return -1;
    if (static_cast<size_t>(head) < block.size() &&
        writet(ls.client.so, block.data() + head, static_cast<int>(block.size()) - head, kIoTimeout) < 0)
        return -1;
    count_sent(ls.client);
    return 1;
}

bool start_client_body(load_state &ls, bool drop_proxy_auth) {
    mem_obj *obj = ls.obj;
    request *rq = ls.rq;
    ls.downgrade_flags = downgrade(rq, obj);
    my_xlog(LOG_HTTP | LOG_DBG, "%s(): Downgrade flags: %x\n", ls.who, ls.downgrade_flags);
    ls.client.rq = rq;
    ls.client.obj = obj;
    ls.client.idle_limit_s = quib::cfg().send_timeout;
    ls.client.sent = header_block_size(obj);
    ls.client.b = obj->container;
    ls.client.off = obj->container ? obj->container->used : 0;
    rq->doc_size = obj->content_length;
    if (rq->flags & RQ_HAS_BANDWIDTH) ls.client.flags |= SEND_BANDWIDTH;
    if (ls.downgrade_flags & DOWNGRADE_CHUNKED) ls.client.flags |= SEND_DECODE_CHUNKS;
    if (!client_present(ls)) return false;
    std::string block = loader_header_block(obj, ls.downgrade_flags, drop_proxy_auth, ls.who);
    if (!ls.withheld.empty() && block.size() >= 2) block.insert(block.size() - 2, ls.withheld);
    // Only a relayed body can be sent in chunks: a stored one of unknown
    // length is not kept, and is relayed too.
    ls.chunk_to_client = frame_for_client(block, ls.client.so, answer_end(obj, rq, ls.downgrade_flags),
                                          obj_has(obj, OBJ_RELAY_ONLY));
    const int joined = write_head_with_body(ls, block);
    if (joined < 0) return false;
    if (joined == 0 && writet(ls.client.so, block.data(), static_cast<int>(block.size()), kIoTimeout) < 0)
        return false;
    run_pre_body(ls.client.so, obj, rq);
    return true;
}

void flush_to_client(load_state &ls) {
    // The send is tried first, as writet does: a client's socket nearly
    // always has room, and only a send that finds none waits for some.
    bool wait_first = false;
    for (unsigned round = 1; client_present(ls) && ls.client.sent < ls.received && ls.client.chunk_left >= 0;) {
        if (wait_first) {
            if (!wait_writable(ls.client, ls.who)) return;
        } else {
            throttle_client(ls.rq, round++);
        }
        int moved = 0;
        if (!send_some(ls, moved)) return;
        if (moved == 0 && wait_first) return;  // writable, yet nothing went: nothing can
        wait_first = moved == 0;
    }
}

void relay_rest(load_state &ls) {
    mem_obj *obj = ls.obj;
    if (!client_present(ls)) return;
    // A switch of protocols is followed by more than its framing tells: it
    // is relayed as it comes until a side closes, and the connections end
    // with it.
    if (obj->status_code == 101) {
        for (buff *b = obj->container ? obj->container->next : nullptr; b; b = b->next) {
            if (b->used > 0 && writet(ls.client.so, b->data, b->used, kIoTimeout) < 0) return;
            ls.rq->sent += b->used;
        }
        const int before = ls.rq->received;
        relay(obj, ls.rq, ls.client.so, ls.server_so, -1);
        ls.received += ls.rq->received - before;
        return;
    }
    buff *body = obj->container ? obj->container->next : nullptr;
    long long written = 0;
    for (buff *b = body; b; b = b->next) {
        if (b->used <= 0) continue;
        const bool ok = ls.chunk_to_client ? write_chunk(ls.client.so, b->data, b->used, kIoTimeout)
                                           : writet(ls.client.so, b->data, b->used, kIoTimeout) >= 0;
        if (!ok) return;
        ls.rq->sent += b->used;
        written += b->used;
    }
    // A body with a length ends there, a chunked one at its last chunk; one
    // that stops short is cut.  Else the server's close ends it.
    body_relay how;
    how.chunk = ls.chunk_to_client;
    if (ls.chunked) {
        how.chunks = &ls.chunks;  // it has seen the body's first bytes
    } else if (ls.empty_body || answer_has_no_body(obj, ls.rq)) {
        how.left = 0;
    } else if (obj->content_length > 0) {
        how.left = obj->content_length > written ? obj->content_length - written : 0;
    }
    const int before = ls.rq->received;
    const bool whole = relay_answer_body(ls.client.so, ls.server_so, ls.rq, how);
    ls.received += ls.rq->received - before;
    if (!whole && (how.left > 0 || how.chunks)) {
        my_xlog(LOG_HTTP | LOG_DBG, "%s(): Answer ended before its end.\n", ls.who);
        ls.truncated = true;
    }
    ls.client_served = whole;
    ls.upstream_done = whole && (how.left >= 0 || how.chunks);
}

// Needs an answer that ended by its own framing with no bytes after it, HTTP/1.1 or newer, and no
// Connection header containing "close" in any letter case.
bool upstream_reusable(const load_state &ls) {
    mem_obj *obj = ls.obj;
    if (!ls.upstream_done || !ls.upstream_clean || !ls.headers_done || ls.truncated) return false;
    if (obj->http_major < 1 || (obj->http_major == 1 && obj->http_minor < 1)) return false;
    for (av *a = obj->headers; a; a = a->next)
        if (header_is(a, "Connection:") && a->val && strcasestr(a->val, "close")) return false;
    return true;
}

bool bodiless_answer_reusable(mem_obj *obj) {
    // A temporary load state carries just what upstream_reusable looks at. Anything stored beyond
    // the header block means the server sent more than this answer should have, so the connection
    // is not clean.
    load_state ls;
    ls.obj = obj;
    ls.headers_done = true;
    ls.upstream_done = true;
    ls.upstream_clean = obj->size == header_block_size(obj);
    return upstream_reusable(ls);
}

bool client_got_all(const load_state &ls) {
    if (ls.client_served) return true;
    mem_obj *obj = ls.obj;
    if (!client_present(ls) || !ls.headers_done || ls.truncated || obj_has(obj, OBJ_RELAY_ONLY))
        return false;
    if (ls.downgrade_flags & DOWNGRADE_CHUNKED) return ls.client.chunk_left < 0;
    if (answer_has_no_body(obj, ls.rq)) return true;
    if (ls.client.sent < ls.received) return false;
    if (ls.chunked) return ls.chunks.status() == ChunkedDecoder::Status::Done;
    return ls.empty_body || (has_content_length(obj) && ls.client.sent - header_block_size(obj) >= obj->content_length);
}

void complete_object(load_state &ls, bool size_limits) {
    mem_obj *obj = ls.obj;
    // Sessions sharing the object read these two while the load ends.
    set_obj_time(obj->response_time, clock_now());
    if (is_chunked(obj) && obj->container) {
        // A body in storage blocks is not walked again (every page of it
        // would be touched): its decoder counted it.
        long long decoded = -1;
        if (!(obj->mapped_body && obj->mapped_body->stored))
            decoded = chunked_body_length(obj->container->next);
        else if (ls.chunks.status() == ChunkedDecoder::Status::Done)
            decoded = static_cast<long long>(ls.chunks.decoded());
        if (decoded >= 0 && decoded <= INT32_MAX) obj->decoded_running = static_cast<int>(decoded);
    }
    quib::store_relaxed(obj->decoded_length, obj->decoded_running);
    const int resident = calculate_resident_size(obj);
    if (size_limits) {
        int64_t maxresident_now;
        int minresident_now;
        maxresident_now = quib::cfg().maxresident;
        minresident_now = quib::cfg().minresident;
        if (obj->content_length <= 0 && !is_chunked(obj)) set_obj_flags(obj, OBJ_DEAD);
        // A document in storage blocks holds little memory: its body's
        // length is what maxresident bounds, as when its header block came.
        const int64_t kept =
            obj->mapped_body && obj->mapped_body->stored ? obj->size - header_block_size(obj) : resident;
        if (kept > maxresident_now || kept < minresident_now) {
            my_xlog(LOG_HTTP | LOG_DBG, "fill_mem_obj(): Obj is too large - remove it.\n");
            set_obj_flags(obj, OBJ_DEAD);
            return;
        }
    }
    if (obj->row && resident > 0) {
        obj->resident_size = resident;
        increase_hash_size(obj->row, resident);
    }
}

load_end run_load_loop(load_state &ls) {
    // The object readers on other threads follow while this thread fills it.
    QUIB_CHECK_RECORD_OR_NULL(ls.obj);
    mem_obj *obj = ls.obj;
    request *rq = ls.rq;
    char small[kReadSize];
    std::unique_ptr<char[]> large;
    if (!ls.last_data) ls.last_data = clock_now();
    for (;;) {
        ++ls.round;
        if (body_complete(ls)) return end_of_data(ls);
        const bool pending = ls.headers_done && client_present(ls) && ls.received > ls.client.sent &&
                             ls.client.chunk_left >= 0 && ls.received != ls.client_blocked_at;
        bool watch_server = true, watch_client = false, server_only_wait = false;
        int timeout_ms = kIoTimeout * 1000;
        if (pending) {
            const int delay = bandwidth_delay(ls);
            const bool alone = refs_of(obj) == 1;
            if (delay > 0) {
                if (quib::cfg().fetch_with_client_speed && alone && !ls.stalled) {
                    my_msleep(delay);
                    continue;
                }
                server_only_wait = true;
                timeout_ms = delay;
            } else {
                watch_client = true;
                if (quib::cfg().fetch_with_client_speed && alone && !ls.stalled) {
                    // The upstream read waits for the client.
                    watch_server = false;
                    ls.last_data = clock_now();
                }
            }
        }
        // Until the header block is complete the upstream has only the
        // answer time-out to begin its answer.
        bool waiting_answer = false;
        if (!ls.headers_done && ls.answer_deadline_ms > 0 && watch_server) {
            const long long left = ls.answer_deadline_ms - now_ms();
            if (left <= 0) {
                my_xlog(LOG_HTTP | LOG_DBG, "%s(): No answer in time.\n", ls.who);
                ls.failure_status = 504;
                abandon(obj);
                return load_end::error;
            }
            if (left < timeout_ms) {
                timeout_ms = static_cast<int>(left);
                waiting_answer = true;
            }
        }
        pollfd p[2] = {{watch_server ? ls.server_so : -1, POLLIN, 0},
                       {watch_client ? ls.client.so : -1, POLLOUT, 0}};
        // Bytes known to wait upstream are read at once: the poll would
        // only say what is known.
        const bool known_ready = ls.server_ready && watch_server && !watch_client;
        ls.server_ready = false;
        if (known_ready) p[0].revents = POLLIN;
        const int rc = known_ready ? 1 : poll(p, 2, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            my_xlog(LOG_SEVERE, "%s(): select: %m\n", ls.who);
            abandon(obj);
            return load_end::error;
        }
        if (rc == 0) {
            if (server_only_wait || waiting_answer) continue;
            my_xlog(LOG_SEVERE, "%s(): select: timed out.\n", ls.who);
            abandon(obj);
            return load_end::error;
        }
        const bool server_readable = p[0].revents & POLLIN;
        if (watch_client && p[1].revents) {
            if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                client_gone(ls);
            } else {
                int moved = 0;
                if (!send_some(ls, moved)) {
                    client_gone(ls);
                } else if (ls.client.chunk_left < 0 &&
                           (!ls.chunked || ls.chunks.status() == ChunkedDecoder::Status::Done)) {
                    change_state(obj, STATE_READY);
                    my_xlog(LOG_DBG, "%s(): was last chunk.\n", ls.who);
                    return load_end::done;
                } else if (moved == 0) {
                    ls.stalled = true;
                    ls.client_blocked_at = ls.received;
                    if (!server_readable && clock_now() - ls.last_data > kIoTimeout) {
                        my_xlog(LOG_SEVERE, "%s(): server died on the fly.\n", ls.who);
                        abandon(obj);
                        return load_end::error;
                    }
                } else {
                    ls.stalled = false;
                    ls.client_blocked_at = -1;
                    if (obj_has(obj, OBJ_KEEP_ALIVE) && obj->content_length > 0 &&
                        ls.client.sent - header_block_size(obj) >= obj->content_length) {
                        change_state(obj, STATE_READY);
                        return load_end::done;
                    }
                }
            }
            if (!client_present(ls) && !keep_loading_without_client(ls)) {
                pthread_cond_broadcast(&obj->state_cond);
                return load_end::error;
            }
        }
        if (!server_readable) {
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                my_xlog(LOG_INFO | LOG_NOTICE | LOG_DBG, "%s(): Connection closed by server.\n", ls.who);
                if (!ls.headers_done) ls.failure_status = 502;
                ls.truncated = ls.headers_done;
                abandon(obj);
                return load_end::error;
            }
            if (!p[1].revents && !server_only_wait) {
                my_xlog(LOG_SEVERE, "%s(): select bug(?).\n", ls.who);
                abandon(obj);
                return load_end::error;
            }
            continue;
        }
        if (!large && obj->mapped_body && obj->mapped_body->stored) large.reset(new char[kStoredReadSize]);
        char *buf = large ? large.get() : small;
        const size_t room = large ? kStoredReadSize : sizeof small;
        const ssize_t n = recv(ls.server_so, buf, room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                my_xlog(LOG_SEVERE, "%s(): Hmm, server_so was ready, but read failed.\n", ls.who);
                continue;
            }
            my_xlog(LOG_HTTP | LOG_DBG, "%s(): read failed: %m\n", ls.who);
            if (!ls.headers_done) ls.failure_status = 502;
            ls.truncated = ls.headers_done;
            abandon(obj);
            return load_end::error;
        }
        if (n == 0) {
            ls.upstream_clean = false;  // the server closed: nothing to keep
            return end_of_data(ls);
        }
        ls.last_data = clock_now();
        load_end end = load_end::done;
        if (!store_data(ls, buf, static_cast<int>(n), end)) return end;
        (void)rq;
    }
}

}  // namespace quib::engine
