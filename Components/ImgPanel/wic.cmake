# The WIC decoding core: byte stream, arithmetic decoder, zerotree decoding and the
# inverse wavelet. No Qt and no loader base, so it can be tested on its own.
add_library(wic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Hbstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Coder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/2dheap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WicFormat.cpp)
target_link_libraries(wic PUBLIC platform)
