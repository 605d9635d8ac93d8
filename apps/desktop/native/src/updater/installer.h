#pragma once
// The privileged installer: the executable started by pkexec as root in the role
// --install-verified-update with the downloaded package's path. It believes nothing of
// the user's side: it verifies the release again with its own root-owned metadata
// store, checks that the package file is the verified one and belongs to the user who
// asked, copies it into a root-owned cache, verifies the copy and installs the copy
// with apt-get. It reads nothing else of the user's (no data directory, no user store).

#include "updater/release_descriptor.h"
#include "velto/common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::updater {

// The role body: `args` is the whole command line (program, flag, package path). Fails
// with "update_invalid", "update_permission_denied", "update_installed_required",
// "update_expired", "update_unavailable" or "update_install_failed".
Status install_verified_update(const std::vector<std::string>& args);

// Every folder from "/" down to `dir` exists (missing ones are made with mode 0700, one
// at a time), is no link, belongs to root and is writable by neither group nor others.
// "update_invalid" otherwise.
Status ensure_root_owned_dir(const std::filesystem::path& dir);

// Copies the open package file (from its current position) to a new file `copy` of
// mode 0600, syncs it, checks the copy's size and SHA-256 against `release`, and runs
// apt-get on the copy. "update_invalid" for any copy or check failure,
// "update_install_failed" when apt-get cannot start or fails. The copy is left in place.
Status copy_and_install_package(const std::filesystem::path& copy, int package_fd, const Descriptor& release);

// PKEXEC_UID's text: an optional "+" and decimal digits of at most 4294967295.
std::optional<std::uint32_t> parse_uid(std::string_view text);

// apt-get's environment: a fixed search path, no questions, the C locale. Nothing of
// the environment the installer was started with reaches it.
std::vector<std::string> apt_get_environment();

}  // namespace velto::updater
