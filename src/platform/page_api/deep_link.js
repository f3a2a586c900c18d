// Deep-link add-on: the URLs of the launch and later ones.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.deepLink) return;
  var invoke = P.core.invoke;
  Object.defineProperty(P, 'deepLink', {
    enumerable: true,
    value: Object.freeze({
      getCurrent: function () { return invoke('platform.deep_link.get_current', {}); },
      isRegistered: function (scheme) { return invoke('platform.deep_link.is_registered', { protocol: String(scheme) }); },
      onOpenUrl: function (handler) {
        return P.event.listen('deep-link://new-url', function (e) { handler(e.payload); });
      }
    })
  });
})();
