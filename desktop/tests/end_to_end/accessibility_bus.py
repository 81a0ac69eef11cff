#!/usr/bin/python3
"""Reads and drives the Quillora window over the desktop's accessibility bus (AT-SPI), as a screen
reader does, for the end-to-end sessions.

  accessibility_bus.py dump             every element of the window as one JSON object a line
  accessibility_bus.py press NAME [ROLE]  does the first action of the first element so named
  accessibility_bus.py listen SECONDS   writes what a screen reader speaks, a line an event, for
                                        SECONDS; "listening" first, once the events are asked for

Exit status 0 on success; 2 when the application or the element is not on the bus.
"""

import json
import sys

import pyatspi

STATES = {
    "focused": pyatspi.STATE_FOCUSED,
    "selected": pyatspi.STATE_SELECTED,
    "checked": pyatspi.STATE_CHECKED,
    "editable": pyatspi.STATE_EDITABLE,
    "expanded": pyatspi.STATE_EXPANDED,
}


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        # A start that ends before its window opens has only its dialog, under the application
        # id.
        if app is not None and app.name in ("Quillora", "app.quillora.Quillora"):
            return app
    return None


def states_of(node):
    state = node.getState()
    return [name for name, value in STATES.items() if state.contains(value)]


def walk(node, path, out):
    """Every element below `node` but the menu bar, parents first."""
    try:
        role = node.getRoleName()
        if role == "menu bar":
            return
        entry = {
            "path": path,
            "role": role,
            "name": node.name or "",
            "description": node.description or "",
            "states": states_of(node),
            "index": node.getIndexInParent(),
            "key": shortcut(node) or "",
            "position": position(node) or "",
        }
        try:
            value = node.queryValue()
            entry["value"] = [value.minimumValue, value.currentValue, value.maximumValue]
        except NotImplementedError:
            pass
        try:
            action = node.queryAction()
            entry["actions"] = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            pass
        try:
            text = node.queryText()
            entry["text"] = text.getText(0, -1)
        except NotImplementedError:
            pass
        out.append(entry)
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, path + [i], out)
    except Exception as error:  # an element gone with a new frame: left out of this read
        out.append({"path": path, "role": "gone", "name": str(error), "description": "",
                    "states": [], "index": -1})


def position(node):
    """ "3 of 200" for a row of a list that tells its rows (the table interface), else None."""
    try:
        parent = node.parent
        table = parent.queryTable()
        row = table.getRowAtIndex(node.getIndexInParent())
        if row >= 0 and table.nRows > 0:
            return "%d of %d" % (row + 1, table.nRows)
    except Exception:
        pass
    return None


def shortcut(node):
    try:
        action = node.queryAction()
        if action.nActions > 0:
            return action.getKeyBinding(0) or None
    except Exception:
        pass
    return None


def spoken(node):
    """What a screen reader says of an element it lands on: name, role, states, description,
    its place in its list and its key."""
    parts = [node.name or ""]
    parts.append(node.getRoleName())
    parts.extend(s for s in states_of(node) if s in ("selected", "checked"))
    if node.description:
        parts.append(node.description)
    parts.append(position(node) or "")
    parts.append(shortcut(node) or "")
    if node.getRoleName() in ("text", "entry", "password text", "combo box"):  # its value
        try:
            text = node.queryText().getText(0, -1)
            if text and text != node.name:
                parts.append(text)
        except NotImplementedError:
            pass
    try:
        value = node.queryValue()
        parts.append("%g of %g" % (value.currentValue, value.maximumValue))
    except NotImplementedError:
        pass
    return ", ".join(p for p in parts if p)


def dump(app):
    out = []
    walk(app, [], out)
    for entry in out:
        print(json.dumps(entry, ensure_ascii=False))
    return 0


def press(app, name, role=None):
    found = []

    def find(node):
        if found:
            return
        try:
            if node.name == name and (role is None or node.getRoleName() == role):
                found.append(node)
                return
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is not None:
                    find(child)
        except Exception:
            pass

    find(app)
    if not found:
        print("no element named %r" % name, file=sys.stderr)
        return 2
    action = found[0].queryAction()
    action.doAction(0)
    print("pressed %s (%s)" % (name, action.getName(0)))
    return 0


def context_of(node):
    """The nearest dialog or named pane around an element, as a reader names where focus went."""
    try:
        up = node.parent
        while up is not None:
            if up.getRoleName() in ("dialog", "panel") and up.name:
                return "%s %s" % (up.name, up.getRoleName())
            up = up.parent
    except Exception:
        pass
    return ""


def listen(seconds):
    from gi.repository import GLib
    last_context = [""]

    def on_event(event):
        source = event.source
        try:
            if event.type.startswith("object:state-changed:focused"):
                if event.detail1:
                    # A reader says the dialog or pane the focus went into, once.
                    context = context_of(source)
                    if context and context != last_context[0]:
                        print("into: " + context, flush=True)
                    last_context[0] = context
                    print("focus: " + spoken(source), flush=True)
            elif event.type.startswith("object:state-changed:checked"):
                if source.getState().contains(pyatspi.STATE_FOCUSED):
                    print("checked: " + spoken(source), flush=True)
            elif event.type.startswith("object:property-change:accessible-value"):
                if source.getState().contains(pyatspi.STATE_FOCUSED):
                    print("value: " + spoken(source), flush=True)
            elif event.type.startswith("object:state-changed:showing"):
                if event.detail1 and source.getRoleName() in ("status bar", "alert",
                                                              "notification"):
                    print("status: " + (source.name or ""), flush=True)
            elif event.type.startswith("object:property-change:accessible-name"):
                if source.getState().contains(pyatspi.STATE_FOCUSED):
                    print("name: " + spoken(source), flush=True)
        except Exception:
            pass

    # A value changed in place comes as a new name of a combo box (Qt's bridge sends that only
    # while someone listens for value changes) or as a new value.
    for kind in ("object:state-changed:focused", "object:state-changed:showing",
                 "object:state-changed:checked", "object:property-change:accessible-name",
                 "object:property-change:accessible-value", "object:value-changed",
                 "object:selection-changed"):
        pyatspi.Registry.registerEventListener(on_event, kind)
    print("listening", flush=True)
    GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "listen":
        return listen(float(argv[2]))
    app = application()
    if app is None:
        print("Quillora is not on the accessibility bus", file=sys.stderr)
        return 2
    if len(argv) == 2 and argv[1] == "dump":
        return dump(app)
    if len(argv) in (3, 4) and argv[1] == "press":
        return press(app, argv[2], argv[3] if len(argv) == 4 else None)
    print(__doc__, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
