// The stored results of ACL, access-list, group, refresh-pattern, bind and
// day/time window statements.
#include "config_test_util.h"

#include <arpa/inet.h>

#include "config/acl_build.h"
#include "config/acl_regex.h"

using cfgtest::ConfigTest;

namespace {

// Parses small configuration texts through the ConfigTest fixture and then inspects the structures
// they leave in quib::building(), along with the messages printed on the way. Bad statements do
// not make read fail: it returns 0, and the tests check what was kept, dropped or reported. ACLs
// come first in the texts because access lists, refresh patterns and groups look them up by name
// as they are read. The group test also sorts and prints the networks after reading, and the last
// two tests cover shared ownership and time windows.
named_acl *acl_named(const char *name) { return quib::acl::find_named_acl(name); }

int count_terms(const acl_access_entry *e) {
    int n = 0;
    for (const acl_term *t = e->terms; t; t = t->next) ++n;
    return n;
}

}  // namespace

TEST_F(ConfigTest, NamedAclTypesAndIds) {
    struct Case {
        const char *line;
        const char *name;
        int type;
        bool has_data;
    };
    // A bad mask such as /33, a bad time range or an unreadable include still leaves a named ACL,
    // only without data. srcdom and srcdom_regex have none although their text is well formed.
    const Case cases[] = {
        {"acl r1 urlregex ^http://a", "r1", ACL_URLREGEX, true},
        {"acl r2 PathRegex \\.gif$", "r2", ACL_PATHREGEX, true},
        {"acl r3 urlregexi ^HTTP", "r3", ACL_URLREGEXI, true},
        {"acl r4 pathregexi x", "r4", ACL_PATHREGEXI, true},
        {"acl cs usercharset koi8-r", "cs", ACL_USERCHARSET, true},
        {"acl src src_ip 10.1.2.0/24 127.0.0.1", "src", ACL_SRC_IP, true},
        {"acl m method CONNECT", "m", ACL_METHOD, true},
        {"acl p port 80, [8000:8010]", "p", ACL_PORT, true},
        {"acl d dstdom B.ORG *", "d", ACL_DSTDOM, true},
        {"acl dr dstdom_regex \\.org$", "dr", ACL_DSTDOM_REGEX, true},
        {"acl sd srcdom x.org", "sd", ACL_SRCDOM, false},
        {"acl sdr srcdom_regex x", "sdr", ACL_SRCDOM_REGEX, false},
        {"acl t time mon:fri 0800:1800", "t", ACL_TIME, true},
        {"acl ct content_type text/", "ct", ACL_CONTENT_TYPE, true},
        {"acl u username bob,alice carol", "u", ACL_USERNAME, true},
        {"acl h header_substr User-Agent Mozilla", "h", ACL_HEADER_SUBSTR, true},
        {"acl dst dst_ip 192.168.0.0/16", "dst", ACL_DST_IP, true},
        {"acl bad src_ip 10.1.2.0/33", "bad", ACL_SRC_IP, false},
        {"acl wt time mon 0800-1800", "wt", ACL_TIME, false},
        {"acl missing urlregex include:/nonexistent/file", "missing", ACL_URLREGEX, false},
    };
    std::string text;
    for (const Case &c : cases) text += std::string(c.line) + "\n";
    ASSERT_EQ(read(text), 0) << err_;
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        named_acl *a = acl_named(c.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(a->data != nullptr, c.has_data);
        // Ids count up from 1 in the order of the statements, and ACLs without data use one too.
        EXPECT_EQ(a->id, ++id);
        EXPECT_EQ(quib::acl::find_named_acl_by_id(id), a);
    }
    EXPECT_EQ(quib::building().dst_ip_acl_present, 1);
    EXPECT_TRUE(printed("Named ACL  r1 urlregex ^http://a\n"));
    EXPECT_TRUE(printed("DATA:  r1 urlregex ^http://a\n"));
}

