# How the build keeps the layers honest.
#
# Code includes a project header by its path from the repository root
# ("service/errors/errors.h"), but no target has the repository root on its
# include path. Each library's headers are linked into an include root of its
# own in the build tree (<build>/include/<target>/service/errors/errors.h), and
# a target's include path holds its own root and the roots its links bring:
# those of everything it links, and through them their PUBLIC links. So the
# compiler refuses a header of a folder that the target does not link, and a
# public header that needs a folder its target links only PRIVATE fails in
# the first target that includes it.
#
# What the compiler cannot see is the direction of a link: CMake accepts a
# link to a folder above (static libraries may even link in a cycle). So a
# folder may link only targets that already exist, and the top-level list of
# folders is in dependency order, lowest first: a link upwards stops the
# configuration.
#
# Private headers. A header that only its own target needs lives in the
# folder's internal/ subfolder. Those are linked into a second root,
# <build>/include-private/<target>, that the target adds PRIVATE: its sources
# include them by their path from the repository root like any other
# ("service/init/redisdb/internal/conn.h"), and no link brings that root to
# anyone else, so a dependent's compiler does not find them. A public header
# that includes one fails in the first dependent. The one exception is a test
# named for the target it tests (ostrel_test ... INTERNALS_OF ostrel_redisdb,
# allowed for redisdb_test, redisdb_cluster_test): it may test the internals.
# For every target with internal/ headers, a test builds a probe that links
# the target and includes one of them, and passes only when the compiler
# reports that header missing (ostrel_private_header_tests), and a test
# fails any quoted include that climbs out of its folder with "..", which
# would reach a header beside the including file without any root
# (CheckIncludePaths.cmake).
#
# Not checked: a link that nothing includes (it costs a little link time and
# overstates the graph, it breaks nothing).

# Fails unless every project target in the list was added before `name`.
function(ostrel_check_links_downward name)
  foreach(_dep IN LISTS ARGN)
    if(_dep MATCHES "^ostrel_" AND NOT TARGET ${_dep})
      message(FATAL_ERROR "${name} links ${_dep}, which is not added yet: a folder links only folders "
                          "added before it (the list in the top-level CMakeLists.txt is lowest first)")
    endif()
  endforeach()
endfunction()

# Makes <build>/include/<name> hold the headers of the calling folder that
# belong to the target `name`, and returns its path in `out`. A header belongs
# to the target that compiles the source of the same name, and one without
# such a source to every target of the folder. A source generated into the
# build tree (proto/gateway.pb.cc) brings the header beside it.
function(ostrel_header_root name sources out)
  set(_root "${CMAKE_BINARY_DIR}/include/${name}")
  file(REMOVE_RECURSE "${_root}")
  set(_stems "")
  set(_links "")
  foreach(_src IN LISTS sources)
    get_filename_component(_stem "${_src}" NAME_WLE)
    list(APPEND _stems "${_stem}")
    get_filename_component(_src_dir "${_src}" DIRECTORY)
    string(FIND "${_src}" "${CMAKE_BINARY_DIR}/" _at)
    if(_at EQUAL 0)
      file(RELATIVE_PATH _rel "${CMAKE_BINARY_DIR}" "${_src_dir}/${_stem}.h")
      list(APPEND _links "${_rel}=${_src_dir}/${_stem}.h")
    endif()
  endforeach()
  file(GLOB _headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  foreach(_h IN LISTS _headers)
    get_filename_component(_stem "${_h}" NAME_WLE)
    if(_stem IN_LIST _stems OR NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_stem}.cpp")
      file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_h}")
      list(APPEND _links "${_rel}=${_h}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${_root}")
  foreach(_link IN LISTS _links)
    string(REPLACE "=" ";" _pair "${_link}")
    list(GET _pair 0 _rel)
    list(GET _pair 1 _file)
    get_filename_component(_dir "${_root}/${_rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${_dir}")
    file(CREATE_LINK "${_file}" "${_root}/${_rel}" SYMBOLIC)
  endforeach()
  set(${out} "${_root}" PARENT_SCOPE)
endfunction()

