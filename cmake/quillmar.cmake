# Shared build settings and the helpers every library folder uses.
include_guard(GLOBAL)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio and Beast coroutines trip these in g++ 12 without a real fault.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 warns -Wrestrict inside std::string's own code once it is inlined by the optimiser
    # (GCC bug 105329), a false positive fixed in g++ 13; other versions and compilers, and the
    # unoptimised builds where it never fires, keep the warning.
    add_compile_options(
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
  endif()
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
pkg_check_modules(SRTP REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-core)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_package(CLI11 REQUIRED)
if(NOT QUILLMAR_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()

# quillmar_library(<name> [DEPS ...]): a static library from every .cpp in this folder and in its
# subfolders other than tests/ and testing/ (test doubles never enter a product library), with the
# project root on the include path.
function(quillmar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/tests/")
  list(FILTER _src EXCLUDE REGEX "/testing/")
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A library whose sources have not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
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
