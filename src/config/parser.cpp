// Recursive-descent parser over the scanner's tokens.  Every statement is
// checked completely before its action runs, so actions happen in file order
// and only for accepted statements.
#include "config/parser.h"

#include <cstring>
#include <memory>
#include <vector>

#include "config/acl_build.h"
#include "config/directives.h"
#include "config/groups.h"
#include "config/scanner.h"
#include "config/statements.h"

namespace quib::config {

namespace {

// Turns tokens into statements, asking the scanner for one token at a time and holding at most one
// in reserve. run() takes a keyword, statement() picks the form from the shape in its directive
// row, and value() collects the arguments that the row's action then receives. Peer and storage
// sections gather into a template that is applied after the closing brace, while a group is filled
// as its statements are read and listed at the end. With `act_` false the same checks run without
// those effects, and the first error leaves by exception.
class Parser {
public:
    Parser(const std::string &name, std::string content, bool act)
        : sc_(name, std::move(content), act), act_(act) {}
    // An exception inside a group section leaves a half-built group that is in no list, and this
    // is what releases it. After a finished section the pointer is null.
    ~Parser() { acl::free_group(pending_group_); }

    void run() {
        while (true) {
            Token t = take();
            if (t.type == Tok::End) return;
            // Blank and comment lines arrive as bare statement ends.
            if (t.type == Tok::Eos) continue;
            // A plain word where a statement should begin is a misspelt or unsupported name and
            // gets its own message. The call throws, so the next test sees other token types only.
            if (t.type == Tok::Word) unknown_directive(t);
            if (t.type != Tok::Keyword) fail(t);
            statement(t);
        }
    }

private:
    // The scanner changes context while it produces a keyword, so peeking at one already decides
    // how the text after it is split. The reference is to the single reserve token and is
    // overwritten by the next read.
    Token &peek() {
        if (!have_) {
            look_ = sc_.next();
            have_ = true;
        }
        return look_;
    }
    // Clearing the flag makes the next peek() fetch a new token instead of reusing the moved-from
    // one.
    Token take() {
        peek();
        have_ = false;
        return std::move(look_);
    }
    [[noreturn]] void fail(const Token &t) {
        throw ReadError{{sc_.file_name(), sc_.line(), "error on \"" + t.text + "\""}};
    }
    [[noreturn]] void unknown_directive(const Token &t) {
        throw ReadError{{sc_.file_name(), sc_.line(), "unknown directive \"" + t.text + "\""}};
    }
    bool is_punct(const Token &t, char c) const { return t.type == Tok::Punct && t.punct == c; }
    // The type is tested first because only keyword tokens are given a directive row.
    bool is_kw(const Token &t, std::string_view name) const {
        return t.type == Tok::Keyword && t.dir->name == name;
    }
    void expect_punct(char c) {
        Token t = take();
        if (!is_punct(t, c)) fail(t);
    }
    void expect_kw(std::string_view name) {
        Token t = take();
        if (!is_kw(t, name)) fail(t);
    }
    std::string word() {
        Token t = take();
        if (t.type != Tok::Word) fail(t);
        return t.text;
    }
    // Gives the 32-bit value, which wraps: `4g` yields 0 here but 4294967296 from byte_count().
    int32_t number() {
        Token t = take();
        if (t.type != Tok::Number) fail(t);
        return t.num;
    }
    // A byte count: the full 64-bit value.
    int64_t byte_count() {
        Token t = take();
        if (t.type != Tok::Number) fail(t);
        return t.big;
    }
    // End of a top-level statement (the end of the file ends it too).
    void end_of_statement() {
        Token &t = peek();
        // The end token stays in reserve, so run() sees it next and stops.
        if (t.type == Tok::End) return;
        if (t.type != Tok::Eos) fail(t);
        take();
    }
    // One or more words, each optionally followed by ','.
    std::vector<std::string> word_list() {
        std::vector<std::string> words;
        words.push_back(word());
        while (true) {
            // The comma is optional and may also trail: `a b, c` gives three words and `a,` gives
            // one. A second comma in a row is left for the caller, which refuses it.
            if (is_punct(peek(), ',')) take();
            if (peek().type != Tok::Word) return words;
            words.push_back(take().text);
        }
    }
    // One or more words without commas.
    std::vector<std::string> domain_list() {
        // A comma is not consumed here, so it fails the caller's check for the end of the
        // statement.
        std::vector<std::string> words;
        words.push_back(word());
        while (peek().type == Tok::Word) words.push_back(take().text);
        return words;
    }
    // One or more networks, each checked for its mask length.
    stmt::Networks network_list() {
        stmt::Networks nets;
        do {
            Token t = take();
            if (t.type != Tok::Network) fail(t);
            stmt::NetEntry net;
            // A colon in the address part marks IPv6, since the scanner lets none into the IPv4
            // form.
            if (t.text.find(':') != std::string::npos) {
                net.v6 = true;
                if (!acl::parse_network6(t.text, net.address6, &net.masklen)) {
                    // A check refuses the network just the same but leaves out this extra report.
                    if (act_) stmt::invalid_masklen(net.masklen);
                    fail(t);
                }
            } else if (!acl::parse_network(t.text, &net.address, &net.masklen)) {
                if (act_) stmt::invalid_masklen(net.masklen);
                fail(t);
            }
            nets.push_back(net);
        } while (peek().type == Tok::Network);
        return nets;
    }
    std::string text() {
        Token t = take();
        if (t.type != Tok::Text) fail(t);
        return t.text;
    }

