include(GoogleTest)

# A library's files are compiled a few at a time, as one source, so that the
# headers they share are parsed once per batch. The generated protobuf
# sources, with options of their own, are compiled alone, and so is each
# processor level's kernel file, which must stay what it is: the code built
# for that level and nothing else (so it takes no precompiled header either).
set(KORVAND_LIBRARY_UNITY_BATCH_SIZE 4)

# korvand_compile_alone(a.cpp ...): files of the calling directory kept out of
# the batches, each compiled as its own source. A file goes alone when its
# file-local names clash with those of a file it would be batched with, or when
# in a batch GCC takes its file-local types, held by the types it declares, for
# a header's and warns (-Wsubobject-linkage).
function(korvand_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# korvand_library(NAME SOURCES a.cpp b.cpp DEPS lib PRIVATE_DEPS other_lib PROTOS x.proto)
# A static library for one package directory. DEPS are the libraries its
# headers include, so its users compile against them too; PRIVATE_DEPS are the
# ones only its .cpp files use: they are linked, but their include paths and
# compile definitions stay out of every user's compile. PROTOS are compiled by
# protoc with the repository root as import path; the generated headers are
# found as "<package path>/<name>.pb.h".
function(korvand_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PRIVATE_DEPS;PROTOS" ${ARGN})
  set(generated "")
  foreach(proto IN LISTS arg_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${PROJECT_BINARY_DIR}/${stem}.pb.cc)
    set(h ${PROJECT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${PROJECT_BINARY_DIR} -I${PROJECT_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}")
    list(APPEND generated ${cc})
    set_source_files_properties(${cc} PROPERTIES COMPILE_OPTIONS "-Wno-pedantic;-Wno-unused-parameter")
  endforeach()
  add_library(${name} STATIC ${arg_SOURCES} ${generated})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVAND_LIBRARY_UNITY_BATCH_SIZE})
  set(kernels ${arg_SOURCES})
  list(FILTER kernels INCLUDE REGEX "_(sse42|avx2|avx512)\\.cpp$")
  if(kernels)
    korvand_compile_alone(${kernels})
    set_source_files_properties(${kernels} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  if(arg_PROTOS)
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
  endif()
  korvand_note_library_precompiled_header(${name})
endfunction()

# Most of the compile of the code that reaches Asio (the transport, RPC,
# consensus, store, HTTP and the programs above them) is the parse of the
# standard library, Asio and protobuf. Those targets reuse one precompiled
# header of them. Loading it costs about as much as a small file's whole
# compile, so the targets that never reach Asio reuse a header of the
# standard library alone, which loads in a fraction of the parse it saves.
# -pthread (which defines a macro) goes to every user, as the headers were
# made with it; they are given with -include, so a compile that cannot use
# one still sees the same declarations.
set(KORVAND_LIBRARY_COMPILE_OPTIONS -pthread)

# The standard headers nearly every file includes, and the Asio and protobuf
# headers that the code reaching Asio includes; both precompiled headers of
# the Asio users have them.
set(KORVAND_STANDARD_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <unordered_map> <utility> <vector>)
set(KORVAND_ASIO_HEADERS
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp>
    <google/protobuf/generated_message_reflection.h> <google/protobuf/message.h>
    <google/protobuf/repeated_ptr_field.h>)

function(korvand_library_precompiled_header)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/korvand_library_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Host of the Asio users' precompiled header.\n")
  add_library(korvand_library_pch OBJECT ${source})
  target_link_libraries(korvand_library_pch PRIVATE korvand_asio protobuf::libprotobuf)
  target_compile_options(korvand_library_pch PRIVATE ${KORVAND_LIBRARY_COMPILE_OPTIONS})
  set_target_properties(korvand_library_pch PROPERTIES CXX_COMPILER_LAUNCHER "${KORVAND_PCH_LAUNCHER}")
  target_precompile_headers(korvand_library_pch PRIVATE
    ${KORVAND_STANDARD_HEADERS} <shared_mutex> <variant> ${KORVAND_ASIO_HEADERS})

  set(source ${PROJECT_BINARY_DIR}/korvand_standard_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Host of the standard library's precompiled header.\n")
  add_library(korvand_standard_pch OBJECT ${source})
  target_compile_options(korvand_standard_pch PRIVATE ${KORVAND_LIBRARY_COMPILE_OPTIONS})
  set_target_properties(korvand_standard_pch PROPERTIES CXX_COMPILER_LAUNCHER "${KORVAND_PCH_LAUNCHER}")
  target_precompile_headers(korvand_standard_pch PRIVATE ${KORVAND_STANDARD_HEADERS})
endfunction()

# Whether a target links Asio is known only once every package is added, so
# korvand_library, korvand_program and korvand_bench note their targets and
# korvand_use_precompiled_headers() settles them at the end.
function(korvand_note_library_precompiled_header name)
  set_property(GLOBAL APPEND PROPERTY KORVAND_PCH_CANDIDATES ${name})
endfunction()

# korvand_links_asio(RESULT target): true when target reaches korvand_asio
# through its links.
function(korvand_links_asio result target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current STREQUAL "korvand_asio")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link AND NOT link MATCHES "-NOTFOUND$")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

# korvand_use_precompiled_headers(): called once, after every package. The
# targets that reach Asio reuse the library header, the others the standard
# one; every test reuses a test header, the one with Asio if it reaches Asio.
# A target that reaches Asio only through another library's private
# dependencies lacks Asio's macros, and GCC refuses a header made with macros
# that the compile does not define, so such targets are given them.
function(korvand_use_precompiled_headers)
  if(TARGET korvand_library_pch)
    get_property(candidates GLOBAL PROPERTY KORVAND_PCH_CANDIDATES)
    foreach(name IN LISTS candidates)
      korvand_links_asio(uses_asio ${name})
      target_compile_options(${name} PRIVATE ${KORVAND_LIBRARY_COMPILE_OPTIONS})
      if(uses_asio)
        korvand_reuse_precompiled_header(${name} korvand_library_pch ASIO)
      else()
        korvand_reuse_precompiled_header(${name} korvand_standard_pch)
      endif()
    endforeach()
  endif()
  if(TARGET korvand_test_pch)
    get_property(tests GLOBAL PROPERTY KORVAND_TEST_PCH_CANDIDATES)
    foreach(name IN LISTS tests)
      set(uses_asio FALSE)
      if(TARGET korvand_test_asio_pch)
        korvand_links_asio(uses_asio ${name})
      endif()
      if(uses_asio)
        korvand_reuse_precompiled_header(${name} korvand_test_asio_pch ASIO)
      else()
        korvand_reuse_precompiled_header(${name} korvand_test_pch)
      endif()
    endforeach()
  endif()
endfunction()

function(korvand_reuse_precompiled_header name header)
  if(ARGN STREQUAL "ASIO")
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:korvand_asio,INTERFACE_COMPILE_DEFINITIONS>)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${header})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${KORVAND_PCH_LAUNCHER}")
endfunction()

# Test sources are half of a full build, and most of a test file's compile is
# the parse of GoogleTest and gmock. They are parsed once, into a precompiled
# header that every test target reuses; reuse needs the very flags it was made
# with, so the host target below is compiled like a test. Test sources are
# optimised less than the code they test: their own code is short set-up and
# checks, and assertions stay on in every build type. -pthread, which some
# packages' flags bring to some tests, is given to all: it defines a macro,
# and a precompiled header serves only compiles with the macros it was made with.
# With the standard library precompiled, g++ 12 inlines its string copies so
# that its known false bounds warnings on them (GCC bug 105651) show up in
# tests that build strings from literals, hence the last three options.
set(KORVAND_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O1> -pthread
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)

# A test binary's files are compiled a few at a time, as one source: what they
# share (the fixtures' headers, the coroutine and matcher templates they
# instantiate, the inline code emitted for each) is then compiled once per
# batch instead of once per file.
set(KORVAND_TEST_UNITY_BATCH_SIZE 6)

# korvand_precompiled_header_launcher(): made once, before either precompiled
# header. ccache caches compiles that use a precompiled header only with the
# sloppiness below; KORVAND_PCH_LAUNCHER adds it to the user's own for the
# compiles that use one.
function(korvand_precompiled_header_launcher)
  set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} --get-config sloppiness
                    OUTPUT_VARIABLE sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND sloppiness pch_defines time_macros include_file_mtime include_file_ctime)
    string(REPLACE ";" "," sloppiness "${sloppiness}")
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  set(KORVAND_PCH_LAUNCHER ${launcher} PARENT_SCOPE)
endfunction()

