# The uninstall target: removes every file that the last install listed in
# its manifest, then refreshes the scheme registration and the icon cache of
# the folder the desktop entry was in.
if(NOT EXISTS "${TVK_MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${TVK_MANIFEST} does not exist (run the install first)")
endif()
file(STRINGS "${TVK_MANIFEST}" files)
foreach(f IN LISTS files)
  if(f MATCHES "^(.*)/applications/com\\.talvenkoquiz\\.desktop\\.desktop$")
    set(TVK_SHARE "${CMAKE_MATCH_1}")
  endif()
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
endforeach()
if(TVK_SHARE)
  include("${CMAKE_CURRENT_LIST_DIR}/register_desktop.cmake")
endif()
