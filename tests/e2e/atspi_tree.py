#!/usr/bin/python3
# Prints the accessibility tree of one process as a screen reader reads it through AT-SPI, one object a line.
#
# Usage: atspi_tree.py PID SECONDS. Waits up to SECONDS for the process's application to show a window, then
# prints every object below it as
#   <two spaces per level><role> | <name> | <description> | <states> | <value> | <labelled by>
# where states lists focused, selected, focusable and active, value is "current min max step" for objects that
# have a value, and labelled-by names the label that names the object. Exit status 2 when the application
# did not appear, 3 when pyatspi is missing.
import sys
import time

try:
    import pyatspi
except ImportError:
    sys.exit(3)

STATES = [("focused", pyatspi.STATE_FOCUSED), ("selected", pyatspi.STATE_SELECTED),
          ("focusable", pyatspi.STATE_FOCUSABLE), ("active", pyatspi.STATE_ACTIVE)]


def clean(text):
    return (text or "").replace("\n", "\\n").replace("|", "\\|")


def line(obj, depth):
    state = obj.getState()
    states = ",".join(name for name, s in STATES if state.contains(s))
    value = ""
    try:
        v = obj.queryValue()
        value = "%g %g %g %g" % (v.currentValue, v.minimumValue, v.maximumValue, v.minimumIncrement)
    except NotImplementedError:
        pass
    labels = []
    for relation in obj.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return "%s%s | %s | %s | %s | %s | %s" % ("  " * depth, obj.getRoleName(), clean(obj.name),
                                             clean(obj.description), states, value, clean(",".join(labels)))


def walk(obj, depth, out):
    out.append(line(obj, depth))
    for i in range(obj.childCount):
        child = obj.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def find(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        except Exception:
            pass
    return None


def main():
    pid, limit = int(sys.argv[1]), float(sys.argv[2])
    deadline = time.monotonic() + limit
    while True:
        app = find(pid)
        if app is not None:
            out = []
            try:
                walk(app, 0, out)
                print("\n".join(out))
                return 0
            except Exception:
                pass  # the tree changed while it was read: read it again
        if time.monotonic() > deadline:
            return 2
        time.sleep(0.2)


sys.exit(main())
