// Access lists: entries of ACL terms, the first entry whose terms all hold
// decides.
#include <cstring>

#include "acl/acl_match.h"
#include "util/xstrdup.h"

namespace {

template <typename Match>
acl_access_entry *first_matching_entry(acl_access_entry *list, Match match) {
    for (acl_access_entry *e = list; e; e = e->next) {
        bool all_hold = true;
        for (acl_term *t = e->terms; t && all_hold; t = t->next)
            all_hold = (match(t->acl) != 0) != (t->negate != 0);
        if (all_hold) return e;
    }
    return nullptr;
}

}  // namespace

extern "C" int rq_match_acl_access(acl_access_entry *list, request *rq) {
    if (!rq) return 0;
    acl_access_entry *e =
        first_matching_entry(list, [rq](named_acl *acl) { return rq_match_named_acl(rq, acl); });
    if (!e) return 0;
    char *copy = quib::xstrdup(e->text ? e->text : "", "rq_match_acl_access(): 1");
    // Without memory the old text stays; the decision itself stands.
    if (copy) {
        xfree(rq->matched_acl);
        rq->matched_acl = copy;
    }
    return 1;
}

extern "C" int obj_rq_match_acl_access(acl_access_entry *list, av *doc_headers, request *rq) {
    return first_matching_entry(list, [doc_headers, rq](named_acl *acl) {
               return obj_rq_match_named_acl(doc_headers, acl, rq);
           }) ? 1 : 0;
}
