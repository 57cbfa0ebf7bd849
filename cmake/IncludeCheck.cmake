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
