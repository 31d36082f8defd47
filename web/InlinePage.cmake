# Writes OUTPUT: the page TEMPLATE with the style sheet STYLE, the page script
# SCRIPT and the worker's text (the emscripten MODULE, then WORKER) put in the
# places marked for them.

file(READ ${TEMPLATE} page)
file(READ ${STYLE} style)
file(READ ${SCRIPT} script)
file(READ ${MODULE} module)
file(READ ${WORKER} worker)
set(worker "${module}\n${worker}")

# Inside an HTML script element these would end it early or change how the
# rest is read.
foreach(part script worker)
  string(TOLOWER "${${part}}" lowered)
  foreach(marker "</script" "<!--" "<script")
    string(FIND "${lowered}" "${marker}" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "The ${part} text holds \"${marker}\", which cannot stand inside a script element")
    endif()
  endforeach()
endforeach()
string(TOLOWER "${style}" lowered)
string(FIND "${lowered}" "</style" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "The style sheet holds \"</style\"")
endif()

foreach(marker GORVALE_STYLE GORVALE_WORKER GORVALE_SCRIPT)
  string(FIND "${page}" "@${marker}@" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "The page template has no @${marker}@")
  endif()
endforeach()
string(REPLACE "@GORVALE_STYLE@" "${style}" page "${page}")
string(REPLACE "@GORVALE_SCRIPT@" "${script}" page "${page}")
string(REPLACE "@GORVALE_WORKER@" "${worker}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
