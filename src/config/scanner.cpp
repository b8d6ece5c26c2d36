// Scanner of the configuration language.  Each context recognises the
// keywords the directive table gives a shape in its section; a keyword's
// shape switches the context the way its statement needs it.
#include "config/scanner.h"

#include <cstdio>

#include "config/directives.h"
#include "config/file_text.h"
#include "util/text.h"

namespace quib::config {

namespace {

// The section whose keywords a context knows (none: `Ctx::Rest` and the
// other contexts that read text).
bool section_of(Ctx c, Section *s) {
    // `*s` is left unset when the result is false, so callers must test the result first.
    switch (c) {
    case Ctx::Top: *s = Section::Top; return true;
    case Ctx::Group: *s = Section::Group; return true;
    case Ctx::Peer: *s = Section::Peer; return true;
    case Ctx::HttpSec: *s = Section::Rules; return true;
    case Ctx::Storage: *s = Section::Storage; return true;
    default: return false;
    }
}

// The context a statement of this shape reads its arguments in.
Ctx context_for(Ctx here, Shape s) {
    // A shape not named here keeps the current context, so its arguments are split like the text
    // around it. An access line is read raw in both places, but PeerAccess falls back to the peer
    // section and Rest to the top level.
    switch (s) {
    case Shape::GroupSection: return Ctx::Group;
    case Shape::PeerSection: return Ctx::Peer;
    case Shape::StorageSection: return Ctx::Storage;
    case Shape::ModuleSection: return Ctx::ModHeader;
    case Shape::RulesSection: return Ctx::HttpSec;
    case Shape::AclLine: return here == Ctx::Peer ? Ctx::PeerAccess : Ctx::Rest;
    case Shape::Include: return Ctx::IncludeName;
    default: return here;
    }
}

bool all_digits(std::string_view s) {
    // This is what refuses a lone `-` or `k`, whose digits are empty once sign and suffix are
    // gone.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// -?digits[kKmMgG]? -> value, the suffix a left shift.  `value` keeps the
// 32-bit wrap the numeric settings always had; `big` is the exact 64-bit
// value for byte sizes.  A number beyond 64 bits is not a number.
bool as_number(std::string_view run, int32_t *value, int64_t *big) {
    std::string_view digits = run;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
        }
        if (shift) digits.remove_suffix(1);
    }
    if (!all_digits(digits)) return false;
    uint64_t v = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
    for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: v * 10 + d stays within the limit exactly when v is at most
        // (limit - d) / 10, so the product never overflows.
        if (v > (kLimit - d) / 10u) return false;
        v = v * 10u + d;
    }
    // The suffix must fit as well, so a value that would pass 63 bits once shifted is refused.
    if (v > (kLimit >> shift)) return false;
    // The 32-bit result is computed unsigned, where wrapping and shifting are well defined. `-2k`
    // becomes 0xFFFFFFFE, then 0xFFFFF800, which is -2048. `4g` shifts out of the 32 bits and
    // gives 0, while the exact value is 4294967296.
    const uint32_t low = static_cast<uint32_t>(v);
    const bool negative = run.front() == '-';
    *value = static_cast<int32_t>((negative ? 0u - low : low) << shift);
    const int64_t exact = static_cast<int64_t>(v << shift);
    *big = negative ? -exact : exact;
    return true;
}

