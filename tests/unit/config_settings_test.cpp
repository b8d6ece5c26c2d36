// Settings: what each statement stores and echoes, the defaults, the reset
// between readings and the adjustments after a reading.
#include "config_test_util.h"

#include <arpa/inet.h>

#include <cstring>

using cfgtest::ConfigTest;

namespace {

// Reads short configurations and checks what they leave behind: the value in quib::building() or
// in the globals storages and peers, and the echo in out_. Expected numbers are in the unit the
// setting is kept in, which often differs from the one typed. Tests with several readings call
// reset_config() where leftovers would blur the result, though the memory marks outlive it.
// sort_networks() and config_after_reading() are separate steps after a reading, so a test that
// looks at their results calls them itself.
struct IntCase {
    const char *text;
    // Points into the configuration under construction. The address is taken before the statement
    // is read, so the reading has to fill that object in place.
    const int *setting;
    int value;
    const char *echo;
};

// Separate from IntCase because the pointer must have the setting's real type: a 64-bit value seen
// through an int pointer would lose its upper half.
struct ByteCase {
    const char *text;
    const int64_t *setting;
    int64_t value;
    // Null where a row expects no particular echo, even if the setting has one, as the two lo_mark
    // rows show.
    const char *echo;
};

}  // namespace

TEST_F(ConfigTest, NumberStatementsStoreTheirUnits) {
    // Several statements scale their number before storing it: icp_timeout 250 becomes 250000, 2
    // days become 2 * 86400 = 172800, 2 hours become 7200, and 1k becomes 1024. The time echoes
    // show the number as typed, while minresident shows the result. swap_advance 0 is stored as 1
    // but still echoed as 0.
    const IntCase cases[] = {
        {"icp_timeout 250", &quib::building().icp_timeout, 250000, "ICP_TIMEOUT\t<<250>>\n"},
        {"negative_cache 30", &quib::building().negative_cache, 30, "NEGATIVE_CACHE\t<<30>>\n"},
        {"force_completion 50", &quib::building().force_completion, 50, "FORCE_COMPLETION: 50%\n"},
        {"first_byte_timeout 5", &quib::building().first_byte_timeout, 5, "FIRST_BYTE_TIMEOUT:\t<<5>>\n"},
        {"hit_for_pass_time 30", &quib::building().hit_for_pass_time, 30, "HIT_FOR_PASS_TIME:\t<<30>>\n"},
        {"hit_for_pass_time 0", &quib::building().hit_for_pass_time, 0, "HIT_FOR_PASS_TIME:\t<<0>>\n"},
        {"last-modified-factor 5", &quib::building().last_modified_factor, 5, "LAST_MODIFIED_FACTOR: 5\n"},
        {"default_expire_value 2", &quib::building().default_expire_value, 172800, "EXPIRE_VALUE:\t<<2 days>>\n"},
        {"max-expire-value 1", &quib::building().max_expire_value, 86400, "MAX_EXPIRE_VALUE:\t<<1 days>>\n"},
        {"ftp-expire-value 3", &quib::building().ftp_expire_value, 259200, "FTP_EXPIRE_VALUE:\t<<3 days>>\n"},
        {"default-expire-interval 2", &quib::building().default_expire_interval, 7200,
         "EXPIRE_INTERVAL:<<2 hours>>\n"},
        {"disk_low_free 3", &quib::building().disk_low_free, 3, "DISK_LOW_FREE:\t<<3 %>>\n"},
        {"disk_ok_free 9", &quib::building().disk_ok_free, 9, "DISK_HI_FREE:\t<<9 %>>\n"},
        {"minresident 1k", &quib::building().minresident, 1024, "MINRESIDENT:\t 1024\n"},
        {"swap_advance 0", &quib::building().swap_advance, 1, "SWAP_ADVANCE:\t<<0>>\n"},
        {"start_red 100", &quib::building().start_red, 100, nullptr},
        {"refuse_at 200", &quib::building().refuse_at, 200, nullptr},
        {"blacklist 4", &quib::building().blacklist_len, 4, nullptr},
    };
    expect_each_stored(cases);
}

