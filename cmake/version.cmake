# Program versions. Each program carries its version in an ELF note that GetFileVersionInfoW reads
# from the file without running it. QV_VERSION is the project version; a configure-time override
# (-DQV_VERSION=2.0.0.0) builds every program with another one.
set(QV_VERSION "1.0.0.0" CACHE STRING "Version of the programs: major.minor.build.revision")

# qv_version_note(<target> [VERSION a.b.c.d]): links the version note into <target>, with the
# project version unless another is given.
function(qv_version_note target)
  cmake_parse_arguments(V "" "VERSION" "" ${ARGN})
  if(NOT V_VERSION)
    set(V_VERSION ${QV_VERSION})
  endif()
  if(NOT V_VERSION MATCHES "^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?(\\.([0-9]+))?$")
    message(FATAL_ERROR "qv_version_note(${target}): version '${V_VERSION}' is not a.b.c.d")
  endif()
  set(_parts ${CMAKE_MATCH_1} 0${CMAKE_MATCH_3} 0${CMAKE_MATCH_5} 0${CMAKE_MATCH_7})
  set(_n 0)
  foreach(p IN LISTS _parts)
    math(EXPR p "${p}")
    if(p GREATER 65535)
      message(FATAL_ERROR "qv_version_note(${target}): each part of '${V_VERSION}' must be below 65536")
    endif()
    set(QV_NOTE_PART${_n} ${p})
    math(EXPR _n "${_n} + 1")
  endforeach()
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(QV_NOTE_FLAGS 1)  # VS_FF_DEBUG
  else()
    set(QV_NOTE_FLAGS 0)
  endif()
  set(QV_NOTE_VERSION_TEXT "${QV_NOTE_PART0}.${QV_NOTE_PART1}.${QV_NOTE_PART2}.${QV_NOTE_PART3}")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in ${_out} @ONLY)
  target_sources(${target} PRIVATE ${_out})
endfunction()
