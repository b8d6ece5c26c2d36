// Load for an intercepting proxy: each connection sends CONNECT, speaks
// TLS through the tunnel (the proxy's certificate is not checked: the
// bench measures, the tests verify) and then GETs one path, kept alive or
// one request per connection.  Prints one line of results as JSON.
//
//   tls_load PROXY_PORT HOST:PORT PATH CONNECTIONS SECONDS KEEPALIVE(0|1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// The workers bump these counters concurrently without a lock. The latencies vector, in
// microseconds, is appended to under lat_lock, and main reads it unlocked only after joining the
// threads.
std::atomic<long> requests{0}, handshakes{0}, errors{0};
std::mutex lat_lock;
std::vector<long> latencies;

// Reaches the proxy on the loopback address only and returns a connected socket the caller must
// close, or -1. TCP_NODELAY stops small writes from waiting on earlier unacknowledged data, which
// would inflate the measured times.
int connect_proxy(int port) {
    int so = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(so, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(so);
        return -1;
    }
    return so;
}

bool read_head(int so, std::string &head) {
    char c;
    head.clear();
    while (head.size() < 8192) {
        // Reading one byte at a time stops exactly at the blank line. Bytes taken beyond it would
        // belong to the TLS stream, and SSL_connect, reading the same socket later, would miss
        // them.
        if (recv(so, &c, 1, 0) != 1) return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

// One answer: the head, then Content-Length bytes.
bool read_answer(SSL *ssl, std::string &buf) {
    for (;;) {
        const size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t len = 0;
            // The leading CRLF ties the match to the start of a header line, and the comparison
            // with end rejects a match inside the body. The 17 skips the matched text: 2 for CRLF
            // and 15 for the name with its colon.
            const char *cl = strcasestr(buf.c_str(), "\r\ncontent-length:");
            if (cl && cl < buf.c_str() + end) len = std::strtoul(cl + 17, nullptr, 10);
            while (buf.size() < end + 4 + len) {
                char tmp[16384];
                const int n = SSL_read(ssl, tmp, sizeof tmp);
                if (n <= 0) return false;
                buf.append(tmp, static_cast<size_t>(n));
            }
            // Removes just this answer, so surplus bytes stay in buf for the next call on the
            // connection. With end at 120 and a length of 1000 the answer takes 1124 bytes; if
            // 1130 were read, 6 remain.
            buf.erase(0, end + 4 + len);
            return true;
        }
        char tmp[16384];
        const int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

void worker(SSL_CTX *ctx, int port, std::string target, std::string path, Clock::time_point until,
            bool keep) {
    // Samples gather in a private vector and are merged once at the end, so the timed loop never
    // waits on lat_lock.
    std::vector<long> mine;
    const std::string connect_text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                            (keep ? "" : "Connection: close\r\n") + "\r\n";
    while (Clock::now() < until) {
        int so = connect_proxy(port);
        if (so < 0) { errors++; continue; }
        std::string head;
        if (send(so, connect_text.data(), connect_text.size(), 0) < 0 || !read_head(so, head) ||
            head.find(" 200 ") == std::string::npos) {
            errors++;
            close(so);
            continue;
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, so);
        if (SSL_connect(ssl) != 1) {
            errors++;
            SSL_free(ssl);
            close(so);
            continue;
        }
        handshakes++;
        std::string buf;
        // The deadline is tested after each request, so a finished handshake is followed by at
        // least one GET even if time has run out. Without keep the loop body runs exactly once.
        do {
            const auto t0 = Clock::now();
            if (SSL_write(ssl, get.data(), static_cast<int>(get.size())) <= 0 || !read_answer(ssl, buf)) {
                errors++;
                break;
            }
            // The sample spans the write and the whole answer; CONNECT and the handshake are left
            // out.
            mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
            requests++;
        } while (keep && Clock::now() < until);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not
        // close it.
        close(so);
    }
    std::lock_guard<std::mutex> g(lat_lock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: tls_load PROXY_PORT HOST:PORT PATH CONNECTIONS SECONDS KEEPALIVE\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a proxy closing mid-write is an error counted, not the end
    const int port = std::atoi(argv[1]);
    const int conns = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const bool keep = std::atoi(argv[6]) != 0;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every connection a full handshake
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) threads.emplace_back(worker, ctx, port, argv[2], argv[3], until, keep);
    // Joining must come before the sort and before SSL_CTX_free, because the workers use ctx and
    // append to latencies until they return.
    for (auto &t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    // Picks a sample by rank from the sorted vector: with 50 samples, 0.99 gives 49.5, cut to
    // index 49, the largest. The min keeps the index in range even for p of 1, and no samples
    // gives 0.
    auto pct = [](double p) {
        return latencies.empty() ? 0L : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
    };
    std::printf("{\"requests\": %ld, \"handshakes\": %ld, \"errors\": %ld, \"seconds\": %.3f, "
                "\"p50_us\": %ld, \"p99_us\": %ld}\n",
                requests.load(), handshakes.load(), errors.load(), took, pct(0.5), pct(0.99));
    SSL_CTX_free(ctx);
    return 0;
}