    void statement(const Token &t);
    stmt::Value value(const Token &t, Shape s);
    void http_port_with_address(const Directive &d);
    template <typename Statement> void body(Statement statement);
    template <typename Into, typename Action>
    void fill(Into &into, Shape Directive::*shape, Action Directive::*action);
    void storage_section();
    void peer_section();
    void group_section();
    void group_statement(const Token &t);
    void module_section();
    void log_arguments(stmt::Value &v);
    void parent_arguments(stmt::Value &v);
    std::string choice(const Directive &d);
    bool miss();
    void rules(stmt::Value &v);
    void badports(stmt::Value &v);

    Scanner sc_;
    bool act_;
    // Meaningful only while `have_` is true.
    Token look_;
    bool have_ = false;
    // Owned here from begin_group() until finish_group(), and null when only checking.
    group *pending_group_ = nullptr;
};

// A statement of its row's shape at the top level: sections read their
// bodies, every other statement its arguments to the end of the line.
void Parser::statement(const Token &t) {
    const Directive &d = *t.dir;
    switch (d.top) {
    case Shape::StorageSection: return storage_section();
    case Shape::PeerSection: return peer_section();
    case Shape::GroupSection: return group_section();
    case Shape::ModuleSection: return module_section();
    case Shape::Port:
        if (peek().type != Tok::Number) return http_port_with_address(d);
        break;
    default: break;
    }
    const stmt::Value v = value(t, d.top);
    // Saved now because end_of_statement() may step past the line end, after which the scanner
    // reports a later line.
    const int line = sc_.line();
    end_of_statement();
    // This runs when only checking too, so a check refuses the same key files as a real reading.
    if (d.top == Shape::KeyFile) {
        // A private key others can read is no longer private: refused
        // before anything uses it.
        const std::string why = stmt::private_key_problem(v.word);
        if (!why.empty()) throw ReadError{{sc_.file_name(), line, why}};
    }
    if (act_) stmt::apply(d, v);
}

// The arguments of a statement of shape `s` (`t` its keyword).
stmt::Value Parser::value(const Token &t, Shape s) {
    stmt::Value v;
    switch (s) {
    case Shape::Word: case Shape::YesNo: case Shape::KeyFile: v.word = word(); break;
    case Shape::Choice: v.word = choice(*t.dir); break;
    case Shape::Number: case Shape::Port: v.num = number(); break;
    case Shape::Bytes: v.big = byte_count(); break;
    case Shape::SizeOrAuto:
        if (is_kw(peek(), "auto")) {
            take();
            // Stands for `auto` in the value handed to the action.
            v.big = -1;
        } else {
            v.big = byte_count();
        }
        break;
    case Shape::Flag: break;
    case Shape::Words: case Shape::Window: v.words = word_list(); break;
    case Shape::Domains: v.words = domain_list(); break;
    case Shape::Networks: v.nets = network_list(); break;
    case Shape::AclLine: v.word = text(); break;
    case Shape::DstDomains:
        expect_kw("dstdomain");
        v.words = word_list();
        break;
    case Shape::Miss: v.flag = miss(); break;
    case Shape::BadPorts: badports(v); break;
    case Shape::RulesSection: rules(v); break;
    case Shape::Log: log_arguments(v); break;
    case Shape::Parent: parent_arguments(v); break;
    case Shape::RefreshPattern:
        v.word = word();
        v.num = number();
        v.word2 = word();
        v.num2 = number();
        break;
    // A section shape, or a shape with no argument form above, ends here as an error.
    default: fail(t);
    }
    return v;
}

// `http_port ADDRESS:PORT` (an IPv6 address in brackets): the port and,
// as `bind` would, the listening address.
void Parser::http_port_with_address(const Directive &d) {
    stmt::Value address;
    Token t = take();
    // For `[::1]:3128` the tokens are `[`, `::1`, `]` and `:3128`. A colon does not end a word, so
    // the port arrives with its colon attached and that is cut off below.
    if (is_punct(t, '[')) {
        address.word = word();
        // Brackets are for IPv6 only, and such an address has a colon.
        if (address.word.find(':') == std::string::npos) fail(t);
        expect_punct(']');
        t = take();
        if (t.type != Tok::Word || t.text.empty() || t.text.front() != ':') fail(t);
        t.text.erase(0, 1);
    } else {
        if (t.type != Tok::Word) fail(t);
        const size_t colon = t.text.find(':');
        // A bare IPv6 address would leave its port ambiguous: brackets are required.
        if (colon == std::string::npos || colon == 0 || t.text.find(':', colon + 1) != std::string::npos) fail(t);
        address.word = t.text.substr(0, colon);
        t.text.erase(0, colon + 1);
    }
    const std::string &digits = t.text;
    // Five digits at most keep std::stoi in range. `99999` passes this test and is refused by the
    // port range below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        fail(t);
    stmt::Value port;
    port.num = std::stoi(digits);
    if (port.num < 1 || port.num > 65535) fail(t);
    // Everything, the line end included, is checked before the first of the two actions, so a bad
    // statement can't set the address alone.
    end_of_statement();
    if (!act_) return;
    stmt::apply(directive("bind"), address);
    stmt::apply(d, port);
}

// NAME [{ NUM SIZE }] [MODE]
void Parser::log_arguments(stmt::Value &v) {
    v.word = word();
    if (is_punct(peek(), '{')) {
        take();
        v.num = number();
        v.num2 = number();
        expect_punct('}');
        v.flag = true;
    }
    if (peek().type == Tok::Word) v.word2 = take().text;
}

// HOST PORT [tls]
void Parser::parent_arguments(stmt::Value &v) {
    v.word = word();
    v.num = number();
    if (peek().type == Tok::Word) {
        Token flag = take();
        // Any other word is refused rather than ignored, so a misspelt `tls` can't pass for a
        // parent without it.
        if (flag.text != "tls") fail(flag);
        v.flag = true;
    }
}

std::string Parser::choice(const Directive &d) {
    Token t = take();
    if (t.type != Tok::Word || (t.text != d.choice[0] && t.text != d.choice[1])) fail(t);
    return t.text;
}

// `miss allow|deny`: true for deny.
bool Parser::miss() {
    Token t = take();
    if (!is_kw(t, "deny") && !is_kw(t, "allow")) fail(t);
    return is_kw(t, "deny");
}

// A section's body: '{', one or more of its statements, '}'.
template <typename Statement> void Parser::body(Statement statement) {
    // The callback gets the keyword already taken and must consume the rest of its statement,
    // terminator included. Otherwise the leftover is read as the next statement and fails.
    expect_punct('{');
    bool any = false;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            // An empty section is an error.
            if (!any) fail(t);
            return;
        }
        if (t.type != Tok::Keyword) fail(t);
        statement(t);
        any = true;
    }
}

