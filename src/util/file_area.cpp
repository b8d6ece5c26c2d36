/*
 * Maps byte areas that sendfile() can feed to a socket, either fresh memfds or read-only windows
 * on an existing file. create() counts each memfd in a process-wide counter and gives the slot
 * back when a later step fails; the destructor does so for a finished area, while views are not
 * counted. send_from_area() turns an offset within the area into a position in the file behind it,
 * so both kinds are sent alike.
 */
#include "util/file_area.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace quib {

namespace {

std::atomic<long> areas_held{0};

// Rounds up: with 4096-byte pages, 4097 becomes 8192.
size_t whole_pages(size_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (length + page - 1) / page * page;
}

}  // namespace

long FileArea::limit() {
    static const long computed = [] {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxAreas;
        return std::min<long>(kMaxAreas, static_cast<long>(r.rlim_cur / 4));
    }();
    return computed;
}

long FileArea::held() { return areas_held.load(std::memory_order_relaxed); }

std::unique_ptr<FileArea> FileArea::create(size_t length) {
    if (length == 0) return nullptr;
    auto refuse = [] {
        areas_held.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    };
    // The slot is taken before the check, so two threads can't both get the last one: with a limit
    // of 256, a caller that sees 256 backs out.
    if (areas_held.fetch_add(1, std::memory_order_relaxed) >= limit()) return refuse();
    const size_t size = whole_pages(length);
    Fd fd(memfd_create("quib-body", MFD_CLOEXEC));
    if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return refuse();
    // Populated now: the writer then takes no page fault per page.
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (p == MAP_FAILED) return refuse();
    return std::unique_ptr<FileArea>(
        new FileArea(std::make_shared<Fd>(std::move(fd)), static_cast<char *>(p), size, 0, true));
}

std::unique_ptr<FileArea> FileArea::view(std::shared_ptr<Fd> file, off_t file_offset, size_t length) {
    const long page = sysconf(_SC_PAGESIZE);
    if (!file || !file->valid() || length == 0 || file_offset < 0 || file_offset % page != 0) return nullptr;
    void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, file->get(), file_offset);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<FileArea>(
        new FileArea(std::move(file), static_cast<char *>(p), length, file_offset, false));
}

FileArea::~FileArea() {
    munmap(data_, whole_pages(length_));
    if (counted_) areas_held.fetch_sub(1, std::memory_order_relaxed);
}

ssize_t send_from_area(int so, const FileArea &area, size_t offset, size_t n) {
    if (offset >= area.length()) return -1;
    n = std::min(n, area.length() - offset);
    // sendfile() reads at and advances this local position, not the descriptor's own, so views
    // sharing a descriptor don't disturb each other.
    off_t at = area.file_offset() + static_cast<off_t>(offset);
    for (;;) {
        const ssize_t w = sendfile(so, area.fd(), &at, n);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace quib
