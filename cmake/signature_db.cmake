# The built-in signature database and the URL lists, beside the malvorn
# binary, so that a fresh build cleans real files.
set(MALVORN_DATA_DIR ${CMAKE_SOURCE_DIR}/data)
set(MALVORN_DB_FILES
  ${CMAKE_BINARY_DIR}/felmark2.db
  ${CMAKE_BINARY_DIR}/blacklistedUrls.db
  ${CMAKE_BINARY_DIR}/whitelistUrls.db)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/felmark2.db
  COMMAND encode_signatures ${MALVORN_DATA_DIR}/signatures.tsv ${CMAKE_BINARY_DIR}/felmark2.db
  DEPENDS encode_signatures ${MALVORN_DATA_DIR}/signatures.tsv
  COMMENT "Encoding the built-in signature database"
  VERBATIM)
foreach(pair "blacklisted_urls.txt;blacklistedUrls.db" "whitelisted_urls.txt;whitelistUrls.db")
  list(GET pair 0 src)
  list(GET pair 1 dst)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${dst}
    COMMAND ${CMAKE_COMMAND} -E copy ${MALVORN_DATA_DIR}/${src} ${CMAKE_BINARY_DIR}/${dst}
    DEPENDS ${MALVORN_DATA_DIR}/${src}
    VERBATIM)
endforeach()

add_custom_target(signature_db ALL DEPENDS ${MALVORN_DB_FILES})
add_dependencies(malvorn signature_db)