# Makes <build>/include-private/<name> hold the headers of the calling folder's
# internal/ subfolder and returns its path in `out` ("" when there are none).
function(ostrel_private_root name out)
  set(_root "${CMAKE_BINARY_DIR}/include-private/${name}")
  file(REMOVE_RECURSE "${_root}")
  file(GLOB _headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/internal/*.h")
  if(NOT _headers)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  foreach(_h IN LISTS _headers)
    file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_h}")
    get_filename_component(_dir "${_root}/${_rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${_dir}")
    file(CREATE_LINK "${_h}" "${_root}/${_rel}" SYMBOLIC)
  endforeach()
  set(${out} "${_root}" PARENT_SCOPE)
endfunction()

# Gives the target `name` its private root, and a probe: an object library,
# built only by its test, that links `name` as any dependent does and includes
# the first of its internal/ headers.
function(ostrel_private_headers name)
  ostrel_private_root(${name} _root)
  if(NOT _root)
    return()
  endif()
  target_include_directories(${name} PRIVATE ${_root})
  set_property(TARGET ${name} PROPERTY OSTREL_PRIVATE_ROOT "${_root}")
  file(GLOB_RECURSE _headers LIST_DIRECTORIES false RELATIVE "${_root}" "${_root}/*.h")
  list(SORT _headers)
  list(GET _headers 0 _header)
  set(_probe "${CMAKE_BINARY_DIR}/include-probes/${name}.cpp")
  file(WRITE "${_probe}" "// Must not compile: ${_header} is private to ${name}.\n#include \"${_header}\"\n")
  add_library(${name}_private_probe OBJECT EXCLUDE_FROM_ALL "${_probe}")
  target_link_libraries(${name}_private_probe PRIVATE ${name})
  set_property(GLOBAL APPEND PROPERTY OSTREL_PRIVATE_PROBES "${name}|${_header}")
endfunction()

# Lets the test `test` include the internal/ headers of `target`: only a test
# whose name begins with the target's short name (ostrel_redisdb: redisdb_).
function(ostrel_test_internals test target)
  string(REGEX REPLACE "^ostrel_" "" _short "${target}")
  if(NOT test MATCHES "^${_short}_")
    message(FATAL_ERROR "${test} asks for the internal headers of ${target}: only a test named "
                        "${_short}_... may include them")
  endif()
  get_target_property(_root ${target} OSTREL_PRIVATE_ROOT)
  if(NOT _root)
    message(FATAL_ERROR "${test} asks for the internal headers of ${target}, which has none")
  endif()
  target_include_directories(${test} PRIVATE ${_root})
endfunction()

# One test per probe: building it must fail because the private header is not
# found. Called once every target exists, with testing enabled.
function(ostrel_private_header_tests)
  get_property(_probes GLOBAL PROPERTY OSTREL_PRIVATE_PROBES)
  foreach(_p IN LISTS _probes)
    string(REPLACE "|" ";" _pair "${_p}")
    list(GET _pair 0 _target)
    list(GET _pair 1 _header)
    string(REPLACE "." "[.]" _pattern "${_header}: No such file or directory")
    add_test(NAME ${_target}_private_headers
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${_target}_private_probe)
    # Both probes would run ninja in the same build tree.
    set_tests_properties(${_target}_private_headers PROPERTIES
      PASS_REGULAR_EXPRESSION "${_pattern}" RESOURCE_LOCK ostrel_build_tree TIMEOUT 300)
  endforeach()
  add_test(NAME include_paths_from_root
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludePaths.cmake)
  # The same check on a tree of one source that climbs: it must name it.
  set(_tree "${CMAKE_BINARY_DIR}/include-probes/climbing")
  file(WRITE "${_tree}/service/a/a.cpp" "#include \"service/a/a.h\"\n#include \"../b/internal/b.h\"\n")
  add_test(NAME include_paths_from_root_finds_climbing
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_tree} -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludePaths.cmake)
  set_tests_properties(include_paths_from_root_finds_climbing PROPERTIES
    PASS_REGULAR_EXPRESSION "service/a/a[.]cpp: \"[.][.]/b/internal/b[.]h\"")
endfunction()
