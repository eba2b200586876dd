# Install step: the menu entry for the prefix in use. The Exec path is quoted as desktop entries
# require (backslash, quote, backtick and dollar escaped, percent doubled), then escaped as a
# string value (backslashes doubled), which readers undo first.
set(exec "${CMAKE_INSTALL_PREFIX}/${TARVO_EXEC_RELATIVE}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
configure_file("${TARVO_ENTRY_TEMPLATE}" "${TARVO_ENTRY_OUT}" @ONLY)
