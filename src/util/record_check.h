// Records handed from one thread to another carry a word that names their
// type while they live and a "dead" word once they are destroyed.  A check
// where a record changes hands (a queue, the idle set, a parked send, the
// upstream pool, a reader joining a load) and where a public call takes one
// stops the process at the first freed, never-built or foreign record,
// naming the type, the word expected, the word found and the place, instead
// of letting it corrupt whatever the memory now holds.
//
// The checks run in debug builds and in the sanitizer build and compile to
// nothing in release builds; the words are set and killed in every build
// (one store each), so a core file of a release build still tells a live
// record from a dead one.
#pragma once

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIB_RECORD_CHECK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUIB_RECORD_CHECK_ASAN)
#define QUIB_RECORD_CHECK_ASAN 1
#endif

#if !defined(QUIB_RECORD_CHECKS)
#if !defined(NDEBUG) || defined(QUIB_RECORD_CHECK_ASAN)
#define QUIB_RECORD_CHECKS 1
#else
#define QUIB_RECORD_CHECKS 0
#endif
#endif

namespace quib {

inline constexpr bool kRecordChecks = QUIB_RECORD_CHECKS != 0;

// Every record type's live word; a destroyed record of any type holds
// kDeadRecord.  Distinct values, none of them 0 (zeroed memory) or a small
// number, so that one type's record is never taken for another's.
inline constexpr uint32_t kDeadRecord = 0xDEADB0D7u;
inline constexpr uint32_t kMemObjMagic = 0x0B1EC7A1u;
inline constexpr uint32_t kRequestMagic = 0x4EC0E571u;
inline constexpr uint32_t kStorageMagic = 0x5704A9E1u;
inline constexpr uint32_t kAcceptMagic = 0xACCE9701u;
inline constexpr uint32_t kWorkqItemMagic = 0x90B17E41u;
inline constexpr uint32_t kIdleConnMagic = 0x1D1EC0E1u;
inline constexpr uint32_t kParkedWriteMagic = 0x9A4C3D01u;
inline constexpr uint32_t kWriterEntryMagic = 0x3E7A1E01u;
inline constexpr uint32_t kBodyRestMagic = 0xB0D4E571u;
inline constexpr uint32_t kClientConnMagic = 0xC11E7C01u;
inline constexpr uint32_t kUpstreamEntryMagic = 0x0951DE01u;

// Why a check failed: a null pointer, memory that is no longer the
// program's (the address sanitizer knows it freed or outside any
// allocation), or a word that is not the type's.
enum class RecordFault { Null, Unreadable, Word };

// Ends the process: "record check failed: <type> at <file>:<line> in
// <func>(): expected <word>, found <word> (<what it is>)".
[[noreturn]] void fail_record_check(const char *type, uint32_t expected, uint32_t found, RecordFault fault,
                                    const char *file, int line, const char *func);

// Whether the 4 bytes at p may be read: false when the address sanitizer
// knows them freed or outside any allocation.  Always true without it.
bool record_word_readable(const void *p);

// Reads a record's word so that neither the read nor the stores that set
// and kill it are dropped by the compiler (a store just before free() is
// otherwise dead to it).
inline uint32_t read_record_word(const uint32_t *w) { return *static_cast<const volatile uint32_t *>(w); }
inline void write_record_word(uint32_t *w, uint32_t v) { *static_cast<volatile uint32_t *>(w) = v; }

// The word of a record, for types that carry one as a C++ member: the
// member is live from construction to destruction.  Copies are records of
// their own and start live.
template <uint32_t Magic> class RecordWord {
public:
    RecordWord() noexcept { write_record_word(&word_, Magic); }
    RecordWord(const RecordWord &) noexcept : RecordWord() {}
    RecordWord &operator=(const RecordWord &) noexcept { return *this; }
    ~RecordWord() { write_record_word(&word_, kDeadRecord); }
    const uint32_t *word() const { return &word_; }
private:
    uint32_t word_;
};

// The core's own record types derive from CheckedRecord and name
// themselves:
//   class BodyRest : public CheckedRecord<kBodyRestMagic> {
//   public:
//       static constexpr const char *kRecordName = "BodyRest";
template <uint32_t Magic> class CheckedRecord {
public:
    static constexpr uint32_t kRecordMagic = Magic;
    const uint32_t *record_word() const { return word_.word(); }
private:
    RecordWord<Magic> word_;
};

// What a checked type is called, its live word and where it keeps it.
// Types that keep the word as a plain field (the ABI's) specialise it.
template <typename T> struct RecordType {
    static constexpr const char *name = T::kRecordName;
    static constexpr uint32_t magic = T::kRecordMagic;
    static const uint32_t *word(const T *p) { return p->record_word(); }
};

template <typename T> inline void check_record(const T *p, const char *file, int line, const char *func) {
    using R = RecordType<T>;
    if (!p) [[unlikely]]
        fail_record_check(R::name, R::magic, 0, RecordFault::Null, file, line, func);
    const uint32_t *w = R::word(p);
    if (!record_word_readable(w)) [[unlikely]]
        fail_record_check(R::name, R::magic, 0, RecordFault::Unreadable, file, line, func);
    const uint32_t found = read_record_word(w);
    if (found != R::magic) [[unlikely]]
        fail_record_check(R::name, R::magic, found, RecordFault::Word, file, line, func);
}

// The word of a record whose type keeps it as a plain field (the ABI's
// records, built zeroed by C code): set when it is built, killed when it
// is destroyed.
template <typename T> inline void mark_record_live(T *p) {
    write_record_word(const_cast<uint32_t *>(RecordType<T>::word(p)), RecordType<T>::magic);
}
template <typename T> inline void mark_record_dead(T *p) {
    write_record_word(const_cast<uint32_t *>(RecordType<T>::word(p)), kDeadRecord);
}

}  // namespace quib

// QUIB_CHECK_RECORD(obj) stops the process unless obj is a live record of
// its type (null included); QUIB_CHECK_RECORD_OR_NULL lets null through.
#if QUIB_RECORD_CHECKS
#define QUIB_CHECK_RECORD(p) ::quib::check_record((p), __FILE__, __LINE__, __func__)
#define QUIB_CHECK_RECORD_OR_NULL(p) \
    do { if (p) QUIB_CHECK_RECORD(p); } while (0)
#else
#define QUIB_CHECK_RECORD(p) ((void)0)
#define QUIB_CHECK_RECORD_OR_NULL(p) ((void)0)
#endif
