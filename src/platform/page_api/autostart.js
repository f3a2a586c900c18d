// Start-at-login add-on.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.autostart) return;
  var invoke = P.core.invoke;
  Object.defineProperty(P, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      enable: function () { return invoke('platform.autostart.enable', {}); },
      disable: function () { return invoke('platform.autostart.disable', {}); },
      isEnabled: function () { return invoke('platform.autostart.is_enabled', {}); }
    })
  });
})();
