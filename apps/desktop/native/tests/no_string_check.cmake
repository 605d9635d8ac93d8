# cmake -DSTRING=<text> -DABSENT=<files> [-DPRESENT=<files>] -P no_string_check.cmake
# Fails unless no file of ABSENT holds STRING among its printable strings, and every
# file of PRESENT does (which shows that the search can see it at all).
foreach(file IN LISTS ABSENT)
  file(STRINGS "${file}" hits REGEX "${STRING}")
  if(hits)
    message(FATAL_ERROR "${file} holds \"${STRING}\"")
  endif()
endforeach()
foreach(file IN LISTS PRESENT)
  file(STRINGS "${file}" hits REGEX "${STRING}")
  if(NOT hits)
    message(FATAL_ERROR "${file} does not hold \"${STRING}\": the search does not see it")
  endif()
endforeach()
message(STATUS "checked: ${ABSENT}")
