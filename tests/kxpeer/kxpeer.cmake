# The KX test peer's libraries, included by the peer's own folder and by the RPC layer's tests
# (whichever comes first defines them):
#   kxp_wire  the rpcgen routines of the wire types (the oracle of the cross-checks)
#   kxpeer    the peer itself, and a KX unit that answers the service as a KX system does
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
find_program(RPCGEN rpcgen REQUIRED)

set(KXP_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KXP_GEN ${CMAKE_BINARY_DIR}/kxpeer-generated)
file(MAKE_DIRECTORY ${KXP_GEN})
add_custom_command(
  OUTPUT ${KXP_GEN}/kxp_wire.h ${KXP_GEN}/kxp_wire_xdr.c
  COMMAND ${CMAKE_COMMAND} -E copy ${KXP_DIR}/kxp_wire.x ${KXP_GEN}/kxp_wire.x
  COMMAND ${CMAKE_COMMAND} -E rm -f kxp_wire.h kxp_wire_xdr.c
  COMMAND ${RPCGEN} -h -o kxp_wire.h kxp_wire.x
  COMMAND ${RPCGEN} -c -o kxp_wire_xdr.c kxp_wire.x
  DEPENDS ${KXP_DIR}/kxp_wire.x
  WORKING_DIRECTORY ${KXP_GEN}
  COMMENT "rpcgen kxp_wire.x"
  VERBATIM)
# rpcgen's output is used as it comes.
set_source_files_properties(${KXP_GEN}/kxp_wire_xdr.c PROPERTIES COMPILE_OPTIONS "-w")

add_library(kxp_wire STATIC ${KXP_GEN}/kxp_wire_xdr.c ${KXP_GEN}/kxp_wire.h)
target_include_directories(kxp_wire PUBLIC ${KXP_GEN})
target_link_libraries(kxp_wire PUBLIC PkgConfig::TIRPC)

add_library(kxpeer STATIC ${KXP_DIR}/kxpeer.cpp ${KXP_DIR}/kxsystem.cpp)
target_include_directories(kxpeer PUBLIC ${KXP_DIR})
target_link_libraries(kxpeer PUBLIC kxp_wire Threads::Threads)
