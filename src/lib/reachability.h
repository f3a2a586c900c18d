// The reachability probe: after a navigation of the main window to the site,
// a thread of its own waits, and when the page has not reported `page_ok`
// since and no newer probe has started, tries a TCP connection to the site.
// Only when none can be made does it switch the main window to the offline
// page, which carries the address to return to. A load that fails outright
// needs no wait: the main window's report of it switches at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "platform/app.h"
#include "platform/url.h"

namespace tvk {

inline constexpr std::chrono::seconds PROBE_DELAY_SECS{12};
inline constexpr std::chrono::nanoseconds PROBE_CONNECT_TIMEOUT =
    std::chrono::seconds(2) + std::chrono::nanoseconds(500000000);
inline constexpr uint16_t PROBE_DEFAULT_PORT = 443;

// What one probe carries from its start, through its thread, to the main thread.
struct ReachabilityProbe {
  platform::App* app = nullptr;
  Url probe_url;
  std::chrono::milliseconds delay = PROBE_DELAY_SECS;
  uint64_t generation = 0;
  uint64_t started_ms = 0;
  std::chrono::nanoseconds connect_timeout = PROBE_CONNECT_TIMEOUT;
  // Gone once the application is: a probe that wakes after that ends.
  std::weak_ptr<AppState> state;
};

// Main thread. Starts a new generation and its probe thread, which nobody
// waits for. The delay is PROBE_DELAY_SECS (a development or test build
// takes TVK_TEST_PROBE_DELAY_MS from the environment instead).
void start_reachability_probe(platform::App& app, const Url& url);
void start_reachability_probe(platform::App& app, const Url& url, std::chrono::milliseconds delay);

// The probe's thread: sleep, check, connect, and post the switch.
void reachability_probe_thread(ReachabilityProbe probe);

// Main thread: the switch, unless the page reported or a newer probe started.
void show_offline_page(const ReachabilityProbe& probe);

// The probe is still the newest and the page has not reported since it began.
bool probe_is_current(const AppState& state, uint64_t generation, uint64_t started_ms);

struct ProbeTarget {
  std::string host;
  uint16_t port = PROBE_DEFAULT_PORT;
};
// The probe URL's host (else the site's) and its port (else its scheme's
// default, else PROBE_DEFAULT_PORT).
ProbeTarget probe_target(const Url& probe_url, const Url& site_url);

// `asset_origin` + "/offline.html?to=" + the probe URL, form-encoded; a
// refused certificate adds "&reason=certificate", so the page says so
// instead of "no network".
std::string offline_page_url(std::string_view asset_origin, const Url& probe_url,
                             platform::LoadFailure failure = platform::LoadFailure::Network);

// Main thread: the main window's load of a site page has already failed
// (no server reached, or its certificate refused). The offline page comes at
// once, returning to the page the last probe was started for when that is
// the one that failed (its fragment kept), and the pending probe gives up.
void on_main_load_failed(platform::App& app, const Url& failed, platform::LoadFailure failure);

}  // namespace tvk
