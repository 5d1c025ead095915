# qv_add_message_catalog(<target> SOURCE <messages.txt> OUTPUT <catalog file> [HEADER <name.h>])
# Compiles a message text file with msgcat at build time. <target> is an interface library:
# linking it builds the catalog first and puts the generated header (when asked for) on the
# include path. The catalog's path is the target's property QV_CATALOG_FILE. A relative OUTPUT
# is taken in the current binary folder; an event source's "EventMessageFile" names that file.
if(NOT TARGET msgcat)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/msgcat-tool)
endif()

function(qv_add_message_catalog target)
  cmake_parse_arguments(M "" "SOURCE;OUTPUT;HEADER" "" ${ARGN})
  if(NOT M_SOURCE OR NOT M_OUTPUT)
    message(FATAL_ERROR "qv_add_message_catalog(${target}): SOURCE and OUTPUT are needed")
  endif()
  get_filename_component(_source ${M_SOURCE} ABSOLUTE)
  get_filename_component(_catalog ${M_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(_outputs ${_catalog})
  set(_args ${_source} ${_catalog})
  if(M_HEADER)
    set(_header_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-include)
    list(APPEND _outputs ${_header_dir}/${M_HEADER})
    list(APPEND _args ${_header_dir}/${M_HEADER})
  endif()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}-include
    COMMAND msgcat ${_args}
    DEPENDS msgcat ${_source}
    COMMENT "msgcat ${M_SOURCE}"
    VERBATIM)
  add_custom_target(${target}_build DEPENDS ${_outputs})
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_build)
  set_target_properties(${target} PROPERTIES QV_CATALOG_FILE ${_catalog})
  if(M_HEADER)
    target_include_directories(${target} INTERFACE ${_header_dir})
  endif()
endfunction()