// A section whose statements, each ended by ';', fill `into`: the row's
// shape there and its action for the section.
template <typename Into, typename Action>
void Parser::fill(Into &into, Shape Directive::*shape, Action Directive::*action) {
    // The row's action runs even when only checking, and before the `;` is seen. It is given the
    // caller's local template, which an error simply discards, so a row with a shape for this
    // section also needs an action for it.
    body([&](const Token &t) {
        const Directive &d = *t.dir;
        (d.*action)(into, value(t, d.*shape));
        expect_punct(';');
    });
    end_of_statement();
}

void Parser::storage_section() {
    stmt::StorageTemplate st;
    fill(st, &Directive::storage, &Directive::in_storage);
    if (act_) stmt::add_storage(st);
}

// The header is a name, the HTTP port and the ICP port, in that order, before the brace.
void Parser::peer_section() {
    stmt::PeerTemplate pt;
    pt.name = word();
    pt.http_port = number();
    pt.icp_port = number();
    fill(pt, &Directive::peer, &Directive::in_peer);
    if (act_) stmt::add_peer(pt);
}

void Parser::group_section() {
    const std::string name = word();
    if (act_) {
        // Kept in the member, not in a local, so that the destructor can release it if a later
        // statement throws.
        pending_group_ = acl::begin_group(name.c_str());
        if (!pending_group_) fail(Token{.type = Tok::Word, .text = name});
    }
    body([&](const Token &t) { group_statement(t); });
    end_of_statement();
    if (act_) {
        acl::finish_group(pending_group_);
        // The list owns the group now; without this the destructor would free a group still in
        // use.
        pending_group_ = nullptr;
    }
}