// Byte counts are 64-bit: caches of many gigabytes are the usual case.
TEST_F(ConfigTest, ByteSettingsKeepSixtyFourBits) {
    // The suffixes are powers of 1024, so 8g is 8 * 2^30 = 8589934592, more than 32 bits can hold.
    // lo_mark 6442450944 does the same with plain digits, without a suffix. A negative maxresident
    // is accepted and kept as it is.
    const ByteCase cases[] = {
        {"maxresident 2m", &quib::building().maxresident, 2097152, "MAXRESIDENT:\t 2097152\n"},
        {"maxresident -5", &quib::building().maxresident, -5, nullptr},
        {"mem_max 64m", &quib::building().mem_max_val, 67108864, "MEM_MAX:\t<<67108864>>\n"},
        {"mem_max 8g", &quib::building().mem_max_val, 8589934592LL, "MEM_MAX:\t<<8589934592>>\n"},
        {"lo_mark 1g", &quib::building().lo_mark_val, 1073741824, "LO_MARK:\t<<1073741824>>\n"},
        {"lo_mark 6442450944", &quib::building().lo_mark_val, 6442450944LL, nullptr},
        {"hi-mark 5", &quib::building().hi_mark_val, 5, "HI_MARK:\t<<5>>\n"},
    };
    expect_each_stored(cases);
    reset_config();
    ASSERT_EQ(read("storage {\npath /big; size 500g; offset 5g;\n}\n"), 0) << err_;
    // Stops the test before a null list is followed; the same holds for the other ASSERT_NE checks
    // on lists.
    ASSERT_NE(storages, nullptr);
    // 500 * 2^30. The offset below is 5 * 2^30, so both fields of a storage need 64 bits.
    EXPECT_EQ(storages->size, 536870912000LL);
    EXPECT_EQ(storages->offset, 5368709120LL);
    // Beyond 64 bits is no number at all: the reading is refused.
    reset_config();
    // Twenty nines are above 2^63 - 1, so the digits alone already overflow.
    EXPECT_NE(read("mem_max 99999999999999999999\n"), 0);
    reset_config();
    // The digits fit into 64 bits, but 17179869184 is 2^34, and times 2^30 that makes 2^64.
    // Wrapped around, it would be stored as 0, so the multiplication needs its own check.
    EXPECT_NE(read("mem_max 17179869184g\n"), 0);
}

TEST_F(ConfigTest, PortsAndTextSettings) {
    ASSERT_EQ(read("http_port 8080\nicp-port 3131\nicons-port 81\nicons-host Icons.Example\n"
                   "icons-path /icons\npidfile /run/q.pid\nstatistics /tmp/stat\n"
                   "connect_from Out.Example\nbind 127.0.0.2\nuserid nobody\n"
                   "anon_ftp_passw me@x\nchroot /var/empty\nparent up.example 3128\n"
                   "parent_auth user:secret\nstop_cache cgi-bin\nstop_cache ?\n"),
              0)
        << err_;
    EXPECT_EQ(quib::building().http_port, 8080);
    EXPECT_EQ(quib::building().icp_port, 3131);
    // The icons port is kept as text, unlike http_port and icp_port.
    EXPECT_STREQ(quib::building().icons_port, "81");
    EXPECT_STREQ(quib::building().icons_host, "Icons.Example");
    EXPECT_STREQ(quib::building().icons_path, "/icons");
    EXPECT_STREQ(quib::building().pidfile, "/run/q.pid");
    EXPECT_STREQ(quib::building().statistics, "/tmp/stat");
    // connect_from is turned to lower case, while icons_host above keeps the case it was typed in.
    EXPECT_STREQ(quib::building().connect_from, "out.example");
    EXPECT_STREQ(quib::building().bind_addr, "127.0.0.2");
    EXPECT_STREQ(quib::building().quib_user, "nobody");
    EXPECT_STREQ(quib::building().anon_ftp_passw, "me@x");
    EXPECT_STREQ(quib::building().chroot_dir, "/var/empty");
    EXPECT_STREQ(quib::building().parent_host, "up.example");
    EXPECT_EQ(quib::building().parent_port, 3128);
    // Name and password are stored in Base64 form, not as typed.
    EXPECT_STREQ(quib::building().parent_auth, "dXNlcjpzZWNyZXQ=");
    // The password must not show up in the startup output, neither as typed nor encoded. The
    // encoded search leaves out the padding sign, so a copy printed without it is found too.
    EXPECT_EQ(out_.find("secret"), std::string::npos);
    EXPECT_EQ(out_.find("dXNlcjpzZWNyZXQ"), std::string::npos);
    ASSERT_NE(quib::building().stop_cache, nullptr);
    // Each stop_cache statement goes to the front of the list, so the last one read comes first.
    EXPECT_STREQ(quib::building().stop_cache->string, "?");
    EXPECT_STREQ(quib::building().stop_cache->next->string, "cgi-bin");
    for (const char *echo : {"HTTP_PORT\t<<8080>>\n", "ICP_PORT\t<<3131>>\n",
                             "ICONS_PORT:\t<<81>>\n", "PIDFILE:\t<<\x2frun/q.pid>>\n",
                             "CONNECT_FROM:\t<<out.example>>\n", "PARENT: up.example:3128\n",
                             "STOP_CACHE:\t<<cgi-bin>>\n", "STATISTICS:\t<</tmp/stat>>\n"})
        EXPECT_TRUE(printed(echo)) << echo;
}

