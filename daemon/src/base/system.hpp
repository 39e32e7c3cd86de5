#pragma once
// Facts about the machine the daemon runs on.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zd {

// The first of `files` that reads as UTF-8 text, trimmed of surrounding
// whitespace; nothing when none does.
std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files);
// /var/lib/dbus/machine-id, then /etc/machine-id.
std::optional<std::string> machine_id();

// The host name, invalid UTF-8 replaced by U+FFFD; nothing when the system
// does not give one.
std::optional<std::string> host_name();

// The system's text for an errno value: "No space left on device (os error 28)".
std::string os_error_text(int err);

// Hands memory the process has freed back to the system (the allocator keeps
// it otherwise): after a large message, for one.
void give_memory_back();

// Makes every allocation of a megabyte or more a mapping of its own, which
// goes back to the system when it is freed (the allocator's moving threshold
// would otherwise keep large buffers in its heap), and keeps the allocator to
// two heaps instead of one per thread that ever allocated. Called once at
// start.
void tune_memory_allocator();

// A whole regular file of at most `max_bytes`; nothing when it does not
// exist. Opened without waiting (a FIFO without a writer, a device): anything
// but a regular file is refused ("not a regular file"), as is a larger file
// ("N bytes, " then `too_large`, by default "more than M").
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     std::string_view too_large = {});

// The same with room for the files the daemon reads (16 MiB); nothing when it
// cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A program that ships with the daemon (the screen sampler and capture, the
// update's helper): beside the daemon (the build), in
// /usr/lib/zendrix-daemon beside /usr/bin (the package), else its bare name
// for the search path.
std::string companion_program(std::string_view name);

}  // namespace zd