// A statement in a group section: ended by ';', but for a window (ended by
// the next keyword), the port list (which reads its ';') and the rules
// (ended by their '}').
void Parser::group_statement(const Token &t) {
    const Directive &d = *t.dir;
    const stmt::Value v = value(t, d.group);
    if (d.group != Shape::Window && d.group != Shape::BadPorts && d.group != Shape::RulesSection)
        expect_punct(';');
    // The terminator has been checked by now. The guard also matters because there is no group to
    // fill when only checking.
    if (act_) d.in_group(pending_group_, v);
}

// http/icp { rules }: a run of allow rules and a run of deny rules, in
// either order, each run at most once.
void Parser::rules(stmt::Value &v) {
    expect_punct('{');
    const Directive *last = nullptr;
    int runs = 0;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            if (runs == 0) fail(t);
            break;
        }
        if (t.type != Tok::Keyword || t.dir->rules != Shape::DstDomains) fail(t);
        // Rows are compared by address, and a run ends when the row changes. Allow, allow, deny
        // makes two runs and passes; allow, deny, allow makes three and is refused.
        if (t.dir != last) {
            if (++runs > 2) fail(t);
            last = t.dir;
        }
        stmt::Value rule = value(t, Shape::DstDomains);
        expect_punct(';');
        (is_kw(t, "allow") ? v.allow : v.deny).push_back(std::move(rule.words));
    }
}

void Parser::badports(stmt::Value &v) {
    stmt::PortTable &table = v.ports;
    // Carried through the calls as the fill position in the table, so all entries of one statement
    // share it.
    int used = 0;
    while (true) {
        Token t = take();
        if (t.type == Tok::Number) {
            stmt::add_port_range(table, used, t.num, 1, act_);
        } else if (is_punct(t, '[')) {
            Token a = take();
            // Spacing decides the path. `[6000 : 6010]` gives two numbers around a colon, a range
            // of 6010 - 6000 + 1 = 11 ports. `[6000:6010]` has no break in it, so it arrives as
            // one word and add_port_word() takes it apart.
            if (a.type == Tok::Number) {
                expect_punct(':');
                const int32_t b = number();
                stmt::add_port_range(table, used, a.num, b - a.num + 1, act_);
            } else if (a.type == Tok::Word) {
                stmt::add_port_word(table, used, a.text, act_);
            } else {
                fail(a);
            }
            expect_punct(']');
        } else {
            fail(t);
        }
        Token sep = take();
        // The `;` is consumed here, which is why group_statement() expects none after this list.
        if (is_punct(sep, ';')) break;
        if (!is_punct(sep, ',')) fail(sep);
    }
}

// The body comes as raw lines, which are collected first and handed over together once the section
// has closed properly. Unlike the other sections, an empty body is accepted.
void Parser::module_section() {
    const std::string name = word();
    expect_punct('{');
    std::vector<std::string> lines;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) break;
        if (t.type != Tok::Line) fail(t);
        lines.push_back(std::move(t.text));
    }
    end_of_statement();
    if (act_) stmt::module_section(name, lines);
}

}  // namespace

void parse_config(const std::string &file_name, std::string content, bool act) {
    Parser p(file_name, std::move(content), act);
    p.run();
}

}  // namespace quib::config