TEST_F(ConfigTest, HttpPortWithAnAddressSetsTheBindAddress) {
    // The port follows the last colon. An IPv6 address needs brackets, which are not stored, while
    // its "%lo" scope is. A host name is stored as typed and not resolved to an address.
    const struct {
        const char *text;
        const char *address;
        int port;
    } accepted[] = {
        {"http_port 127.0.0.1:8081", "127.0.0.1", 8081},
        {"http_port [::1]:3128", "::1", 3128},
        {"http_port [fe80::1%lo]:65535", "fe80::1%lo", 65535},
        {"http_port localhost:81", "localhost", 81},
    };
    for (const auto &c : accepted) {
        // Clears the previous address, so that a statement which failed to set bind_addr cannot
        // pass with an old value.
        reset_config();
        ASSERT_EQ(read(std::string(c.text) + "\n"), 0) << c.text << ": " << err_;
        EXPECT_STREQ(quib::building().bind_addr, c.address) << c.text;
        EXPECT_EQ(quib::building().http_port, c.port) << c.text;
    }
    // Refused are an IPv6 address without brackets, where the port cannot be told from the
    // address, ports outside 1 to 65535, text after the port, an empty host, brackets around an
    // IPv4 address, and a host without a port.
    for (const char *bad : {"http_port ::1:3128", "http_port 127.0.0.1:", "http_port 127.0.0.1:0",
                            "http_port 127.0.0.1:65536", "http_port 127.0.0.1:80x", "http_port :80",
                            "http_port [127.0.0.1]:80", "http_port [::1]3128", "http_port [::1]",
                            "http_port localhost"}) {
        reset_config();
        EXPECT_NE(read(std::string(bad) + "\n"), 0) << bad;
    }
}

TEST_F(ConfigTest, TextSettingsAreCutToTheirSize) {
    // Longer than both limits below. The reading still returns 0: text that is too long is cut,
    // not refused.
    const std::string longname(400, 'a');
    ASSERT_EQ(read("pidfile " + longname + "\nconnect_from " + longname + "\n"), 0);
    EXPECT_EQ(std::strlen(quib::building().pidfile), 259u);
    EXPECT_EQ(std::strlen(quib::building().connect_from), 63u);
}

