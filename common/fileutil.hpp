#pragma once
// Small file helpers that report errors as text rather than exceptions.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Whole file, or nullopt with *err set ("open PATH: reason").
std::optional<std::string> readFile(const std::string& path, std::string* err = nullptr);

// A file on storage that others write too: read only when it is a regular file, not
// through a link in its last component, and at most maxBytes long, so that a FIFO, a
// device or a link to one never blocks or floods the caller. nullopt with *err set
// otherwise; *missing tells a file that is simply absent from one refused.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes,
                                           std::string* err = nullptr, bool* missing = nullptr);

// Reads fd from its offset to the end, at most maxBytes; nullopt with *err set ("read
// PATH: reason", path only names the file in the text) otherwise.
std::optional<std::string> readFd(int fd, size_t maxBytes, const std::string& path, std::string* err = nullptr);

// Writes all of data, retrying short writes. Empty string on success, else the reason.
std::string writeAll(int fd, std::string_view data);

// Creates or truncates path with the given mode (before umask). Empty string on success.
// durable: the bytes are flushed to the disk before the file is closed, so that a rename
// over another file that follows never leaves an empty file after a power loss.
std::string writeFile(const std::string& path, const std::string& data, unsigned mode = 0644,
                      bool durable = false);
// The same for a file whose bytes are the parts one after the other.
std::string writeFile(const std::string& path, std::initializer_list<std::string_view> parts,
                      unsigned mode = 0644, bool durable = false);

// Writes a uniquely named temporary sibling and renames it over path, so readers see
// the old or the new content, never half of it.
std::string writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);

// mkdir -p; empty string on success.
std::string makeDirs(const std::string& path, unsigned mode = 0755);

bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// A token file's content with surrounding white space removed.
std::optional<std::string> readToken(const std::string& path, std::string* err = nullptr);

std::string errnoText(int err);

}  // namespace tarvo
