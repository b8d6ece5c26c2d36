// The table of a request's steps and the loop that drives them.
#include "http/request_steps.h"

#include <cstddef>

#include "cache/client_conn.h"
#include "quib/cache.h"
#include "quib/log.h"
#include "util/atomic_field.h"

namespace quib {

namespace {

// The step trace has a class of its own, which no -x letter but "a" sets:
// a request's road shows in the debug log at the highest verbosity only.
constexpr int kStepTrace = 0x40000000;

struct StepRow {
    RequestStep step;
    const char *name;
    RequestStep (*run)(RequestState &);
};

// In the enum's order: a step's row is found by its value.
constexpr StepRow kSteps[] = {
    {RequestStep::Read, "read", step_read},
    {RequestStep::Check, "check", step_check},
    {RequestStep::Denied, "denied", step_denied},
    {RequestStep::Route, "route", step_route},
    {RequestStep::Intercept, "intercept", step_intercept},
    {RequestStep::Tunnel, "tunnel", step_tunnel},
    {RequestStep::Purge, "purge", step_purge},
    {RequestStep::PurgeSite, "purge_site", step_purge_site},
    {RequestStep::Pass, "pass", step_pass},
    {RequestStep::HitOnly, "hit_only", step_hit_only},
    {RequestStep::LookUp, "look_up", step_look_up},
    {RequestStep::Piece, "piece", step_piece},
    {RequestStep::Hit, "hit", step_hit},
    {RequestStep::Revalidate, "revalidate", step_revalidate},
    {RequestStep::Miss, "miss", step_miss},
    {RequestStep::FtpMiss, "ftp_miss", step_ftp_miss},
    {RequestStep::Deliver, "deliver", step_deliver},
    {RequestStep::Done, "done", nullptr},
};

constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];
static_assert(kStepCount == static_cast<size_t>(RequestStep::Done) + 1, "one row per step");

constexpr bool rows_in_order() {
    for (size_t i = 0; i < kStepCount; ++i)
        if (static_cast<size_t>(kSteps[i].step) != i) return false;
    return true;
}
static_assert(rows_in_order(), "the rows follow the enum");

const StepRow &row_of(RequestStep step) { return kSteps[static_cast<size_t>(step)]; }

}  // namespace

const char *request_step_name(RequestStep step) {
    return static_cast<size_t>(step) < kStepCount ? row_of(step).name : "?";
}

void ObjHold::reset() {
    if (!obj) return;
    leave_obj(obj);
    obj = nullptr;
}

void trace(const RequestState &s, const char *step) {
    my_xlog(kStepTrace, "request %p: %s\n", static_cast<const void *>(s.rq), step);
}

void run_request_steps(RequestState &s) {
    // Asked once: an untraced request makes no call for the trace.
    const bool traced = quib::load_relaxed(verbosity_level) & kStepTrace;
    while (s.step != RequestStep::Done) {
        const StepRow &row = row_of(s.step);
        if (traced) trace(s, row.name);
        s.step = row.run(s);
    }
    if (traced) trace(s, row_of(RequestStep::Done).name);
}

// Every answered request ends here: the objects go back, the piece first,
// and the connection learns what comes next.
RequestStep step_deliver(RequestState &s) {
    s.piece.reset();
    s.object.reset();
    ++s.served;
    if (s.conn.parked) s.next = ConnectionNext::Parked;
    else s.next = s.conn.reusable() ? ConnectionNext::Next : ConnectionNext::Close;
    return RequestStep::Done;
}

}  // namespace quib
