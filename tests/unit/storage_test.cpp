// Storage files: super block and map layout, formatting, block allocation
// and release, record checks, damaged files, and the start-up check against
// a real Berkeley DB index (the berkeley_db plug-in of this build).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/cycle_state.h"
#include "debug_log_capture.h"
#include "modules/hooks.h"
#include "modules/loader.h"
#include "modules/registry.h"
#include "storage/storage.h"
#include "storage_test_util.h"
#include "util/raii.h"

namespace fs = std::filesystem;
using namespace quib::storage;
using quib_test::DebugLogCapture;
using quib_test::Index;
using quib_test::TempDir;
using quib_test::TestStorage;

namespace {

// Builds a record by hand, so that tests can name blocks the allocator would not give out. The
// block numbers follow the fixed part in the same allocation, whose length ref_bytes() gives for
// the count.
quib::XPtr<disk_ref> make_ref(std::initializer_list<uint32_t> blocks, uint32_t size, uint32_t id) {
    auto *d = static_cast<disk_ref *>(xmalloc(static_cast<int>(ref_bytes(blocks.size())), "test"));
    // Clears the bytes that no field below sets, since records are stored in the index as raw
    // bytes.
    std::memset(d, 0, ref_bytes(blocks.size()));
    d->blk_count = static_cast<uint32_t>(blocks.size());
    d->size = size;
    d->storage_id = id;
    uint32_t i = 0;
    for (uint32_t b : blocks) d->blocks[i++] = b;
    return quib::XPtr<disk_ref>(d);
}

}  // namespace

TEST(StorageLayout, SuperBlockBytesAndMapGeometry) {
    // The numbers fit together: 262144 blocks need 8 map blocks, which with the super block makes
    // 9 used and 262135 free.
    superb s{STORAGE_MAGIC, 123456, 262144, 262135, 4096, 0, 262144};
    unsigned char raw[kSuperBytes];
    encode_super(s, raw);
    // After the magic comes the id with its low byte first: 123456 is 0x0001e240, stored as 40 e2
    // 01 00.
    const unsigned char head[] = {0xde, 0xad, 0xfe, 0xed, 0x40, 0xe2, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(raw, head, sizeof head), 0);
    const superb back = decode_super(raw);
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
    EXPECT_TRUE(super_is_sane(back, nullptr));

    // The map has one bit per block, in whole 32-bit words: 33 blocks need two words, thus 8
    // bytes. One map block of 4096 bytes covers 32768 blocks, so block 32769 starts a second one.
    struct { uint32_t total; size_t bytes; uint32_t m; } cases[] = {
        {2, 4, 1}, {32, 4, 1}, {33, 8, 1}, {32768, 4096, 1}, {32769, 4100, 2}, {262144, 32768, 8}};
    for (const auto &c : cases) {
        EXPECT_EQ(map_bytes(c.total), c.bytes) << c.total;
        EXPECT_EQ(map_blocks(c.total), c.m) << c.total;
    }
}

TEST(StorageFormat, SizesRoundedSmallSkippedAutoTakesTheFile) {
    DebugLogCapture log;
    {
        // 10000 bytes are rounded up to three blocks, 12288 bytes. The super block and one map
        // block take two, which leaves one free.
        TestStorage t(10000);
        ASSERT_TRUE(t.ready());
        const auto raw = t.bytes();
        ASSERT_EQ(raw.size(), 12288u);
        const superb sb = decode_super(raw.data());
        EXPECT_EQ(sb.total, 3u);
        EXPECT_EQ(sb.free, 1u);
        EXPECT_EQ(raw[4096], 0x03);  // blocks 0 and 1 used
        EXPECT_LT(sb.id, 1000000u);
    }
    {
        // One block cannot hold both the super block and the map, so the storage is skipped and
        // never becomes ready.
        TestStorage t(4096);
        EXPECT_FALSE(t.ready());
        EXPECT_NE(log.text().find("Storage size (4096 bytes) is too small, skip it."), std::string::npos);
    }
    {
        // A size of -1 takes the length from the file, less the offset. Of 8191 bytes, 4095 remain
        // after the offset, not even one whole block.
        TestStorage t(-1, 4096);
        { std::ofstream(t.file()) << std::string(8191, 'x'); }
        EXPECT_FALSE(t.ready());
        // The temporary stream is closed at the end of the statement, so the whole file is there
        // before ready() looks. 20480 bytes less the offset of 4096 give 4 blocks.
        std::ofstream(t.file()) << std::string(4096 * 5, 'x');
        ASSERT_TRUE(t.ready());
        EXPECT_EQ(t.s()->super.total, 4u);
        EXPECT_EQ(t.s()->size, 4 * 4096);
    }
}

