/*
 * Runs the reachability probe and the switch to the offline page. AppState holds the shared parts:
 * the nav_generation counter, last_page_ok_ms and the locked probe_url. start_reachability_probe
 * raises the generation, stores the URL and starts a detached thread. The thread sleeps, checks
 * that it is still current, tries TCP connections, and only when none succeeds posts
 * show_offline_page. That function checks again on the main thread. A load that fails outright
 * also raises the generation, so any pending probe gives up.
 */
#include "lib/reachability.h"

#include <cstdlib>
#include <thread>

#include "lib/app_state_access.h"
#include "lib/diagnostics.h"
#include "lib/main_window.h"
#include "lib/navigation.h"
#include "lib/test_settings.h"
#include "lib/time_and_tokens.h"
#include "platform/tcp_connect.h"

namespace tvk {

namespace {

constexpr std::string_view kPostFailed = "圏外の案内を更新できませんでした";
constexpr std::string_view kNavigateFailed = "圏外の案内を開けませんでした";

std::string_view without_fragment(std::string_view href) { return href.substr(0, href.find('#')); }

std::chrono::milliseconds probe_delay() {
#ifdef TVK_TEST_BUILD
  // Test builds accept 0 to 600000 ms from the environment; otherwise, or when the setting is
  // absent or out of range, the delay is 12 s.
  if (auto ms = test_setting("TVK_TEST_PROBE_DELAY_MS", 0, 600000)) return std::chrono::milliseconds(*ms);
#endif
  return PROBE_DELAY_SECS;
}

}  // namespace

bool probe_is_current(const AppState& state, uint64_t generation, uint64_t started_ms) {
  // For a probe of generation 5 started at 1000 ms, a newer navigation (counter 6) or a page_ok at
  // 1000 ms or later makes it stale. Because the test is strict, a report in the same millisecond
  // counts.
  return state.nav_generation.load() == generation && state.last_page_ok_ms.load() < started_ms;
}

ProbeTarget probe_target(const Url& probe_url, const Url& site_url) {
  ProbeTarget t;
  if (probe_url.host && !probe_url.host->empty())
    t.host = *probe_url.host;
  else if (site_url.host)
    t.host = *site_url.host;
  if (probe_url.port)
    t.port = *probe_url.port;
  else if (auto port = default_port(probe_url.scheme))
    t.port = *port;
  else
    t.port = PROBE_DEFAULT_PORT;
  return t;
}

std::string offline_page_url(std::string_view asset_origin, const Url& probe_url, platform::LoadFailure failure) {
  std::string url(asset_origin);
  url += "/offline.html?";
  // The whole href, fragment included, is form-encoded as the single "to" value, so its own '&'
  // and '#' cannot split the query.
  url += form_urlencoded_serialize_pair("to", probe_url.href());
  if (failure == platform::LoadFailure::Certificate) url += "&reason=certificate";
  return url;
}

void on_main_load_failed(platform::App& app, const Url& failed, platform::LoadFailure failure) {
  if (!is_site_url(failed)) return;
  AppState& state = app_state(app);
  Url to = failed;
  {
    auto last = state.probe_url.lock();
    // When the failed URL matches the last probe URL apart from the fragment, the return address
    // keeps the probe URL's fragment.
    if (*last && without_fragment((*last)->href()) == without_fragment(failed.href())) to = **last;
  }
  // The probe that this navigation started has nothing left to decide.
  state.nav_generation.fetch_add(1);
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  if (!window->navigate(offline_page_url(app.asset_origin(), to, failure))) print_diagnostic(kNavigateFailed);
}

void start_reachability_probe(platform::App& app, const Url& url) { start_reachability_probe(app, url, probe_delay()); }

void start_reachability_probe(platform::App& app, const Url& url, std::chrono::milliseconds delay) {
  AppState& state = app_state(app);
  ReachabilityProbe probe;
  probe.app = &app;
  probe.state = app.state().try_get_shared<AppState>();
  probe.probe_url = url;
  probe.delay = delay;
  // fetch_add returns the old value, so with the counter at 4 this probe gets 5, the value now
  // stored.
  probe.generation = state.nav_generation.fetch_add(1) + 1;
  probe.started_ms = now_ms();
  *state.probe_url.lock() = url;
  // A thread that cannot start throws, which ends the process.
  std::thread(reachability_probe_thread, std::move(probe)).detach();
}

void reachability_probe_thread(ReachabilityProbe probe) {
  std::this_thread::sleep_for(probe.delay);
  // When AppState is gone the application has ended, and the thread stops without touching `app`.
  const auto state = probe.state.lock();
  if (!state) return;
  // A newer navigation or a report since the start: nothing to do, and no
  // network work, however many probes a burst of navigations left asleep.
  if (!probe_is_current(*state, probe.generation, probe.started_ms)) return;

  platform::App& app = *probe.app;
  const ProbeTarget target = probe_target(probe.probe_url, state->site_url);
  const auto addresses = platform::resolve_tcp_addresses(target.host, target.port);
  // One address that connects means the site is reachable, and the probe ends quietly.
  if (platform::tcp_any_connects(addresses, probe.connect_timeout)) return;

  // The probe is checked again on the main thread, because a report or navigation may have come
  // while it was connecting.
  auto posted = app.dispatch([probe = std::move(probe)] { show_offline_page(probe); });
  if (!posted) print_diagnostic(kPostFailed);
}

void show_offline_page(const ReachabilityProbe& probe) {
  platform::App& app = *probe.app;
  // The user moved on, or the page reported while the probe was connecting.
  if (!probe_is_current(app_state(app), probe.generation, probe.started_ms)) return;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  // The default failure kind, Network, adds no reason to the offline URL.
  if (!window->navigate(offline_page_url(app.asset_origin(), probe.probe_url))) print_diagnostic(kNavigateFailed);
}

}  // namespace tvk
