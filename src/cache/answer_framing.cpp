/*
 * Decides how a client learns where an answer ends and writes that into its header block.
 * answer_end() classifies the stored response, and its result is what frame_for_client() takes as
 * end while finishing the block. The interim helpers rebuild 1xx blocks from the parsed header
 * list and test the client's version.
 */
#include "cache/answer_framing.h"

#include <string_view>

namespace quib::engine {

// obj must not be null, while a null rq just skips the HEAD test.
bool answer_has_no_body(mem_obj *obj, request *rq) {
    const int status = obj->status_code;
    return (rq && rq->meth == METH_HEAD) || status == 204 || status == 304 ||
           (status >= 100 && status < 200);
}

std::string interim_block(mem_obj *obj) {
    std::string block;
    // attr keeps its colon ("Content-Length:"), so one blank is enough between name and value.
    for (av *a = obj ? obj->headers : nullptr; a; a = a->next) {
        if (!a->attr || is_internal_header(a)) continue;
        block += a->attr;
        block += ' ';
        if (a->val) block += a->val;
        block += "\r\n";
    }
    return block + "\r\n";
}

bool takes_interim(const request *rq) {
    return rq && (rq->http_major > 1 || (rq->http_major == 1 && rq->http_minor >= 1));
}

bool has_content_length(mem_obj *obj) {
    for (av *a = obj ? obj->headers : nullptr; a; a = a->next)
        if (header_is(a, "Content-Length:")) return true;
    return false;
}

AnswerEnd answer_end(mem_obj *obj, request *rq, int downgrade_flags) {
    if (!obj) return AnswerEnd::Unknown;
    // Tested before the downgrade flag, so a HEAD answer stays Delimited even when its chunks
    // would be decoded.
    if (answer_has_no_body(obj, rq)) return AnswerEnd::Delimited;
    // Decoded chunks go to an HTTP/1.0 client without a length.
    if (downgrade_flags & DOWNGRADE_CHUNKED) return AnswerEnd::Unknown;
    if (is_chunked(obj) || has_content_length(obj)) return AnswerEnd::Delimited;
    return AnswerEnd::Unknown;
}

bool frame_for_client(std::string &block, int so, AnswerEnd end, bool can_chunk) {
    constexpr std::string_view blank = "\r\n";
    if (block.size() < blank.size() || std::string_view(block).substr(block.size() - 2) != blank)
        return false;
    // The empty line comes off so that added fields land inside the block, and goes back on last.
    block.resize(block.size() - blank.size());
    const bool chunk = announce_connection(block, so, end, can_chunk);
    // A proxy answers in its own version whatever the origin or the client
    // spoke (RFC 9110 2.5); chunks still go only to HTTP/1.1 clients.
    if (block.starts_with("HTTP/1.0 ")) block[7] = '1';
    block += blank;
    return chunk;
}

}  // namespace quib::engine
