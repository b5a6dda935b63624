# The conformance test reads its own options (--urltestdata=PATH, --toascii=PATH, --idnatest=PATH,
# --percent-encoding=PATH) before GoogleTest does, so it has a main() of its own and links GoogleTest
# without gtest_main. It needs only the URL module and the JSON reader.
set_property(TARGET unit_url_conformance PROPERTY LINK_LIBRARIES
  halvix_url nlohmann_json::nlohmann_json GTest::gtest)
add_test(NAME unit_url_conformance COMMAND unit_url_conformance)
# Its command line: bad options are refused with a message, --help lists the data options.
add_test(NAME unit_url_conformance_arguments
  COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/url_conformance_arguments_test $<TARGET_FILE:unit_url_conformance>)
