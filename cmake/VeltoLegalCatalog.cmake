# velto_embedded_legal_catalog(<target>)
#   Compiles the front end's legal catalog (packages/legal/catalog.json) into <target>
#   as the byte array of <velto/legal_catalog_data.h>, so the native side and the page
#   carry one catalog. CMake reconfigures when the catalog changes.
function(velto_embedded_legal_catalog target)
  set(src "${PROJECT_SOURCE_DIR}/packages/legal/catalog.json")
  set(out "${CMAKE_BINARY_DIR}/generated/legal")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
  file(READ "${src}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT "${out}/velto/legal_catalog_data.h" CONTENT
"#pragma once
// Generated from packages/legal/catalog.json; do not edit.
#include <cstddef>
namespace velto::legal::generated {
inline constexpr std::size_t kCatalogSize = ${size};
inline constexpr unsigned char kCatalog[kCatalogSize + 1] = {${bytes}0x00};
}  // namespace velto::legal::generated
" @ONLY)
  target_include_directories(${target} PRIVATE "${out}")
endfunction()
