#!/usr/bin/python3
"""Reads an application's accessibility tree over the AT-SPI bus, as a screen reader meets it.

    atspi_reader.py APP_NAME [TIMEOUT_S]

Stays connected, like a screen reader, and follows the focus events the application sends.
Commands come on standard input, one a line; each is answered with one JSON line on standard
output:

    tree              {"tree": [window, ...]}: the application's showing windows and their
                      showing descendants
    focus             {"focus": node or null, "focused": node or null}: the object of the last
                      focus event, with whether it is showing now, and the showing object whose
                      state is focused now; each with its ancestors' roles and names ("path")
    trail N           {"trail": [node, ...], "count": C, "last": node or null}: the focus events
                      from the N-th on (counted from 0), each object as it was when its event
                      came, C of them in all, and the last one's object as it is now (its
                      states, whether it is showing); cheaper than "focus", which searches
                      every window for the focused object
    action ID ACTION  {"done": bool}: does ACTION ("click") of the showing object whose
                      accessible id is ID
    grab ID           {"done": bool}: moves the keyboard focus to that object (as a reader's
                      "focus this" does)
    count on          {"done": true}: counts the events the application sends from now on, all
                      of them, object:* and window:*, as a screen reader receives them (and
                      reads each one's object, as a reader does; so only while counting)
    count             {"count": {"events": N, "defunct": D, "types": {type: n}}}: the events
                      since "count on", N in all, D of them for objects that were gone (defunct,
                      or no longer there) by the time the reader read them, and N by event
                      type; counting ends
    refresh           {"done": true}: the next tree forgets what the reader keeps of each object
                      (its cache, which follows the application's events) and asks anew: after
                      a scroll, which moves objects on and off the screen without an event
    quit              ends

A node is {"role", "name", "description", "id", "states": [...], "relations": {type: [target
names]}, "children": [...]}, and for an object that tells a value (a progress bar) "value":
{"current", "minimum", "maximum"}; roles, states and relation types by their AT-SPI nicks ("push
button", "checked", "labelled-by"). The first line, once the application is on the bus (within
TIMEOUT_S, 30 by default), is {"ready": true}, or {"ready": false, "error": ...}.
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import pyatspi  # noqa: E402

# No tree is deeper than this, nor any window wider: a bound against a broken tree.
MAX_DEPTH = 80
MAX_CHILDREN = 2000


def cached(read):
    try:
        return read() or ""
    except GLib.Error:
        return "?"


def states_of(obj):
    try:
        return sorted(s.value_nick for s in obj.getState().getStates())
    except GLib.Error:
        return []


def showing(obj, fresh=False):
    try:
        if fresh:
            obj.clear_cache()
        return obj.getState().contains(pyatspi.STATE_SHOWING)
    except GLib.Error:
        return False


def relations_of(obj):
    relations = {}
    try:
        for relation in obj.getRelationSet():
            targets = []
            for i in range(relation.getNTargets()):
                target = relation.getTarget(i)
                targets.append(target.name if target is not None else None)
            relations[relation.getRelationType().value_nick] = targets
    except GLib.Error:
        pass
    return relations


def accessible_id(obj):
    try:
        return obj.get_accessible_id() or ""
    except (AttributeError, GLib.Error):
        return ""


# The roles whose objects tell a value (AtkValue), which "value" reads.
VALUE_ROLES = {pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
               pyatspi.ROLE_SCROLL_BAR, pyatspi.ROLE_LEVEL_BAR}


def value_of(obj):
    try:
        if obj.getRole() not in VALUE_ROLES:
            return None
        value = obj.queryValue()
        return {"current": value.currentValue, "minimum": value.minimumValue,
                "maximum": value.maximumValue}
    except (GLib.Error, NotImplementedError):
        return None


def describe(obj):
    entry = {
        "role": obj.getRoleName(),
        "name": obj.name or "",
        "description": obj.description or "",
        "id": accessible_id(obj),
        "states": states_of(obj),
        "relations": relations_of(obj),
    }
    value = value_of(obj)
    if value is not None:
        entry["value"] = value
    return entry


def node(obj, depth=0, fresh=False):
    entry = describe(obj)
    children = []
    if depth < MAX_DEPTH:
        try:
            count = min(obj.childCount, MAX_CHILDREN)
        except GLib.Error:
            count = 0
        for i in range(count):
            try:
                child = obj.getChildAtIndex(i)
            except GLib.Error:
                continue
            if child is not None and showing(child, fresh):
                children.append(node(child, depth + 1, fresh))
    entry["children"] = children
    return entry


def find_app(name, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.name == name and app.childCount > 0:
                    return app
            except GLib.Error:
                continue
        time.sleep(0.1)
    return None


def find_focused(obj, depth=0):
    try:
        if obj.getState().contains(pyatspi.STATE_FOCUSED):
            return obj
        count = min(obj.childCount, MAX_CHILDREN) if depth < MAX_DEPTH else 0
    except GLib.Error:
        return None
    for i in range(count):
        child = obj.getChildAtIndex(i)
        if child is not None and showing(child):
            found = find_focused(child, depth + 1)
            if found is not None:
                return found
    return None


def with_path(obj):
    entry = describe(obj)
    entry["showing"] = showing(obj)
    path = []
    parent = obj.parent
    while parent is not None and len(path) < MAX_DEPTH:
        path.append({"role": parent.getRoleName(), "name": parent.name or "",
                     "id": accessible_id(parent)})
        if parent.getRole() == pyatspi.ROLE_APPLICATION:
            break
        parent = parent.parent
    entry["path"] = path
    return entry


def find_by_id(obj, wanted, depth=0):
    if accessible_id(obj) == wanted and showing(obj):
        return obj
    if depth >= MAX_DEPTH:
        return None
    try:
        count = min(obj.childCount, MAX_CHILDREN)
    except GLib.Error:
        return None
    for i in range(count):
        try:
            child = obj.getChildAtIndex(i)
        except GLib.Error:
            # Gone while the walk went on (a view built again): what is left of it is not here.
            return None
        if child is not None and (showing(child) or depth == 0):
            found = find_by_id(child, wanted, depth + 1)
            if found is not None:
                return found
    return None


# A bound on the focus events the reader keeps for "trail" (the oldest go first).
MAX_TRAIL = 5000


class Reader:
    def __init__(self, app):
        self.app = app
        self.focused = None
        self.fresh = False
        self.trail = []
        self.dropped = 0
        pyatspi.Registry.registerEventListener(self.on_focus, "object:state-changed:focused")
        self.counted = None

    @staticmethod
    def no_count():
        return {"events": 0, "defunct": 0, "types": {}}

    def on_event(self, event):
        try:
            if event.source is None or event.host_application != self.app:
                return
        except (GLib.Error, AttributeError):
            return
        counted = self.counted
        if counted is None:
            return
        counted["events"] += 1
        counted["types"][event.type] = counted["types"].get(event.type, 0) + 1
        try:
            gone = event.source.getState().contains(pyatspi.STATE_DEFUNCT)
        except GLib.Error:
            gone = True
        if gone:
            counted["defunct"] += 1

    def on_focus(self, event):
        if event.detail1 and event.source is not None:
            try:
                if event.source.getApplication() == self.app:
                    self.focused = event.source
                    try:
                        entry = with_path(event.source)
                    except GLib.Error as error:
                        # Gone before it could be read: what the event itself said of it.
                        entry = {"role": "", "name": "", "id": "", "states": [], "path": [],
                                 "showing": False, "error": str(error).split("\n")[0],
                                 "said": [cached(lambda: event.source.getRoleName()),
                                          cached(lambda: event.source.name),
                                          cached(lambda: event.source.parent.getRoleName()),
                                          cached(lambda: event.source.parent.name)]}
                    self.trail.append(entry)
                    if len(self.trail) > MAX_TRAIL:
                        self.trail.pop(0)
                        self.dropped += 1
            except GLib.Error:
                pass

    def answer(self, line):
        words = line.split()
        if not words:
            return None
        if words[0] == "tree":
            fresh, self.fresh = self.fresh, False
            windows = []
            for i in range(self.app.childCount):
                window = self.app.getChildAtIndex(i)
                if window is not None and showing(window, fresh):
                    windows.append(node(window, 0, fresh))
            return {"tree": windows}
        if words[0] == "focus":
            focused = None
            for i in range(self.app.childCount):
                window = self.app.getChildAtIndex(i)
                if window is not None and showing(window):
                    focused = focused or find_focused(window)
            return {"focus": with_path(self.focused) if self.focused is not None else None,
                    "focused": with_path(focused) if focused is not None else None}
        if words[0] == "trail" and len(words) == 2 and words[1].isdigit():
            start = max(0, int(words[1]) - self.dropped)
            return {"trail": self.trail[start:], "count": self.dropped + len(self.trail),
                    "last": with_path(self.focused) if self.focused is not None else None}
        if words == ["count", "on"]:
            if self.counted is None:
                pyatspi.Registry.registerEventListener(self.on_event, "object", "window")
            self.counted = self.no_count()
            return {"done": True}
        if words == ["count"]:
            counted, self.counted = self.counted or self.no_count(), None
            pyatspi.Registry.deregisterEventListener(self.on_event, "object", "window")
            return {"count": counted}
        if words[0] == "refresh":
            self.fresh = True
            return {"done": True}
        if words[0] == "grab" and len(words) == 2:
            target = find_by_id(self.app, words[1])
            if target is None:
                return {"done": False, "error": "no showing object with id " + words[1]}
            return {"done": bool(target.queryComponent().grabFocus())}
        if words[0] == "action" and len(words) == 3:
            target = find_by_id(self.app, words[1])
            if target is None:
                return {"done": False, "error": "no showing object with id " + words[1]}
            action = target.queryAction()
            for i in range(action.nActions):
                if action.getName(i) == words[2]:
                    return {"done": bool(action.doAction(i))}
            return {"done": False, "error": "no action " + words[2]}
        return {"error": "unknown command: " + line}


def main():
    name = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    app = find_app(name, timeout)
    if app is None:
        desktop = pyatspi.Registry.getDesktop(0)
        names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]
        print(json.dumps({"ready": False,
                          "error": "no application " + name + " on the bus: " + repr(names)}),
              flush=True)
        return 1
    reader = Reader(app)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        try:
            result = reader.answer(line.strip())
        except GLib.Error as error:
            result = {"error": str(error)}
        if result is not None:
            print(json.dumps(result), flush=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    print(json.dumps({"ready": True}), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
