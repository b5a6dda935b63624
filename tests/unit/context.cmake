# The context test decodes the embedded Brotli streams and hashes app.js itself, to check what the
# build embedded against the files in ui/.
pkg_check_modules(HALVIX_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(unit_context PRIVATE PkgConfig::HALVIX_BROTLIDEC OpenSSL::Crypto)
add_test(NAME unit_context COMMAND unit_context)
