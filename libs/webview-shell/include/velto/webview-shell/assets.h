#pragma once
// The embedded front end: a table of files generated at build time (see
// velto_shell_assets in this library's CMakeLists.txt), each stored Brotli-compressed
// and decompressed when served.

#include <span>
#include <string>
#include <string_view>

#include <velto/common/result.h>

namespace velto::shell {

struct Asset {
  std::string_view path;        // absolute, "/index.html"
  std::string_view compressed;  // Brotli stream
  size_t size;                  // decompressed length
  std::string_view script_hashes;  // CSP sources of an HTML page's inline scripts
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  explicit constexpr AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // The entry of an absolute path, compared byte for byte; nullptr when absent.
  const Asset* find(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }

  // The decompressed content; fails with "asset_not_found" or "asset_corrupt".
  static Result<std::string> decompress(const Asset& asset);

 private:
  std::span<const Asset> entries_;
};

// The MIME type served for a path, chosen by its extension; text types carry
// "; charset=utf-8". Unknown extensions are "application/octet-stream".
std::string mime_type_for(std::string_view path);

// The policy served with an asset: `policy` as configured, and for an HTML page with
// its inline-script hashes added to script-src and `style_nonce` (when not empty)
// added to style-src.
std::string policy_for(std::string_view policy, const Asset& asset, std::string_view style_nonce);

// Writes nonce="..." into every <style> start tag of an HTML page.
std::string add_style_nonce(std::string_view html, std::string_view nonce);

}  // namespace velto::shell
