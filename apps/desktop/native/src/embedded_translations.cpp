/*
 * Looks up interface texts in two JSON catalogs built into the program. parsed_catalog turns a
 * language's document into a tree on first use, and both catalog_text and main_window_title search
 * that tree by section, then key. They differ when a text is missing: the first answers the
 * fallback, the second ends the process.
 */
#include "embedded_translations.h"

#include <velto/embedded_translations_data.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "process_args.h"
#include "version.h"

namespace velto::app {

std::string_view embedded_catalog(Language language) {
  return language == Language::turkish ? embedded_translations_data::turkish_json()
                                       : embedded_translations_data::english_json();
}

namespace {

const nlohmann::json& parsed_catalog(Language language) {
  // Parsed once per language on first use; the documents never change.
  static const auto parse = [](Language l) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is caught by the next test.
    auto doc = nlohmann::json::parse(embedded_catalog(l), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::fputs("embedded_translation_catalog\n", stderr);
      std::abort();
    }
    return doc;
  };
  if (language == Language::turkish) {
    // Each language has its own static, so one that is never asked for is never parsed.
    // Initialization is thread-safe, and the returned reference stays valid between calls.
    static const nlohmann::json turkish = parse(Language::turkish);
    return turkish;
  }
  static const nlohmann::json english = parse(Language::english);
  return english;
}

}  // namespace

std::string catalog_text(Language language, std::string_view section, std::string_view key,
                         std::string_view fallback) {
  const auto& doc = parsed_catalog(language);
  auto s = doc.find(std::string(section));
  if (s == doc.end() || !s->is_object()) return std::string(fallback);
  auto k = s->find(std::string(key));
  if (k == s->end() || !k->is_string()) return std::string(fallback);
  return k->get<std::string>();
}

std::string main_window_title(const std::vector<std::string>& args) {
  const bool service_setup = has_argument(args, "--service-setup");
  const std::string section = service_setup ? "serviceSetup" : "identity";
  const std::string key = service_setup ? "title" : "appName";
  const auto& doc = parsed_catalog(Language::turkish);
  auto s = doc.find(section);
  const nlohmann::json* text = nullptr;
  if (s != doc.end() && s->is_object()) {
    auto k = s->find(key);
    // Points into the static catalog, so it remains usable after this block.
    if (k != s->end() && k->is_string()) text = &*k;
  }
  if (text == nullptr) {
    std::fputs("embedded_app_name\n", stderr);
    std::abort();
  }
  return text->get<std::string>() + " " + std::string(app_version());
}

std::string main_window_title() { return main_window_title(process_arguments()); }

}  // namespace velto::app
