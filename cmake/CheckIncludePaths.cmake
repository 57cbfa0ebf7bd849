# cmake -DSOURCE_DIR=<repository root> -P cmake/CheckIncludePaths.cmake
#
# The include roots (IncludeCheck.cmake) decide what a target may include, but
# a quoted include that climbs out of its own folder ("../redisdb/internal/
# conn.h") is found next to the including file and never looks at them. So
# project code names project headers by their path from the repository root
# and never by "..": this fails, listing every include that does.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(_files "")
foreach(_top IN ITEMS bench cmd internal proto service tests)
  file(GLOB_RECURSE _found LIST_DIRECTORIES false "${SOURCE_DIR}/${_top}/*.h" "${SOURCE_DIR}/${_top}/*.cpp"
       "${SOURCE_DIR}/${_top}/*.cc")
  list(APPEND _files ${_found})
endforeach()
list(LENGTH _files _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no source found under ${SOURCE_DIR}")
endif()
set(_bad "")
foreach(_f IN LISTS _files)
  file(STRINGS "${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX MATCH "\"[^\"]*\"" _path "${_line}")
    if(_path MATCHES "(\"|/)\\.\\./")
      file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_f}")
      list(APPEND _bad "${_rel}: ${_path}")
    endif()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "includes that climb out of their folder (name the header from the repository root):\n  ${_text}")
endif()
message(STATUS "${_count} files, no include climbs out of its folder")
