// Compiled regular expression of an ACL, through the PCRE2 POSIX wrapper.
// Kept out of acl_types.h so that files including <regex.h> (glibc's own
// regex_t, e.g. through GoogleTest) can still use the ACL records.
#pragma once

#include <pcre2posix.h>

extern "C" {

struct acl_regex_data {
    char   *pattern;
    regex_t preg;
};

}
