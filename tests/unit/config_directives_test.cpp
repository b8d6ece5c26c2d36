// The directive table itself: every spelling finds its own row, every
// statement has somewhere to put its value, echoes convert what the setting
// keeps, and a fresh configuration holds the table's defaults.
#include "config_test_util.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "config/directives.h"

namespace qc = quib::config;
using qc::Directive;
using qc::Section;
using qc::Shape;
using Kind = qc::Target::Kind;

namespace {

// Walks the directive table row by row instead of listing directives by hand, so a new row is
// covered as soon as it is in the table. The first three tests look at the table alone: echo
// formats against target kinds, spellings against the lookup, and shapes against handlers. The
// last one sets the table beside a newly built Configuration. No configuration text is read in any
// of them.
constexpr Section kSections[] = {Section::Top, Section::Group, Section::Peer, Section::Rules,
                                 Section::Storage};

// The printf conversions of an echo, "%%" left out.
std::vector<std::string> conversions(const char *format) {
    std::vector<std::string> found;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') continue;
        // "%%" prints a plain percent sign and takes no argument. Both characters are stepped
        // over, so the second one is not taken for the start of a conversion.
        if (p[1] == '%') {
            ++p;
            continue;
        }
        // Keeps what stands between the percent sign and the conversion letter, then any run of
        // 'l'. For "<<%lld>>" the first loop stops at once on 'l', both 'l' are added, then 'd',
        // giving "%lld". A width would stay in the string and fail the comparison.
        std::string c = "%";
        while (*++p && !std::isalpha(static_cast<unsigned char>(*p))) c += *p;
        while (*p == 'l') c += *p++;
        if (*p) c += *p;
        found.push_back(c);
    }
    return found;
}

// What the echo of a row prints beside its text.
std::vector<std::string> expected_conversions(const Directive &d) {
    // A flag takes no argument, so its echo must be fixed text although its target is an Int.
    // Kinds not named here, Kind::None among them, must echo exactly one string.
    switch (d.to.kind) {
    case Kind::Int:
        if (d.top == Shape::Flag) return {};
        return {"%d"};
    case Kind::Port: case Kind::Short: return {"%d"};
    case Kind::Bytes: return {"%lld"};
    case Kind::Access: return {};
    default: return {"%s"};
    }
}

// A Reserved word is still found by the lookup in its section, as the spelling test demands, but
// needs no place for a value.
bool is_statement(Shape s) { return s != Shape::None && s != Shape::Reserved; }

// These shapes open a section or another file, so at top level they may have neither an action nor
// a target.
bool is_section_or_include(Shape s) {
    switch (s) {
    case Shape::StorageSection: case Shape::PeerSection: case Shape::GroupSection:
    case Shape::ModuleSection: case Shape::Include:
        return true;
    default:
        return false;
    }
}

}  // namespace

TEST(DirectiveTable, EveryEchoConvertsWhatItsSettingKeeps) {
    for (const Directive &d : qc::directives()) {
        if (!d.echo) continue;
        SCOPED_TRACE(d.name);
        // printf trusts its format: a "%d" for a 64-bit byte count would be undefined behaviour,
        // which the compiler cannot see through a table.
        EXPECT_EQ(conversions(d.echo), expected_conversions(d)) << d.echo;
        EXPECT_EQ(std::string(d.echo).back(), '\n');
    }
}

