// Release of the url and request records.
#include "config/acl_build.h"
#include "log/client_address.h"
#include "quib/log.h"
#include "quib/request.h"

namespace {

// Nulling the pointer lets the same record be freed again without releasing a field twice.
template <typename T> void free_field(T *&p) {
    xfree(p);
    p = nullptr;
}

}  // namespace

// Frees the fields but not the record, which may be embedded in a request.
extern "C" void free_url(url *u) {
    if (!u) return;
    free_field(u->proto);
    free_field(u->host);
    free_field(u->path);
    free_field(u->httpv);
    free_field(u->login);
    free_field(u->password);
}

// The record itself stays with the caller.
extern "C" void free_request(request *rq) {
    if (!rq) return;
    free_url(&rq->url);
    free_av_list(rq->av_pairs);
    rq->av_pairs = nullptr;
    free_chain(rq->data);
    rq->data = nullptr;
    // The list is counted, so only this request's reference is dropped.
    if (rq->redir_mods) {
        quib::acl::unref_mod_list(rq->redir_mods);
        rq->redir_mods = nullptr;
    }
    free_field(rq->method);
    free_field(rq->orig_host);
    free_field(rq->recode_to_server);
    free_field(rq->recode_to_client);
    free_field(rq->matched_acl);
    free_field(rq->source);
    free_field(rq->tag);
    free_field(rq->hierarchy);
    free_field(rq->ftp_data);
    free_field(rq->user);
    free_field(rq->orig_path);
    free_field(rq->peer_auth);
    free_field(rq->chunk_state.chunk_line);
    // release_ip gets the request, not the entry, so ip_entry is cleared only afterwards.
    if (rq->ip_entry) release_ip(rq);
    rq->ip_entry = nullptr;
}