TEST_F(ConfigTest, DroppedAclStatements) {
    // An unparsable regex, an unknown type and missing data each drop the statement and leave no
    // name behind.
    ASSERT_EQ(read("acl a urlregex (unclosed\nacl b nosuchtype x\nacl c dstdom\n"
                   "acl a dstdom second.org\n"),
              0);
    EXPECT_TRUE(printed("Unparsable acl data `(unclosed'.\n"));
    EXPECT_TRUE(printed("Unknown acl type nosuchtype\n"));
    EXPECT_EQ(acl_named("b"), nullptr);
    EXPECT_EQ(acl_named("c"), nullptr) << "a statement without data is dropped";
    ASSERT_NE(acl_named("a"), nullptr);
    // The first a was dropped, so its name was free for the second, which also gets id 1: dropped
    // statements use no id.
    EXPECT_EQ(acl_named("a")->type, ACL_DSTDOM);
    EXPECT_EQ(acl_named("a")->id, 1);
}

TEST_F(ConfigTest, AclDataByType) {
    const std::string file = write("domains.txt", "X.Example\r\nY.example\n");
    // Each type stores its own structure behind the untyped data pointer, so the casts below must
    // match the type in the statement.
    ASSERT_EQ(read("acl p port 80, [8000:8010] junk\nacl d dstdom B.ORG *\n"
                   "acl t time mon:fri 0800:1800\nacl h header_substr User-Agent Mozilla 5\n"
                   "acl h2 header_substr Referer\nacl u username bob,alice carol\n"
                   "acl ip src_ip 10.1.2.3 10.1.2.0/24\nacl inc dstdom include:" + file + "\n"
                   "acl ct content_type text/html\nacl m method GET POST\n"
                   "acl rx urlregexi ^HTTP://A\n"),
              0);
    // The array of ranges ends at length 0. A range counts both ends, so [8000:8010] has length
    // 11, and junk adds no entry.
    auto *ports = static_cast<acl_port_data *>(acl_named("p")->data);
    EXPECT_EQ(ports->ports[0].from, 80);
    EXPECT_EQ(ports->ports[0].length, 1);
    EXPECT_EQ(ports->ports[1].from, 8000);
    EXPECT_EQ(ports->ports[1].length, 11);
    EXPECT_EQ(ports->ports[2].length, 0);

    // Domains are put in lower case with their length beside them; a star is an entry of length
    // -1.
    auto *doms = static_cast<domain_list *>(acl_named("d")->data);
    EXPECT_STREQ(doms->domain, "b.org");
    EXPECT_EQ(doms->length, 5);
    EXPECT_EQ(doms->next->length, -1);
    EXPECT_TRUE(printed("Token: B.ORG\n"));

    auto *t = static_cast<denytime *>(acl_named("t")->data);
    EXPECT_EQ(t->days, DAY_MON | DAY_TUE | DAY_WED | DAY_THU | DAY_FRI);
    // Minutes since midnight: 0800 is 8 * 60 = 480 and 1800 is 1080.
    EXPECT_EQ(t->start_minute, 480);
    EXPECT_EQ(t->end_minute, 1080);

    auto *h = static_cast<acl_header_substr_data *>(acl_named("h")->data);
    EXPECT_STREQ(h->header, "User-Agent");
    // The words after the header name are joined with a blank; with none, as in h2, substr is
    // null.
    EXPECT_STREQ(h->substr, "Mozilla 5");
    EXPECT_EQ(static_cast<acl_header_substr_data *>(acl_named("h2")->data)->substr, nullptr);

    auto *u = static_cast<string_list *>(acl_named("u")->data);
    EXPECT_STREQ(u->string, "bob");
    EXPECT_STREQ(u->next->string, "alice");
    EXPECT_STREQ(u->next->next->string, "carol");

    auto *ip = static_cast<acl_ip_data *>(acl_named("ip")->data);
    ASSERT_EQ(ip->num, 2);
    EXPECT_EQ(ip->sorted[0]->masklen, 32);
    EXPECT_EQ(ip->sorted[0]->network, 0x0a010203u);
    EXPECT_EQ(ip->sorted[1]->mask, 0xffffff00u);

    auto *inc = static_cast<domain_list *>(acl_named("inc")->data);
    EXPECT_STREQ(inc->domain, "x.example") << "carriage returns are removed";
    EXPECT_STREQ(inc->next->domain, "y.example");

    auto *ct = static_cast<acl_ct_data *>(acl_named("ct")->data);
    EXPECT_STREQ(ct->ct, "text/html");
    EXPECT_EQ(ct->len, 9);
    EXPECT_STREQ(static_cast<char *>(acl_named("m")->data), "GET POST");
    EXPECT_STREQ(static_cast<acl_regex_data *>(acl_named("rx")->data)->pattern, "^HTTP://A");
}

