# Lays out the application root in the build tree: tool programs, styles, logo, optional library,
# locales; then records the SHA-256 of every shipped tool program (and of our yEnc library) in a
# generated source, which the program checks at start.
set(NIMBEX_SYSTEM_7ZZ /usr/bin/7zz CACHE FILEPATH "7-Zip program shipped as 7zz")
set(NIMBEX_SYSTEM_OPENVPN /usr/sbin/openvpn CACHE FILEPATH "OpenVPN program shipped as openvpn")
set(NIMBEX_SYSTEM_WIREGUARD /usr/bin/wireguard-go CACHE FILEPATH "User-space WireGuard shipped as wireguard")

set(_copied)
foreach(pair "7zz|${NIMBEX_SYSTEM_7ZZ}" "openvpn|${NIMBEX_SYSTEM_OPENVPN}" "wireguard|${NIMBEX_SYSTEM_WIREGUARD}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 _name)
  list(GET pair 1 _src)
  if(NOT EXISTS ${_src})
    message(FATAL_ERROR "${_src} is missing: install the Debian packages named in the README")
  endif()
  add_custom_command(OUTPUT ${NIMBEX_TOOL_DIR}/${_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${_src} ${NIMBEX_TOOL_DIR}/${_name}
    DEPENDS ${_src} VERBATIM)
  list(APPEND _copied ${NIMBEX_TOOL_DIR}/${_name})
endforeach()

set(_hash_deps ${_copied})
set(_hash_targets)
foreach(t nimbex-vpn-helper parpar yenc)
  if(TARGET ${t})
    list(APPEND _hash_targets ${t})
    list(APPEND _hash_deps $<TARGET_FILE:${t}>)
  endif()
endforeach()

set(NIMBEX_HASHES_CPP ${NIMBEX_APP_ROOT}/generated/nimbex_binary_hashes.cpp)
add_custom_command(OUTPUT ${NIMBEX_HASHES_CPP}
  COMMAND ${CMAKE_COMMAND} -DTOOL_DIR=${NIMBEX_TOOL_DIR} -DLIB_DIR=${NIMBEX_APP_ROOT}/resources/lib
          -DOUT=${NIMBEX_HASHES_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/gen_hashes.cmake
  DEPENDS ${_hash_deps} ${_hash_targets} ${CMAKE_SOURCE_DIR}/cmake/gen_hashes.cmake VERBATIM)
set(NIMBEX_GENERATED_SOURCES ${NIMBEX_HASHES_CPP})

# Styles, logo and locales are copied on every build so edits show up at once.
add_custom_target(nimbex_resources ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/styles ${NIMBEX_APP_ROOT}/resources/styles
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/logo ${NIMBEX_APP_ROOT}/resources/logo
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/src/i18n/locales ${NIMBEX_APP_ROOT}/src/i18n/locales
  DEPENDS ${_copied} ${_hash_targets}
  VERBATIM)
