/*
 * Scans the command line for an informational flag and renders the text printed for it.
 * find_info_flag stops at the first request it finds, and info_text turns that request into usage,
 * version or error text.
 */
#include "lib/info_flags.h"

#include "lib/navigation.h"
#include "lib/open_auth.h"
#include "lib/startup.h"
#include "lib/storage_jobs.h"

namespace tvk {

InfoRequest find_info_flag(const std::vector<std::string>& args) {
  // Starting at 1 skips the program path, and "--" ends the scan, so options after it are treated
  // as plain arguments.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--help") return {InfoFlag::Help, {}};
    if (a == "--version") return {InfoFlag::Version, {}};
    // The size check lets a bare "-" pass, and HIDDEN_FLAG must match exactly, so "--hidden=1" is
    // unknown; arguments not starting with '-' are skipped.
    if (a.size() > 1 && a[0] == '-' && a != HIDDEN_FLAG) return {InfoFlag::Unknown, a};
  }
  return {};
}

std::string info_text(const InfoRequest& request) {
  switch (request.flag) {
    case InfoFlag::None:
      return {};
    case InfoFlag::Unknown:
      return "talvenko-desktop: unknown option '" + request.option + "'\n" +
             "使い方は 'talvenko-desktop --help' で表示します。\n";
    case InfoFlag::Version:
      return "talvenko-desktop " + shell_version() + "\n" + "サイト: " + site_origin_text() + "\n" +
             "ログイン: " + auth_origin_text() + "\n";
    case InfoFlag::Help:
      return std::string("使い方: talvenko-desktop [--hidden] [") + BUNDLE_IDENTIFIER + "://...]\n" +
             PRODUCT_NAME + "のデスクトップ版。" + site_origin_text() + " を表示します。\n\n" +
             "  --hidden    窓を出さずに起動する（トレイだけ。ログイン時の起動が使う）\n"
             "  --help      この説明を表示して終了する\n"
             "  --version   版と読むサイトを表示して終了する\n\n"
             "すでに起動していれば、もう一つは起動せず、引数をその窓に渡します。\n";
  }
  // Reached only for a flag value that is not one of the four cases listed above.
  return {};
}

}  // namespace tvk
