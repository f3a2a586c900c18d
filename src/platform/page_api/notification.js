// Notification add-on. Replaces the page's Notification: the permission is
// whatever the application grants (nothing by default), so constructing one
// shows nothing unless the application allows it.
(function () {
  'use strict';
  var P = window.__PLATFORM__;
  if (!P || P.notification) return;
  var invoke = P.core.invoke;
  var permission = 'default';
  function send(options) {
    return invoke('platform.notification.notify', { options: options });
  }
  var notification = Object.freeze({
    isPermissionGranted: function () {
      return invoke('platform.notification.is_permission_granted', {}).then(function (granted) {
        if (granted === true) permission = 'granted';
        return granted === true;
      });
    },
    requestPermission: function () {
      return invoke('platform.notification.request_permission', {}).then(function (answer) {
        if (answer === 'granted' || answer === 'denied') permission = answer;
        return permission;
      });
    },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return send(options || {});
    }
  });
  Object.defineProperty(P, 'notification', { enumerable: true, value: notification });

  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Failed to construct 'Notification': use new");
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    this.icon = options.icon === undefined ? '' : String(options.icon);
    this.tag = options.tag === undefined ? '' : String(options.tag);
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    if (permission === 'granted') {
      send({ title: this.title, body: this.body, icon: this.icon }).catch(function () {});
    }
  }
  Notification.prototype.close = function () {};
  Notification.prototype.addEventListener = function () {};
  Notification.prototype.removeEventListener = function () {};
  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    get: function () { return permission; }
  });
  Notification.requestPermission = function (callback) {
    var p = notification.requestPermission();
    if (typeof callback === 'function') p.then(callback, function () {});
    return p;
  };
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
