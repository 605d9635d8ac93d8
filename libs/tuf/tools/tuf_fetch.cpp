// Test driver of the TUF client: one load, then one target written to a new file.
//
//   tuf_fetch --root FILE --store DIR --metadata-url URL --targets-url URL
//             --ca-file FILE --target NAME --output FILE [--clock UNIX_SECONDS]
//             [--timeout-ms N]
//
// Prints "ok <sha256 hex of the target>" and exits 0, or prints "error <code>" and exits
// 1 without writing the output. --clock stands in for the wall clock, --timeout-ms for
// the time limit of each request.

#include "velto/platform/atomic_file.h"
#include "velto/tuf/client.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

int error(const std::string& code) {
  std::printf("error %s\n", code.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  velto::tuf::global_init();
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--root", "--store", "--metadata-url", "--targets-url", "--ca-file", "--target",
                               "--output"}) {
    if (!args.count(required) || argc % 2 == 0) {
      std::fprintf(stderr,
                   "usage: tuf_fetch --root FILE --store DIR --metadata-url URL --targets-url URL --ca-file FILE "
                   "--target NAME --output FILE [--clock UNIX_SECONDS] [--timeout-ms N]\n");
      return 2;
    }
  }
  std::ifstream root_in(args["--root"], std::ios::binary);
  if (!root_in) return error("tuf_malformed");
  std::ostringstream root;
  root << root_in.rdbuf();

  velto::tuf::Settings settings;
  settings.trusted_root = std::move(root).str();
  settings.store = args["--store"];
  settings.metadata_base_url = args["--metadata-url"];
  settings.targets_base_url = args["--targets-url"];
  settings.ca_file = args["--ca-file"];
  if (args.count("--clock")) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(args["--clock"].c_str())));
    settings.clock = [at] { return at; };
  }

  if (args.count("--timeout-ms")) {
    settings.request_timeout = std::chrono::milliseconds(std::atoll(args["--timeout-ms"].c_str()));
  }

  auto repo = velto::tuf::Repository::load(settings);
  if (!repo) return error(repo.error());
  auto bytes = repo->read_target(args["--target"]);
  if (!bytes) return error(bytes.error());
  auto written = velto::platform::write_file_atomic(args["--output"], *bytes, 0644);
  if (!written) return error("tuf_store_failed");
  std::printf("ok %s\n", repo->find_target(args["--target"])->sha256_hex.c_str());
  return 0;
}
