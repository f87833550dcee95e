# Shared build settings and the helpers every library folder uses.
include_guard(GLOBAL)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio and Beast coroutines trip these in g++ 12 without a real fault.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()

if(QUILLMAR_SANITIZE)
  list(JOIN QUILLMAR_SANITIZE "," _san)
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()
if(QUILLMAR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(NOT QUILLMAR_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()

# quillmar_library(<name> [DEPS ...]): a static library from every .cpp in this folder and in its
# subfolders other than tests/, with the project root on the include path.
function(quillmar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/tests/")
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillmar_tests(<label> [DEPS ...]): one GoogleTest program from every .cpp in tests/, its tests
# registered with CTest under <label>.
function(quillmar_tests label)
  if(QUILLMAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _src)
    return()
  endif()
  set(_target ${label}_tests)
  add_executable(${_target} ${_src})
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${_target} PRIVATE
    QUILLMAR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    QUILLMAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${_target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
