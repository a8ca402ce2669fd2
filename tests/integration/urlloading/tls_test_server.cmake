# The local TLS server of the HTTPS tests, also used by the HTTPS benchmark and the fuzz
# target: included from each place that builds it, made once.
if(NOT TARGET trel_tls_test_server)
    find_package(OpenSSL REQUIRED)
    find_package(ZLIB REQUIRED)
    add_library(trel_tls_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_test_server.cpp)
    target_include_directories(trel_tls_test_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(trel_tls_test_server PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                          Threads::Threads)
endif()
