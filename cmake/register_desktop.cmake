# Install step: makes the installed desktop entry the handler of its URL
# scheme and refreshes the icon cache. Only for a direct install: a staged
# one (DESTDIR set, as in a package build) leaves this to the package
# manager's triggers on the target system. A missing tool is skipped.
# Input: TVK_SHARE (the data folder), or TVK_INSTALL_DATADIR below the prefix.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(TVK_SHARE)
  set(share "${TVK_SHARE}")
elseif(IS_ABSOLUTE "${TVK_INSTALL_DATADIR}")
  set(share "${TVK_INSTALL_DATADIR}")
else()
  set(share "${CMAKE_INSTALL_PREFIX}/${TVK_INSTALL_DATADIR}")
endif()

find_program(update_desktop_database update-desktop-database)
if(update_desktop_database AND IS_DIRECTORY "${share}/applications")
  message(STATUS "Registering the URL scheme: update-desktop-database ${share}/applications")
  execute_process(COMMAND "${update_desktop_database}" -q "${share}/applications" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "update-desktop-database failed (${rc})")
  endif()
endif()

# --ignore-theme-index: a prefix such as /usr/local has no hicolor index.theme.
find_program(gtk_update_icon_cache gtk-update-icon-cache)
if(gtk_update_icon_cache AND IS_DIRECTORY "${share}/icons/hicolor")
  message(STATUS "Updating the icon cache: gtk-update-icon-cache ${share}/icons/hicolor")
  execute_process(COMMAND "${gtk_update_icon_cache}" -q -f -t "${share}/icons/hicolor" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "gtk-update-icon-cache failed (${rc})")
  endif()
endif()