TEST_F(ConfigTest, AccessLists) {
    // A name must be defined before it is used. Of the four acl_deny statements two remain: the
    // first names A2 too early and is given up whole, the last has no terms.
    ASSERT_EQ(read("acl A1 src_ip 10/8\nacl_deny A1 !A2\nacl A2 method GET\nacl_deny A1 !A2\n"
                   "acl_deny A2\nstop_cache_acl A1\nalways_check_freshness_acl !A1\n"
                   "acl_allow A2 A1\nacl_deny     \n"),
              0);
    EXPECT_TRUE(printed("parse_acl_access(): Unknown acl `A2'\n"))
        << "a later definition does not repair an entry";
    ASSERT_NE(quib::building().acl_deny, nullptr);
    EXPECT_STREQ(quib::building().acl_deny->text, " A1 !A2");
    ASSERT_EQ(count_terms(quib::building().acl_deny), 2);
    // Terms point at the named ACL itself and hold the exclamation mark as negate.
    EXPECT_EQ(quib::building().acl_deny->terms->acl, acl_named("A1"));
    EXPECT_EQ(quib::building().acl_deny->terms->negate, 0);
    EXPECT_EQ(quib::building().acl_deny->terms->next->negate, 1);
    ASSERT_NE(quib::building().acl_deny->next, nullptr);
    EXPECT_EQ(quib::building().acl_deny->next->terms->acl, acl_named("A2"));
    EXPECT_EQ(quib::building().acl_deny->next->next, nullptr) << "an entry without terms is not kept";
    EXPECT_NE(quib::building().stop_cache_acl, nullptr);
    ASSERT_NE(quib::building().always_check_freshness_acl, nullptr);
    EXPECT_EQ(quib::building().always_check_freshness_acl->terms->negate, 1);
    EXPECT_EQ(count_terms(quib::building().acl_allow), 2);
    EXPECT_TRUE(printed("ALWAYS CHECK FRESHNESS ACL\n"));
}

TEST_F(ConfigTest, RefreshPatternsAndBindRules) {
    // The hyphenated spelling is accepted as well, and the rule for an unknown ACL is left out, so
    // two rules remain in order.
    ASSERT_EQ(read("acl A1 urlregex .\nrefresh_pattern A1 300 20% 60\n"
                   "refresh_pattern nope 1 2% 3\nrefresh-pattern A1 10 50% 100\n"
                   "bind_acl 192.0.2.1 A1\nbind_acl 192.0.2.2\n"),
              0);
    refresh_pattern *p = quib::building().global_refresh_pattern;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->acl_id, 1);
    // The minimum of 300 exceeds the maximum of 60 and is cut down to it.
    EXPECT_EQ(p->min, 60);
    EXPECT_EQ(p->lmt, 20);
    EXPECT_EQ(p->max, 60);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->min, 10);
    EXPECT_EQ(p->next->next, nullptr);
    EXPECT_TRUE(printed("parse_refresh_pattern(): acl `nope' not found.\n"));
    ASSERT_NE(quib::building().bind_acl_list, nullptr);
    EXPECT_STREQ(quib::building().bind_acl_list->name, "192.0.2.1");
    ASSERT_NE(quib::building().bind_acl_list->access, nullptr);
    EXPECT_EQ(quib::building().bind_acl_list->access->terms->acl, acl_named("A1"));
    EXPECT_EQ(quib::building().bind_acl_list->next, nullptr);
    EXPECT_TRUE(printed("parse_bind_acl(): Invalid bind_acl line\n"));
}

