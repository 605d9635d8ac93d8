# velto_embedded_translations(<target>)
#   Generates the native copies of the front end's translation catalogs
#   (scripts/gen-native-catalogs.mjs) into the build tree and puts the generated
#   header <velto/embedded_translations_data.h> on <target>'s include path.
find_program(VELTO_NODE node REQUIRED)
set(VELTO_TRANSLATIONS_DIR "${CMAKE_BINARY_DIR}/generated/translations")

function(velto_embedded_translations target)
  set(src "${PROJECT_SOURCE_DIR}/packages/i18n/locales")
  set(out "${VELTO_TRANSLATIONS_DIR}")
  set(header "${out}/velto/embedded_translations_data.h")
  if(NOT TARGET velto_translations_gen)
    add_custom_command(
      OUTPUT "${header}" "${out}/translations/tr.json" "${out}/translations/en.json"
      COMMAND "${VELTO_NODE}" "${PROJECT_SOURCE_DIR}/scripts/gen-native-catalogs.mjs" --out "${out}"
      DEPENDS "${PROJECT_SOURCE_DIR}/scripts/gen-native-catalogs.mjs" "${src}/tr/common.json" "${src}/en/common.json"
      COMMENT "Generating the embedded translation catalogs"
      VERBATIM)
    add_custom_target(velto_translations_gen DEPENDS "${header}")
  endif()
  add_dependencies(${target} velto_translations_gen)
  target_include_directories(${target} PUBLIC "${out}")
endfunction()
