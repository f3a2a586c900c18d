/*
 * Lets the shell learn where a navigation came from: two user scripts report link clicks, form
 * submits and trusted user input from every frame, and this code parses those reports natively.
 * add_navigation_reports installs both scripts and their message handlers in one content manager;
 * each script runs at the start of each document that loads afterwards. read_navigation_source
 * turns a click or submit report into a NavigationSource. starts_navigation then matches that
 * source against a request URI. record_touch folds input reports into FrameTouches, which
 * page_may_have_scripted reads together with whether the navigation had a gesture.
 */
#include "platform/gtk/gtk_navigation_source.h"

#include <glib.h>

namespace tvk::platform::gtk {

namespace {

// Scripts and handlers live in this named world, so only scripts injected into it see the two
// message handlers.
const char* const kNavigationSourceWorld = "tvk-navigation-source";
const char* const kNavigationSourceHandler = "tvkNavigationSource";
const char* const kActivationHandler = "tvkActivation";


// Each report has form, url (resolved and absolute), to and main. Listeners use the capture phase.
// composedPath also reaches anchors inside shadow trees. The nearest anchor or area ends the
// search, and one without href reports nothing. As an example of place: in an iframe whose parent
// is the top window, target "_parent" gives "main". On submit, the submitter's formaction and
// formtarget override the form's.
const char* navigation_source_script() {
  // "frame": a frame other than the main one; "main"; "": a new window, a
  // named target, or not known here (the shell then treats it as the main
  // frame's, the careful side).
  return R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tvkNavigationSource;
  const post = (message) => handler.postMessage(message);
  const isMain = window === window.top;
  const place = (name) => {
    if (!name) {
      const base = document.querySelector("base[target]");
      name = base ? base.target : "";
    }
    const k = name.toLowerCase();
    if (k === "" || k === "_self") return isMain ? "main" : "frame";
    if (k === "_top") return "main";
    if (k === "_parent") return window.parent === window.top ? "main" : "frame";
    if (!isMain && !k.startsWith("_") && window.name === name) return "frame";
    return "";
  };
  addEventListener("click", (event) => {
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) {
        if (node.hasAttribute("href")) post({ form: false, url: node.href, to: place(node.target), main: isMain });
        return;
      }
    }
  }, true);
  addEventListener("submit", (event) => {
    const form = event.target;
    const by = event.submitter;
    if (!(form instanceof HTMLFormElement)) return;
    const url = by && by.hasAttribute("formaction") ? by.formAction : form.action;
    const target = by && by.hasAttribute("formtarget") ? by.formTarget : form.target;
    post({ form: true, url, to: place(target), main: isMain });
  }, true);
})();)JS";
}

// A report carries only whether the frame is the top one, and isTrusted drops events that scripts
// dispatch.
const char* activation_script() {
  // Every real press or key, in whichever frame it lands: a frame the user
  // has touched may send the top page elsewhere from then on.
  return R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tvkActivation;
  const main = window === window.top;
  const seen = (event) => { if (event.isTrusted) handler.postMessage({ main }); };
  for (const type of ["pointerdown", "mousedown", "mouseup", "click", "keydown", "keyup", "touchstart", "touchend"])
    addEventListener(type, seen, true);
})();)JS";
}

}  // namespace

namespace {

// Gives nullopt for a missing or non-string property and keeps an empty string as "". The fetched
// JSCValue is always released.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

std::optional<bool> bool_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<bool> out;
  if (v && jsc_value_is_boolean(v)) out = jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return out;
}

// Cuts at the first of the marks: "a?b#c" with "?#" gives "a".
std::string cut_at(std::string uri, const char* marks) {
  if (auto at = uri.find_first_of(marks); at != std::string::npos) uri.resize(at);
  return uri;
}

}  // namespace

// Gives nullopt unless all four fields exist with the right types. Only to == "frame" sets the
// in-frame flag, so "main" and "" both count as the main frame.
std::optional<NavigationSource> read_navigation_source(JSCValue* report) {
  if (!report || !jsc_value_is_object(report)) return std::nullopt;
  auto form = bool_property(report, "form");
  auto main = bool_property(report, "main");
  auto url = string_property(report, "url");
  auto to = string_property(report, "to");
  if (!form || !main || !url || !to) return std::nullopt;
  return NavigationSource{*form, *url, *to == "frame", *main};
}

// Malformed reports leave touches unchanged. main_last follows the latest report, while frame
// stays set once any subframe reports. A press in a frame then in the main page gives main_last
// true and frame true.
void record_touch(FrameTouches& touches, JSCValue* report) {
  if (!report || !jsc_value_is_object(report)) return;
  auto main = bool_property(report, "main");
  if (!main) return;
  touches.main_last = *main;
  if (!*main) touches.frame = true;
}

// With a gesture, this returns whether the last touch was in the main frame; without one, whether
// no subframe was ever touched.
bool page_may_have_scripted(const FrameTouches& touches, bool gesture) {
  return gesture ? touches.main_last : !touches.frame;
}

namespace {

void add_world_script(WebKitUserContentManager* content, const char* handler, const char* source, GCallback callback,
                      gpointer data) {
  // The detailed signal name routes each handler's messages to its own callback.
  g_signal_connect(content, (std::string("script-message-received::") + handler).c_str(), callback, data);
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler, kNavigationSourceWorld);
  WebKitUserScript* s =
      webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kNavigationSourceWorld, nullptr, nullptr);
  // The manager keeps its own reference, so the script is released right after.
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
}

}  // namespace

void add_navigation_reports(WebKitUserContentManager* content, GCallback on_source, GCallback on_touch,
                            gpointer data) {
  add_world_script(content, kNavigationSourceHandler, navigation_source_script(), on_source, data);
  add_world_script(content, kActivationHandler, activation_script(), on_touch, data);
}

bool starts_navigation(const NavigationSource& source, const std::string& request_uri, bool form) {
  if (source.form != form || source.url.empty()) return false;
  const char* marks = form ? "?#" : "#";
  return cut_at(source.url, marks) == cut_at(request_uri, marks);
}

}  // namespace tvk::platform::gtk
