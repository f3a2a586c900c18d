// Start-up: the command line, the platform's add-ons and handlers, the
// application context, and the setup hook that makes the state, the main
// window and everything that runs in the background.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/assets.h"
#include "platform/context.h"
#include "platform/result.h"
#include "platform/url.h"

namespace tvk {

inline constexpr const char* BUNDLE_IDENTIFIER = "com.talvenkoquiz.desktop";
inline constexpr const char* PRODUCT_NAME = "タルベンコ問題集";
inline constexpr const char* HIDDEN_FLAG = "--hidden";
inline constexpr const char* STARTUP_FAILED = "タルベンコ問題集の殻を起動できませんでした";

// The program's entry: returns the run loop's exit code, or non-zero when
// the application could not be built (the reason is on standard error).
int run(platform::Backend& backend, int argc, char** argv);

// Any argument, the program path included, that is exactly "--hidden".
bool has_hidden_flag(const std::vector<std::string>& args);

// The builder with the eight add-ons and the shell's handlers; the setup
// hook gets `site_url` and `hidden`.
platform::Builder make_builder(const Url& site_url, bool hidden, std::vector<std::string> args);

// build_app_context on a thread of its own with an 8 MiB stack, joined.
Result<std::shared_ptr<const platform::AppContext>> build_context_on_thread(platform::AssetTable assets);

// `start_path` resolved against the site URL when that gives a site URL;
// else the site URL.
Url choose_start_url(const Url& site_url, std::string_view start_path);

// The setup hook: once, on the main thread, when the run loop is ready.
Result<void> setup_app(platform::App& app, const Url& site_url, bool hidden);

}  // namespace tvk
