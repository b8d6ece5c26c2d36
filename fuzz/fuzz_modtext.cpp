// The text builders of the logging and error modules: a CustomLog section
// line and its format applied to a request parsed from the input, and an
// error-page template expanded for the same request and a client detail.
#include <string>

#include "customlog_config.h"
#include "customlog_line.h"
#include "err_page.h"
#include "fuzz_util.h"
#include "quib/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    std::string section_line = in.text();
    std::string tmpl = in.text();
    std::string detail = in.text();
    std::string request_text = in.rest();

    request rq{};
    rq.listen_so = -1;
    int checked = 0;
    check_headers(&rq, request_text.data(), request_text.data() + request_text.size(), &checked, -1);

    customlog::ConfigLine line = customlog::parse_config_line(section_line);
    std::string format = line.kind == customlog::ConfigLine::Format ? line.text : section_line;
    (void)customlog::parse_format_value(section_line);
    (void)customlog::parse_buffer_size(section_line);
    std::string out = customlog::format_line(format, rq, 1700000000);
    if (out.size() > customlog::kMaxLine) __builtin_trap();

    errmod::PageContext ctx;
    ctx.code = static_cast<int>(tmpl.size() % 9);
    ctx.reason = "Bad request:";
    ctx.detail = detail.c_str();
    ctx.rq = rq.method ? &rq : nullptr;
    ctx.language = static_cast<int>(detail.size() % 2);
    ctx.proxy_host = "proxy.test";
    ctx.proxy_port = 3128;
    (void)errmod::expand_template(tmpl, ctx);
    (void)errmod::builtin_page(ctx.reason, ctx.detail);
    free_request(&rq);
    return 0;
}
