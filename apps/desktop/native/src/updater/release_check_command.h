#pragma once
// The command `check_release_update`: from window "main" of a full desktop process,
// one check at a time and never during an installation, it loads the signed release
// description into the user's metadata store and leaves an offer when it names a newer
// release. Answers {"id", "version", "currentVersion", "size"}, null when the running
// version is the newest, or an "update_" code.

#include <chrono>
#include <filesystem>
#include <functional>

namespace velto::commands {
class Router;
}

namespace velto::updater {

// The user's metadata store: the data directory + "tuf/linux".
std::filesystem::path user_metadata_store();

// How long an offer can be accepted after its check.
inline constexpr std::chrono::seconds kOfferLifetime{900};

// `host_only` answers whether this is a host-helper process (default: the process's
// "--host-only" argument); tests replace it.
void register_release_check_command(commands::Router& router, std::function<bool()> host_only = {});

}  // namespace velto::updater
