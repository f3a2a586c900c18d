// Opener add-on: URLs and files with the system's default handlers.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.opener) return;
  var invoke = P.core.invoke;
  Object.defineProperty(P, 'opener', {
    enumerable: true,
    value: Object.freeze({
      openUrl: function (url, openWith) { return invoke('platform.opener.open_url', { url: String(url), with: openWith === undefined ? null : String(openWith) }); },
      openPath: function (path, openWith) { return invoke('platform.opener.open_path', { path: String(path), with: openWith === undefined ? null : String(openWith) }); },
      revealItemInDir: function (path) { return invoke('platform.opener.reveal_item_in_dir', { path: String(path) }); }
    })
  });
})();