// digits(.digits)*/-?digits
bool as_network(std::string_view run) {
    const size_t slash = run.find('/');
    if (slash == std::string_view::npos) return false;
    if (run.substr(0, slash).find(':') != std::string_view::npos) {
        // IPv6 prefix form: hex digits, colons and at most one dotted tail.
        for (char c : run.substr(0, slash))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return all_digits(run.substr(slash + 1));
    }
    std::string_view addr = run.substr(0, slash), len = run.substr(slash + 1);
    // A negative length still makes a network token, which leaves it to the parser to judge the
    // length.
    if (!len.empty() && len.front() == '-') len.remove_prefix(1);
    if (!all_digits(len)) return false;
    // Checks one dotted part per turn and accepts any number of them: `10.1/16` passes, `10..1/8`
    // fails on its empty part. The size of a part is not looked at here.
    while (true) {
        const size_t dot = addr.find('.');
        if (!all_digits(addr.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        addr.remove_prefix(dot + 1);
    }
}

// Colon, slash and `#` are not among these, so `host:80` and `a#b` each stay one run. A `#`
// therefore begins a comment only where a run would begin.
bool ends_run(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case ';': case '{': case '}': case '[': case ']': case ',':
        return true;
    default:
        return false;
    }
}

Token punct(char c) {
    Token t;
    t.type = Tok::Punct;
    t.punct = c;
    // The text is filled in too because error messages quote it.
    t.text = std::string(1, c);
    return t;
}

// The end of a statement at a line end.
Token end_of_line() {
    Token t;
    t.type = Tok::Eos;
    t.text = "\n";
    return t;
}

// The token of `type` for the input's text from its position to `end`,
// which the input then moves past.
template <typename Input> Token take_text(Input &in, Tok type, size_t end) {
    // Callers pass an `end` beyond the position; an empty token would leave the input where it was
    // and be produced again.
    Token t;
    t.type = type;
    t.text = in.text.substr(in.pos, end - in.pos);
    in.pos = end;
    return t;
}

// Steps over the line end at the input's position.
template <typename Input> void pass_line_end(Input &in) {
    ++in.pos;
    ++in.line;
}

}  // namespace

Scanner::Scanner(std::string top_name, std::string content, bool echo) : echo_(echo) {
    cur_.name = std::move(top_name);
    cur_.text = std::move(content);
}

// Looks back from the position over blanks, so an indented character still counts as beginning its
// line.
bool Scanner::at_line_start() const {
    for (size_t i = cur_.pos; i > 0; --i) {
        const char c = cur_.text[i - 1];
        if (c == '\n') return true;
        if (!is_blank(c)) return false;
    }
    return true;
}

// Steps over one character at most and needs a position inside the text. `*line_end` is only ever
// set, so the caller must start it as false.
bool Scanner::pass_space(bool *line_end) {
    const char c = cur_.text[cur_.pos];
    if (is_blank(c)) {
        ++cur_.pos;
        return true;
    }
    if (c != '\n') return false;
    pass_line_end(cur_);
    *line_end = true;
    return true;
}

// Returns to the including file just after the name it gave, with its own file name and line for
// later messages.
bool Scanner::pop_input() {
    if (stack_.empty()) return false;
    cur_ = std::move(stack_.back());
    stack_.pop_back();
    return true;
}