# korvand_test_precompiled_header(): made once, before the first korvand_test.
# A third of the test files reach Asio and protobuf and used to parse them
# each time; the tests that link Asio get a second header that has them too
# (GCC only, like the library header). It costs the test files that do not
# include Asio themselves a slightly longer load.
function(korvand_test_precompiled_header)
  korvand_test_precompiled_header_host(korvand_test_pch "" ${KORVAND_STANDARD_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    korvand_test_precompiled_header_host(korvand_test_asio_pch "korvand_asio;protobuf::libprotobuf"
                                         ${KORVAND_STANDARD_HEADERS} ${KORVAND_ASIO_HEADERS})
  endif()
endfunction()

function(korvand_test_precompiled_header_host name deps)
  set(source ${PROJECT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Host of a precompiled header of the tests.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest ${deps})
  target_compile_options(${name} PRIVATE ${KORVAND_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${KORVAND_PCH_LAUNCHER}")
  target_precompile_headers(${name} PRIVATE <gmock/gmock.h> <gtest/gtest.h> ${ARGN})
endfunction()

# korvand_uses_programs(target program ...): target runs the built programs,
# so it is built after them and compiled with the path of each as a string
# macro named after the program: korvand-meta's is KORVAND_META_BINARY,
# korvand_raft_test_node's KORVAND_RAFT_TEST_NODE_BINARY.
function(korvand_uses_programs target)
  foreach(program IN LISTS ARGN)
    add_dependencies(${target} ${program})
    string(TOUPPER "${program}_BINARY" macro)
    string(REPLACE "-" "_" macro ${macro})
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# korvand_test(NAME SOURCES a_test.cpp DEPS lib [CPU_LEVELS] [PROPERTIES name value ...]
#              [PROGRAMS program ...])
# One GoogleTest binary per package, registered with CTest test by test;
# PROPERTIES are set on each of its tests (a RESOURCE_LOCK, say); PROGRAMS are
# the built programs it runs (see korvand_uses_programs).
# CPU_LEVELS registers every test once per processor level, named
# "<test>@<level>" and run with KORVAND_CPU_LEVEL set to it; levels the
# machine lacks are skipped.
function(korvand_test name)
  cmake_parse_arguments(arg "CPU_LEVELS" "" "SOURCES;DEPS;PROPERTIES;PROGRAMS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  korvand_uses_programs(${name} ${arg_PROGRAMS})
  # The shared test support (tests/support) comes with every test.
  target_link_libraries(${name} PRIVATE ${arg_DEPS} $<TARGET_NAME_IF_EXISTS:korvand_tests_support>
                        GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KORVAND_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVAND_TEST_UNITY_BATCH_SIZE})
  set_property(GLOBAL APPEND PROPERTY KORVAND_TEST_PCH_CANDIDATES ${name})
  if(arg_CPU_LEVELS)
    target_link_libraries(${name} PRIVATE korvand_pkg_cpu_testing)
    foreach(level portable sse42 avx2 avx512)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_SUFFIX "@${level}" PROPERTIES ENVIRONMENT "KORVAND_CPU_LEVEL=${level}")
    endforeach()
  elseif(arg_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# korvand_program(NAME SOURCES main.cpp DEPS libs)
function(korvand_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  korvand_note_library_precompiled_header(${name})
endfunction()

# korvand_bench(NAME SOURCES b.cpp DEPS libs PROGRAMS programs): a Google
# Benchmark binary, not a test; the shared test support comes with it, for the
# fixtures it borrows. PROGRAMS as for korvand_test.
function(korvand_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  korvand_uses_programs(${name} ${arg_PROGRAMS})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} $<TARGET_NAME_IF_EXISTS:korvand_tests_support>
                        benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  korvand_note_library_precompiled_header(${name})
endfunction()
