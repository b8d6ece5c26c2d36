// Answers to address queries: any datagram, judged against a query built
// from the input's first name; half the runs carry the query's identifier
// and question so the answer section is reached.
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_wire.h"
#include "fuzz_util.h"

namespace dns = quib::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    std::string name = in.text();
    if (!dns::valid_query_name(name)) name = "host.example";
    std::vector<uint8_t> query(dns::kDatagramSize);
    size_t qlen = dns::build_a_query(0x1234, name, query);
    if (qlen == 0) return 0;
    query.resize(qlen);

    std::string rest = in.rest();
    std::vector<uint8_t> datagram(rest.begin(), rest.end());
    if (mode & 1) {
        std::vector<uint8_t> framed(query);
        framed[2] |= 0x80;                           // a response
        framed.insert(framed.end(), datagram.begin(), datagram.end());
        if (datagram.size() >= 2) {                  // answer count from the input
            framed[6] = datagram[0];
            framed[7] = datagram[1];
        }
        datagram.swap(framed);
    }
    dns::Answer a = dns::parse_a_answer(datagram, query);
    (void)a;
    std::string out;
    for (size_t pos = 0; pos < datagram.size() && pos < 64; ++pos) {
        size_t p = pos;
        dns::read_name(datagram, &p, &out);
    }
    return 0;
}
