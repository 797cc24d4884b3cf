find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(WIN32)
  # The Windows build carries its own OpenSSL (scripts/windows-libs.sh).
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
if(NOT WIN32)
  # The party server's books on PostgreSQL (Debian's libpq-dev 15).
  find_package(PostgreSQL 15 REQUIRED)
endif()
find_package(CURL REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)

# Standalone asio is header only.
add_library(warvel_asio INTERFACE)
# asio decides between aligned_alloc and operator new from a libstdc++ macro
# that is only defined once a standard header came first, so two files could
# disagree and free one's memory with the other's function. One choice for all.
target_compile_definitions(warvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(warvel_asio INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(WIN32)
  # Winsock, and AcceptEx for acceptors.
  target_link_libraries(warvel_asio INTERFACE ws2_32 mswsock)
endif()

if(WVL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(WVL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
