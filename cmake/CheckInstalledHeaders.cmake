# cmake -DBUILD_DIR=build/default -DPREFIX=/tmp/x -P CheckInstalledHeaders.cmake
# Installs the build into PREFIX (emptied first) and fails unless the headers installed are the
# library's API: no test double (`testing/` folders, `*_testing.hpp`), and the public headers the
# README's programs include present.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*")
set(doubles ${headers})
list(FILTER doubles INCLUDE REGEX "(^|/)testing/|_testing\\.hpp$")
if(doubles)
  list(JOIN doubles "\n  " listed)
  message(FATAL_ERROR "test doubles installed with the API:\n  ${listed}")
endif()
foreach(api IN ITEMS zorv_retrieval/retriever.hpp zorv_retrieval/retriever/vector_retriever/compatibility.hpp
                     zorv_host/value.hpp zorv_datastore/data_store/in_memory_data_store.hpp
                     zorv_inference/em_invoker/hashing_em_invoker.hpp)
  if(NOT api IN_LIST headers)
    message(FATAL_ERROR "API header not installed: ${api}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
