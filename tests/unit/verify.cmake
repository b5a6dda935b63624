# The verification client talks to in-process HTTPS servers whose certificates come from a test CA
# made at test time. The client trusts only the system store, so the program runs under
# support/with_test_ca, which makes the CA and bind-mounts a bundle holding it over the system's one
# in a private mount namespace; without one the tests that need trust skip.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The HTTPS test server and the test CA live in the shared test support library.
target_link_libraries(halvix_test_support PUBLIC PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

set(HALVIX_WITH_TEST_CA ${CMAKE_CURRENT_SOURCE_DIR}/support/with_test_ca)
# The cases that wait out the 12-second request limit run as tests of their own, so CTest can run
# them in parallel with each other and with everything else.
set(HALVIX_VERIFY_SLOW_CASES
  HeadNotSentWithinTimeLimit
  DiscoveryBodyHeldOpenPastTimeLimit
  LogoHeldOpenPastTimeLimit)
add_test(NAME unit_verify
  COMMAND ${HALVIX_WITH_TEST_CA} $<TARGET_FILE:unit_verify> --gtest_filter=-VerifySlow.*)
# A proxy from the environment would stand between the client and the servers on 127.0.0.1.
set(HALVIX_VERIFY_TEST_ENVIRONMENT "no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost")
set_tests_properties(unit_verify PROPERTIES TIMEOUT 120 ENVIRONMENT "${HALVIX_VERIFY_TEST_ENVIRONMENT}")
foreach(case IN LISTS HALVIX_VERIFY_SLOW_CASES)
  add_test(NAME unit_verify_slow_${case}
    COMMAND ${HALVIX_WITH_TEST_CA} $<TARGET_FILE:unit_verify> --gtest_filter=VerifySlow.${case})
  set_tests_properties(unit_verify_slow_${case} PROPERTIES
    TIMEOUT 60 ENVIRONMENT "${HALVIX_VERIFY_TEST_ENVIRONMENT}")
endforeach()
