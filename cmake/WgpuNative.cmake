# wgpu-native ships, with its matching webgpu.h and wgpu.h, inside the PyPI package `wgpu`.
# Locate it through the interpreter that builds us, so headers and library always agree.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import os, wgpu.resources as r; print(os.path.dirname(r.__file__))"
  OUTPUT_VARIABLE WGPU_NATIVE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE wgpu_found)
if(NOT wgpu_found EQUAL 0 OR NOT EXISTS "${WGPU_NATIVE_DIR}/webgpu.h")
  message(FATAL_ERROR "The Python package wgpu==0.32.0 is needed: it ships wgpu-native and its headers")
endif()
file(GLOB WGPU_NATIVE_LIBRARY "${WGPU_NATIVE_DIR}/libwgpu_native*.so")
if(NOT WGPU_NATIVE_LIBRARY)
  message(FATAL_ERROR "No libwgpu_native in ${WGPU_NATIVE_DIR}")
endif()
set(WGPU_NATIVE_INCLUDE_DIR ${CMAKE_BINARY_DIR}/wgpu_include)
file(MAKE_DIRECTORY ${WGPU_NATIVE_INCLUDE_DIR}/webgpu)
# wgpu.h includes "webgpu.h"; expose both under webgpu/ so includes read <webgpu/webgpu.h>.
file(COPY ${WGPU_NATIVE_DIR}/webgpu.h ${WGPU_NATIVE_DIR}/wgpu.h DESTINATION ${WGPU_NATIVE_INCLUDE_DIR}/webgpu)
add_library(wgpu_native SHARED IMPORTED GLOBAL)
set_target_properties(wgpu_native PROPERTIES
  IMPORTED_LOCATION ${WGPU_NATIVE_LIBRARY}
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES ${WGPU_NATIVE_INCLUDE_DIR})
message(STATUS "wgpu-native: ${WGPU_NATIVE_LIBRARY}")