TEST_F(ConfigTest, LogStatements) {
    // The braces hold the number of files and the size of each, so 1m is stored as 1048576. Braces
    // and the last word are both optional, as the accesslog statement shows.
    ASSERT_EQ(read("logfile /tmp/d.log { 3 1m } buffered\naccesslog /tmp/a.log\n"), 0);
    EXPECT_STREQ(quib::building().logfile, "/tmp/d.log");
    EXPECT_EQ(quib::building().logfile_num, 3);
    EXPECT_EQ(quib::building().logfile_size, 1048576);
    EXPECT_EQ(quib::building().logfile_buffered, 1);
    EXPECT_STREQ(quib::building().accesslog, "/tmp/a.log");
    EXPECT_EQ(quib::building().accesslog_buffered, 0);
    EXPECT_TRUE(printed("LOGFILE:\t<</tmp/d.log>> num: 3, size: 1048576\n"));
    EXPECT_TRUE(printed("Making logfile /tmp/d.log buffered.\n"));
    EXPECT_TRUE(printed("ACCESSLOG:\t<</tmp/a.log>>\n"));

    reset_config();
    // Silences the echoes for the second reading, so that what is still printed must be a warning.
    verbose_startup = 0;
    // An unknown last word does not fail the reading. The log stays unbuffered, and the numbers in
    // the braces are stored all the same.
    ASSERT_EQ(read("accesslog /tmp/a { 2 10 } sometimes\n"), 0);
    EXPECT_EQ(quib::building().accesslog_buffered, 0);
    EXPECT_EQ(quib::building().accesslog_num, 2);
    EXPECT_TRUE(printed("Last parameter of accesslog statement can be `buffered' or "
                        "`unbuffered': sometimes\n"))
        << "printed even without -v";
    // Works only because out_ holds the latest reading alone: the first one did print an ACCESSLOG
    // line.
    EXPECT_FALSE(printed("ACCESSLOG:")) << "echo only with -v";
}

TEST_F(ConfigTest, FlagsAndYesNoWords) {
    // The first three take no argument and are set by being named. The others expect yes or no in
    // any case, so NO counts as no.
    ASSERT_EQ(read("always_check_freshness\nforce_http11\ndont_cache_without_last_modified\n"
                   "insert_via maybe\ninsert_x_forwarded_for NO\nfetch_with_client_speed no\n"),
              0);
    EXPECT_EQ(quib::building().always_check_freshness, 1);
    EXPECT_EQ(quib::building().force_http11, 1);
    EXPECT_EQ(quib::building().dont_cache_without_last_modified, 1);
    // "maybe" is neither word, so the setting keeps its default of 1 and a message is printed, but
    // the reading succeeds.
    EXPECT_EQ(quib::building().insert_via, 1);
    EXPECT_TRUE(printed("insert_via can be 'yes' or 'no'\n"));
    EXPECT_EQ(quib::building().insert_x_forwarded_for, 0);
    EXPECT_EQ(quib::building().fetch_with_client_speed, 0);
    EXPECT_TRUE(printed("ALWAYS CHECK FRESHNESS\n"));
    EXPECT_TRUE(printed("FORCE_HTTP11\n"));
}

TEST_F(ConfigTest, ObsoleteDatabaseKeywordsWarn) {
    // Echoes are off, so the lines found below are warnings that do not depend on -v. The old
    // keywords are still accepted and the reading returns 0.
    verbose_startup = 0;
    ASSERT_EQ(read("dbhome /db\ndbname x\ndb_cache_mem 4m\n"), 0);
    EXPECT_TRUE(printed("WARNING!!!! dbhome must be moved to module berkeley_db\n"));
    EXPECT_TRUE(printed("WARNING!!!! dbname must be moved to module berkeley_db\n"));
    EXPECT_TRUE(printed("WARNING!!!! db_cache_mem must be moved to module berkeley_db\n"));
}

TEST_F(ConfigTest, NameserversKeepTheFirstFive) {
    std::string text;
    // One server more than there is room for. The sixth is dropped with a message and the reading
    // still succeeds.
    for (int i = 1; i <= 6; ++i) text += "nameserver 127.0.0." + std::to_string(i) + "\n";
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(quib::building().ns_configured, 5);
    // The port is kept in network byte order, ready for the socket calls, so it has to be
    // converted before the comparison.
    EXPECT_EQ(ntohs(quib::building().ns_sa[0].sin_port), 53);
    // The last slot holds the fifth address, so the extra server did not overwrite an earlier one.
    EXPECT_EQ(quib::building().ns_sa[4].sin_addr.s_addr, inet_addr("127.0.0.5"));
    EXPECT_TRUE(printed("You can configure maximum 5 nameservers\n"));
    EXPECT_TRUE(printed("NAMESERVER:\t<<127.0.0.1>>\n"));
    // No reset_config() comes before this reading, yet the count falls from 5 to 0, so a new
    // reading does not add to the servers of the last one.
    ASSERT_EQ(read("nameserver not-an-address\n"), 0);
    EXPECT_EQ(quib::building().ns_configured, 0) << "a name is not stored as a server address";
}

