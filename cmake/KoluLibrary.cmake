# kolu_add_library(<target> EXPORT_MACRO <KOxxx_BUILD> VERSION_SCRIPT <file>
#                  SOURCES_GLOB <globs...> [LINKS <libs...>] [SHARED_ONLY_SOURCES <files...>])
# Builds one of the shared libraries from every source its folders hold. The sources are
# compiled once into <target>_obj; the shared library is made from those objects, and the test
# suites link the same objects directly so that they can reach internal functions.
# SHARED_ONLY_SOURCES go into the shared library alone (a second library's copy of shared code).
# A library whose folders hold no source yet is not defined, so the tree builds at every step.
function(kolu_add_library target)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO;VERSION_SCRIPT" "SOURCES_GLOB;LINKS;SHARED_ONLY_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_SOURCES_GLOB})
  if(NOT sources)
    return()
  endif()
  add_library(${target}_obj OBJECT ${sources})
  target_compile_definitions(${target}_obj PRIVATE ${ARG_EXPORT_MACRO})
  target_include_directories(${target}_obj
    PUBLIC  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform/include)

  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_obj> ${ARG_SHARED_ONLY_SOURCES})
  add_library(kolu::${target} ALIAS ${target})
  if(ARG_SHARED_ONLY_SOURCES)
    target_compile_definitions(${target} PRIVATE ${ARG_EXPORT_MACRO})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform/include)
  endif()
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE kopf)
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  # -Bsymbolic-functions: a library's calls to its own functions stay inside it, so the code
  # that two libraries both carry (the memory file) reports to each library's own handlers.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${ARG_VERSION_SCRIPT}"
    "LINKER:-Bsymbolic-functions")
  # --no-undefined catches a library that forgets a dependency. Clang puts the sanitizer and
  # fuzzer runtimes into the executable only, so a shared library's calls into them stay open
  # until the program loads it; there the check is left out.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KOLU_SANITIZE OR KOLU_FUZZ)))
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  # An installed library finds the libraries it needs beside itself: a program linked with one
  # of them only (its own run path does not serve the libraries' dependencies) still loads.
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${ARG_VERSION_SCRIPT} INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY KOLU_LIBRARIES ${target})
endfunction()
