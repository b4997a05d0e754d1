# Runs protoc over every schema file and fails on any warning it prints: some
# (a missing syntax line) go to its log and escape --fatal_warnings.
# Variables: PROTOC, IMPORT_DIR, OUTPUT, PROTOS (a ;-list).
execute_process(
  COMMAND ${PROTOC} --fatal_warnings -I ${IMPORT_DIR} --descriptor_set_out=${OUTPUT} ${PROTOS}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out MATCHES "[Ww][Aa][Rr][Nn]" OR err MATCHES "[Ww][Aa][Rr][Nn]")
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "protoc is not clean on the schema files:\n${out}${err}")
endif()
