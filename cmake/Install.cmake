# Packaging of mirrowpine_manifest: the generated version header, the shared
# library's SONAME, and the install rules for headers, library, tool, the
# exported CMake package and the pkg-config file.
#
# Included at the end of the top-level CMakeLists.txt, after every target.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(MIRROWPINE_MANIFEST_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

# Same floor as the top-level find_package(OpenSSL); consumers are held to it.
set(MIRROWPINE_MANIFEST_OPENSSL_MIN 3.0)

# Before 1.0 every minor release may break the ABI, so it is part of the SONAME
# and of the version compatibility; from 1.0 on only the major number is.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(mirrowpine_manifest_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(mirrowpine_manifest_compatibility SameMinorVersion)
else()
  set(mirrowpine_manifest_soversion ${PROJECT_VERSION_MAJOR})
  set(mirrowpine_manifest_compatibility SameMajorVersion)
endif()
# Every library the build makes carries the version and the SONAME; the
# optional ones say whether they were built.
foreach(library mirrowpine_manifest mirrowpine_manifest_distribution mirrowpine_manifest_c)
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${mirrowpine_manifest_soversion})
  endif()
endforeach()
# A shared library installed finds the shared ones it needs beside it, so a
# program linking the C interface alone links and runs.
foreach(library mirrowpine_manifest_distribution mirrowpine_manifest_c)
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
if(TARGET mirrowpine_manifest_distribution)
  set(MIRROWPINE_MANIFEST_WITH_DISTRIBUTION ON)
else()
  set(MIRROWPINE_MANIFEST_WITH_DISTRIBUTION OFF)
endif()
if(TARGET mirrowpine_manifest_c)
  set(MIRROWPINE_MANIFEST_WITH_C_API ON)
else()
  set(MIRROWPINE_MANIFEST_WITH_C_API OFF)
endif()

# version.hpp lives in the build tree and is installed beside the other headers.
set(mirrowpine_manifest_generated_include ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
  ${mirrowpine_manifest_generated_include}/mirrowpine_manifest/version.hpp @ONLY)
target_include_directories(mirrowpine_manifest PUBLIC
  $<BUILD_INTERFACE:${mirrowpine_manifest_generated_include}>)

if(NOT MIRROWPINE_MANIFEST_INSTALL)
  return()
endif()

set(mirrowpine_manifest_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mirrowpine_manifest)
set(mirrowpine_manifest_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The distribution library's headers go only with the library.
if(MIRROWPINE_MANIFEST_WITH_DISTRIBUTION)
  set(mirrowpine_manifest_header_exclude "")
else()
  set(mirrowpine_manifest_header_exclude PATTERN "distribution" EXCLUDE
                                         PATTERN "distribution.hpp" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ ${mirrowpine_manifest_generated_include}/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp" ${mirrowpine_manifest_header_exclude})

set(mirrowpine_manifest_installed_libraries mirrowpine_manifest)
if(MIRROWPINE_MANIFEST_WITH_DISTRIBUTION)
  list(APPEND mirrowpine_manifest_installed_libraries mirrowpine_manifest_distribution)
endif()
if(TARGET mirrowpine_manifest_c)
  # The C interface: its one header, and its shared library beside the others.
  list(APPEND mirrowpine_manifest_installed_libraries mirrowpine_manifest_c)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/include/mirrowpine_manifest/c.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirrowpine_manifest
    COMPONENT development)
endif()
install(TARGETS ${mirrowpine_manifest_installed_libraries} EXPORT mirrowpine_manifestTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

if(TARGET mirrowpine-manifest)
  # An installed tool finds a shared library installed beside it.
  set_target_properties(mirrowpine-manifest PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS mirrowpine-manifest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(EXPORT mirrowpine_manifestTargets
  NAMESPACE mirrowpine_manifest::
  DESTINATION ${mirrowpine_manifest_cmake_dir}
  COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mirrowpine_manifestConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mirrowpine_manifestConfig.cmake
  INSTALL_DESTINATION ${mirrowpine_manifest_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mirrowpine_manifestConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${mirrowpine_manifest_compatibility})
install(FILES
  ${PROJECT_BINARY_DIR}/mirrowpine_manifestConfig.cmake
  ${PROJECT_BINARY_DIR}/mirrowpine_manifestConfigVersion.cmake
  DESTINATION ${mirrowpine_manifest_cmake_dir}
  COMPONENT development)

# The .pc file locates the prefix from its own directory, so it stays right
# when the tree is installed with `cmake --install --prefix` or moved.
# A static library needs libcrypto on every link line (Requires); a shared one
# carries the dependency itself (Requires.private).
file(RELATIVE_PATH mirrowpine_manifest_pc_to_prefix
  /prefix/${mirrowpine_manifest_pkgconfig_dir} /prefix)
string(REGEX REPLACE "/$" "" mirrowpine_manifest_pc_to_prefix ${mirrowpine_manifest_pc_to_prefix})
set(MIRROWPINE_MANIFEST_PC_PREFIX "\${pcfiledir}/${mirrowpine_manifest_pc_to_prefix}")
if(BUILD_SHARED_LIBS)
  set(MIRROWPINE_MANIFEST_PC_REQUIRES Requires.private)
else()
  set(MIRROWPINE_MANIFEST_PC_REQUIRES Requires)
endif()
# Writes NAME.pc from cmake/NAME.pc.in and installs it.
function(mirrowpine_manifest_install_pc name)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc
    DESTINATION ${mirrowpine_manifest_pkgconfig_dir}
    COMPONENT development)
endfunction()
mirrowpine_manifest_install_pc(mirrowpine_manifest)
if(MIRROWPINE_MANIFEST_WITH_DISTRIBUTION)
  # libcurl and {fmt} are private to a shared library, on every link line of
  # a static one.
  set(mirrowpine_requires "Requires: mirrowpine_manifest = ${PROJECT_VERSION}")
  if(BUILD_SHARED_LIBS)
    set(MIRROWPINE_MANIFEST_DISTRIBUTION_PC_REQUIRES
        "${mirrowpine_requires}\nRequires.private: libcurl fmt")
  else()
    set(MIRROWPINE_MANIFEST_DISTRIBUTION_PC_REQUIRES "${mirrowpine_requires} libcurl fmt")
  endif()
  mirrowpine_manifest_install_pc(mirrowpine_manifest_distribution)
endif()
if(MIRROWPINE_MANIFEST_WITH_C_API)
  # A shared library whatever the C++ ones are: it carries its dependencies.
  mirrowpine_manifest_install_pc(mirrowpine_manifest_c)
endif()
