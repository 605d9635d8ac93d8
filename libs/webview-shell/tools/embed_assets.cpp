// Build-time generator of an asset table for the web-view shell.
//
//   velto_embed_assets --dir <folder> --out <file.cpp> --symbol <ns::function>
//
// Every regular file below <folder> becomes one entry keyed by its absolute path
// ("/assets/main.js"), stored Brotli-compressed. HTML pages also carry the CSP hash
// sources ('sha256-...') of their inline scripts, so the served policy can admit them
// without 'unsafe-inline'. The output is written to a temporary name and renamed, so an
// interrupted build never leaves half a table behind.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string content;
  std::string compressed;
  std::string script_hashes;
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_html(const std::string& path) {
  std::string p = lower(path);
  return p.ends_with(".html") || p.ends_with(".htm");
}

std::string base64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The hash sources of inline <script> elements (those without a src attribute).
std::string inline_script_hashes(const std::string& html) {
  std::string low = lower(html);
  std::string hashes;
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    std::string body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!has_src && !body.empty()) {
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
      if (!hashes.empty()) hashes += ' ';
      hashes += "'sha256-" + base64(digest, sizeof digest) + "'";
    }
    pos = close + 1;
  }
  return hashes;
}

bool compress(const std::string& in, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string literal(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 16 + 4);
  out += '"';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 64 == 0) out += "\"\n    \"";
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  out += '"';
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out, symbol;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--dir") dir = argv[i + 1];
    else if (k == "--out") out = argv[i + 1];
    else if (k == "--symbol") symbol = argv[i + 1];
  }
  if (dir.empty() || out.empty() || symbol.empty()) {
    std::cerr << "usage: velto_embed_assets --dir <folder> --out <file.cpp> --symbol <ns::function>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  size_t split = symbol.rfind("::");
  std::string ns = split == std::string::npos ? "" : symbol.substr(0, split);
  std::string fn = split == std::string::npos ? symbol : symbol.substr(split + 2);

  std::vector<Entry> entries;
  std::error_code ec;
  fs::path root(dir);
  if (!fs::is_directory(root, ec)) {
    std::cerr << "velto_embed_assets: not a folder: " << dir << "\n";
    return 1;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    Entry e;
    e.path = "/" + fs::relative(it->path(), root).generic_string();
    if (!read_file(it->path(), e.content)) {
      std::cerr << "velto_embed_assets: cannot read " << it->path() << "\n";
      return 1;
    }
    if (!compress(e.content, e.compressed)) {
      std::cerr << "velto_embed_assets: compression failed for " << e.path << "\n";
      return 1;
    }
    if (is_html(e.path)) e.script_hashes = inline_script_hashes(e.content);
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::cerr << "velto_embed_assets: cannot list " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  // Lookups binary-search the table, so it is sorted by path.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::ostringstream src;
  src << "// Generated by velto_embed_assets from " << dir << "; do not edit.\n"
      << "#include <velto/webview-shell/assets.h>\n\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i)
    src << "const char data_" << i << "[] =\n    " << literal(entries[i].compressed) << ";\n";
  src << "const velto::shell::Asset entries[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    src << "  {" << cpp_string(e.path) << ", {data_" << i << ", " << e.compressed.size() << "}, "
        << e.content.size() << ", " << cpp_string(e.script_hashes) << "},\n";
  }
  if (entries.empty()) src << "  {\"\", {}, 0, \"\"},\n";
  src << "};\n}  // namespace\n\n";
  if (!ns.empty()) src << "namespace " << ns << " {\n";
  src << "const velto::shell::AssetTable& " << fn << "() {\n"
      << "  static const velto::shell::AssetTable table{std::span<const velto::shell::Asset>(entries, "
      << entries.size() << ")};\n  return table;\n}\n";
  if (!ns.empty()) src << "}  // namespace " << ns << "\n";

  std::string tmp = out + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << src.str();
    o.flush();
    if (!o) {
      std::cerr << "velto_embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "velto_embed_assets: cannot rename " << tmp << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