TEST(StorageBlocks, AllocateReleaseAndLimits) {
    DebugLogCapture log;
    TestStorage t(64 * 4096);
    ASSERT_TRUE(t.ready());
    storage_st *s = t.s();
    EXPECT_EQ(s->super.free, 62u);
    // Blocks are given out from the lowest free number up; 0 and 1 hold the super block and the
    // map, so the first is 2.
    quib::XPtr<disk_ref> d(request_free_blks(s, 3));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->blk_count, 3u);
    EXPECT_EQ(d->blocks[0], 2u);
    EXPECT_EQ(d->blocks[1], 3u);
    EXPECT_EQ(d->blocks[2], 4u);
    EXPECT_EQ(s->super.free, 59u);
    // Releasing only the middle block leaves a hole between 2 and 4, and the next request has to
    // find it again instead of going on at 5.
    auto middle = make_ref({3}, 1, 0);
    EXPECT_EQ(release_blks(s, middle.get()), 0);
    quib::XPtr<disk_ref> one(request_free_blks(s, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->blocks[0], 3u);
    // 59 blocks are free at this point. A request for one more is refused as a whole, not filled
    // in part.
    EXPECT_FALSE(request_free_blks(s, 60));
    // Records naming a block beyond the storage or a free block are refused
    // without touching the map.
    auto beyond = make_ref({64}, 1, 0);
    auto free_one = make_ref({40}, 1, 0);
    const uint32_t before = s->super.free;
    EXPECT_EQ(release_blks(s, beyond.get()), -1);
    EXPECT_EQ(release_blks(s, free_one.get()), -1);
    EXPECT_EQ(s->super.free, before);
    // A whole storage used up, then freed again.
    quib::XPtr<disk_ref> rest(request_free_blks(s, s->super.free));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->blocks[rest->blk_count - 1], 63u);
    EXPECT_FALSE(request_free_blks(s, 1));
    EXPECT_EQ(release_blks(s, rest.get()), 0);
    // 64 blocks lie within the first segment of the map, so that segment's free count must equal
    // the free count of the whole storage.
    EXPECT_EQ(s->segmap[0], static_cast<int>(s->super.free));
}

// The smallest storage that becomes ready: block 0 is the super block and block 1 the map, so
// there is nothing to hand out.
TEST(StorageBlocks, TwoBlockStorageNeverAllocates) {
    TestStorage t(2 * 4096);
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.s()->super.free, 0u);
    EXPECT_FALSE(request_free_blks(t.s(), 1));
}

TEST(StorageBlocks, FindFreeBitRangesAndSegments) {
    // Four words of set bits stand for 128 used blocks. Without a storage there are no segment
    // counts, and the words alone are searched.
    std::vector<uint32_t> map(4, 0xffffffffu);
    map[2] = ~(1u << 5);  // block 69 free
    EXPECT_EQ(find_free_bit(nullptr, map.data(), 0, 128), 69u);
    // The range includes its start but not its end: from 70 on, or up to 69, block 69 is missed.
    // The answer 0 can mean "none" because block 0 is the super block and never free.
    EXPECT_EQ(find_free_bit(nullptr, map.data(), 70, 128), 0u);
    EXPECT_EQ(find_free_bit(nullptr, map.data(), 10, 69), 0u);
    EXPECT_EQ(find_free_bit(nullptr, map.data(), 5, 5), 0u);
    storage_st s{};
    // Free blocks per segment of 65536 blocks: none in the first, one in the second.
    int segs[2] = {0, 1};
    s.segmap = segs;
    std::vector<uint32_t> big((1u << 17) / 32, 0xffffffffu);
    // Block 0 is clear here as well but lies before the start of the search. Block 7 is in range,
    // so finding 65570 shows that a segment with a count of 0 is passed over without a look at its
    // words.
    big[0] = 0xfffffffeu & ~(1u << 7);      // block 7 free, but its segment says full
    // Word 2049 begins at block 65536 + 32, and its bit 2 is block 65570.
    big[(1u << 16) / 32 + 1] = ~(1u << 2);  // block 65570
    EXPECT_EQ(find_free_bit(&s, big.data(), 1, 1u << 17), 65570u);
}

