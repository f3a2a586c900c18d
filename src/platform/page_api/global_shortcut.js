// Global-shortcut add-on.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.globalShortcut) return;
  var invoke = P.core.invoke;
  Object.defineProperty(P, 'globalShortcut', {
    enumerable: true,
    value: Object.freeze({
      register: function (shortcut) { return invoke('platform.global_shortcut.register', { shortcut: String(shortcut) }); },
      unregister: function (shortcut) { return invoke('platform.global_shortcut.unregister', { shortcut: String(shortcut) }); },
      unregisterAll: function () { return invoke('platform.global_shortcut.unregister_all', {}); },
      isRegistered: function (shortcut) { return invoke('platform.global_shortcut.is_registered', { shortcut: String(shortcut) }); }
    })
  });
})();
