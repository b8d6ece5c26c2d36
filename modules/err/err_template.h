// The page template file, reloaded when its modification time advances.
#pragma once

#include <time.h>

#include <optional>
#include <string>

namespace errmod {

class TemplateStore {
public:
    // Forgets the path and the loaded template.
    void reset();
    void set_path(std::string path) { path_ = std::move(path); }
    const std::string &path() const { return path_; }

    // Loads the file when it is newer than the loaded template; a failed
    // load leaves no template.  now is the server clock.
    void reload(time_t now);

    const std::optional<std::string> &text() const { return text_; }
    time_t loaded_at() const { return loaded_at_; }

private:
    std::string path_;
    std::optional<std::string> text_;
    time_t mtime_ = 0;
    time_t loaded_at_ = 0;
};

}  // namespace errmod
