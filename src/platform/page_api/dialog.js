// Dialog add-on. Replaces the page's alert and confirm with the
// application's dialogs: alert returns at once, confirm returns a promise.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.dialog) return;
  var invoke = P.core.invoke;
  function text(v) { return v === undefined ? '' : String(v); }
  var dialog = Object.freeze({
    message: function (message, options) {
      return invoke('platform.dialog.message', { message: text(message), options: options || {} });
    },
    ask: function (message, options) {
      return invoke('platform.dialog.ask', { message: text(message), options: options || {} });
    },
    confirm: function (message, options) {
      return invoke('platform.dialog.confirm', { message: text(message), options: options || {} });
    },
    open: function (options) { return invoke('platform.dialog.open', { options: options || {} }); },
    save: function (options) { return invoke('platform.dialog.save', { options: options || {} }); }
  });
  Object.defineProperty(P, 'dialog', { enumerable: true, value: dialog });
  window.alert = function alert(message) {
    dialog.message(message).catch(function () {});
  };
  window.confirm = function confirm(message) {
    return dialog.confirm(message);
  };
})();