TEST_F(ConfigTest, GroupStatements) {
    // Comment and blank lines are skipped and leading blanks removed, so this file yields two
    // domains, the second a star.
    const std::string domains = write("allowed.txt", "# comment\n\n  A.Example\n*\n");
    ASSERT_EQ(read("acl lan src_ip 10/8\nacl meth method GET\n"
                   "group local {\n"
                   "networks 10.0.0.0/8 10.1.0.0/16;\n"
                   "networks_acl lan, !lan;\n"
                   "networks_acl meth;\n"
                   "srcdomains A.org b.org;\n"
                   "maxreqrate 10; bandwidth 8k; per_sess_bw 1k; per-ip-bw 2k; per_ip_conn 4;\n"
                   "connect_from 127.0.0.1;\n"
                   "badports 25, [1:19], [ 100 : 199 ], [bad];\n"
                   "miss deny;\n"
                   "auth_mods passwd_file;\n"
                   "redir_mods r1/2, r2;\n"
                   "denytime mon 0800:1700\n"
                   "denytime sat,sun 0000:2359\n"
                   "http {\nallow dstdomain include:" + domains + ";\n"
                   "allow dstdomain X.Net y.net;\ndeny dstdomain bad.net;\n}\n"
                   "icp { deny dstdomain *; }\n"
                   "}\n"
                   "group other {\nnetworks 0/0;\n}\n"),
              0)
        << err_;
    ASSERT_NE(quib::building().groups, nullptr);
    group *g = quib::building().groups;
    EXPECT_STREQ(g->name, "local");
    EXPECT_EQ(g->nets->next->masklen, 16);
    ASSERT_NE(g->networks_acl, nullptr);
    // Unlike an acl_deny entry, this one keeps no text.
    EXPECT_EQ(g->networks_acl->text, nullptr);
    EXPECT_EQ(g->networks_acl->terms->next->negate, 1);
    EXPECT_EQ(g->networks_acl->next, nullptr) << "only src_ip/dst_ip ACLs are allowed";
    EXPECT_TRUE(printed("parse_networks_acl(): Unknown acl `meth' or bad type (only "
                        "src_ip/dst_ip allowed).\n"));
    EXPECT_STREQ(g->srcdomains->domain, "a.org");
    EXPECT_EQ(g->maxreqrate, 10);
    // The k suffix multiplies by 1024, so 8k is 8192 and 1k is 1024.
    EXPECT_EQ(g->bandwidth, 8192);
    EXPECT_EQ(g->per_sess_bw, 1024);
    EXPECT_EQ(g->per_ip_bw, 2048);
    EXPECT_EQ(g->per_ip_conn, 4);
    EXPECT_EQ(g->has_conn_from, 1);
    EXPECT_EQ(g->conn_from_sa.sin_addr.s_addr, inet_addr("127.0.0.1"));
    // A single port has length 1, [1:19] covers 19 ports and [ 100 : 199 ] covers 100, blanks
    // allowed. [bad] is reported and adds nothing, so length 0 ends the array at index 3.
    EXPECT_EQ(g->badports[0].from, 25);
    EXPECT_EQ(g->badports[0].length, 1);
    EXPECT_EQ(g->badports[1].from, 1);
    EXPECT_EQ(g->badports[1].length, 19);
    EXPECT_EQ(g->badports[2].from, 100);
    EXPECT_EQ(g->badports[2].length, 100);
    EXPECT_EQ(g->badports[3].length, 0);
    EXPECT_TRUE(printed("Unrecognized format: bad\n"));
    EXPECT_EQ(g->miss_deny, 1);
    ASSERT_NE(g->auth_mods, nullptr);
    EXPECT_STREQ(g->auth_mods->list->mod_name, "passwd_file");
    ASSERT_NE(g->redir_mods, nullptr);
    EXPECT_EQ(g->redir_mods->refs, 1);
    EXPECT_STREQ(g->redir_mods->list->mod_name, "r1");
    // The number after the slash is the instance; without one it is 0.
    EXPECT_EQ(g->redir_mods->list->mod_instance, 2);
    EXPECT_STREQ(g->redir_mods->list->next->mod_name, "r2");
    EXPECT_EQ(g->redir_mods->list->next->mod_instance, 0);
    EXPECT_TRUE(printed("r1:2\nr2:0\n"));
    ASSERT_NE(g->denytimes, nullptr);
    EXPECT_EQ(g->denytimes->days, DAY_SAT | DAY_SUN) << "each denytime goes in front";
    EXPECT_EQ(g->denytimes->next->days, DAY_MON);
    ASSERT_NE(g->http, nullptr);
    // Each allow statement makes one rule, kept in order, and a rule lists all domains of its
    // statement; the included file fills the first.
    dom_rule *allow = g->http->allow;
    ASSERT_NE(allow, nullptr);
    EXPECT_STREQ(allow->domains->domain, "a.example");
    EXPECT_EQ(allow->domains->next->length, -1);
    EXPECT_EQ(allow->domains->next->next, nullptr);
    EXPECT_STREQ(allow->next->domains->domain, "x.net");
    EXPECT_STREQ(g->http->deny->domains->domain, "bad.net");
    ASSERT_NE(g->icp, nullptr);
    // A block with only deny leaves allow null, and a group without the block, like other below,
    // has a null http.
    EXPECT_EQ(g->icp->allow, nullptr);
    EXPECT_NE(g->dstdomain_cache, nullptr);
    EXPECT_TRUE(printed("Group `local'.\n"));
    EXPECT_TRUE(printed("Bandwidth 8192bytes/sec\n"));
    EXPECT_TRUE(printed("MISS DENY\n"));
    EXPECT_TRUE(printed("Group connect_from 127.0.0.1 enabled.\n"));
    ASSERT_NE(g->next, nullptr);
    EXPECT_EQ(g->next->http, nullptr);

    ::testing::internal::CaptureStdout();
    // Gathers the networks of all groups, so it runs once both are read: two from local and one
    // from other make 3.
    sort_networks();
    print_groups();
    const std::string echo = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(quib::building().sorted_networks_cnt, 3);
    // The longest mask comes first, whatever the order in the text: /16, then /8, then /0.
    EXPECT_EQ(quib::building().sorted_networks_ptr[0]->masklen, 16);
    EXPECT_EQ(quib::building().sorted_networks_ptr[0]->group, g);
    EXPECT_EQ(quib::building().sorted_networks_ptr[2]->group, g->next);
    // The mask is padded to two characters, which is why /16 touches the bracket and /0 does not.
    EXPECT_NE(echo.find("sort_networks(): Sorting networks.\n"
                        "print_networks(): Net 0a010000/16[local]\n"),
              std::string::npos)
        << echo;
    EXPECT_NE(echo.find("print_networks(): Net 00000000/0 [other]\n"), std::string::npos);
    EXPECT_NE(echo.find("Group local\nAllow:\n\tDomain: a.example\n\tDomain: *\n"
                        "\tDomain: x.net\n\tDomain: y.net\nDeny:\n\tDomain: bad.net\n"),
              std::string::npos)
        << echo;
}

