# Build helpers. A package is one folder: its *.cpp files (but *_test.cpp) form a static library
# named after the folder, its *_test.cpp files one GoogleTest binary registered with CTest.
#
#   tessivane_package(DEPS base paths ... [TEST_DEPS ...] [NAME name])
#   tessivane_program(NAME tessivane DEPS ...)
#   tessivane_bench(NAME json_bench SOURCES json_bench.cpp DEPS base)

set(TESSIVANE_COMPILE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TESSIVANE_WERROR)
  list(APPEND TESSIVANE_COMPILE_WARNINGS -Werror)
endif()

function(_tessivane_common target)
  target_compile_options(${target} PRIVATE ${TESSIVANE_COMPILE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
endfunction()

function(tessivane_package)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_NAME)
    get_filename_component(ARG_NAME ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_sources ${_all})
  if(_tests)
    list(REMOVE_ITEM _sources ${_tests})
  endif()

  if(_sources)
    add_library(${ARG_NAME} STATIC ${_sources})
    _tessivane_common(${ARG_NAME})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  if(TESSIVANE_TESTS AND _tests)
    add_executable(${ARG_NAME}_test ${_tests})
    _tessivane_common(${ARG_NAME}_test)
    # The package's testdata folder relative to the folder the test binary lands in, for the
    # tests to resolve against the binary's own path at run time. No absolute path enters the
    # compile command, so a clone in another folder reuses the compiler cache.
    file(RELATIVE_PATH _testdata ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    target_compile_definitions(${ARG_NAME}_test PRIVATE TESSIVANE_TESTDATA_REL="${_testdata}")
    target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest GTest::gtest_main)
    # Each test is labelled with its package: `ctest -L '^base$'` runs one package's tests.
    gtest_discover_tests(${ARG_NAME}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TESSIVANE_TEST=1" TIMEOUT 300 LABELS ${ARG_NAME})
  endif()
endfunction()

function(tessivane_program)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _tessivane_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

function(tessivane_bench)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _tessivane_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# C++ from .proto files: protoc writes <file>.pb.h/.pb.cc under ${PROJECT_BINARY_DIR}/generated,
# keeping each file's path relative to the calling folder, so "a/b/x.proto" is included as
# "a/b/x.pb.h". The generated code and any extra SOURCES form the static library NAME.
#
#   tessivane_proto(NAME backendproto PROTOS tessivane/rules/v1/rules.proto [SOURCES ...] [DEPS ...])
function(tessivane_proto)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;SOURCES;DEPS" ${ARGN})
  set(_out ${PROJECT_BINARY_DIR}/generated)
  set(_generated)
  foreach(_proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" _stem ${_proto})
    set(_files ${_out}/${_stem}.pb.h ${_out}/${_stem}.pb.cc)
    add_custom_command(
      OUTPUT ${_files}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND protobuf::protoc --cpp_out=${_out} -I ${CMAKE_CURRENT_SOURCE_DIR}
              ${CMAKE_CURRENT_SOURCE_DIR}/${_proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_proto} protobuf::protoc
      COMMENT "protoc ${_proto}"
      VERBATIM)
    list(APPEND _generated ${_files})
  endforeach()
  add_library(${ARG_NAME} STATIC ${_generated} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${_out})
  # Generated code is not held to the project's warning flags.
  set_source_files_properties(${_generated} PROPERTIES COMPILE_OPTIONS "-w")
  if(ARG_SOURCES)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS
      "${TESSIVANE_COMPILE_WARNINGS}")
  endif()
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()
