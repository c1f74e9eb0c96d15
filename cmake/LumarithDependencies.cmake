# Finds RocksDB and OpenSSL's libcrypto. Shared by the build and by the
# installed package config, so consumers resolve the same libraries.
#
# LUMARITH_ROCKSDB selects the RocksDB: "bundled", the release build that
# scripts/build_rocksdb.sh keeps under LUMARITH_ROCKSDB_ROOT (a static,
# position-independent library and its own headers), or "system", the
# distribution's package. Either way the engine is compiled against the
# headers of the library it links.
include(CMakeFindDependencyMacro)

if(NOT TARGET lumarith_rocksdb)
  add_library(lumarith_rocksdb INTERFACE IMPORTED)
  # Found afresh at every configure: a cache remembering the other choice's
  # RocksDB would mix one version's headers with another's library.
  unset(RocksDB_DIR CACHE)
  if(LUMARITH_ROCKSDB STREQUAL "bundled")
    if(NOT EXISTS "${LUMARITH_ROCKSDB_ROOT}/lib/cmake/rocksdb/RocksDBConfig.cmake")
      message(FATAL_ERROR "LUMARITH_ROCKSDB=bundled needs LUMARITH_ROCKSDB_ROOT "
        "to name the prefix scripts/build_rocksdb.sh printed "
        "(got '${LUMARITH_ROCKSDB_ROOT}').")
    endif()
    find_package(RocksDB CONFIG REQUIRED
      PATHS "${LUMARITH_ROCKSDB_ROOT}" NO_DEFAULT_PATH)
    set_target_properties(lumarith_rocksdb PROPERTIES
      INTERFACE_LINK_LIBRARIES RocksDB::rocksdb)
  else()
    find_package(RocksDB CONFIG QUIET)
    # The shared library keeps the Python extension and the tests small.
    if(TARGET RocksDB::rocksdb-shared)
      set_target_properties(lumarith_rocksdb PROPERTIES
        INTERFACE_LINK_LIBRARIES RocksDB::rocksdb-shared)
    elseif(TARGET RocksDB::rocksdb)
      set_target_properties(lumarith_rocksdb PROPERTIES
        INTERFACE_LINK_LIBRARIES RocksDB::rocksdb)
    else()
      # Some distributions ship the library without a CMake config.
      find_path(LUMARITH_ROCKSDB_INCLUDE rocksdb/utilities/transaction_db.h
        REQUIRED)
      find_library(LUMARITH_ROCKSDB_LIB rocksdb REQUIRED)
      set_target_properties(lumarith_rocksdb PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${LUMARITH_ROCKSDB_INCLUDE}"
        INTERFACE_LINK_LIBRARIES "${LUMARITH_ROCKSDB_LIB}")
    endif()
  endif()
endif()

find_dependency(OpenSSL 1.1)