TEST_F(ConfigTest, LocalDomainsAndNetworks) {
    ASSERT_EQ(read("local_domain A.Example b.example\nlocal_domain C.example\n"
                   "local_networks 10/8 192.168.1.0/24\nlocal-networks 172.16.0.0/12\n"),
              0);
    ASSERT_NE(quib::building().local_domains, nullptr);
    // A later statement goes in front of earlier ones, but the names within one statement keep
    // their order: c, then a and b.
    EXPECT_STREQ(quib::building().local_domains->domain, "c.example");
    EXPECT_STREQ(quib::building().local_domains->next->domain, "a.example");
    // The stored length is that of the name without its terminating zero: "a.example" has 9
    // characters.
    EXPECT_EQ(quib::building().local_domains->next->length, 9);
    EXPECT_STREQ(quib::building().local_domains->next->next->domain, "b.example");
    ASSERT_NE(quib::building().local_networks, nullptr);
    // The short form 10/8 stands for 10.0.0.0. Addresses are kept as numbers with the first byte
    // on top, so 10 becomes 0x0a000000 and 8 mask bits become 0xff000000.
    EXPECT_EQ(quib::building().local_networks->network, 0x0a000000u);
    EXPECT_EQ(quib::building().local_networks->mask, 0xff000000u);
    EXPECT_EQ(quib::building().local_networks->next->masklen, 24);
    EXPECT_EQ(quib::building().local_networks->next->next->network, 0xac100000u);
    // The echo shows the domain as typed, although the stored name is in lower case.
    EXPECT_TRUE(printed("LOCAL_DOMAIN\n<A.Example>\n"));
    EXPECT_TRUE(printed("NetWork: <<c0a80100/24 & ffffff00>>\n"));
    // The sorted table is built in this step. Longer masks come first, here 24, 12 and 8, so a
    // search from the front meets the narrowest network before a wider one that contains it.
    sort_networks();
    ASSERT_EQ(quib::building().local_networks_sorted_counter, 3);
    EXPECT_EQ(quib::building().local_networks_sorted[0]->masklen, 24);
    EXPECT_EQ(quib::building().local_networks_sorted[2]->masklen, 8);

    // One bad mask length fails the whole statement, even after a good network. The detail goes to
    // out_.
    EXPECT_NE(read("local_networks 10/8 1.2.3.4/-1\n"), 0);
    EXPECT_TRUE(printed("Invalid masklen -1\n"));
}

