// Loads whose body is all in while their object is not yet complete in the
// table (its client may already have every byte).  The shutdown waits for
// them, briefly, before it writes the cache out: a document its client got
// just before the server was told to stop is not lost to the exit.
#pragma once

namespace quib::engine {

// Held by a load from its last byte to the object's completion; ending
// twice (or never beginning) is harmless, and the destructor ends it.
class LoadEnding {
public:
    LoadEnding() = default;
    LoadEnding(const LoadEnding &) = delete;
    LoadEnding &operator=(const LoadEnding &) = delete;
    ~LoadEnding() { end(); }
    void begin();
    void end();

private:
    bool held_ = false;
};

// Waits until no load is ending, at most max_ms; false when some still were.
bool wait_for_ending_loads(int max_ms);

}  // namespace quib::engine
