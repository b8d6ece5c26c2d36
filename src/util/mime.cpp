// MIME type of a file by its extension (FTP gateway answers).
#include <strings.h>

#include <string_view>

#include "quib/log.h"

namespace {

struct MimeEntry {
    const char *extension;
    const char *type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"gif", "image/gif"},   {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},  {"html", "text/html"},  {"htm", "text/html"},
    {"txt", "text/plain"},  {"png", "image/png"},   {"Z", "application/x-compress"},
    {"gz", "application/x-gzip"},
};

}  // namespace

extern "C" const char *lookup_mime_type(const char *path)
{
    if (!path) return "application/octet-stream";
    my_xlog(LOG_INFO | LOG_DBG, "lookup_mime_type(): Looking up mimetype for %s\n", path);
    std::string_view p(path);

    // The last dot of the whole path counts: "/a.tar.gz" gives "gz", while "/pub.d/README" gives
    // "d/README", which equals no table entry and so falls through to the README test. A trailing
    // dot leaves no extension.
    size_t dot = p.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < p.size()) {
        // Points into path itself, so the text ends with path's own NUL, as strcasecmp needs.
        const char *ext = path + dot + 1;
        for (const MimeEntry &m : kMimeTypes) {
            if (strcasecmp(ext, m.extension) == 0) {
                my_xlog(LOG_DBG | LOG_HTTP, "lookup_mime_type(): type: %s\n", m.type);
                return m.type;
            }
        }
    }
    size_t slash = p.rfind('/');
    // "/pub/readme" is text too, but a bare "README" without a slash gets the default type.
    if (slash != std::string_view::npos && strcasecmp(path + slash + 1, "README") == 0)
        return "text/plain";
    return "application/octet-stream";
}
