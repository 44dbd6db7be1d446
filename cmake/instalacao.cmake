# What `cmake --install` puts under the prefix: the public header, the
# shared library with its soname links, a pkg-config file, a CMake
# package (zelvaroframework::zelvaroframework) and the zfw driver. Both
# package files find the prefix from where they lie, and zfw finds the
# library of its own prefix, so an installed tree may be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_target_property(ZFW_SOVERSION zelvaroframework SOVERSION)

install(TARGETS zelvaroframework
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/include/zelvaroframework.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

file(RELATIVE_PATH ZFW_PC_PARA_PREFIXO "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zelvaroframework.pc.in ${CMAKE_BINARY_DIR}/zelvaroframework.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zelvaroframework.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZFW_DESTINO_CMAKE ${CMAKE_INSTALL_LIBDIR}/cmake/zelvaroframework)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelvaroframeworkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zelvaroframeworkConfig.cmake
  INSTALL_DESTINATION ${ZFW_DESTINO_CMAKE}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zelvaroframeworkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zelvaroframeworkConfig.cmake ${CMAKE_BINARY_DIR}/zelvaroframeworkConfigVersion.cmake
  DESTINATION ${ZFW_DESTINO_CMAKE})

# The header's version macro and the project's version are one number.
file(STRINGS ${CMAKE_SOURCE_DIR}/include/zelvaroframework.h ZFW_LINHA_VERSAO REGEX "^#define ZELVAROFRAMEWORK_VERSION ")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" ZFW_VERSAO_CABECALHO "${ZFW_LINHA_VERSAO}")
math(EXPR ZFW_VERSAO_PROJETO "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
if(NOT ZFW_VERSAO_CABECALHO STREQUAL ZFW_VERSAO_PROJETO)
  message(FATAL_ERROR "include/zelvaroframework.h says version ${ZFW_VERSAO_CABECALHO}, the project ${PROJECT_VERSION}")
endif()

# The library as an installed program of the prefix loads it (dlopen): its
# soname, relative to the program's folder.
file(RELATIVE_PATH ZFW_BIN_PARA_LIB "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
set(ZFW_BIBLIOTECA_INSTALADA "${ZFW_BIN_PARA_LIB}/libzelvaroframework.so.${ZFW_SOVERSION}")

# zfw_instala_programa(TARGET): a program installed into the prefix's bin.
function(zfw_instala_programa alvo)
  install(TARGETS ${alvo} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
