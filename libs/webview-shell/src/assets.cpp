#include "velto/webview-shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace velto::shell {

const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == entries_.end() || it->path != path || it->path.empty()) return nullptr;
  return &*it;
}

Result<std::string> AssetTable::decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = asset.size;
  // An empty file still has a (tiny) Brotli stream; the decoder wants a non-null buffer.
  uint8_t dummy = 0;
  uint8_t* dst = asset.size ? reinterpret_cast<uint8_t*>(out.data()) : &dummy;
  if (BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                              &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size)
    return fail("asset_corrupt");
  return out;
}

namespace {

std::string lower_ext(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

struct Mime {
  const char* ext;
  const char* type;
};

constexpr Mime kMimes[] = {
    {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},       {"json", "application/json"},
    {"map", "application/json"},              {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},                 {"png", "image/png"},
    {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                     {"webp", "image/webp"},
    {"ico", "image/x-icon"},                  {"ttf", "font/ttf"},
    {"otf", "font/otf"},                      {"woff", "font/woff"},
    {"woff2", "font/woff2"},                  {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
};

}  // namespace

std::string mime_type_for(std::string_view path) {
  std::string ext = lower_ext(path);
  for (const Mime& m : kMimes)
    if (ext == m.ext) return m.type;
  return "application/octet-stream";
}

std::string policy_for(std::string_view policy, const Asset& asset, std::string_view style_nonce) {
  bool html = mime_type_for(asset.path).starts_with("text/html");
  if (!html || (asset.script_hashes.empty() && style_nonce.empty())) return std::string(policy);
  std::vector<std::string> directives;
  size_t pos = 0;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(pos, end - pos);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) directives.emplace_back(d);
    pos = end + 1;
  }
  auto extend = [&](std::string_view name, std::string_view sources) {
    if (sources.empty()) return;
    for (std::string& d : directives) {
      if (d == name || (d.starts_with(name) && d.size() > name.size() && d[name.size()] == ' ')) {
        d += ' ';
        d += sources;
        return;
      }
    }
  };
  extend("script-src", asset.script_hashes);
  if (!style_nonce.empty()) extend("style-src", "'nonce-" + std::string(style_nonce) + "'");
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string add_style_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size() + 64);
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    out.append(html.substr(pos, lt - pos));
    bool style = lt + 6 < html.size();
    if (style) {
      for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(html[lt + 1 + i])) != "style"[i]) style = false;
    }
    if (style) {
      char next = html[lt + 6];
      style = next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/';
    }
    if (style) {
      out.append("<style nonce=\"");
      out.append(nonce);
      out.append("\"");
      pos = lt + 6;
    } else {
      out.push_back('<');
      pos = lt + 1;
    }
  }
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

}  // namespace velto::shell
