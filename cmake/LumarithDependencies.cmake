# Finds RocksDB and OpenSSL's libcrypto. Shared by the build and by the
# installed package config, so consumers resolve the same libraries.
include(CMakeFindDependencyMacro)

if(NOT TARGET lumarith_rocksdb)
  find_package(RocksDB CONFIG QUIET)
  add_library(lumarith_rocksdb INTERFACE IMPORTED)
  # The shared library keeps the Python extension and the tests small.
  if(TARGET RocksDB::rocksdb-shared)
    set_target_properties(lumarith_rocksdb PROPERTIES
      INTERFACE_LINK_LIBRARIES RocksDB::rocksdb-shared)
  elseif(TARGET RocksDB::rocksdb)
    set_target_properties(lumarith_rocksdb PROPERTIES
      INTERFACE_LINK_LIBRARIES RocksDB::rocksdb)
  else()
    # Some distributions ship the library without a CMake config.
    find_path(LUMARITH_ROCKSDB_INCLUDE rocksdb/utilities/transaction_db.h REQUIRED)
    find_library(LUMARITH_ROCKSDB_LIB rocksdb REQUIRED)
    set_target_properties(lumarith_rocksdb PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${LUMARITH_ROCKSDB_INCLUDE}"
      INTERFACE_LINK_LIBRARIES "${LUMARITH_ROCKSDB_LIB}")
  endif()
endif()

find_dependency(OpenSSL 1.1)
