// A PCRE2 match block of one thread's own, for the callers that match
// compiled expressions shared by every session thread.
//
// The POSIX wrapper's regexec() works in the one block regcomp() keeps in
// the compiled expression, which concurrent requests would share (its
// backtracking frames too).  Each thread matches in a block of its own
// instead, kept for its next match (a fresh block per match would cost an
// allocation every time) and freed when the thread ends.  A user declares
// one `thread_local quib::ThreadMatchData` of its own.  Include <pcre2.h>
// (with PCRE2_CODE_UNIT_WIDTH 8) before this header.
#pragma once

#include <cstdint>

namespace quib {

class ThreadMatchData {
public:
    ThreadMatchData() = default;
    ThreadMatchData(const ThreadMatchData &) = delete;
    ThreadMatchData &operator=(const ThreadMatchData &) = delete;
    ~ThreadMatchData() {
        if (md_) pcre2_match_data_free(md_);
    }
    // A block with room for pairs capture pairs, or null when memory is short.
    pcre2_match_data *with_room(uint32_t pairs) {
        if (md_ && room_ >= pairs) return md_;
        if (md_) pcre2_match_data_free(md_);
        md_ = pcre2_match_data_create(pairs, nullptr);
        room_ = md_ ? pairs : 0;
        return md_;
    }

private:
    pcre2_match_data *md_ = nullptr;
    uint32_t room_ = 0;
};

}  // namespace quib
