#!/usr/bin/python3
"""Reads and clicks an application's menus through AT-SPI, as assistive
technology does, and reads the labels of its windows. Prints one JSON value.

  atspi_menu.py <application> tree            the menu bar as a tree
  atspi_menu.py <application> click NAME...   clicks the item at that path of names
  atspi_menu.py <application> labels PREFIX [ROLE]
                                              the label texts in the windows whose title starts with PREFIX;
                                              with ROLE (such as "push button"), the names of the
                                              elements of that role that are showing
"""
import json
import sys
import time

import pyatspi

MENU_ROLES = {"menu bar", "menu", "menu item", "check menu item", "radio menu item"}


def application(name, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                bar = find_bar(app)
                if bar is not None:
                    return bar
        if time.monotonic() > deadline:
            raise SystemExit(f"no menu bar of {name} on the accessibility bus")
        time.sleep(0.2)


def find_bar(node):
    try:
        if node.getRoleName() == "menu bar":
            return node
        for i in range(node.childCount):
            found = find_bar(node.getChildAtIndex(i))
            if found is not None:
                return found
    except Exception:
        pass
    return None


def tree(node):
    out = []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        role = child.getRoleName()
        if role not in MENU_ROLES:
            continue
        entry = {"role": role, "name": child.name}
        try:
            action = child.queryAction()
            # "mnemonic;path;accelerator" as the toolkit shows it
            entry["keys"] = action.getKeyBinding(0) if action.nActions else ""
        except NotImplementedError:
            pass
        if role == "check menu item":
            entry["checked"] = child.getState().contains(pyatspi.STATE_CHECKED)
        if role == "menu":
            entry["children"] = tree(child)
        out.append(entry)
    return out


def click(bar, names):
    node = bar
    for name in names:
        match = [node.getChildAtIndex(i) for i in range(node.childCount) if node.getChildAtIndex(i).name == name]
        if not match:
            raise SystemExit(f"no menu entry {name!r}")
        node = match[0]
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "click":
            action.doAction(i)
            return True
    raise SystemExit(f"{names[-1]!r} cannot be clicked")


def labels(app_name, prefix, role=None):
    found = []

    def wanted(node):
        if role is None:
            return node.getRoleName() == "label"
        return node.getRoleName() == role and node.getState().contains(pyatspi.STATE_SHOWING)

    def walk(node, depth=0):
        try:
            if wanted(node):
                found.append(node.name)
            for i in range(node.childCount if depth < 30 else 0):
                walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            pass

    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == app_name:
            for i in range(app.childCount):
                window = app.getChildAtIndex(i)
                if window is not None and window.name.startswith(prefix):
                    walk(window)
    return found


def main():
    app_name, command, *names = sys.argv[1:]
    if command == "labels":
        print(json.dumps(labels(app_name, *names[:2]), ensure_ascii=False))
        return
    bar = application(app_name)
    if command == "tree":
        print(json.dumps(tree(bar), ensure_ascii=False))
    elif command == "click":
        print(json.dumps(click(bar, names)))
    else:
        raise SystemExit("unknown command " + command)


main()
