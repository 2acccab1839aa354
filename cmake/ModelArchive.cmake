# The model archive is data kept outside the repository; the build compiles it into the
# program as a read-only byte array (see base/include/vornix/base/model_archive.hpp).
set(VORNIX_MODEL_ARCHIVE "${PROJECT_SOURCE_DIR}/../shared/model/DeepFilterNet3_onnx.tar.gz"
    CACHE FILEPATH "The DeepFilterNet3 model archive compiled into the program")
get_filename_component(VORNIX_MODEL_ARCHIVE_PATH "${VORNIX_MODEL_ARCHIVE}" ABSOLUTE)
if(NOT EXISTS "${VORNIX_MODEL_ARCHIVE_PATH}")
  message(FATAL_ERROR "Model archive not found: ${VORNIX_MODEL_ARCHIVE_PATH} "
                      "(set -DVORNIX_MODEL_ARCHIVE=<path to DeepFilterNet3_onnx.tar.gz>)")
endif()

set(model_asm "${CMAKE_BINARY_DIR}/generated/model_archive.S")
file(CONFIGURE OUTPUT "${model_asm}" CONTENT [=[
    .section .rodata
    .balign 64
    .global vornix_model_archive_begin
    .global vornix_model_archive_end
vornix_model_archive_begin:
    .incbin "@VORNIX_MODEL_ARCHIVE_PATH@"
vornix_model_archive_end:
    .section .note.GNU-stack,"",@progbits
]=] @ONLY)
set_source_files_properties("${model_asm}" PROPERTIES OBJECT_DEPENDS "${VORNIX_MODEL_ARCHIVE_PATH}")
set(VORNIX_MODEL_ARCHIVE_ASM "${model_asm}")
