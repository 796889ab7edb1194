# kolu_add_library(<target> EXPORT_MACRO <KOxxx_BUILD> VERSION_SCRIPT <file> SOURCES_GLOB <globs...> [LINKS <libs...>])
# Builds one of the shared libraries from every source its folders hold. A library whose
# folders hold no source yet is not defined, so the tree builds at every step.
function(kolu_add_library target)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO;VERSION_SCRIPT" "SOURCES_GLOB;LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_SOURCES_GLOB})
  if(NOT sources)
    return()
  endif()
  add_library(${target} SHARED ${sources})
  add_library(kolu::${target} ALIAS ${target})
  target_compile_definitions(${target} PRIVATE ${ARG_EXPORT_MACRO})
  target_include_directories(${target}
    PUBLIC  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE kopf ${ARG_LINKS})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${ARG_VERSION_SCRIPT}" "LINKER:--no-undefined")
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${ARG_VERSION_SCRIPT})
  set_property(GLOBAL APPEND PROPERTY KOLU_LIBRARIES ${target})
endfunction()
