// What a configuration reading refused, as values: the callers decide where
// the complaint goes (standard error at start-up, the debug log at a
// reconfiguration).
#pragma once

#include <string>
#include <vector>

namespace quib::config {

struct ConfigError {
    std::string file;          // the file being read ("" when none applies)
    int         line = 0;      // 1-based; 0 when the error has no line
    std::string message;       // without the position
    bool        positioned = true;  // printed as "file:line: message\n"

    // The complaint as the reader has always printed it.
    std::string text() const {
        if (!positioned) return message;
        return file + ":" + std::to_string(line) + ": " + message + "\n";
    }
};

using ConfigErrors = std::vector<ConfigError>;

// Every error's text, in order.
inline std::string error_texts(const ConfigErrors &errors) {
    std::string all;
    for (const ConfigError &e : errors) all += e.text();
    return all;
}

// Reads the file (and its includes), performing every statement's action in
// file order; the caller holds config_lock for writing and has reset the
// settings.  Empty on success.
ConfigErrors read_configuration(const char *file);

// Reads the file the same way but performs no action: no setting changes,
// nothing is printed.  Empty when read_configuration() would accept it.
ConfigErrors check_configuration(const char *file);

// The same two on a text already read from `file` (its includes are still
// read from disk), so the text a check accepted is the text then acted on.
ConfigErrors read_configuration_text(const char *file, std::string content);
ConfigErrors check_configuration_text(const char *file, std::string content);

}  // namespace quib::config
