#!/usr/bin/python3
"""An assistive-technology client on the accessibility bus, as a screen reader would be.

a11y_client.py PID walk            asks every object of the process's tree for its name, role,
                                   state set, extents, child count, actions (and text where it
                                   has one); one line per object, then "objects N".
a11y_client.py PID press NAME      does the first action of the first visible object named NAME.
a11y_client.py PID select ROLE I   selects child I of the first visible object of role ROLE.

Lines starting with "problem:" name objects a user of a screen reader could not use: a drawn
control without a role, or a button without a name. Exits 1 when the process has no
application on the bus, 2 when a question failed (the program gone or an error answered), 3
when the object asked for is not there.
"""
import sys
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

warnings.simplefilter('ignore', DeprecationWarning)

NO_ROLE = {'unknown', 'drawing area', 'invalid'}
NEEDS_NAME = {'push button', 'toggle button', 'link', 'menu item', 'check box', 'radio button'}
MAX_OBJECTS = 5000
# What the toolkit answers for the place of an object that is not on the screen.
OFF_SCREEN = -2147483648
MAX_DEPTH = 60


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def describe(acc, depth, out):
    """One object's answers; the children it reports."""
    name = acc.get_name()
    description = acc.get_description()
    role = acc.get_role_name()
    states = acc.get_state_set()
    showing = states.contains(Atspi.StateType.SHOWING)
    ext = acc.get_extents(Atspi.CoordType.SCREEN)
    count = acc.get_child_count()
    interfaces = acc.get_interfaces()
    actions = []
    if 'Action' in interfaces:
        actions = [acc.get_action_name(i) for i in range(acc.get_n_actions())]
    text = None
    if 'Text' in interfaces:
        text = acc.get_text(0, acc.get_character_count())
    state_names = sorted(s.value_nick for s in states.get_states())
    out.append('%s%s %r states=%s extents=%d,%d,%d,%d children=%d actions=%s%s' % (
        '  ' * depth, role, name, ','.join(state_names), ext.x, ext.y, ext.width, ext.height,
        count, ','.join(actions), '' if text is None else ' text=%r' % text)
        + (' description=%r' % description if description else ''))
    if showing and role in NO_ROLE:
        out.append('problem: %r has no role (%s)' % (name, role))
    if showing and role in NEEDS_NAME and not name:
        out.append('problem: a %s without a name' % role)
    if showing and role != 'application' and (ext.x == OFF_SCREEN or ext.y == OFF_SCREEN):
        out.append('problem: %s %r is showing but has no place on the screen' % (role, name))
    return count


def walk(app):
    out = []
    seen = set()
    stack = [(app, 0)]
    while stack:
        acc, depth = stack.pop()
        # The object's own path: Python may hand a freed wrapper's id to a new one.
        key = acc.path
        if key in seen or len(seen) >= MAX_OBJECTS or depth > MAX_DEPTH:
            continue
        seen.add(key)
        try:
            count = describe(acc, depth, out)
            children = [acc.get_child_at_index(i) for i in range(count)]
        except GLib.Error as e:
            # A window closing while we walk takes its objects with it: the program answered
            # that the object is gone, as it should.
            if 'does not exist' not in e.message:
                raise
            out.append('%sgone' % ('  ' * depth))
            continue
        stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
    out.append('objects %d' % len(seen))
    return out


def find(acc, match, depth=0):
    """The first visible object that matches (a window's widgets may not count as showing
    before it has been drawn)."""
    if depth > MAX_DEPTH:
        return None
    if match(acc) and acc.get_state_set().contains(Atspi.StateType.VISIBLE):
        return acc
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        found = child and find(child, match, depth + 1)
        if found:
            return found
    return None


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    pid, command = int(sys.argv[1]), sys.argv[2]
    Atspi.set_timeout(10000, 20000)
    try:
        app = application(pid)
        if app is None:
            print('no application of process %d on the accessibility bus' % pid)
            return 1
        if command == 'walk':
            print('\n'.join(walk(app)))
            return 0
        if command == 'press':
            target = find(app, lambda a: a.get_name() == sys.argv[3]
                          and 'Action' in a.get_interfaces())
            if target is None:
                print('nothing visible named %r with an action' % sys.argv[3])
                return 3
            target.do_action(0)
            print('pressed %s %r' % (target.get_role_name(), sys.argv[3]))
            return 0
        if command == 'select':
            target = find(app, lambda a: a.get_role_name() == sys.argv[3])
            if target is None:
                print('nothing visible of role %r' % sys.argv[3])
                return 3
            target.select_child(int(sys.argv[4]))
            print('selected %s' % sys.argv[4])
            return 0
        print('unknown command %r' % command, file=sys.stderr)
        return 64
    except GLib.Error as e:
        print('question failed: %s' % e.message)
        return 2


if __name__ == '__main__':
    sys.exit(main())