TEST_F(ConfigTest, DefaultsAndResetBetweenReadings) {
    // One statement is needed, because a file with comments alone is refused; it repeats the
    // default so that nothing changes.
    ASSERT_EQ(read("# every setting at its default\nhttp_port 3128\n"), 0);
    EXPECT_EQ(quib::building().request_timeout, 30);
    EXPECT_EQ(quib::building().send_timeout, 60);
    EXPECT_EQ(quib::building().dns_timeout, 30);
    EXPECT_EQ(quib::building().dns_negative_ttl, 30);
    ASSERT_EQ(read("request_timeout 5\nsend_timeout 7\ndns_timeout 3\ndns_negative_ttl 0\n"), 0);
    EXPECT_EQ(quib::building().request_timeout, 5);
    EXPECT_EQ(quib::building().send_timeout, 7);
    EXPECT_EQ(quib::building().dns_timeout, 3);
    // Zero is a value of its own here and must not be taken for "not set", which would bring back
    // 30.
    EXPECT_EQ(quib::building().dns_negative_ttl, 0);
    ASSERT_EQ(read("http_port 3128\n"), 0);
    EXPECT_EQ(quib::building().http_port, 3128);
    EXPECT_EQ(quib::building().icp_port, 3130);
    // Stored values, not typed ones: 1000000 is what icp_timeout 1000 would give. 14400 is 4
    // hours, 604800 is 7 days and 3600 is one hour.
    EXPECT_EQ(quib::building().icp_timeout, 1000000);
    EXPECT_EQ(quib::building().max_expire_value, 14400);
    EXPECT_EQ(quib::building().default_expire_value, 604800);
    EXPECT_EQ(quib::building().ftp_expire_value, 604800);
    EXPECT_EQ(quib::building().default_expire_interval, 3600);
    EXPECT_EQ(quib::building().force_completion, 75);
    EXPECT_EQ(quib::building().first_byte_timeout, 60);
    EXPECT_EQ(quib::building().hit_for_pass_time, 10);
    EXPECT_EQ(quib::building().last_modified_factor, 10);
    EXPECT_EQ(quib::building().maxresident, 1048576);
    EXPECT_EQ(quib::building().disk_low_free, 5);
    EXPECT_EQ(quib::building().disk_ok_free, 6);
    EXPECT_EQ(quib::building().insert_via, 1);
    EXPECT_EQ(quib::building().expiretime, nullptr);

    // Fills the lists and text settings that the reset has to release, so that the null checks
    // after it have something to prove.
    ASSERT_EQ(read("http_port 1\nuserid x\nacl a src_ip 10/8\nacl_deny a\nstop_cache x\n"
                   "group g {\nnetworks 10/8;\n}\npeer p 1 2 {\nparent;\n}\n"
                   "storage {\npath /s;\n}\nrefresh_pattern a 1 2% 3\nbind_acl 1.2.3.4 a\n"
                   "expiretime mon 0000:0100\nmem_max 64m\n"),
              0);
    EXPECT_NE(quib::building().groups, nullptr);
    EXPECT_NE(peers, nullptr);
    reset_config();
    EXPECT_EQ(quib::building().http_port, 3128);
    EXPECT_EQ(quib::building().quib_user, nullptr);
    EXPECT_EQ(quib::building().named_acls, nullptr);
    EXPECT_EQ(quib::building().acl_deny, nullptr);
    EXPECT_EQ(quib::building().stop_cache, nullptr);
    EXPECT_EQ(quib::building().groups, nullptr);
    // Peers and storages are globals outside the configuration object, so the reset has to clear
    // them separately.
    EXPECT_EQ(peers, nullptr);
    EXPECT_EQ(storages, nullptr);
    EXPECT_EQ(quib::building().global_refresh_pattern, nullptr);
    EXPECT_EQ(quib::building().bind_acl_list, nullptr);
    EXPECT_EQ(quib::building().expiretime, nullptr);
    EXPECT_EQ(quib::building().mem_max_val, 67108864) << "memory marks survive the reset";
}

TEST_F(ConfigTest, AdjustmentsAfterReading) {
    // Memory marks survive a reset, so values left by an earlier test would look like given ones.
    // Zero puts all three back to "not given".
    quib::building().mem_max_val = quib::building().lo_mark_val = quib::building().hi_mark_val = 0;
    ASSERT_EQ(read("mem_max 64m\n"), 0);
    // The reading stores only what the file says; missing marks are filled in and conflicting
    // values corrected in this step.
    config_after_reading();
    EXPECT_EQ(quib::building().mem_max_val, 67108864);
    // Marks not given are derived from mem_max (75% and 87%), with a warning.
    EXPECT_EQ(quib::building().lo_mark_val, 50331648);
    // 67108864 * 0.87 is 58384711.68, and the fraction is dropped.
    EXPECT_EQ(quib::building().hi_mark_val, 58384711);
    reset_config();
    ASSERT_EQ(read("mem_max 4m\nlo_mark 1m\n"), 0);
    config_after_reading();
    EXPECT_EQ(quib::building().lo_mark_val, 1048576) << "a given mark stays";
    // 4194304 * 0.87 is 3649044.48. The mark is worked out again for the new mem_max; the one from
    // the first reading would lie far above it.
    EXPECT_EQ(quib::building().hi_mark_val, 3649044);

    // Without a mem_max the step falls back to 20971520 (20m) and sets both marks from it. The
    // given lo_mark of 1m is replaced by 75%, 15728640, and hi_mark becomes 85%, 17825792, not the
    // 87% used above.
    quib::building().mem_max_val = 0;
    ASSERT_EQ(read("lo_mark 1m\ndisk_ok_free 150\ndisk_low_free 10\n"), 0);
    config_after_reading();
    EXPECT_EQ(quib::building().mem_max_val, 20971520);
    EXPECT_EQ(quib::building().lo_mark_val, 15728640);
    EXPECT_EQ(quib::building().hi_mark_val, 17825792);
    // 150 is no possible percentage, so the default of 6 returns. disk_low_free may not exceed
    // disk_ok_free and is brought down from 10 to the corrected 6, so the order of the two
    // corrections matters.
    EXPECT_EQ(quib::building().disk_ok_free, 6);
    EXPECT_EQ(quib::building().disk_low_free, 6);

    reset_config();
    ASSERT_EQ(read("disk_low_free 9\ndisk_ok_free 7\n"), 0);
    config_after_reading();
    // Both values are possible here, but the low mark lies above the ok mark, so 9 is lowered to
    // 7.
    EXPECT_EQ(quib::building().disk_low_free, 7);
}

