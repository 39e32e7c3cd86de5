#pragma once
// Facts about the machine the daemon runs on.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

// A whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace zd