TEST(StorageRecords, SanityTable) {
    storage_st s{};
    s.super.total = 64;  // M = 1
    // The size must need exactly as many blocks as are named: 4097 bytes need two, 4096 only one,
    // and 0 is refused. Block numbers must rise strictly and lie from 2, the first after the map,
    // to 63.
    struct Case { std::initializer_list<uint32_t> blocks; uint32_t size; bool ok; } cases[] = {
        {{2}, 1, true},           {{2}, 4096, true},       {{2, 3}, 4097, true},
        {{2, 3}, 4096, false},    {{2}, 4097, false},      {{2}, 0, false},
        {{1}, 10, false},         {{63}, 10, true},        {{64}, 10, false},
        {{5, 4}, 5000, false},    {{4, 4}, 5000, false},
    };
    for (const auto &c : cases) {
        auto d = make_ref(c.blocks, c.size, 0);
        EXPECT_EQ(ref_is_sane(d.get(), ref_bytes(d->blk_count), &s), c.ok)
            << d->blocks[0] << " size " << c.size;
    }
    auto d = make_ref({2, 3}, 5000, 0);
    // The buffer is one byte too short for two block numbers; the length has to be checked before
    // the blocks are read.
    EXPECT_FALSE(ref_is_sane(d.get(), ref_bytes(2) - 1, &s));
    EXPECT_FALSE(ref_is_sane(d.get(), 12, &s));
    // With four bytes per block number this count makes 2^32 bytes, which 32-bit arithmetic would
    // turn into 0 and so let pass.
    d->blk_count = 0x40000000u;
    EXPECT_FALSE(ref_is_sane(d.get(), ref_bytes(2), &s));
}

TEST(StorageFiles, DamagedFilesAreRefused) {
    struct Case { const char *name; off_t pos; std::vector<unsigned char> bytes; bool truncate; const char *message; };
    // Numbers are stored low byte first. The block size becomes 512, the total 0x80000000, its
    // copy 9 instead of 16, and the free count 65535 in a storage of 16 blocks.
    const Case cases[] = {
        {"magic", 0, {0, 0, 0, 0}, false, "init_storage(): Wrong magic."},
        {"block size", 16, {0, 2, 0, 0}, false, "Wrong block size"},
        {"total", 8, {0, 0, 0, 0x80}, false, "Wrong block count"},
        {"total copy", 24, {9, 0, 0, 0}, false, "Wrong block count"},
        {"free", 12, {0xff, 0xff, 0, 0}, false, "Wrong free count"},
        {"short", 0, {}, true, "init_storage(): Can't read super"},
    };
    for (const auto &c : cases) {
        DebugLogCapture log;
        TestStorage t(16 * 4096);
        ASSERT_TRUE(t.ready()) << c.name;
        {
            // The storage is closed before the damage is done, so that init_storage() has to read
            // the super block from the file again.
            quib::WriteGuard g(t.s()->lock);
            close_storage_file(t.s());
        }
        // 20 bytes end before the copy of the total at offset 24, so the super block cannot be
        // read in full.
        if (c.truncate) fs::resize_file(t.file(), 20);
        else t.write_at(c.pos, c.bytes.data(), c.bytes.size());
        t.s()->flags = STORAGE_CHECKED;
        init_storage(t.s());
        EXPECT_EQ(t.s()->flags, 0) << c.name;
        // A refused storage keeps no open descriptor, and the request below gets nothing from it.
        EXPECT_EQ(t.s()->fd, -1) << c.name;
        EXPECT_FALSE(request_free_blks(t.s(), 1)) << c.name;
        const std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("unusable"), std::string::npos) << c.name;
    }
}

