#pragma once
// The download of an accepted offer's package into its own attempt folder of the
// download area, its check against the signed descriptor, and the hand-off to the
// update finisher, which waits for this process to exit.

#include "updater/release_descriptor.h"

#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velto::updater {

// Packages up to this size get the short time limit.
inline constexpr std::uint64_t kSmallPackageBytes = 16384;

// "https://" + the update host + "/downloads/" + version + "/" + name.
std::string package_url(const Descriptor& release);

// The download program's arguments after its path: the time and size limits of
// `size` and the URL.
std::vector<std::string> download_arguments(const std::string& url, std::uint64_t size);

// Runs the download program with its output through a pipe into `fd` (a new, empty
// regular file), with the update host's CA file, when the build names one, as
// CURL_CA_BUNDLE in its environment, copying at most size + 1 bytes: a body longer than the descriptor
// says ends the download at once with "update_invalid", whatever the server announced.
// "update_download_failed" when the program cannot start, fails or the file cannot
// take the bytes.
Status fetch_package(const std::string& url, std::uint64_t size, int fd);

// Reads the file back from its start in blocks of 64 KiB: "update_invalid" unless it
// holds exactly `release.size` bytes whose SHA-256 is `release.sha256`;
// "update_download_failed" on a read error.
Status verify_package(int fd, const Descriptor& release);

// data dir / "updates".
std::filesystem::path download_area();

// The blocking part of an accepted offer: preconditions, the download and its check,
// the expiry and idle checks again, LAN mode's stop and the start of the finisher with
// this process's pidfd as its standard input. On failure the attempt's folder is gone.
Status download_update_package(const UpdateOffer& offer, const shell::AppHandle& app);

}  // namespace velto::updater
