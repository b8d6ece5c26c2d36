// The configuration scanner: lexical contexts, keywords and `include`.
#pragma once

#include "config/read_errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quib::config {

struct Directive;

// The scanner keeps the current context in ctx_ and starts in Top.
enum class Ctx { Top, IncludeName, Group, Peer, HttpSec, Rest, PeerAccess, Storage, ModHeader,
                 ModBody };

enum class Tok { End, Eos, Keyword, Number, Network, Word, Text, Line, Punct };

struct Token {
    Tok type = Tok::End;
    const Directive *dir = nullptr;   // a Keyword: its row
    int32_t num = 0;
    // A size of 3221225472 would read as -1073741824 in num, but stays whole here; byte_setting
    // takes this width.
    int64_t big = 0;    // the same number without the 32-bit wrap (byte sizes)
    char punct = 0;
    std::string text;   // the token as written (for messages and values)
};

// Reading failed: what was refused, and where.
struct ReadError {
    ConfigError error;
};

class Scanner {
public:
    // `echo` false: nothing is printed (the checking reader).
    Scanner(std::string top_name, std::string content, bool echo);

    Token next();
    // Refers into cur_, so the name behind the reference can change with the input; copy it to
    // keep it.
    const std::string &file_name() const { return cur_.name; }
    int line() const { return cur_.line; }

    static constexpr int kMaxIncludeDepth = 10;

private:
    // One text being read, with its own offset and line number, so that an interrupted input can
    // go on exactly where it stopped. Lines count from 1, offsets from 0.
    struct Input {
        std::string name;
        std::string text;
        size_t pos = 0;
        int line = 1;
    };

    bool at_line_start() const;
    // Passes a blank or a line end at the position (`*line_end` tells
    // which); false at anything else.
    bool pass_space(bool *line_end);
    Token scan_common();
    Token scan_rest();
    Token scan_peer_access();
    Token scan_module_header();
    Token scan_module_body();
    void scan_include();
    Token classify(std::string run);
    bool pop_input();

    // The input being read is held apart from stack_; each Input owns its text, so moving one in
    // or out leaves no pointer into another.
    Input cur_;
    std::vector<Input> stack_;
    Ctx ctx_ = Ctx::Top;
    bool echo_;
};

}  // namespace quib::config