// The scan functions use an End token for "nothing yet", and this loop goes round again on it. The
// parser gets an End only from the test for exhausted input below.
Token Scanner::next() {
    while (true) {
        if (cur_.pos >= cur_.text.size()) {
            // A section cannot run over the end of a file.
            if (ctx_ == Ctx::Rest || ctx_ == Ctx::PeerAccess) {
                // The end of the text closes a raw line as a line end would. At the top level that
                // yields the statement end the parser waits for, while a peer section is still
                // open and goes on to the End below.
                ctx_ = ctx_ == Ctx::Rest ? Ctx::Top : Ctx::Peer;
                if (ctx_ == Ctx::Top) {
                    Token t;
                    t.type = Tok::Eos;
                    return t;
                }
            }
            // An included file must close its own sections, since its includer is resumed only
            // from the top level. If its last statement has no line end, the one after the include
            // name ends it.
            if (ctx_ != Ctx::Top || !pop_input()) return Token{};
            continue;
        }
        switch (ctx_) {
        case Ctx::Rest: return scan_rest();
        case Ctx::PeerAccess: {
            Token t = scan_peer_access();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::ModHeader: {
            Token t = scan_module_header();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::ModBody: {
            Token t = scan_module_body();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::IncludeName:
            scan_include();
            // An include gives the parser no token; scanning goes on in the new file.
            continue;
        default: {
            Token t = scan_common();
            if (t.type == Tok::End) continue;
            return t;
        }
        }
    }
}

// Top level, group, peer, http/icp section and storage body.  Returns an End
// token for "nothing yet" (blanks, comments, ignored characters).
Token Scanner::scan_common() {
    bool line_end = false;
    // Only the top level ends its statements at a line end.
    if (pass_space(&line_end)) return line_end && ctx_ == Ctx::Top ? end_of_line() : Token{};
    const char c = cur_.text[cur_.pos];
    if (c == '#') {
        const size_t nl = cur_.text.find('\n', cur_.pos);
        // Stops at the line end, not after it, so that a top-level statement followed by a comment
        // is still ended.
        cur_.pos = nl == std::string::npos ? cur_.text.size() : nl;
        return Token{};
    }
    if (c == '}') {
        // Asked before stepping over the brace, which would otherwise be the character looked at
        // and make the answer false.
        const bool line_start = at_line_start();
        ++cur_.pos;
        switch (ctx_) {
        case Ctx::Group:
        case Ctx::Peer:
            if (!line_start) return Token{};   // only a '}' that begins its line closes
            ctx_ = Ctx::Top;
            break;
        case Ctx::HttpSec: ctx_ = Ctx::Group; break;
        case Ctx::Storage: ctx_ = Ctx::Top; break;
        // A stray brace at the top level is passed on, and the parser refuses it.
        default: break;
        }
        return punct('}');
    }
    if (ends_run(c)) {
        ++cur_.pos;
        return punct(c);
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && !ends_run(cur_.text[end])) ++end;
    std::string run = cur_.text.substr(cur_.pos, end - cur_.pos);
    // Must come before classify(), which may switch to reading an include name from this position.
    cur_.pos = end;
    return classify(std::move(run));
}

// The order of the tests matters: a run that reads as a number or network never becomes a keyword.
// The text is kept for every type, for messages and for callers that need the spelling.
Token Scanner::classify(std::string run) {
    Token t;
    t.text = run;
    if (run == ":") return punct(':');
    // Within http and icp rules, a domain made of digits has to stay a word.
    const bool numbers = ctx_ != Ctx::HttpSec;
    const bool networks = ctx_ == Ctx::Top || ctx_ == Ctx::Group;
    if (numbers && as_number(run, &t.num, &t.big)) {
        t.type = Tok::Number;
        return t;
    }
    if (networks && as_network(run)) {
        t.type = Tok::Network;
        return t;
    }
    Section section;
    const Directive *d = section_of(ctx_, &section) ? find_directive(section, run) : nullptr;
    if (!d) {
        t.type = Tok::Word;
        return t;
    }
    t.type = Tok::Keyword;
    t.dir = d;
    // The switch happens before the parser sees the keyword, so the next token is already scanned
    // in the new context.
    ctx_ = context_for(ctx_, d->in(section));
    // The included text takes the place of the statement.
    if (ctx_ == Ctx::IncludeName) return Token{};
    return t;
}

// A line takes two calls: the first returns its text, leading blanks included, and the second its
// end. With nothing after the keyword the end comes at once and the parser refuses the statement.
Token Scanner::scan_rest() {
    if (cur_.text[cur_.pos] == '\n') {
        pass_line_end(cur_);
        ctx_ = Ctx::Top;
        return end_of_line();
    }
    const size_t nl = cur_.text.find('\n', cur_.pos);
    return take_text(cur_, Tok::Text, nl == std::string::npos ? cur_.text.size() : nl);
}

Token Scanner::scan_peer_access() {
    const char c = cur_.text[cur_.pos];
    // Only the line end leads back to the peer section. It makes no token, as peer statements end
    // at their `;`, and anything after that `;` on the same line is still raw text.
    if (c == '\n') {
        pass_line_end(cur_);
        ctx_ = Ctx::Peer;
        return Token{};
    }
    if (c == ';') {
        ++cur_.pos;
        return punct(';');
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && cur_.text[end] != ';' && cur_.text[end] != '\n') ++end;
    return take_text(cur_, Tok::Text, end);
}

// No numbers or keywords are recognised here, so a module may bear a name that would be either
// elsewhere.
Token Scanner::scan_module_header() {
    bool line_end = false;
    if (pass_space(&line_end)) return Token{};
    const char c = cur_.text[cur_.pos];
    if (c == '{') {
        ++cur_.pos;
        ctx_ = Ctx::ModBody;
        return punct('{');
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && !is_blank(cur_.text[end]) && cur_.text[end] != '\n' &&
           cur_.text[end] != '{')
        ++end;
    return take_text(cur_, Tok::Word, end);
}

Token Scanner::scan_module_body() {
    const std::string &s = cur_.text;
    if (s[cur_.pos] == '\n') {
        pass_line_end(cur_);
        return Token{};
    }
    // False only for text following the `{` on the header's own line, as later lines are taken
    // whole. A `}` or `#` there is handed on as an ordinary line.
    const bool line_start = cur_.pos == 0 || s[cur_.pos - 1] == '\n';
    const size_t nl = s.find('\n', cur_.pos);
    const size_t end = nl == std::string::npos ? s.size() : nl;
    if (line_start) {
        // Only a `#` in the first column is dropped; an indented one reaches the module as part of
        // its line.
        if (s[cur_.pos] == '#') {
            cur_.pos = end;
            return Token{};
        }
        size_t i = cur_.pos;
        while (i < end && is_blank(s[i])) ++i;
        if (i < end && s[i] == '}') {
            size_t j = i + 1;
            while (j < end && is_blank(s[j])) ++j;
            // The brace must stand alone on its line to close the section, so a module can have
            // lines such as `} else {`.
            if (j == end) {
                // The line end is left for the top level, where it ends the whole module
                // statement.
                cur_.pos = end;
                ctx_ = Ctx::Top;
                return punct('}');
            }
        }
    }
    return take_text(cur_, Tok::Line, end);
}

// Reads the name after `include` and continues in that file.
void Scanner::scan_include() {
    std::string &s = cur_.text;
    // Line ends are skipped as well, so the name may stand on a later line than `include`.
    while (cur_.pos < s.size() && (is_blank(s[cur_.pos]) || s[cur_.pos] == '\n')) {
        if (s[cur_.pos] == '\n' && echo_) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        ++cur_.pos;
    }
    if (cur_.pos >= s.size()) throw ReadError{{cur_.name, cur_.line, "error on \"\""}};
    size_t end = cur_.pos;
    while (end < s.size() && !is_blank(s[end]) && s[end] != '\n') ++end;
    const std::string name = s.substr(cur_.pos, end - cur_.pos);
    // Set before the input is put on the stack, so that scanning resumes behind the name and not
    // on it.
    cur_.pos = end;
    ctx_ = Ctx::Top;

    // The stack holds one entry per file waiting for an include to finish. The limit also stops a
    // file that includes itself.
    if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth)
        throw ReadError{{cur_.name, cur_.line, "Includes nested too deeply", false}};
    std::string content;
    // Read before the current input is moved away, so a failure is reported with the name and line
    // of the including file.
    if (const int err = read_file_text(name, &content))
        throw ReadError{{cur_.name, cur_.line,
                               "Unable to include file " + name + ": " + std::to_string(err), false}};
    stack_.push_back(std::move(cur_));
    // A fresh input restarts position and line for the new file, as the old one has been moved
    // from.
    cur_ = Input{};
    cur_.name = name;
    cur_.text = std::move(content);
}

}  // namespace quib::config