TEST_F(ConfigTest, GroupReleaseKeepsReferencedRedirectorList) {
    ASSERT_EQ(read("group g {\nredir_mods r;\n}\n"), 0);
    l_mod_call_list *l = quib::building().groups->redir_mods;
    // Raises the count to 2, so the reset takes away only the group's share and the list stays
    // readable.
    l->refs++;   // a request still holds it
    reset_config();
    EXPECT_EQ(l->refs, 1);
    EXPECT_STREQ(l->list->mod_name, "r");
    // Gives back the last reference, which the test took over above.
    quib::acl::unref_mod_list(l);
}

TEST_F(ConfigTest, DayTimeWindows) {
    struct Case {
        std::vector<std::string> words;
        int days, start, end;
        const char *message;
    };
    // A day range may wrap: fri:mon is four days and sat:fri is all seven. 2200:0600 is stored as
    // 1320 and 360, the end below the start. Without a day word days stays 0 while the times are
    // kept, but a wrong day or time clears all three.
    const Case cases[] = {
        {{"fri:mon", "2200:0600"}, DAY_FRI | DAY_SAT | DAY_SUN | DAY_MON, 1320, 360, nullptr},
        {{"sat:fri", "0000:0000"}, DAY_ALL, 0, 0, nullptr},
        {{"mon,wed:thu", "0800:1700"}, DAY_MON | DAY_WED | DAY_THU, 480, 1020, nullptr},
        {{"all", "0000:0000"}, DAY_ALL, 0, 0, nullptr},
        {{"Mon", "TUE", "0800:1700"}, DAY_MON | DAY_TUE, 480, 1020, nullptr},
        {{"0800:1700"}, 0, 480, 1020, nullptr},
        {{"monday", "0800:1700"}, 0, 0, 0, "string_to_days(): Wrong daytime\n"},
        {{"mon:xyz", "0800:1700"}, 0, 0, 0, "string_to_days(): Wrong daytime\n"},
        {{"mon", "0800-1700"}, 0, 0, 0, "Wrong timespec: 0800-1700\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.front());
        ::testing::internal::CaptureStdout();
        denytime *w = quib::acl::make_window(c.words);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Bad input also yields a window, so every case has one to free.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->days, c.days);
        EXPECT_EQ(w->start_minute, c.start);
        EXPECT_EQ(w->end_minute, c.end);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        quib::acl::free_windows(w);
    }
}
