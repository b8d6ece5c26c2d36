// The directive table: one row per word of the configuration language,
// saying where it may stand, how its statement reads, where its value goes,
// its default, its limits and its echo.  The scanner knows a word where its
// row gives it a shape, the parser reads the statement by that shape, the
// generic store (config/store.cpp) writes and echoes the value, and
// Configuration's constructor takes the defaults from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/configuration.h"

struct group;

namespace quib::config {

namespace stmt {
struct Value;
struct PeerTemplate;
struct StorageTemplate;
}  // namespace stmt

// The sections a word may stand in: the top level, a `group` section, a
// `peer` section, a group's `http`/`icp` rules and a `storage` section.
enum class Section : uint8_t { Top, Group, Peer, Rules, Storage };

// The other spellings accepted: none, '-' for any '_', or for the last '_'.
enum class Spelling : uint8_t { Exact, AnyDash, LastDash };

// What a word is in one section, and so how the parser reads what follows
// and which lexical context the scanner goes on in.
enum class Shape : uint8_t {
    None,            // not known here: an unknown word
    Reserved,        // a word of another statement (`dstdomain`, `auto`): no statement of its own
    Word,            // one word
    YesNo,           // one word, yes or no (else a complaint and the value kept)
    Choice,          // one of the two words in `choice`
    KeyFile,         // the path of a private key, refused when others may read it
    Number,          // a number (k, m, g suffixes), kept within int
    Port,            // a number, or ADDRESS:PORT which also sets `bind`
    Bytes,           // a 64-bit byte count
    SizeOrAuto,      // a byte count or `auto`
    Flag,            // the word alone
    Words,           // words, commas optional
    Window,          // words, ended by the next keyword (no ';')
    Domains,         // words without commas
    Networks,        // ADDRESS/LEN...
    AclLine,         // the rest of the line, as text
    DstDomains,      // `dstdomain` and words
    Miss,            // `allow` or `deny`
    BadPorts,        // ports and [from:to] ranges, comma separated
    Log,             // NAME [{ NUM SIZE }] [buffered|unbuffered]
    Parent,          // HOST PORT [tls]
    RefreshPattern,  // NAME MIN PERCENT MAX
    Include,         // the named file takes the statement's place
    StorageSection,
    PeerSection,
    GroupSection,
    RulesSection,
    ModuleSection,
};

// Where a top-level value goes: a member of the configuration, by its type.
struct Target {
    enum class Kind : uint8_t { None, Int, Port, Bytes, Path, Host, Short, String, Owned, Access };
    Kind kind = Kind::None;
    union {
        std::nullptr_t none;
        int Configuration::*i;
        uint16_t Configuration::*port;
        int64_t Configuration::*bytes;
        char (Configuration::*path)[CONFIG_PATH_LEN];
        char (Configuration::*host)[CONFIG_HOST_LEN];
        char (Configuration::*short_text)[16];
        std::string Configuration::*string;
        char *Configuration::*owned;
        acl_access_entry *Configuration::*access;
    };
    constexpr Target() : none(nullptr) {}
    constexpr Target(int Configuration::*m) : kind(Kind::Int), i(m) {}
    constexpr Target(uint16_t Configuration::*m) : kind(Kind::Port), port(m) {}
    constexpr Target(int64_t Configuration::*m) : kind(Kind::Bytes), bytes(m) {}
    constexpr Target(char (Configuration::*m)[CONFIG_PATH_LEN]) : kind(Kind::Path), path(m) {}
    constexpr Target(char (Configuration::*m)[CONFIG_HOST_LEN]) : kind(Kind::Host), host(m) {}
    constexpr Target(char (Configuration::*m)[16]) : kind(Kind::Short), short_text(m) {}
    constexpr Target(std::string Configuration::*m) : kind(Kind::String), string(m) {}
    constexpr Target(char *Configuration::*m) : kind(Kind::Owned), owned(m) {}
    constexpr Target(acl_access_entry *Configuration::*m) : kind(Kind::Access), access(m) {}
};

// What a number becomes when kept: below `min` it is `instead`, else it is
// multiplied by `unit` (clamped to int).  The echo shows the value kept, or
// the value as written with `echo_written`.
struct Limit {
    int32_t min = INT32_MIN;
    int32_t instead = 0;
    int32_t unit = 1;
    bool echo_written = false;
};

struct Directive;
using TopAction = void (*)(const Directive &d, const stmt::Value &v);
using GroupAction = void (*)(group *g, const stmt::Value &v);
using PeerAction = void (*)(stmt::PeerTemplate &p, const stmt::Value &v);
using StorageAction = void (*)(stmt::StorageTemplate &s, const stmt::Value &v);

struct Directive {
    const char *name;
    Spelling spelling = Spelling::Exact;
    // The word's shape in each section (None: an unknown word there).
    Shape top = Shape::None;
    Shape group = Shape::None;
    Shape peer = Shape::None;
    Shape rules = Shape::None;
    Shape storage = Shape::None;
    Target to = {};               // the setting a top-level statement writes
    int64_t def = 0;              // its default, in the unit it is kept in
    Limit limit = {};             // numbers: clamp and unit
    const char *echo = nullptr;   // printed under -v with the value (%s, %d or %lld)
    const char *choice[2] = {};   // Choice: the word kept as 1, the word kept as 0
    bool memory_marks_given_rec::*given = nullptr;  // set when the file gives the value
    TopAction act = nullptr;      // instead of the plain store into `to`
    GroupAction in_group = nullptr;
    PeerAction in_peer = nullptr;
    StorageAction in_storage = nullptr;

    constexpr Shape in(Section s) const {
        switch (s) {
        case Section::Top: return top;
        case Section::Group: return group;
        case Section::Peer: return peer;
        case Section::Rules: return rules;
        case Section::Storage: return storage;
        }
        return Shape::None;
    }
};

// Every row, in the table's order (the first that matches a spelling wins).
std::span<const Directive> directives();

// The row whose word `run` spells (any case) in section `s`, or nullptr.
const Directive *find_directive(Section s, std::string_view run);

// The row named `name` (its exact spelling); the name must be in the table.
const Directive &directive(std::string_view name);

// Every setting that has a row at its default.
void apply_defaults(Configuration &c);

}  // namespace quib::config