TEST(StorageFiles, FreeCountIsTakenFromTheMap) {
    DebugLogCapture log;
    TestStorage t(16 * 4096);
    ASSERT_TRUE(t.ready());
    {
        quib::WriteGuard g(t.s()->lock);
        close_storage_file(t.s());
    }
    const unsigned char used = 0x0f;  // blocks 2 and 3 marked, free left at 14
    t.write_at(4096, &used, 1);
    t.s()->flags = STORAGE_CHECKED;
    init_storage(t.s());
    ASSERT_EQ(t.s()->flags, STORAGE_READY);
    // Four bits are set in the map, so 16 - 4 = 12 blocks are free; the 14 in the super block is
    // not believed. The next block given out is then 4, not the marked 2.
    EXPECT_EQ(t.s()->super.free, 12u);
    quib::XPtr<disk_ref> d(request_free_blks(t.s(), 1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->blocks[0], 4u);
}

// ---- with the real index -------------------------------------------------------

TEST(StorageIndex, KeyOrderNoOverwriteDeleteAndClosedAnswers) {
    DebugLogCapture log;
    {
        Index idx;
        ASSERT_TRUE(idx.open());
        EXPECT_TRUE(idx.keys().empty());
        EXPECT_EQ(idx.put("ab", "1", 1), 0);
        EXPECT_EQ(idx.put("b", "2", 1), 0);
        EXPECT_EQ(idx.put("aa", "3", 1), 0);
        // A put does not replace: an existing key gives 3 and keeps its old value, as the get
        // below shows.
        EXPECT_EQ(idx.put("b", "changed", 7), 3);
        std::string v;
        EXPECT_EQ(idx.get("b", &v), 0);
        EXPECT_EQ(v, "2");
        EXPECT_EQ(idx.get("zz"), 2);
        // Shorter keys come first, and keys of equal length are in byte order, so "b" is before
        // "aa".
        EXPECT_EQ(idx.keys(), (std::vector<std::string>{"b", "aa", "ab"}));
        std::string key = "aa";
        db_api_arg k{key.data(), 2, 0};
        EXPECT_EQ(db_mod_del(&k), 0);
        EXPECT_EQ(db_mod_del(&k), 2);
        // Closed: get keeps the core's preset, del finds nobody, no cursor.
        testing::internal::CaptureStdout();
        db_mod_close();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(idx.get("b"), 1);
        EXPECT_EQ(db_mod_del(&k), 2);
        EXPECT_EQ(db_mod_cursor_open(0), nullptr);
    }
    {
        // dbname missing: nothing is opened.
        Index idx;
        ASSERT_TRUE(idx.open());
        testing::internal::CaptureStdout();
        db_mod_close();
        // A keyword without a value takes back the name the constructor had set, so the open has
        // nothing to open and answers 0.
        idx.config("dbname");
        EXPECT_EQ(db_mod_open(), 0);
        testing::internal::GetCapturedStdout();
    }
}

TEST(StorageIndex, CheckRepairsRecordsAndMap) {
    DebugLogCapture log(0xffffffffu);
    Index idx;
    ASSERT_TRUE(idx.open());
    TestStorage t(64 * 4096);
    ASSERT_TRUE(t.ready());
    const uint32_t id = t.s()->super.id;
    // Three documents written the ordinary way: blocks 2, 3-4, 5.
    std::vector<quib::XPtr<disk_ref>> refs;
    for (unsigned n : {1u, 2u, 1u}) {
        refs.emplace_back(request_free_blks(t.s(), n));
        ASSERT_TRUE(refs.back());
        refs.back()->storage_id = id;
        // Ten bytes less than n full blocks still need all n, so the size agrees with the block
        // count: 4086, 8182 and 4086.
        refs.back()->size = n * 4096 - 10;
    }
    auto put_ref = [&](const std::string &key, const disk_ref *d) {
        return idx.put(key, d, ref_bytes(d->blk_count));
    };
    ASSERT_EQ(put_ref("a/1:80", refs[0].get()), 0);
    ASSERT_EQ(put_ref("a/2:80", refs[1].get()), 0);
    // Block 5 was allocated but its record never reached the index; a
    // record names block 9, which the map on disk calls free (the record
    // came after the last map sync, so it stays); two records share block 3 (the later one
    // read, the longer key, loses); a record of another storage is left
    // alone; a record too short to read is dropped.
    auto free_block = make_ref({9}, 100, id);
    auto shared = make_ref({3}, 100, id);
    auto other = make_ref({9}, 100, id + 1);
    ASSERT_EQ(put_ref("a/free:80", free_block.get()), 0);
    ASSERT_EQ(put_ref("a/shared:80", shared.get()), 0);
    ASSERT_EQ(put_ref("b/x:80", other.get()), 0);
    ASSERT_EQ(idx.put("short", "xyz", 3), 0);
    {
        // Brings the file up to date with blocks 0 to 5 used, before any of the hand-made records
        // is taken into account.
        quib::WriteGuard g(t.s()->lock);
        write_super(t.s());
        sync_map(t.s());
    }
    check_storage(t.s());
    EXPECT_TRUE(t.s()->flags & STORAGE_CHECKED) << log.text();
    // "a/shared:80" and "short" are gone; the others stand in key order, so the longer "a/free:80"
    // is last.
    EXPECT_EQ(idx.keys(), (std::vector<std::string>{"a/1:80", "a/2:80", "b/x:80", "a/free:80"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("check_storage(): Crossref."), std::string::npos);
    EXPECT_NE(text.find("check_storage(): Free block in object 3: stored after the last map sync, kept."),
              std::string::npos);
    EXPECT_NE(text.find("check_storage(): Fixing free map."), std::string::npos);
    // The file now says blocks 2, 3, 4 and 9 are used and 5 is free again.
    const auto raw = t.bytes();
    // Besides the two blocks of super block and map, four are in use: 64 - 2 - 4 = 58.
    EXPECT_EQ(decode_super(raw.data()).free, 64u - 2 - 4);
    // 0x1f covers blocks 0 to 4, with bit 5 cleared. Bit 1 of the next byte is block 8 + 1 = 9.
    EXPECT_EQ(raw[4096], 0x1f);
    EXPECT_EQ(raw[4097], 0x02);
    // A second check finds nothing to do.
    check_storage(t.s());
    // The log is read anew, because text was copied before the second check.
    EXPECT_NE(log.text().find("check_storage(): Free list ok."), std::string::npos);
}

TEST(StorageBlocks, RunsSkipShortHolesAndEndWithWhatIsLeft) {
    DebugLogCapture log;
    TestStorage t(64 * 4096);
    ASSERT_TRUE(t.ready());
    storage_st *s = t.s();
    // Blocks 2..63 free; take 4..5 and 9: holes of 2 (2-3) and 3 (6-8).
    quib::XPtr<disk_ref> a(request_free_blks(s, 4));
    ASSERT_TRUE(a);
    quib::XPtr<disk_ref> b(request_free_blks(s, 4));
    ASSERT_TRUE(b);
    auto first = make_ref({2, 3}, 1, 0);
    auto second = make_ref({6, 7, 8}, 1, 0);
    ASSERT_EQ(release_blks(s, first.get()), 0);
    ASSERT_EQ(release_blks(s, second.get()), 0);
    const uint32_t before = s->super.free;
    // Runs of at least 4: both holes are passed over.
    quib::XPtr<disk_ref> r(request_free_runs(s, 10, 4));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blocks[0], 10u);
    EXPECT_EQ(r->blocks[9], 19u);
    EXPECT_EQ(s->super.free, before - 10);
    // A request the long runs cannot meet fails and takes nothing.
    EXPECT_FALSE(request_free_runs(s, s->super.free, 50));
    EXPECT_EQ(s->super.free, before - 10);
    // The last part may be shorter than a run: 3 blocks fit the 3-hole.
    quib::XPtr<disk_ref> tail(request_free_runs(s, 3, 4));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->blocks[0], 6u);
    EXPECT_EQ(tail->blocks[2], 8u);
    // A body that grows takes blocks above its last only: the holes below
    // are passed over even when they would do.
    auto hole = make_ref({6, 7, 8}, 1, 0);
    ASSERT_EQ(release_blks(s, hole.get()), 0);
    quib::XPtr<disk_ref> above(quib::storage::request_free_runs_from(s, 3, 3, 19));
    ASSERT_TRUE(above);
    EXPECT_EQ(above->blocks[0], 20u);
    EXPECT_EQ(above->blocks[2], 22u);
    EXPECT_TRUE(test_bit(s->map, 21));
    EXPECT_FALSE(test_bit(s->map, 7));
    // Nothing above the storage's end.
    EXPECT_FALSE(quib::storage::request_free_runs_from(s, 1, 1, s->super.total));
}

TEST(StorageBlocks, ReleaseOfPinnedBlocksWaitsForTheLastPin) {
    DebugLogCapture log;
    TestStorage t(64 * 4096);
    ASSERT_TRUE(t.ready());
    storage_st *s = t.s();
    quib::XPtr<disk_ref> mapped(request_free_blks(s, 4));  // 2..5
    ASSERT_TRUE(mapped);
    mapped->storage_id = s->super.id;
    pin_blocks(mapped.get());
    // A record sharing block 3 is released while the blocks are read in
    // place: the map keeps them used.
    auto record = make_ref({3}, 1, s->super.id);
    const uint32_t before = s->super.free;
    EXPECT_EQ(release_blks(s, record.get()), 0);
    EXPECT_EQ(s->super.free, before);
    EXPECT_TRUE(test_bit(s->map, 3));
    // The start-up check counts pinned and held-back blocks as used.
    std::vector<uint8_t> used(64, 0);
    count_pinned(s->super.id, used.data(), 64);
    EXPECT_EQ(used[2] + used[3] + used[4] + used[5], 4);
    EXPECT_EQ(used[6], 0);
    // Other storages' blocks are not held back.
    auto other = make_ref({3}, 1, s->super.id + 1);
    EXPECT_FALSE(hold_back_release(other.get()));
    unpin_blocks(mapped.get());
    // Without an eraser the held-back release is dropped with a message
    // (the next start-up check frees the blocks); the pin is gone.
    EXPECT_NE(log.text().find("stay used until the next storage check"), std::string::npos);
    EXPECT_FALSE(hold_back_release(record.get()));
    EXPECT_EQ(release_blks(s, mapped.get()), 0);
}
