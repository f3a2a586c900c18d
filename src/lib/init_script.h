// The main window's one initialization script: the filled-in bridge script,
// then the storage snapshot script behind a guard that keeps it out of pages
// that are not the site's top window.
#pragma once

#include <string>
#include <string_view>

namespace tvk {

// A JSON array holding the one site origin, without spaces.
std::string origins_list(std::string_view site_origin);

// Every "__TVK_SCHEME__" becomes `scheme`, then every "__TVK_ORIGINS__"
// becomes `origins`.
std::string fill_bridge_script(std::string_view bridge, std::string_view scheme, std::string_view origins);

std::string site_guard_wrapper(std::string_view origins, std::string_view snapshot_script);

// The filled bridge, a line feed, the guarded snapshot script.
std::string compose_init_script(std::string_view bridge, std::string_view snapshot_script,
                                std::string_view site_origin, std::string_view scheme);

// The same with the scripts built into the program.
std::string main_init_script(std::string_view site_origin, std::string_view scheme);

}  // namespace tvk
