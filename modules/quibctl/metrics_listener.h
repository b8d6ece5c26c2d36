// The metrics listener: a TCP socket on the section's `metrics` address
// that answers GET /metrics over HTTP/1.x with the Prometheus text format,
// and GET /status with the status page.
#pragma once

#include <functional>
#include <string>

namespace qbctl {

// "host:port" or "[v6-address]:port" split and bound; a listening socket,
// or -1 with the reason in why.
int open_metrics_socket(const std::string &address, std::string &why);

// Status line, headers and body for one request head; the page's text is
// made only when the request asks for it.
std::string listener_answer(const std::string &request_head, const std::function<std::string()> &metrics,
                            const std::function<std::string()> &status);
// The same with one text for either page.
std::string metrics_answer(const std::string &request_head, const std::string &metrics_text);

// Reads one request head from the connection and answers it; the status
// page reloads itself every `refresh` seconds.
void serve_metrics_connection(int so, int refresh);

}  // namespace qbctl