TEST(DirectiveTable, EverySpellingFindsItsOwnRow) {
    for (const Directive &d : qc::directives()) {
        SCOPED_TRACE(d.name);
        std::string upper = d.name, dashed = d.name;
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char &c : dashed)
            if (c == '_') c = '-';
        for (Section s : kSections) {
            if (d.in(s) == Shape::None) {
                // Rules out this row only; the lookup is not required to return null here.
                EXPECT_NE(qc::find_directive(s, d.name), &d);
                continue;
            }
            EXPECT_EQ(qc::find_directive(s, d.name), &d);
            EXPECT_EQ(qc::find_directive(s, upper), &d);
            // A name without an underscore has no separate dashed form, and the name itself was
            // checked above.
            if (dashed == d.name) continue;
            const Directive *by_dash = qc::find_directive(s, dashed);
            // Other spelling modes are not judged in the loop; the fixed names after it sample
            // them.
            if (d.spelling == qc::Spelling::AnyDash) {
                EXPECT_EQ(by_dash, &d);
            } else if (d.spelling == qc::Spelling::Exact) {
                EXPECT_EQ(by_dash, nullptr);
            }
        }
        // The lookup without a section must lead back to the same row, which fails if two rows
        // share a name.
        EXPECT_EQ(&qc::directive(d.name), &d);
    }
    // Only the last underscore may be a dash where the row says so.
    EXPECT_NE(qc::find_directive(Section::Top, "always_check_freshness-acl"), nullptr);
    EXPECT_EQ(qc::find_directive(Section::Top, "always-check_freshness_acl"), nullptr);
    // A known name with a letter added must not match by its prefix.
    EXPECT_EQ(qc::find_directive(Section::Top, "http_ports"), nullptr);
}

TEST(DirectiveTable, EveryStatementHasSomewhereToGo) {
    for (const Directive &d : qc::directives()) {
        SCOPED_TRACE(d.name);
        // Top-level statements may use an action or a typed target. The sections below have a
        // handler pointer each, and that pointer must be set.
        if (is_statement(d.top) && !is_section_or_include(d.top)) {
            EXPECT_TRUE(d.act || d.to.kind != Kind::None);
        }
        if (is_statement(d.group)) {
            EXPECT_NE(d.in_group, nullptr);
        }
        if (is_statement(d.peer)) {
            EXPECT_NE(d.in_peer, nullptr);
        }
        if (is_statement(d.storage)) {
            EXPECT_NE(d.in_storage, nullptr);
        }
        if (is_statement(d.rules)) {
            EXPECT_EQ(d.rules, Shape::DstDomains);
        }
        // The two words must exist and differ, or the reader of the setting could not tell one
        // choice from the other.
        if (d.top == Shape::Choice) {
            ASSERT_NE(d.choice[0], nullptr);
            ASSERT_NE(d.choice[1], nullptr);
            EXPECT_STRNE(d.choice[0], d.choice[1]);
        }
        EXPECT_GE(d.limit.unit, 1);
        if (d.given) {
            EXPECT_EQ(d.to.kind, Kind::Bytes);
        }
    }
}

TEST(DirectiveTable, AFreshConfigurationHoldsEveryDefault) {
    auto c = std::make_unique<quib::Configuration>();
    const auto rows = qc::directives();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Directive &d = rows[i];
        SCOPED_TRACE(d.name);
        switch (d.to.kind) {
        // Member access binds tighter than .*, so d.to.i is fetched first and then applied to the
        // configuration.
        case Kind::Int: EXPECT_EQ((*c).*d.to.i, d.def); break;
        case Kind::Port: EXPECT_EQ((*c).*d.to.port, d.def); break;
        case Kind::Bytes: EXPECT_EQ((*c).*d.to.bytes, d.def); break;
        default: EXPECT_EQ(d.def, 0) << "a default the setting cannot take"; break;
        }
        // One row a setting: a second would give it two defaults.
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const Directive &e = rows[j];
            // Starting at i + 1 compares each pair of rows once. Member pointers are compared only
            // within one kind, because the kind tells which field of the target is in use.
            if (d.to.kind != e.to.kind) continue;
            if (d.to.kind == Kind::Int) {
                EXPECT_NE(d.to.i, e.to.i) << e.name;
            } else if (d.to.kind == Kind::Bytes) {
                EXPECT_NE(d.to.bytes, e.to.bytes) << e.name;
            } else if (d.to.kind == Kind::Port) {
                EXPECT_NE(d.to.port, e.to.port) << e.name;
            }
        }
    }
    // Literal values catch a default that was changed in the table and the configuration together,
    // which the loop would accept.
    EXPECT_EQ(c->http_port, 3128);
    EXPECT_EQ(c->keep_alive_requests, 1000);
    EXPECT_EQ(c->log_icp_queries, 1);
    EXPECT_EQ(c->tls_failure_page, 1);
    EXPECT_EQ(c->load_window, 4194304);
}
