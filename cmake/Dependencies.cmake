# Libraries found once for every package. Each is an imported target that a
# package names in its DEPS.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(date REQUIRED)
find_package(Snappy REQUIRED)

pkg_check_modules(RAFT REQUIRED IMPORTED_TARGET raft)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap)

# Boost.Asio without the deprecated parts and with coroutines. Asio and Beast
# are compiled separately: their non-template code is built once, here, and
# every user sees only its declarations, instead of parsing and optimising it
# again in each of the hundred-odd files that reach them.
set(korvand_asio_source ${PROJECT_BINARY_DIR}/korvand_asio.cpp)
file(CONFIGURE OUTPUT ${korvand_asio_source} CONTENT [[
// The separately compiled parts of Asio, its TLS streams and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
]])
add_library(korvand_asio STATIC ${korvand_asio_source})
target_link_libraries(korvand_asio PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(korvand_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_INVOKE_RESULT
                           BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