TEST_F(ConfigTest, StoragesAndPeers) {
    ASSERT_EQ(read("storage {\npath /s1; size 100m;\n}\nstorage {\nsize auto; offset 8k;\n}\n"
                   "peer Up.Example 3128 3130 {\nparent; my_auth u:p; down_timeout 5;\n"
                   "allow dstdomain a.example, B.example;\ndeny dstdomain c.example;\n}\n"
                   "peer sib 8080 0 {\nsibling;\n}\n"),
              0)
        << err_;
    ASSERT_NE(storages, nullptr);
    // Storages keep the order of the file, and so do the peers below.
    EXPECT_STREQ(storages->path, "/s1");
    EXPECT_EQ(storages->size, 104857600);
    EXPECT_EQ(storages->offset, 0);
    // -1 means no open file: the reading only records the storage.
    EXPECT_EQ(storages->fd, -1);
    ASSERT_NE(storages->next, nullptr);
    // A storage without a path is accepted and gets an empty string, not a null pointer. A size of
    // auto is stored as -1, which code using the size must handle before it calculates with it.
    EXPECT_STREQ(storages->next->path, "");
    EXPECT_EQ(storages->next->size, -1);
    EXPECT_EQ(storages->next->offset, 8192);
    EXPECT_TRUE(printed("Storage: /s1 (size 104857600 bytes)\n"));

    ASSERT_NE(peers, nullptr);
    // The peer's name keeps its case, while the domains in its allow and deny lists are turned to
    // lower case.
    EXPECT_STREQ(peers->name, "Up.Example");
    EXPECT_EQ(peers->http_port, 3128);
    EXPECT_EQ(peers->icp_port, 3130);
    EXPECT_EQ(peers->type, PEER_PARENT);
    EXPECT_EQ(peers->down_timeout, 5);
    EXPECT_STREQ(peers->my_auth, "dTpw");
    EXPECT_EQ(peers->state, 0);
    ASSERT_NE(peers->allow, nullptr);
    // Domains separated by commas stay in the order they were written, so B.example is second.
    EXPECT_STREQ(peers->allow->domains->next->domain, "b.example");
    EXPECT_STREQ(peers->deny->domains->domain, "c.example");
    ASSERT_NE(peers->next, nullptr);
    EXPECT_EQ(peers->next->type, PEER_SIBLING);
    EXPECT_EQ(peers->next->down_timeout, 60) << "each peer starts from the defaults";
    // The second peer names no credentials and must not inherit those of the first.
    EXPECT_EQ(peers->next->my_auth, nullptr);
}

TEST_F(ConfigTest, ExpireWindow) {
    ASSERT_EQ(read("expiretime mon 0100:0200\nexpiretime fri:mon 2200:0600\n"), 0);
    ASSERT_NE(quib::building().expiretime, nullptr);
    // A day range may run past the end of the week: fri:mon covers Friday, Saturday, Sunday and
    // Monday.
    EXPECT_EQ(quib::building().expiretime->days, DAY_FRI | DAY_SAT | DAY_SUN | DAY_MON);
    // Times are kept as minutes since midnight: 22 * 60 = 1320 and 6 * 60 = 360. An end below the
    // start means the window crosses midnight. The two are stored as given and not swapped, so
    // code that tests the window has to allow for this.
    EXPECT_EQ(quib::building().expiretime->start_minute, 1320);
    EXPECT_EQ(quib::building().expiretime->end_minute, 360);
    EXPECT_EQ(quib::building().expiretime->next, nullptr) << "each statement replaces the window";
    EXPECT_TRUE(printed("string_to_days(): Day interval from: 'fri' to 'mon'\n"));
    EXPECT_TRUE(printed("string_to_days(): 2200-0600\n"));
}
