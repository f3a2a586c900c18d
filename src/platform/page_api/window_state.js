// Window-state add-on.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.windowState) return;
  var invoke = P.core.invoke;
  Object.defineProperty(P, 'windowState', {
    enumerable: true,
    value: Object.freeze({
      saveWindowState: function (flags) { return invoke('platform.window_state.save_window_state', { flags: flags === undefined ? 63 : flags }); },
      restoreStateCurrent: function (flags) { return invoke('platform.window_state.restore_state', { label: null, flags: flags === undefined ? 63 : flags }); },
      restoreState: function (label, flags) { return invoke('platform.window_state.restore_state', { label: String(label), flags: flags === undefined ? 63 : flags }); }
    })
  });
})();
