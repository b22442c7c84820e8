# cmake -DSRC=ui -DDST=DIR -DCLOUD=https://host -P stage_ui.cmake
# Copies the page's files for embedding, with this build's cloud service address in widget.js.
file(REMOVE_RECURSE "${DST}")
file(COPY "${SRC}/" DESTINATION "${DST}")
file(READ "${DST}/widget.js" text)
set(pattern "export const CLOUD = '[^']*';")
if(NOT text MATCHES "${pattern}")
  message(FATAL_ERROR "widget.js does not declare CLOUD as `export const CLOUD = '…';`")
endif()
string(REGEX REPLACE "${pattern}" "export const CLOUD = '${CLOUD}';" text "${text}")
file(WRITE "${DST}/widget.js" "${text}")
