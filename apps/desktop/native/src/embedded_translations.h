#pragma once
// The native copies of the front end's two translation catalogs, compiled into the
// program, and the lookups the native side makes before or apart from the web view.

#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

enum class Language { turkish, english };

// The catalog document as compiled in (UTF-8 JSON, CR LF line ends).
std::string_view embedded_catalog(Language language);

// The text at section/key of the catalog; `fallback` when the section or key is
// missing or not a text. The catalogs are part of the program: one that does not parse
// ends the process with "embedded_translation_catalog".
std::string catalog_text(Language language, std::string_view section, std::string_view key,
                         std::string_view fallback = "");

// The title of windows "main" and "startup": the Turkish catalog's application name
// ("identity"/"appName", or "serviceSetup"/"title" when an argument is exactly
// "--service-setup"), a blank and the version. It never depends on LANG. A catalog
// without that text is a broken build: the process ends with "embedded_app_name".
std::string main_window_title(const std::vector<std::string>& args);
// The same for this process's own arguments.
std::string main_window_title();

}  // namespace velto::app
