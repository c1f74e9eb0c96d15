# Fails when an include crosses the library's layers the wrong way:
#
#   src/observability  only itself and the public headers
#   src/core           itself, observability, the public headers, and of
#                      RocksDB only the Status and Slice the public API uses
#   src/local          anything below it, never the cluster or the server
#   src/cluster        core and below, never the local backend or the server
#   src/server         the public headers and itself: it serves any Store
#
#   cmake -DSOURCE_DIR=<repo> -P tests/layering_check.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering_check: pass -DSOURCE_DIR=<repository root>")
endif()

set(allowed_observability "^(observability|lumarith)/")
set(allowed_core "^(core|observability|lumarith)/")
set(forbidden_local "^(cluster|server|engine)/")
set(forbidden_cluster "^(local|server|engine)/")
set(forbidden_server "^(core|local|cluster|observability|engine)/")
set(rocksdb_neutral "^rocksdb/(status|slice)\\.h$")

set(violations "")
foreach(layer observability core local cluster server)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${layer}/*.h"
                          "${SOURCE_DIR}/src/${layer}/*.cc")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*$"
                           "\\1;\\2" parsed "${line}")
      list(GET parsed 0 delimiter)
      list(GET parsed 1 path)
      set(bad FALSE)
      if(delimiter STREQUAL "\"")
        if(DEFINED allowed_${layer})
          if(NOT path MATCHES "${allowed_${layer}}")
            set(bad TRUE)
          endif()
        elseif(path MATCHES "${forbidden_${layer}}")
          set(bad TRUE)
        endif()
      elseif(layer MATCHES "^(observability|core|cluster)$" AND
             path MATCHES "^rocksdb/" AND NOT path MATCHES "${rocksdb_neutral}")
        set(bad TRUE)
      endif()
      if(bad)
        string(APPEND violations "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that cross the layers:\n${violations}")
endif()
message(STATUS "layering: every include stays within its layer")
